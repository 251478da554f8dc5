/*
 * Builds the text that describes a simulated hub and moves registry groups in and out of it for
 * the tests. Sensor entries are put together from samples grouped in envelopes, and the result is
 * joined behind a registry sensor to form the whole description. A test writes that text to the
 * phone first; only then can groups be written or read, since both go through a connection to the
 * hub.
 */
#include "hub_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace tarevo_test {

const char kAlsGroup[] = "tmd3725_0_platform.als.fac_cal";

std::string HubWith(const std::string& sensors, const std::string& faults) {
  std::string hub = SensorEntry(0x1, 0x7e6, "registry", "registry", 2) + sensors;
  if (!faults.empty()) hub += "faults { " + faults + " }\n";
  return hub;
}

std::string SensorEntry(uint64_t low, uint64_t high, const std::string& data_type, const std::string& name,
                        int stream_type, const std::vector<std::vector<ScriptSample>>& envelopes,
                        const std::string& extra) {
  std::ostringstream s;
  s << "sensor {\n  uid_low: " << low << "\n  uid_high: " << high << "\n  data_type: \"" << data_type
    << "\"\n  name: \"" << name << "\"\n  stream_type: " << stream_type << "\n";
  for (const auto& envelope : envelopes) {
    s << "  script {\n";
    for (const ScriptSample& sample : envelope) {
      s << "    sample {";
      // The stream's default format keeps six significant digits, so a value with more digits
      // reaches the hub rounded.
      for (float v : sample.values) s << " value: " << v;
      s << " status: " << sample.status;
      // The timestamp is in ticks, so 1.5 s becomes 28800000; for time 0 the field is left out
      // altogether.
      if (sample.time > 0) s << " timestamp: " << static_cast<uint64_t>(sample.time * kTicksPerSecond);
      if (!sample.payload_hex.empty()) s << " payload_hex: \"" << sample.payload_hex << "\"";
      s << " }\n";
    }
    s << "  }\n";
  }
  s << extra << "}\n";
  return s.str();
}

std::string AlsSensor(const std::vector<ScriptSample>& samples, const std::string& name) {
  std::vector<std::vector<ScriptSample>> envelopes;
  // Each reading gets an envelope of its own, so the samples are not sent as one batch.
  for (const ScriptSample& sample : samples) envelopes.push_back({sample});
  // The hub applies the registry scale the way the sensor does.
  std::string calibration = std::string("  calibration { index: 0 op: MULTIPLY group: \"") + kAlsGroup +
                            "\" item: \"scale\" divisor: 1000 }\n";
  return SensorEntry(kAlsLow, kAlsHigh, "ambient_light", name, 0, envelopes, calibration);
}

std::vector<ScriptSample> Samples(const std::vector<float>& lux, int status) {
  std::vector<ScriptSample> out;
  double t = 1.0;
  for (float v : lux) {
    out.push_back({{v}, status, t, ""});
    t += 0.1;
  }
  return out;
}

void WriteGroup(const std::string& group, const sns_registry_data& data) {
  std::unique_ptr<yol::Connection> connection;
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_EQ(yol::Connection::Create(&connection), 0);
  yol::RegistryUtil registry(connection.get());
  ASSERT_EQ(registry.Write(group, data), 0);
}

sns_registry_data ReadGroup(const std::string& group) {
  sns_registry_data data;
  std::unique_ptr<yol::Connection> connection;
  EXPECT_EQ(yol::Connection::Create(&connection), 0);
  // ASSERT cannot be used in a function that returns a value, so a failed connection is reported
  // above and empty data is returned here.
  if (!connection) return data;
  yol::RegistryUtil registry(connection.get());
  EXPECT_EQ(registry.Read(group, &data), 0);
  return data;
}

sns_registry_data AlsGroup(float scale, bool with_version, uint32_t version, const float* corr_factor) {
  sns_registry_data data;
  auto* item = data.add_items();
  item->set_name("scale");
  item->set_flt(scale);
  if (with_version) item->set_version(version);
  if (corr_factor) {
    auto* corr = data.add_items();
    corr->set_name("corr_factor");
    corr->set_flt(*corr_factor);
  }
  return data;
}

}  // namespace tarevo_test
