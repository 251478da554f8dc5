// "tarevo als" end to end through the built program and the simulated hub.
#include <gtest/gtest.h>

#include <algorithm>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// Each test gets a fresh fixture. The usual path is Phone to set up the simulated hub and
// registry, testkit::Run to execute the program, then checks on its output, the stored group and
// the hub journal.
class Als : public ::testing::Test {
 protected:
  // An ALS that sends `lux` (status 3 unless given) and a registry group.
  void Phone(const std::vector<ScriptSample>& samples, const sns_registry_data* group) {
    dev.Write("/sim/hub.textproto", HubWith(AlsSensor(samples)));
    // A null group skips the write and leaves the registry as it was.
    if (group) WriteGroup(kAlsGroup, *group);
    // Clearing comes last, so the journal counts in a test cover only what happens after set-up.
    dev.ClearJournal();
  }
  // Shorthand for tests that care only about lux values and the stored scale. The group lives on
  // this stack frame, which is enough because the other overload uses the pointer only during the
  // call.
  void Phone(const std::vector<float>& lux, float scale = 1000, uint32_t version = 3, const float* corr = nullptr) {
    sns_registry_data group = AlsGroup(scale, true, version, corr);
    Phone(Samples(lux), &group);
  }

  // The result points into `data`, so the caller must keep the group in a named variable for as
  // long as it uses the item. Null means that no item is called "scale"; with duplicates the first
  // one wins.
  const sns_registry_data_item* Scale(const sns_registry_data& data) {
    for (const auto& item : data.items())
      if (item.name() == "scale") return &item;
    return nullptr;
  }
  float ScaleNow() {
    sns_registry_data data = ReadGroup(kAlsGroup);
    auto* item = Scale(data);
    // A missing scale becomes -1, a value no caller expects, so the comparison fails instead of
    // dereferencing null.
    return item ? item->flt() : -1;
  }
  // Hub journal lines mentioning `what`.
  size_t Journalled(const std::string& what) { return testkit::CountContaining(dev.JournalOf("hub"), what); }
  size_t RegistryWrites() { return Journalled("registry-write "); }
  // The message that tells the sensor about a new scale. The tests expect one after a calibration
  // or reset that wrote the registry, and none after a dry run or a refusal.
  size_t FactoryTests() { return Journalled("type=ambient_light msg=515 "); }

  testkit::Device dev;
};

// Mean 100. The squared deviations sum to 100 + 100 = 200, and dividing by n - 1 = 4 gives 50,
// whose root is the 7.071068 expected as STDEV. Dividing by 5 would give about 6.32.
const std::vector<float> kLux = {90, 100, 100, 100, 110};

TEST_F(Als, CalibratesScaleAndTellsTheSensor) {
  Phone(kLux, 1000, 3);
  auto r = testkit::Run("tarevo", {"als", "200"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, which also fixes the order of the steps. Five samples span four
  // intervals of 0.1 s, hence 10 Hz and not 12.5. The scale is 1000 * 200 / 100 = 2000.
  EXPECT_EQ(r.out,
            "Searching for ambient light sensor...\n"
            "ALS calibration begins at 200.000 lux.\n"
            "Reading registry...\n"
            "Collecting samples...\n"
            "\n"
            "Ambient Light Samples:\n"
            "1.000000      90.000000\n"
            "1.100000     100.000000\n"
            "1.200000     100.000000\n"
            "1.300000     100.000000\n"
            "1.400000     110.000000\n"
            "(count 5 @ ~10.000 Hz)\n"
            "\n"
            "MEAN:      100.000000\n"
            "STDEV:       7.071068\n"
            "SCALE:    2000.000000\n"
            "Writing registry...\n"
            "ALS calibration succeeded.\n");
  sns_registry_data data = ReadGroup(kAlsGroup);
  auto* scale = Scale(data);
  ASSERT_NE(scale, nullptr);
  EXPECT_FLOAT_EQ(scale->flt(), 2000);
  // A write raises the item's version by one, here from 3 to 4.
  EXPECT_EQ(scale->version(), 4u);
  // The total of one together with the exact line below rules out a second write to some other
  // group or item.
  EXPECT_EQ(RegistryWrites(), 1u);
  EXPECT_EQ(Journalled(std::string("registry-write ") + kAlsGroup + " scale=2000@v4"), 1u);
  // The space after the rate keeps a value such as 100 from matching.
  EXPECT_EQ(Journalled("type=ambient_light msg=513 rate=10 "), 1u);
  EXPECT_EQ(FactoryTests(), 1u);
}

TEST_F(Als, ExistingCalibrationIsReportedAndScaled) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"als", "200"}, "The ALS has an existing calibration which will be overwritten\n"},
      {{"-n", "als", "200"}, "The ALS has an existing calibration\n"},
  };
  // Phone runs again for each case, so the second one starts from scale 800 and not from the 2000
  // that the first one stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The hub applies scale/1000, so the sensor already reads 80 % of raw.
    Phone({100, 100, 100, 100, 100}, 800);
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    // The warning and PREV_SCALE are searched as one string, so they must be adjacent. The newline
    // ending the dry-run warning keeps it from matching the longer "will be overwritten" text.
    EXPECT_NE(r.out.find(c.warning + "PREV_SCALE:     800.000000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MEAN:       80.000000\n"), std::string::npos) << r.out;
    // The new scale builds on the old one: 800 * 200 / 80 = 2000. Ignoring the old scale and
    // starting from 1000 would give 2500.
    EXPECT_NE(r.out.find("SCALE:    2000.000000\n"), std::string::npos) << r.out;
    EXPECT_FLOAT_EQ(ScaleNow(), c.args[0] == "-n" ? 800 : 2000);
  }
}

