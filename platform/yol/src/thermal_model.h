#pragma once
// A phone that warms up: samples of sensors with a `thermal` block drift
// with the phone's temperature rise (see Warming in yol_sim.proto).
#include <cstdint>

#include "sns_std_sensor.pb.h"
#include "yol_sim.pb.h"

namespace yolsim {

// Rise in degrees at hub time t_s.
float WarmingRise(const Warming& warming, double t_s);

// Adds the sensor's thermal drift, noise, bumps and raw axes to one sample
// whose scripted values are already in `event`; now_ns is the hub time.
void ApplyThermal(const Warming& warming, const Sensor& sensor, int64_t now_ns, sns_std_sensor_event* event);

}  // namespace yolsim
