#pragma once
#include <memory>

#include "sensor_model.h"

namespace yolsim {

// Register access of a physical sensor: 600 -> 1100 on the sensor's
// register file (`registers_hex`), persisted in <root>/sim/hub_registers.textproto.
std::unique_ptr<SensorModel> MakeRegisterModel();

}  // namespace yolsim