TEST_F(Als, DryRunWritesNothing) {
  Phone(kLux);
  // Comparing serialized bytes catches a changed version or an added item as well as a changed
  // scale.
  std::string before = ReadGroup(kAlsGroup).SerializeAsString();
  // Cleared again after the read, so the counts below belong to the program's run alone.
  dev.ClearJournal();
  auto r = testkit::Run("tarevo", {"--dry-run", "als", "200"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("SCALE:    2000.000000\nSkipping registry write due to dry run.\n"
                       "ALS calibration succeeded.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Writing registry"), std::string::npos);
  EXPECT_EQ(RegistryWrites(), 0u);
  EXPECT_EQ(FactoryTests(), 0u);
  EXPECT_EQ(ReadGroup(kAlsGroup).SerializeAsString(), before);
}

TEST_F(Als, CorrectionFactorAndItsSwitch) {
  const float corr = 2.0f;
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
    const char* scale;
  } cases[] = {
      {{"als", "200"}, "1.000000     180.000000\n", "SCALE:    1000.000000\n"},
      // "-c" after LUX: each command permutes its own options.
      {{"als", "200", "-c"}, "1.000000      90.000000\n", "SCALE:    2000.000000\n"},
  };
  // Without "-c" the factor 2 turns 90 into 180 and the mean into 200, so 1000 * 200 / 200 leaves
  // the scale at 1000. With "-c" the samples stay as sent, the mean is 100 and the scale doubles.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Phone(kLux, 1000, 0, &corr);
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.first_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.scale), std::string::npos) << r.out;
  }
}

TEST_F(Als, Verify) {
  struct Case {
    std::vector<float> lux;
    int status;
    std::string tail;
  } cases[] = {
      {{104, 104, 104, 104, 104}, 0, "DIFF:        4.000000%\nALS verification succeeded.\n"},
      {{106, 106, 106, 106, 106},
       234,
       "DIFF:        6.000000%\nDifference exceeds |5.000%| tolerance.\nALS verification failed.\n"},
  };
  // The difference is relative to the reference: 104 against 100 is 4 %, inside the 5 % tolerance,
  // and 106 is 6 %, outside it. Neither outcome may change the registry.
  for (const Case& c : cases) {
    Phone(c.lux);
    // PERCENT after LUX is permuted into place.
    auto r = testkit::Run("tarevo", {"als", "100", "-v", "5"});
    EXPECT_EQ(r.status, c.status) << r.out;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("Searching for ambient light sensor...\nVerifying ALS calibration at 100.000 lux.\n"
                          "Reading registry...\nCollecting samples...\n",
                          0),
              0u)
        << r.out;
    // Must hold before the subtraction below, which is unsigned and would wrap on a shorter output
    // and make substr throw.
    ASSERT_GE(r.out.size(), c.tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
    EXPECT_EQ(RegistryWrites(), 0u);
    EXPECT_FLOAT_EQ(ScaleNow(), 1000);
  }
}

