/*
 * Locates the streaming proximity sensor, reads its range and prints its samples for the proximity
 * commands. The lookup fills the caller's uid and package, registers the sensor and rate with the
 * calibrator, and then uses the uid to load the range. The range maximum in turn supplies the
 * distance printed for a far reading.
 */
#include "prox_lookup.h"

namespace tarevo {
namespace prox {

void ReadRangeMax(yol::Connection* connection, const yol::SensorUid& uid, float* range_max) {
  yol::AttrUtil attr_util(connection);
  sns_std_attr_event attrs;
  if (attr_util.LoadAttributes(uid, &attrs) != 0) return;
  std::pair<float, float> range;
  if (yol::AttrUtil::GetSelectedRange(attrs, &range) == 0) *range_max = range.second;
}

int FindProximity(Calibrator* calibrator, yol::Connection* connection, float rate_hz, yol::SensorUid* uid,
                  std::string* package, float* range_max) {
  // Both must be known to skip the search; a uid without a package is looked up again.
  if (!uid->IsZero() && !package->empty()) return 0;
  int rc = calibrator->FindStreamingSensor("proximity", "Searching for proximity sensor...\n",
                                           "Unable to lookup streaming proximity sensor", uid, package);
  if (rc != 0) return rc;
  calibrator->SetSensorInfo(*uid, "Proximity", rate_hz);
  // An unreadable range does not fail the lookup; the caller's preset maximum remains in use.
  ReadRangeMax(connection, *uid, range_max);
  return 0;
}

float PrintSample(const sns_proximity_event& event, uint64_t timestamp, float range_max) {
  const float adc = static_cast<float>(event.raw_adc());
  yol::say("%.*lf", 6, yol::ticksToSeconds(timestamp));
  yol::say(" %14.6f", adc);
  yol::say(" %14.6f", Distance(event, range_max));
  // Extra values use the same width of 14 and 6 decimals as the columns before them.
  if (event.values_size() > 0)
    yol::say("%s", SampleData(std::vector<float>(event.values().begin(), event.values().end())).format(14, 6).c_str());
  yol::say("\n");
  return adc;
}

}  // namespace prox
}  // namespace tarevo
