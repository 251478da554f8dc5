// "tarevo baro" end to end through the built program and the simulated hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// Seed fills this group and the write checks look for it by name, so both must use the same
// constant.
const char kGroup[] = "bmp390_0_platform.pressure.fac_cal";
// The halves of the sensor UIDs. All three sensors share the high half, so the low half tells them
// apart.
constexpr uint64_t kPressureLow = 0x10, kRawLow = 0x11, kTempLow = 0x12, kHigh = 0xba80;
// The text form puts the high half first: 0xba80 and 0x10 become the third and the last field. It
// has to follow any change to the constants above.
const char kPressureUid[] = "00000000-0000-ba80-0000-000000000010";
const char kRawUid[] = "00000000-0000-ba80-0000-000000000011";

// One sample per envelope, no looping: the stream ends after the last.
// Every digit a float needs, so the hub sends exactly these values.
std::string Stream(const std::vector<float>& values) {
  std::string out;
  for (float v : values) {
    char buf[64];
    // Nine significant digits identify any single-precision float. The noise test relies on this:
    // its two inputs would both print as 0.2828427 with seven digits.
    std::snprintf(buf, sizeof buf, "  script { sample { value: %.9g } }\n", static_cast<double>(v));
    out += buf;
  }
  return out;
}

// An aggregate that tests fill by position, as in Phone{{1000}, {}, "", {25}, "", ""}. Reordering
// or inserting a field would silently change or break those initialisers.
struct Phone {
  // The mean is 1001.5, so a reference of 1000 gives a difference of 1.5.
  std::vector<float> pressure = {1001.45f, 1001.55f, 1001.45f, 1001.55f};
  std::vector<float> raw;  // no raw stream when empty
  std::string raw_name = "BMP390 pressure_raw";
  std::vector<float> temperature = {30, 31};
  std::string extra;  // more sensor entries
  // Text placed inside the pressure sensor's own entry after its samples, such as a loop setting
  // or a reply rule; `extra` goes beside the entries.
  std::string pressure_extra;
};

// The script and the registry are set up by separate helpers, so a test can pair normal sensors
// with a group that lacks "bias". Arrange does both for the ordinary case.
class Baro : public ::testing::Test {
 protected:
  void Install(const Phone& p) {
    std::string sensors =
        SensorEntry(kPressureLow, kHigh, "pressure", "BMP390 pressure", 0, {}, Stream(p.pressure) + p.pressure_extra) +
        SensorEntry(kTempLow, kHigh, "sensor_temperature", "BMP390 temperature", 0, {}, Stream(p.temperature));
    // The raw sensor exists only if it has samples, so an empty list tests the choice of the
    // calibrated stream.
    if (!p.raw.empty()) sensors += SensorEntry(kRawLow, kHigh, "pressure_raw", p.raw_name, 0, {}, Stream(p.raw));
    dev.Write("/sim/hub.textproto", HubWith(sensors + p.extra));
  }
  // The group with "bias" {x = previous} and "mean_temp"; bias_version 0 leaves it unversioned.
  void Seed(float previous, uint32_t bias_version = 2, bool with_bias = true) {
    sns_registry_data data;
    if (with_bias) {
      auto* bias = data.add_items();
      bias->set_name("bias");
      if (bias_version) bias->set_version(bias_version);
      // The value sits one level down, as "x" in a subgroup of "bias", and appears in the journal
      // as bias={x=...}.
      auto* x = bias->mutable_subgroup()->add_items();
      x->set_name("x");
      x->set_flt(previous);
    }
    auto* temp = data.add_items();
    temp->set_name("mean_temp");
    // Starts at 4 so that a write shows up as @v5, distinct from the version 2 of "bias".
    temp->set_version(4);
    temp->set_flt(20);
    WriteGroup(kGroup, data);
    dev.ClearJournal();
  }
  void Arrange(const Phone& p, float previous = 0) {
    Install(p);
    // Seed goes last because it ends by clearing the journal, which leaves nothing from set-up in
    // the counts.
    Seed(previous);
  }