TEST_F(Als, VerifySeesTheNewCalibration) {
  Phone(kLux);
  // An ASSERT, because the second run depends on the scale stored by this one. Phone is not called
  // in between, so the registry carries over.
  ASSERT_EQ(testkit::Run("tarevo", {"-q", "als", "200"}).status, 0);
  auto r = testkit::Run("tarevo", {"-q", "als", "-v", "1", "200"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The stored 2000 doubles what the hub sends: 100 * 2000 / 1000 = 200. "-q" hides the samples
  // but not the statistics.
  EXPECT_NE(r.out.find("MEAN:      200.000000\n"), std::string::npos) << r.out;
}

TEST_F(Als, ResetWorksOnEveryTypeButCalibrationOnlyOnType0) {
  // Both start values differ from the defaults, so the checks can tell a reset from an untouched
  // group: 1234 must become 1000, and version 9 must advance to 10 instead of starting over.
  Phone(kLux, 1234, 9);
  auto r = testkit::Run("tarevo", {"-d", "t8h8", "--reset", "als"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Searching for ambient light sensor...\nResetting ALS calibration...\n");
  sns_registry_data data = ReadGroup(kAlsGroup);
  ASSERT_NE(Scale(data), nullptr);
  EXPECT_FLOAT_EQ(Scale(data)->flt(), 1000);
  EXPECT_EQ(Scale(data)->version(), 10u);
  EXPECT_EQ(FactoryTests(), 1u);

  // Types 1 and 2 are refused by the calibrator itself (types 3-5 have one
  // of their own).
  for (const char* device : {"o6", "Dravelle", "t8", "E2"}) {
    SCOPED_TRACE(device);
    // The reset above left a write and a sensor message in the journal, and each refused run must
    // be counted from zero.
    dev.ClearJournal();
    r = testkit::Run("tarevo", {"-d", device, "als", "200"});
    EXPECT_EQ(r.status, 218);
    EXPECT_EQ(r.out, "'als' command is not supported for the specified device type\n");
    EXPECT_EQ(r.err, "");
    // Both counts are unsigned, so a sum of zero means that each is zero.
    EXPECT_EQ(FactoryTests() + RegistryWrites(), 0u);
  }
}

TEST_F(Als, WrongAccuracyStatusTimesOut) {
  auto samples = Samples({100, 100, 100, 100, 100, 100}, 2);
  // Only the third of six samples has the accepted status, so the run gets one usable sample and
  // then waits in vain.
  samples[2].status = 3;
  sns_registry_data group = AlsGroup(1000, false);
  Phone(samples, &group);
  // Before the command "-v" sets the trace level, and 3 is needed to see the dropped samples.
  // After "als" the same letter takes a percentage.
  auto r = testkit::Run("tarevo", {"-v", "3", "als", "200"});
  EXPECT_EQ(r.status, 146) << r.out;
  EXPECT_NE(r.out.find("Dropping ALS sample (100.000)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Timed out waiting for ALS samples\nALS calibration failed.\n"), std::string::npos) << r.out;
  // The accepted sample is still printed after the timeout. Its time shows its place in the
  // stream: the first is at 1.0 s and the third at 1.2 s.
  EXPECT_NE(r.out.find("1.200000     100.000000\n"), std::string::npos) << r.out;
  EXPECT_EQ(RegistryWrites(), 0u);
}

TEST_F(Als, RefusesScalesTheSensorCannotUse) {
  struct Case {
    std::string name;
    sns_registry_data group;
    std::vector<std::string> args;
  };
  // Built by hand to hold an item with the right name but an integer value, leaving its float
  // field unset.
  sns_registry_data int_scale;
  auto* item = int_scale.add_items();
  item->set_name("scale");
  item->set_sint(1000);
  std::vector<Case> cases = {
      {"zero reference", AlsGroup(1000, false), {"als", "0"}},
      {"negative previous", AlsGroup(-5, false), {"als", "200"}},
      // Read as 0 because it is not a float.
      {"integer previous", int_scale, {"als", "200"}},
  };
  // A zero reference would make the new scale 1000 * 0 / 100 = 0. The other two cases fail on the
  // scale already stored, although their reference is valid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phone(Samples(kLux), &c.group);
    std::string before = ReadGroup(kAlsGroup).SerializeAsString();
    dev.ClearJournal();
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 234) << r.out;
    EXPECT_NE(r.out.find("ALS calibration failed.\n"), std::string::npos) << r.out;
    EXPECT_EQ(RegistryWrites(), 0u);
    EXPECT_EQ(ReadGroup(kAlsGroup).SerializeAsString(), before);
  }

  // A zero reference cannot be verified against.
  Phone(kLux);
  // The reference is the divisor of the percentage difference, so zero has no meaningful result.
  auto r = testkit::Run("tarevo", {"als", "-v", "5", "0"});
  EXPECT_EQ(r.status, 234) << r.out;
  EXPECT_NE(r.out.find("ALS verification failed.\n"), std::string::npos) << r.out;
}

TEST_F(Als, UnsafeSensorNameTouchesNoRegistry) {
  // Written directly and not through Phone, so this test stores no registry group at all.
  dev.Write("/sim/hub.textproto", HubWith(AlsSensor(Samples(kLux), "../../etc/x als")));
  auto r = testkit::Run("tarevo", {"als", "200"});
  EXPECT_EQ(r.status, 234) << r.out;
  EXPECT_NE(r.out.find("Unable to find streaming ambient light sensor\n"), std::string::npos) << r.out;
  // The bare word matches more than "registry-write ", so any journalled registry line would fail
  // the test.
  EXPECT_EQ(Journalled("registry"), 0u);
}

TEST_F(Als, ArgumentErrors) {
  Phone(kLux);
  const std::string usage = "Usage: tarevo als [-h] [-s SAMPLES] [-v PERCENT] LUX\n";
  // A leading "-5" is parsed as an option, so a negative LUX reaches the number check only after
  // "--". The specific message goes to standard output and the usage line to standard error.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"als"}, "No reference lux was specified\n"},
      {{"als", "-5"}, "Invalid 'als' command option '?'\n"},
      {{"als", "--", "-5"}, "Reference lux must be a non-negative number\n"},
      {{"als", "bright"}, "Reference lux must be a non-negative number\n"},
      {{"als", "-s", "0", "200"}, "SAMPLES must be a positive integer\n"},
      {{"als", "200", "-s", "x"}, "SAMPLES must be a positive integer\n"},
      {{"als", "-v", "0", "200"}, "PERCENT must be in the range (0.0, 100.0]\n"},
      {{"als", "-v", "101", "200"}, "PERCENT must be in the range (0.0, 100.0]\n"},
      {{"als", "-x", "200"}, "Invalid 'als' command option '?'\n"},
      {{"als", "200", "-s"}, "Invalid 'als' command option '?'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 234);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, usage);
  }
  // The journal is not cleared between cases, so this covers all the runs in the loop.
  EXPECT_EQ(FactoryTests() + RegistryWrites(), 0u);

  auto help = testkit::Run("tarevo", {"als", "-h"});
  EXPECT_EQ(help.status, 0);
  // Only the beginning and the end of the help are pinned; the option lines in between can change
  // without touching this test.
  EXPECT_EQ(help.out.rfind(usage + "Options:\n  -c           Print corrected lux samples.\n", 0), 0u) << help.out;
  const std::string tail = "Arguments:\n  LUX          Reference lux\n\n";
  ASSERT_GE(help.out.size(), tail.size());
  EXPECT_EQ(help.out.substr(help.out.size() - tail.size()), tail);

  // Extra arguments are ignored with a warning; PERCENT 100 and a large
  // SAMPLES are accepted.
  auto extra = testkit::Run("tarevo", {"-q", "als", "-s", "3", "200", "more", "-v", "100"});
  EXPECT_EQ(extra.status, 0) << extra.out;
  EXPECT_NE(extra.out.find("Ignoring extra argument 'more'\n"), std::string::npos) << extra.out;
}

}  // namespace

namespace {

// The wait is SAMPLES / 10 + 3 seconds in whole seconds; the hub sends one
// envelope per 0.1 s, so leading samples of status 2 push the last counted
// one to a chosen time.
TEST_F(Als, TimeOutGrowsWithSamples) {
  struct Case {
    const char* samples;
    int dropped;  // status-2 samples before the counted ones
    int status;
  } cases[] = {
      {"20", 25, 0},   // last sample near 4.5 s, within 5 s
      {"9", 26, 146},  // near 3.5 s, past 3 s
      {"9", 15, 0},    // near 2.4 s
  };
  // For SAMPLES 9 the division gives 0, so the wait is exactly 3 s. A fractional wait of 3.9 s
  // would let the second case pass, since its 26 + 9 = 35 envelopes end near 3.5 s.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.samples) + " after " + std::to_string(c.dropped));
    // The script holds exactly as many good samples as are requested, so the run cannot finish
    // before the last envelope.
    int count = std::stoi(c.samples);
    std::vector<ScriptSample> samples = Samples(std::vector<float>(c.dropped, 100), 2);
    for (const ScriptSample& s : Samples(std::vector<float>(count, 100))) samples.push_back(s);
    sns_registry_data group = AlsGroup(1000, false);
    Phone(samples, &group);
    auto r = testkit::Run("tarevo", {"-q", "als", "-s", c.samples, "200"});
    EXPECT_EQ(r.status, c.status) << r.out;
  }
}

}  // namespace
