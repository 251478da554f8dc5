#pragma once
#include <memory>

#include "sensor_model.h"

namespace yolsim {

// The generic bus access sensor: 601 -> 1101 on the devices of its
// `bus_device` list, registers persisted in <root>/sim/hub_bus.textproto.
std::unique_ptr<SensorModel> MakeBusModel();

}  // namespace yolsim