  const sns_registry_data_item* Item(const sns_registry_data& data, const std::string& name) {
    for (const auto& item : data.items())
      if (item.name() == name) return &item;
    return nullptr;
  }
  size_t Journalled(const std::string& what) { return testkit::CountContaining(dev.JournalOf("hub"), what); }
  size_t Writes() { return Journalled("registry-write "); }

  testkit::Device dev;
};

TEST_F(Baro, RawStreamPreferredAndNoticeSentToIt) {
  Phone p;
  p.raw = {1001.45f, 1001.55f, 1001.45f, 1001.55f};
  // If these were used, the mean would be 900 and the noise 0, so the figures below could not
  // match.
  p.pressure = {900, 900};  // calibrated values: not used
  Arrange(p, 0.5f);
  auto r = testkit::Run("tarevo", {"baro", "1000.0"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Searching for barometer...\nBarometer calibration begins with Raw samples.\n"
                       "Collecting samples...\n"),
            std::string::npos)
      << r.out;
  // The bias is 1001.5 - 1000 = 1.5; adding the previous 0.5 would give 2. STDEV is 0.057721 and
  // not the ideal 0.057735 because 1001.45 and 1001.55 are rounded to the nearest float, which
  // brings them slightly closer together.
  EXPECT_NE(r.out.find("Barometer Raw Samples:\n"), std::string::npos) << r.out;
  // The raw stream carries no calibration: the previous bias is not added.
  EXPECT_NE(r.out.find("The barometer has an existing calibration which will be overwritten\n"
                       "PREV_BIAS:       0.500000\n"
                       "MEAN:     1001.500000\n"
                       "STDEV:       0.057721\n"
                       "BIAS:        1.500000\n"
                       "TEMP:       30.500000\n"
                       "Writing registry...\n"
                       "Barometer calibration succeeded.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Journalled(std::string("request suid=") + kRawUid + " type=pressure_raw msg=513 rate=20 "), 1u);
  EXPECT_EQ(Journalled("type=sensor_temperature msg=513 rate=5 "), 1u);
  // One notice to the raw sensor and one notice in total: together they show that the pressure
  // sensor gets none.
  EXPECT_EQ(Journalled(std::string("request suid=") + kRawUid + " type=pressure_raw msg=610 "), 1u);
  EXPECT_EQ(Journalled("msg=610 "), 1u);
  // The bias item keeps its own version; mean_temp follows the version rule.
  EXPECT_EQ(Journalled(std::string("registry-write ") + kGroup + " bias={x=1.5}@v2 mean_temp=30.5@v5"), 1u);
  EXPECT_EQ(Writes(), 1u);
}

TEST_F(Baro, CalibratedStreamAddsThePreviousBias) {
  struct Case {
    const char* what;
    std::vector<float> raw;
    std::string raw_name;
  } cases[] = {
      {"no raw stream", {}, ""},
      // A raw stream of another barometer must not stand in for this one.
      {"raw stream of another package", {1001.5f, 1001.5f}, "LPS22 pressure_raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    p.pressure = {1000.95f, 1001.05f, 1000.95f, 1001.05f};
    p.raw = c.raw;
    p.raw_name = c.raw_name;
    // The mean is 1001, which is 1 above the reference; adding the previous 0.5 gives the same 1.5
    // that the raw stream yields in the test above.
    Arrange(p, 0.5f);
    auto r = testkit::Run("tarevo", {"baro", "1000"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Barometer calibration begins with Calibrated samples.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Barometer Samples:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The barometer has an existing calibration which will be overwritten\n"
                         "PREV_BIAS:       0.500000\n"
                         "MEAN:     1001.000000\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("BIAS:        1.500000\n"), std::string::npos) << r.out;
    EXPECT_EQ(Journalled(std::string("request suid=") + kPressureUid + " type=pressure msg=610 "), 1u);
    // The raw sensor of the other package must not even be configured, let alone used.
    EXPECT_EQ(Journalled("type=pressure_raw msg=513 "), 0u);
  }
}

TEST_F(Baro, SensorsWalkedInUidOrder) {
  // Pressure listed first and with the lower low half, but the temperature
  // sensor's high half is lower: it is configured, stopped and printed first.
  dev.Write("/sim/hub.textproto",
            HubWith(SensorEntry(0x1, 0xba81, "pressure", "BMP390 pressure", 0, {}, Stream({1000.95f, 1001.05f})) +
                    SensorEntry(0x2, 0xba80, "sensor_temperature", "BMP390 temperature", 0, {}, Stream({30}))));
  // A group is still needed, since a missing "bias" ends the run before sampling.
  Seed(0);
  auto r = testkit::Run("tarevo", {"baro", "1000"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto temp = r.out.find("Barometer Temperature Samples:\n");
  auto pressure = r.out.find("Barometer Samples:\n");
  ASSERT_NE(temp, std::string::npos) << r.out;
  ASSERT_NE(pressure, std::string::npos) << r.out;
  EXPECT_LT(temp, pressure) << r.out;

  std::vector<std::string> streams;
  for (const std::string& l : dev.JournalOf("hub")) {
    // Registry writes also use message 513, so " rate=" is included to pick out stream
    // configurations only.
    for (const char* msg : {" msg=513 rate=", " msg=10 "}) {
      if (l.find(msg) == std::string::npos) continue;
      bool is_temp = l.find("type=sensor_temperature") != std::string::npos;
      // Index 5 is the first digit after " msg=": '5' for 513 and '1' for 10.
      streams.push_back(std::string(msg[5] == '5' ? "config " : "disable ") + (is_temp ? "temperature" : "pressure"));
    }
  }
  // The full sequence also shows that both streams are configured before either is stopped.
  EXPECT_EQ(streams, (std::vector<std::string>{"config temperature", "config pressure", "disable temperature",
                                               "disable pressure"}));
}

TEST_F(Baro, NoiseLimitAtItsBoundary) {
  // Two samples 0 and d give a deviation of exactly the float 0.2 for this d.
  struct Case {
    // The deviation of 0 and d is d divided by the square root of 2. The two values are
    // neighbouring floats: the larger gives 0.2 and is refused because the limit itself counts as
    // too noisy, while the smaller falls just below it. Both print as 0.200000, so only the
    // outcome separates them.
    float second;
    int status;
    const char* text;
  } cases[] = {
      {0.282842726f, 234, "Sample noise is too high: 0.200 >= 0.200\nBarometer calibration failed.\n"},
      {0.282842696f, 0, "STDEV:       0.200000\nBIAS:        0.141421\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    Phone p;
    p.pressure = {0, c.second};
    Arrange(p);
    auto r = testkit::Run("tarevo", {"baro", "0"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // A noisy run must leave the registry alone; an accepted one writes once.
    EXPECT_EQ(Writes(), c.status == 0 ? 1u : 0u);
  }
}

TEST_F(Baro, BiasLimit) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"baro", "-l", "1.0", "1001.2"}, 234},
      {{"baro", "-l", "1.5", "1001.2"}, 0},
      {{"baro", "1001.2"}, 0},
  };
  // The bias is 1000 - 1001.2 = -1.2, and its absolute value is compared: over 1.0, within 1.5,
  // and unchecked without "-l". It prints as -1.200012 because 1001.2 has no exact float.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Arrange(Phone{{1000, 1000}, {}, "", {25}, "", ""});
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // Expected in the refused case too, so the user sees the value that broke the limit.
    EXPECT_NE(r.out.find("BIAS:       -1.200012\n"), std::string::npos) << r.out;
    bool refused =
        r.out.find("Bias is too large: |-1.200| > 1.000\nBarometer calibration failed.\n") != std::string::npos;
    // Ties the message to the status in both directions: it must appear on failure and be absent
    // on success.
    EXPECT_EQ(refused, c.status != 0) << r.out;
    EXPECT_EQ(Writes(), c.status == 0 ? 1u : 0u);
  }
}

TEST_F(Baro, CollectsForTheGivenSeconds) {
  // A looping stream: the collection time alone ends it.
  Phone p;
  p.pressure = {1000};
  p.pressure_extra = "  loop: true\n";
  struct Case {
    std::vector<std::string> args;
    size_t low, high;
  } cases[] = {
      {{"baro", "1000"}, 38, 41},
      {{"baro", "-t", "5", "1000"}, 98, 101},
  };
  // At 20 samples a second, the default 2 s gives about 40 samples and 5 s about 100. The ranges
  // leave room for where the start and stop fall between samples.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Arrange(p);
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    auto pos = r.out.find("(count ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    // Skips the seven characters of "(count "; stoul then stops at the first character that is not
    // a digit.
    size_t count = std::stoul(r.out.substr(pos + 7));
    EXPECT_GE(count, c.low);
    EXPECT_LE(count, c.high);
  }
}

TEST_F(Baro, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"baro"}, "No reference pressure was specified\n"},
      {{"baro", "-t", "0", "1000"}, "SECONDS must be a positive integer\n"},
      {{"baro", "-t", "2s", "1000"}, "SECONDS must be a positive integer\n"},
      {{"baro", "-l", "0", "1000"}, "LIMIT must be a positive number\n"},
      {{"baro", "--", "-1"}, "PRESSURE must be a positive number\n"},
      {{"baro", "10 hPa"}, "PRESSURE must be a positive number\n"},
      {{"baro", "-x", "1000"}, "Invalid 'baro' command option '?'\n"},
      {{"baro", "-t"}, "Invalid 'baro' command option '?'\n"},
  };
  Arrange(Phone{});
  // Numbers must use up the whole argument, so "2s" and "10 hPa" are refused and not read as 2 and
  // 10. As with "als", "--" is what lets a negative value reach its own check.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 234);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, "Usage: tarevo baro [-h] [-l LIMIT] [-t SECONDS] PRESSURE\n");
  }
  // The journal builds up over all cases, so this shows that no bad argument got as far as
  // configuring a stream.
  EXPECT_EQ(Journalled(" rate="), 0u);
}

TEST_F(Baro, ZeroPressureAcceptedExtraArgumentsIgnoredHelp) {
  // The samples lie close to the zero reference, which keeps the bias at 0.1.
  Arrange(Phone{{0.1f, 0.1f}, {}, "", {25}, "", ""});
  auto r = testkit::Run("tarevo", {"baro", "0", "extra"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The warning comes first, so arguments are dealt with before the sensor search starts.
  EXPECT_EQ(r.out.rfind("Ignoring extra argument 'extra'\nSearching for barometer...\n", 0), 0u) << r.out;

  r = testkit::Run("tarevo", {"baro", "-h"});
  EXPECT_EQ(r.status, 0);
  // The help is compared in full, so any change of wording in the program must be made here too.
  EXPECT_EQ(r.out,
            "Usage: tarevo baro [-h] [-l LIMIT] [-t SECONDS] PRESSURE\n"
            "Options:\n"
            "  -h           Print this help and exit.\n"
            "  -l LIMIT     Verify that the calculated biase is not greater than LIMIT.\n"
            "  -t SECONDS   Specify the number of seconds to spend collecting samples.\n"
            "                 Default is 2 seconds.\n"
            "Arguments:\n"
            "  PRESSURE     Reference pressure in hecto-Pascals (hPa).\n"
            "\n");
}

TEST_F(Baro, TooLittleOrUnusableDataIsNeverWritten) {
  struct Case {
    const char* what;
    Phone phone;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"one pressure sample", Phone{{1000}, {}, "", {25}, "", ""}, {"baro", "1000"}, 195},
      {"no temperature sample", Phone{{1000, 1000}, {}, "", {}, "", ""}, {"baro", "1000"}, 195},
      {"infinite reference", Phone{{1000, 1000}, {}, "", {25}, "", ""}, {"baro", "inf"}, 234},
  };
  // One sample has no deviation, since n - 1 is 0, and no temperature samples leave no mean. An
  // infinite reference gets through argument parsing but would give an infinite bias, so it fails
  // later and with a different status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arrange(c.phone);
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("Barometer calibration failed.\n"), std::string::npos) << r.out;
    // The failure must come before a meaningless statistic is printed.
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(Journalled("msg=610 "), 0u);
  }
}

TEST_F(Baro, DryRunComputesButWritesNothing) {
  Arrange(Phone{}, 0.25f);
  auto r = testkit::Run("tarevo", {"-n", "baro", "1000"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The barometer has an existing calibration\nPREV_BIAS:       0.250000\n"), std::string::npos)
      << r.out;
  // 1001.5 - 1000 + 0.25 = 1.75: the previous bias is added because this phone has only the
  // calibrated stream.
  EXPECT_NE(r.out.find("BIAS:        1.750000\nTEMP:       30.500000\n"
                       "Skipping registry write due to dry run.\nBarometer calibration succeeded.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(Journalled("msg=610 "), 0u);
}

TEST_F(Baro, MissingBiasFailsBeforeSampling) {
  Install(Phone{});
  // Leaves only mean_temp in the group.
  Seed(0, 0, false);
  auto r = testkit::Run("tarevo", {"baro", "1000"});
  EXPECT_EQ(r.status, 234);
  EXPECT_NE(r.out.find("Invalid registry; missing \"bias\"\nBarometer calibration failed.\n"), std::string::npos)
      << r.out;
  // The registry is checked before any stream is started, so the user does not wait for samples
  // that cannot be used.
  EXPECT_EQ(Journalled(" rate="), 0u);
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(Baro, FailedWriteEndsWithItsCode) {
  Arrange(Phone{});
  // The third 513 sent: after the two stream configurations, the registry write.
  dev.Write("/sim/hub.textproto",
            dev.Read("/sim/hub.textproto") + "faults { send { code: -32 msg_id: 513 nth: 3 } }\n");
  auto r = testkit::Run("tarevo", {"-q", "baro", "1000"});
  // An exit status keeps only the low eight bits, so -32 is seen as 256 - 32 = 224.
  EXPECT_EQ(r.status, 224) << r.out;
  EXPECT_NE(r.out.find("Writing registry...\nFailed to write registry. Error = -32\nBarometer calibration failed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Writes(), 0u);
  // The sensor is told only after a successful write.
  EXPECT_EQ(Journalled("msg=610 "), 0u);
}

TEST_F(Baro, UnacknowledgedNoticeOnlyWarns) {
  Phone p;
  // The hub takes the notice but sends no reply to it.
  p.pressure_extra = "  reply { msg_id: 610 drop: true }\n";
  Arrange(p);
  auto r = testkit::Run("tarevo", {"baro", "1000"});
  // Still a success, because the new bias is already stored by then; only its taking effect may
  // have to wait for a reboot.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Writing registry...\n"
                       "Unable to notify sensor of completed calibration\n"
                       "A reboot may be required for the calibration to take effect\n"
                       "Barometer calibration succeeded.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Writes(), 1u);
}

TEST_F(Baro, Reset) {
  // The expectations are the same for both values: a reset writes the group with "-n" as well.
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    Arrange(Phone{}, 0.75f);
    std::vector<std::string> args = {"--reset", "baro"};
    // "-n" is a global option, so it goes in front of the command.
    if (dry_run) args.insert(args.begin(), "-n");
    auto r = testkit::Run("tarevo", args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "Searching for barometer...\n"
              "Resetting barometer calibration...\n"
              "Reboot device for default calibration to take effect.\n");
    // Arrange seeds the group anew each time, so mean_temp goes from version 4 to 5 in both runs,
    // while "bias" keeps its 2.
    EXPECT_EQ(Journalled(std::string("registry-write ") + kGroup + " bias={x=0}@v2 mean_temp=0@v5"), 1u);
    EXPECT_EQ(Journalled(" rate="), 0u);
    // No notice goes to the sensor on a reset, which fits the request to reboot in the output.
    EXPECT_EQ(Journalled("msg=610 "), 0u);
  }

  Install(Phone{});
  Seed(0, 0, false);
  auto r = testkit::Run("tarevo", {"-r", "baro"});
  EXPECT_EQ(r.status, 234);
  // Unlike a calibration, a failed reset prints no "calibration failed" line; the exact comparison
  // would catch one.
  EXPECT_EQ(r.out,
            "Searching for barometer...\n"
            "Resetting barometer calibration...\n"
            "Invalid registry; missing \"bias\"\n");
  EXPECT_EQ(Writes(), 0u);
}

}  // namespace
