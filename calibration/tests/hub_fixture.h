#pragma once
// Hub descriptions and registry seeding shared by the tarevo tests.
#include <string>
#include <vector>

#include "testkit/device.h"
#include "yol/yol.h"

namespace tarevo_test {

// Ticks of the hub clock (19.2 MHz).
constexpr uint64_t kTicksPerSecond = 19200000;

struct ScriptSample {
  std::vector<float> values;
  int status = 3;
  double time = 0;          // seconds on the hub clock; 0: the hub's own clock
  std::string payload_hex;  // malformed payload instead of values
};

// A registry sensor plus whatever `sensors` holds.
std::string HubWith(const std::string& sensors, const std::string& faults = "");

// A "sensor { ... }" entry; one envelope per inner vector.
std::string SensorEntry(uint64_t low, uint64_t high, const std::string& data_type, const std::string& name,
                        int stream_type, const std::vector<std::vector<ScriptSample>>& envelopes = {},
                        const std::string& extra = "");

// The ambient light sensor every ALS test uses: package "tmd3725".
constexpr uint64_t kAlsLow = 0x2, kAlsHigh = 0xa15;
extern const char kAlsGroup[];
std::string AlsSensor(const std::vector<ScriptSample>& samples, const std::string& name = "TMD3725 als");

// Evenly timed samples of status `status`, 0.1 s apart from 1 s.
std::vector<ScriptSample> Samples(const std::vector<float>& lux, int status = 3);

// Registry group through the hub (needs a description in place).
void WriteGroup(const std::string& group, const sns_registry_data& data);
sns_registry_data ReadGroup(const std::string& group);

// "scale" and optionally "corr_factor" float items.
sns_registry_data AlsGroup(float scale, bool with_version, uint32_t version = 0, const float* corr_factor = nullptr);

}  // namespace tarevo_test
