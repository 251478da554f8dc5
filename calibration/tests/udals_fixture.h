#pragma once
// The under-display light sensor as the "als" tests of device types 3-5
// describe it, and what they read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/run.h"

namespace udals_test {

using namespace tarevo_test;

inline constexpr uint64_t kLow = 0x40, kHigh = 0xd15;
inline const char kDataFile[] = "/data/app-ephemeral/tarevo_als";
inline const char kLuxCsv[] = "/persist/sensors/als.csv";
inline const char kGainCsv[] = "/persist/sensors/als_gain_cal.csv";
inline const char kHeader[] = "lux_ref,cct_ref,c,r,g,b,ir,gain,int_t,disp_c,disp_b\n";

// Exit statuses as the shell sees them.
inline constexpr int kInvalid = 234, kTimedOut = 146, kRequestFailed = 251, kTooLittle = 195, kMalformed = 1;

// An eight-value sample at hub time t (seconds).
inline ScriptSample S(double t, float lux, float c, int status = 3) {
  return {{lux, c, c / 2, c / 4, c / 5, c / 10, 9, 100}, status, t, ""};
}

// One sample per envelope.
inline std::vector<std::vector<ScriptSample>> Each(const std::vector<ScriptSample>& samples) {
  std::vector<std::vector<ScriptSample>> out;
  for (const ScriptSample& s : samples) out.push_back({s});
  return out;
}

// Good samples 1.0 s, 1.1 s, ... with lux 100, 101, ... and C ten times that.
inline std::vector<std::vector<ScriptSample>> Steady(int n) {
  std::vector<ScriptSample> out;
  for (int i = 0; i < n; ++i) out.push_back(S(1.0 + 0.1 * i, 100.0f + static_cast<float>(i), 1000.0f + 10.0f * i));
  return Each(out);
}

// A scripted answer to request `id` (delay in ms, or dropped).
inline std::string Answer(int id, const std::string& text, int delay_ms = 10) {
  return "  reply { msg_id: " + std::to_string(id) + " delay_ms: " + std::to_string(delay_ms) +
         " event { msg_id: " + std::to_string(id + 1) + " payload_type: \"" + text + "\" } }\n";
}

inline bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline std::vector<float> Floats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

class UdAlsFixture : public ::testing::Test {
 protected:
  void Phone(const std::vector<std::vector<ScriptSample>>& envelopes, const std::string& extra = "",
             const std::string& faults = "") {
    dev.Write("/sim/hub.textproto", HubWith(SensorEntry(kLow, kHigh, "ambient_light_raw", "TCS3720 als", 0, envelopes,
                                                        "  model: \"udals\"\n" + extra),
                                            faults));
    dev.ClearJournal();
  }
  // tarevo [-q] -d <device> als <args>
  testkit::Result Als(std::vector<std::string> args, const std::string& device = "j9", bool quiet = false) {
    args.insert(args.begin(), {"-d", device, "als"});
    if (quiet) args.insert(args.begin(), "-q");
    return testkit::Run("tarevo", args);
  }
  testkit::Result Quiet(const std::vector<std::string>& args) { return Als(args, "j9", true); }
  // "msg=<id> payload={...}" of every request the hub got from tarevo,
  // lookups and attributes left out.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const std::string& l : dev.JournalOf("hub")) {
      if (l.rfind("request ", 0) != 0 || l.find("type=ambient_light_raw") == std::string::npos) continue;
      std::string tail = l.substr(l.find(" msg=") + 1);
      if (tail.rfind("msg=1 ", 0) == 0) continue;
      out.push_back(tail);
    }
    return out;
  }
  size_t AnyRequests() {
    size_t n = 0;
    for (const std::string& l : dev.JournalOf("hub")) n += l.rfind("request ", 0) == 0;
    return n;
  }

  testkit::Device dev;
};

}  // namespace udals_test
