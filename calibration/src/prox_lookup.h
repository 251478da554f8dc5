#pragma once
// What both device type 0-2 proximity commands share.
#include <string>

#include "calibrator.h"

namespace tarevo {
namespace prox {

constexpr uint32_t kMsgProxEvent = 769;
constexpr int kAccurate = 3;  // only samples of this accuracy status count

// The second value of the sensor's selected range into *range_max, when it
// can be read; otherwise *range_max stays as it is.
void ReadRangeMax(yol::Connection* connection, const yol::SensorUid& uid, float* range_max);

// The streaming proximity sensor, its package and its range, found once
// per run: a second call keeps what the first found.
int FindProximity(Calibrator* calibrator, yol::Connection* connection, float rate_hz, yol::SensorUid* uid,
                  std::string* package, float* range_max);

// Distance the sample stands for: far reads as the range maximum.
inline float Distance(const sns_proximity_event& event, float range_max) {
  return event.proximity_event_type() == 0 ? range_max : 0.0f;
}

// Prints one sample line: the time, the raw ADC value, the distance and
// the event's extra values. Gives the ADC value.
float PrintSample(const sns_proximity_event& event, uint64_t timestamp, float range_max);

}  // namespace prox
}  // namespace tarevo
