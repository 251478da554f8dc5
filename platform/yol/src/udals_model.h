#pragma once
#include <memory>

#include "sensor_model.h"

namespace yolsim {

// The under-display light sensor: answers its vendor requests (7800-7814,
// even) with the next id and journals their payloads decoded.
std::unique_ptr<SensorModel> MakeUdAlsModel();

}  // namespace yolsim
