/*
 * Declares the factory for the calibrated magnetometer model, owned by the caller.
 */
#pragma once
#include <memory>

#include "sensor_model.h"

namespace yolsim {
std::unique_ptr<SensorModel> MakeMagModel();
}  // namespace yolsim
