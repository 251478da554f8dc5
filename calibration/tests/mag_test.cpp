// "tarevo mag", "mag-orient", "mag-softiron" and "mag-sensitivity" end to
// end through the built program and the simulated hub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// The corr_mat subgroup of this group has a group name of its own, this name plus ".corr_mat". A
// journal search for this group therefore needs the space after the name, or it would match writes
// of the matrix group as well.
const char kGroup[] = "mq8850_0_platform.mag.fac_cal";
const char kCorrGroup[] = "mq8850_0_platform.mag.fac_cal.corr_mat";
const char kPlatform[] = "mq8850_0_platform";
const char kOrientGroup[] = "mq8850_0_platform.orient";
const char kSensitivityGroup[] = "mq8850_0_platform.sensitivity";
const char kFastGroup[] = "mq8850_0_platform.sensitivity_fast";
// A group is stored under this directory in a file named after the group, so its presence can be
// checked and it can be removed by path.
const char kRegistryDir[] = "/mnt/vendor/persist/sensors/registry/registry/";
// kHigh is the upper half of all three sensor ids; the low halves tell them apart.
constexpr uint64_t kMagLow = 0x30, kRawLow = 0x31, kTempLow = 0x32, kHigh = 0x3a9;
// The text form puts the high half first and the low half second: 0x3a9 shows up as 03a9 and 0x30
// as the last digits. It has to change together with kHigh and kMagLow, as the journal is searched
// for this text.
const char kMagUid[] = "00000000-0000-03a9-0000-000000000030";
const char kRawUid[] = "00000000-0000-03a9-0000-000000000031";

using Vec = std::vector<float>;
// Matrices are held row by row, so element i is the registry item named (i / 3)_(i % 3); element
// 5, for example, is 1_2.
const Vec kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Exact in float, with its inverse (0.5, -0.5, 0; 0, 1, 0; 0, 0, 0.25).
const Vec kSkewed = {2, 1, 0, 0, 1, 0, 0, 0, 4};

// One scripted reading of any sensor. The number of values is free: temperatures use one, and the
// test of short samples uses two.
struct MagSample {
  Vec values;
  // 3 is full accuracy. The command drops samples with a lower status, so a test that wants a
  // sample ignored has to set this.
  int status = 3;
};

// One envelope per sample, no looping: the stream ends after the last.
std::string Script(const std::vector<MagSample>& samples) {
  // The sample {50, 0, -40} becomes "  script { sample { value: 50 value: 0 value: -40 status: 3 }
  // }" on a line of its own.
  std::string out;
  for (const MagSample& s : samples) {
    out += "  script { sample {";
    for (float v : s.values) {
      char buf[32];
      // Nine significant digits are enough for a float to survive the trip through text, so the
      // hub replays exactly the value the test wrote.
      std::snprintf(buf, sizeof buf, " value: %.9g", static_cast<double>(v));
      out += buf;
    }
    out += " status: " + std::to_string(s.status) + " } }\n";
  }
  return out;
}

// " %14.6f" per value, as the command prints its vectors.
std::string Row(const Vec& values) {
  // Each value takes 15 characters, a space and a field of 14, so 40 gives six spaces and
  // "40.000000". Callers add the label, the colon and the newline themselves.
  std::string out;
  for (float v : values) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %14.6f", static_cast<double>(v));
    out += buf;
  }
  return out;
}

// What the simulated hub offers. With the defaults the mean field is (50, 0, -40) with a deviation
// of 0.25 per axis, low enough for a calibration to succeed.
struct Phone {
  // The raw field; the calibrated stream delivers corr_mat * (raw - bias).
  std::vector<MagSample> mag = {{{50, 0, -40}}, {{50.25f, 0.25f, -40.25f}}, {{49.75f, -0.25f, -39.75f}}};
  // Adds a mag_raw sensor beside mag, which stays installed. The command then has both to choose
  // from and is expected to take the raw one.
  bool raw_stream = false;
  // The mean of these is the 30.5 that the tests expect as TEMP and mean_temp. An empty list
  // leaves the sensor in place but without samples.
  std::vector<float> temperature = {30, 31};
  bool temperature_sensor = true;
};

// The calibration stored before the command runs. The registry failure cases fill it by position,
// so the order of the fields matters.
struct Group {
  Vec bias = {0, 0, 0};
  Vec corr = kIdentity;
  // Clearing one of these leaves the whole item out of the group, which is not the same as storing
  // zeros.
  bool with_bias = true, with_corr = true;
};

// Common ground of the tests: a simulated device with a scripted hub and a seeded registry. A test
// arranges both, runs the program as a separate command, then checks its exit status, its output,
// the hub's journal and the registry read back.
class Mag : public ::testing::Test {
 protected:
  // Rewrites the whole hub description, so sensors of an earlier call in the same test do not
  // linger. Both field streams are scripted from the same raw values; the correction of the
  // calibrated one depends on the group that Seed stores.
  void Install(const Phone& p) {
    std::string sensors = SensorEntry(kMagLow, kHigh, "mag", "MQ8850 mag", 0, {}, "  model: \"mag\"\n" + Script(p.mag));
    if (p.raw_stream) sensors += SensorEntry(kRawLow, kHigh, "mag_raw", "MQ8850 mag_raw", 0, {}, Script(p.mag));
    if (p.temperature_sensor) {
      std::vector<MagSample> temps;
      // The inner braces make a vector of one value; the status keeps its default of full
      // accuracy, so the temperature is not dropped.
      for (float t : p.temperature) temps.push_back({{t}});
      sensors += SensorEntry(kTempLow, kHigh, "sensor_temperature", "MQ8850 temperature", 0, {}, Script(temps));
    }
    dev.Write("/sim/hub.textproto", HubWith(sensors));
  }
  // The mag group: "bias" (version 2), "corr_mat", "mean_temp" (version 4)
  // and an item of someone else's.
  void Seed(const Group& g) {
    sns_registry_data data;
    if (g.with_bias) {
      auto* bias = data.add_items();
      bias->set_name("bias");
      // A version other than 1 shows whether a later write keeps the item's version or starts it
      // afresh.
      bias->set_version(2);
      yol::RegistryUtil::CreateRegistryVector(g.bias, bias->mutable_subgroup());
    }
    if (g.with_corr) {
      auto* corr = data.add_items();
      corr->set_name("corr_mat");
      auto* m = corr->mutable_subgroup();
      yol::RegistryUtil::CreateRegistryMatrix(g.corr, m);
      // Sizes other than 9 and 3 are stored item by item, so that a test can seed an incomplete
      // matrix. Five values give 0_0, 0_1, 0_2, 1_0 and 1_1 and nothing after them.
      if (g.corr.size() != 9 && g.corr.size() != 3) {
        for (size_t i = 0; i < g.corr.size(); ++i) {
          auto* item = m->add_items();
          item->set_name(std::to_string(i / 3) + "_" + std::to_string(i % 3));
          item->set_flt(g.corr[i]);
        }
      }
    }
    auto* temp = data.add_items();
    temp->set_name("mean_temp");
    // A successful calibration or a reset raises this version to 5; a run without a temperature
    // sensor leaves both the 4 and the value 20.
    temp->set_version(4);
    temp->set_flt(20);
    auto* other = data.add_items();
    other->set_name("other");
    other->set_sint(7);
    WriteGroup(kGroup, data);
    // Must come last: the counts of writes and requests are meant to cover only what the program
    // does after the setup.
    dev.ClearJournal();
  }
  void Arrange(const Phone& p, const Group& g = Group()) {
    Install(p);
    Seed(g);
  }

  // Returns a pointer into the message passed in, or null if no item has the name. The message has
  // to outlive the pointer, so a temporary one may be used only within the same expression.
  static const sns_registry_data_item* Item(const sns_registry_data& data, const std::string& name) {
    for (const auto& item : data.items())
      if (item.name() == name) return &item;
    return nullptr;
  }
  // A missing item gives an empty vector, so a comparison fails with a readable message instead of
  // dereferencing null.
  static Vec Values(const sns_registry_data& data, const std::string& name) {
    const auto* item = Item(data, name);
    return item ? yol::RegistryUtil::GetRegistryVector(item->subgroup()) : Vec();
  }
  size_t Journalled(const std::string& what) { return testkit::CountContaining(dev.JournalOf("hub"), what); }
  size_t Writes() { return Journalled("registry-write "); }
  bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

  testkit::Device dev;
};

// The first case shows the plain arithmetic. With a stored bias of zero and the identity matrix,
// the new bias is mean minus reference: (50, 0, -40) - (10, -20, 30) = (40, 20, -70).
TEST_F(Mag, ArgumentsAndReferences) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output
    bool usage;       // brief usage on standard error
  } cases[] = {
      // "--" lets negative references through; without it -20 is an option.
      {{"mag", "--", "10", "-20", "30"}, 0, "BIAS:       40.000000      20.000000     -70.000000\n", false},
      {{"mag", "10", "-20", "30"}, 234, "Invalid 'mag' command option '?'\n", true},
      {{"mag", "1", "2"}, 234, "3 reference values are required; 2 were provided\n", true},
      {{"mag", "1"}, 234, "3 reference values are required; 1 was provided\n", true},
      {{"mag"}, 234, "3 reference values are required; 0 were provided\n", true},
      {{"mag", "1", "x", "3"}, 234, "Failed to parse 'x' as a reference value\n", true},
      {{"mag", "-l", "0", "1", "2", "3"}, 234, "LIMIT must be a positive number\n", true},
      {{"mag", "-t", "0", "1", "2", "3"}, 234, "SECONDS must be a positive integer\n", true},
      {{"mag", "-t"}, 234, "Invalid 'mag' command option '?'\n", true},
      {{"mag", "-u", "0", "0", "0"},
       0,
       "'mag' command option '-u' has been deprecated\nSearching for magnetometer...\n",
       false},
      {{"mag", "0", "0", "0", "9"}, 0, "Ignoring extra argument '9'\nSearching", false},
      {{"mag", "-h"}, 0, "Usage: tarevo mag [-h] [-l LIMIT] [-t SECONDS] [--] REF_X REF_Y REF_Z\nOptions:\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Every case starts from the same bias and an empty journal; otherwise a case that writes
    // would change the stored bias and the write count for the next one.
    Arrange(Phone());
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    // Compared in full, so for cases without usage this also demands that standard error stays
    // empty. The full help goes to standard output instead.
    EXPECT_EQ(r.err, c.usage ? "Usage: tarevo mag [-h] [-l LIMIT] [-t SECONDS] [--] REF_X REF_Y REF_Z\n" : "");
    // Help succeeds without writing. The status has to be tested first: the case {"mag"} has no
    // args[1], but it fails and so never gets that far.
    EXPECT_EQ(Writes(), c.status == 0 && c.args[1] != "-h" ? 1u : 0u);
  }
}

TEST_F(Mag, HelpText) {
  Arrange(Phone());
  auto r = testkit::Run("tarevo", {"mag", "-h"});
  // Comparing the whole output also proves that help ends the command before it searches for a
  // sensor.
  EXPECT_EQ(r.out,
            "Usage: tarevo mag [-h] [-l LIMIT] [-t SECONDS] [--] REF_X REF_Y REF_Z\n"
            "Options:\n"
            "  -h          Print this help and exit.\n"
            "  -l LIMIT    Verify that calculated biases are not greater than LIMIT.\n"
            "  -t SECONDS  Collect samples for the given number of seconds.\n"
            "                Default is 2.\n"
            "  -u          Calculate the bias with an uncorrected mean, calculated by\n"
            "                multiplying by the inverse of the correction matrix on the\n"
            "                left.\n"
            "Arguments:\n"
            "  REF_X       X-value of the reference magnetic field in microteslas.\n"
            "  REF_Y       Y-value of the reference magnetic field in microteslas.\n"
            "  REF_Z       Z-value of the reference magnetic field in microteslas.\n"
            "\n"
            "Note: To enter any negative reference values, \"--\" is required.\n"
            "\n");
}

TEST_F(Mag, CalibratedStreamCorrectsTheStoredBias) {
  // Stored bias (1, 2, 3): the stream delivers a mean of (50, 0, -40).
  Phone p;
  // The raw mean is (51, 2, -37); less the stored bias (1, 2, 3) the stream gives (50, 0, -40).
  // The deviation is sqrt((0.25 + 0.25) / 2) = 0.5, so the divisor is the sample count minus one.
  p.mag = {{{51, 2, -37}}, {{51.5f, 2.5f, -36.5f}}, {{50.5f, 1.5f, -37.5f}}};
  Group g;
  g.bias = {1, 2, 3};
  Arrange(p, g);
  // What the stream still misses is added to the stored bias: x is 1 + (50 - 48) = 3, y is 2 + (0
  // - 1) = 1, z is 3 + (-40 + 41) = 4.
  auto r = testkit::Run("tarevo", {"mag", "--", "48", "1", "-41"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "Searching for magnetometer...\n"
                  "Magnetometer calibration (dry run = 0) begins with calibrated samples.\n"
                  "Collecting samples...\n\nMagnetometer Samples:\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Magnetometer Temperature Samples:\n")) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "The magnetometer has an existing calibration which may be overwritten\n"
                  "PREV_BIAS:" +
                      Row({1, 2, 3}) +
                      "\n"
                      "MEAN: " +
                      Row({50, 0, -40}) +
                      "\n"
                      "STDEV:" +
                      Row({0.5f, 0.5f, 0.5f}) +
                      "\n"
                      "BIAS: " +
                      Row({3, 1, 4}) +
                      "\n"
                      "TEMP:        30.500000\n"
                      "Writing registry...\n"
                      "Magnetometer calibration succeeded.\n"))
      << r.out;
  // Field and temperature are requested once each, at different rates. The message 610 goes out
  // once after a successful calibration that was not a dry run, and the other tests rely on its
  // absence to show that nothing was announced.
  EXPECT_EQ(Journalled(std::string("request suid=") + kMagUid + " type=mag msg=513 rate=50 "), 1u);
  EXPECT_EQ(Journalled("type=sensor_temperature msg=513 rate=5 "), 1u);
  EXPECT_EQ(Journalled(std::string("request suid=") + kMagUid + " type=mag msg=610 "), 1u);

  // The bias keeps its item version, mean_temp follows the version rule,
  // the matrix and the other item stay.
  EXPECT_EQ(Journalled(std::string("registry-write ") + kGroup + " bias={x=3 y=1 z=4}@v2 corr_mat={0_0=1 0_1=0 " +
                       "0_2=0 1_0=0 1_1=1 1_2=0 2_0=0 2_1=0 2_2=1} mean_temp=30.5@v5 other=7"),
            1u);
  sns_registry_data back = ReadGroup(kGroup);
  EXPECT_EQ(Values(back, "bias"), (Vec{3, 1, 4}));
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(Item(back, "corr_mat")->subgroup(), false), kIdentity);
  ASSERT_NE(Item(back, "other"), nullptr);
}

// The skewed matrix is neither diagonal nor symmetric, so a transposed matrix or a missing inverse
// would change the result. Here inv * ref is (2 - 4, 8, 3) = (-2, 8, 3), and the raw path gives
// (11, 22, -33) - (-2, 8, 3) = (13, 14, -36).
TEST_F(Mag, RawAndCalibratedStreamsGiveTheSameBias) {
  // Raw mean (11, 22, -33), stored bias (1, 2, 3), reference (4, 8, 12):
  // raw: mean - inv * ref; calibrated: bias + inv * (C(mean - bias) - ref).
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw);
    Phone p;
    p.mag = {{{10.5f, 22, -33}}, {{11.5f, 22, -33}}, {{11, 22, -33}}};
    p.raw_stream = raw;
    Group g;
    g.bias = {1, 2, 3};
    g.corr = kSkewed;
    Arrange(p, g);
    auto r = testkit::Run("tarevo", {"mag", "4", "8", "12"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r.out, std::string("begins with ") + (raw ? "raw" : "calibrated") + " samples.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, raw ? "Magnetometer Raw Samples:\n" : "Magnetometer Samples:\n")) << r.out;
    // The calibrated mean is C * (10, 20, -36) = (40, 20, -144). Less the reference that is (36,
    // 12, -156), the inverse turns it into (12, 12, -39), and adding the stored bias gives the
    // same (13, 14, -36) as the raw path.
    EXPECT_TRUE(Has(r.out, "MEAN: " + (raw ? Row({11, 22, -33}) : Row({40, 20, -144})) + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "BIAS: " + Row({13, 14, -36}) + "\n")) << r.out;
    EXPECT_EQ(Values(ReadGroup(kGroup), "bias"), (Vec{13, 14, -36}));
    // The notice goes to the sensor measured.
    EXPECT_EQ(Journalled(std::string("request suid=") + (raw ? kRawUid : kMagUid) +
                         " type=" + (raw ? "mag_raw" : "mag") + " msg=610 "),
              1u);
    // Together with the check above, this rules out a second notice to the other field sensor.
    EXPECT_EQ(Journalled("msg=610 "), 1u);
  }
}

// Each limit is tried on both sides. 48, 50, 52 deviate by sqrt((4 + 4) / 2) = 2, which is already
// too much, while 1.99 passes. The bias limit is inclusive: a mean of 0 and a reference of 5 give
// -5, which passes with a limit of 5 and fails with 4.5.
TEST_F(Mag, ChecksOfTheMeasurement) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<MagSample> mag;
    int status;
    // Only a part of the output is matched. The deviation of 1.99 is given without its last
    // digits, because 48.01 and 51.99 are not exact in float.
    const char* text;
  } cases[] = {
      {"deviation exactly 2.0",
       {"mag", "0", "0", "0"},
       {{{48, 0, 0}}, {{50, 0, 0}}, {{52, 0, 0}}},
       234,
       "Sample noise is too high: 2.000000 >= 2.000000\nMagnetometer calibration failed.\n"},
      {"deviation just under 2.0",
       {"mag", "0", "0", "0"},
       {{{48.01f, 0, 0}}, {{50, 0, 0}}, {{51.99f, 0, 0}}},
       0,
       "STDEV:       1.99"},
      {"bias equal to the limit",
       {"mag", "-l", "5", "--", "0", "5", "0"},
       {{{0, 0, 0}}, {{0, 0, 0}}},
       0,
       "BIAS:        0.000000      -5.000000       0.000000\n"},
      {"bias beyond the limit",
       {"mag", "-l", "4.5", "--", "0", "5", "0"},
       {{{0, 0, 0}}, {{0, 0, 0}}},
       234,
       "Y-axis bias is too large: |-5.000000| > 4.500000\nMagnetometer calibration failed.\n"},
      {"no limit", {"mag", "--", "0", "500", "0"}, {{{0, 0, 0}}, {{0, 0, 0}}}, 0, "Writing registry...\n"},
      {"one sample", {"mag", "0", "0", "0"}, {{{1, 2, 3}}}, 195, "Magnetometer calibration failed.\n"},
      // Samples below full accuracy are dropped.
      {"one accurate sample",
       {"mag", "0", "0", "0"},
       {{{1, 2, 3}, 2}, {{1, 2, 3}}, {{1, 2, 3}, 0}},
       195,
       "Magnetometer calibration failed.\n"},
      {"short samples", {"mag", "0", "0", "0"}, {{{1, 2}}, {{1, 2}}}, 234, "Magnetometer calibration failed.\n"},
      {"infinite reference",
       {"mag", "inf", "0", "0"},
       {{{0, 0, 0}}, {{0, 0, 0}}},
       234,
       "Computed calibration is not a finite number\nMagnetometer calibration failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    p.mag = c.mag;
    // The group is the default one, with zero bias and the identity matrix, so the scripted values
    // reach the checks unchanged.
    Arrange(p);
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, c.text)) << r.out;
    // A rejected measurement must leave the old calibration alone, so the checks have to come
    // before the registry write and the notice.
    EXPECT_EQ(Writes(), c.status == 0 ? 1u : 0u);
    EXPECT_EQ(Journalled("msg=610 "), c.status == 0 ? 1u : 0u);
  }
}

TEST_F(Mag, DryRunWritesNothing) {
  Group g;
  g.bias = {1, 0, 0};
  Arrange(Phone(), g);
  // The option stands before the command name because it belongs to the program as a whole. A dry
  // run still collects samples and computes the bias.
  auto r = testkit::Run("tarevo", {"-n", "mag", "0", "0", "0"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "(dry run = 1) begins with calibrated samples.\n")) << r.out;
  // The newline right after "calibration" is the point here: a run that writes goes on with "which
  // may be overwritten".
  EXPECT_TRUE(Has(r.out, "The magnetometer has an existing calibration\nPREV_BIAS:")) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "TEMP:        30.500000\nSkipping registry write due to dry run.\n"
                  "Magnetometer calibration succeeded.\n"))
      << r.out;
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(Journalled("msg=610 "), 0u);
}

// In the singular case the second row is twice the first. In the short one 2_0, 2_1 and 2_2 are
// absent, which leaves the last row all zero. Neither matrix has an inverse, so no bias could be
// computed.
TEST_F(Mag, RegistryProblemsFailBeforeCollecting) {
  struct Case {
    const char* what;
    Group group;
    const char* message;
  } cases[] = {
      {"no bias", {{0, 0, 0}, kIdentity, false, true}, "Invalid registry; missing \"bias\"\n"},
      {"no matrix", {{0, 0, 0}, kIdentity, true, false}, "Invalid registry; missing \"corr_mat\"\n"},
      {"singular matrix",
       {{0, 0, 0}, {1, 2, 3, 2, 4, 6, 0, 0, 1}, true, true},
       "Invalid registry; singular \"corr_mat\"\n"},
      // A short matrix is padded with zeros: singular too.
      {"short matrix", {{0, 0, 0}, {1, 0, 0, 0, 1}, true, true}, "Invalid registry; singular \"corr_mat\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arrange(Phone(), c.group);
    auto r = testkit::Run("tarevo", {"mag", "0", "0", "0"});
    EXPECT_EQ(r.status, 234) << r.out;
    EXPECT_TRUE(Has(r.out, std::string(c.message) + "Magnetometer calibration failed.\n")) << r.out;
    // No stream request at all shows that the registry is checked before any sampling, so a user
    // does not wait for a run that is bound to fail.
    EXPECT_EQ(Journalled("msg=513 rate="), 0u);
    EXPECT_EQ(Writes(), 0u);
  }
}

TEST_F(Mag, DeviceTypesWithoutTemperatureSensor) {
  for (const char* device : {"t8", "y4"}) {
    SCOPED_TRACE(device);
    Phone p;
    p.temperature_sensor = false;
    Arrange(p);
    auto r = testkit::Run("tarevo", {"-d", device, "mag", "0", "0", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Has(r.out, "TEMP:")) << r.out;
    // The sensor must not even be looked up for these device types, since a failed lookup would
    // end the command.
    EXPECT_EQ(Journalled("data_type: \"sensor_temperature\""), 0u);
    // Kept in a named variable because the pointer taken from it is used over several statements.
    sns_registry_data back = ReadGroup(kGroup);
    const auto* temp = Item(back, "mean_temp");
    ASSERT_NE(temp, nullptr);
    // With no temperature measured, mean_temp keeps its seeded version and value; only the bias is
    // new.
    EXPECT_EQ(temp->version(), 4u);
    EXPECT_EQ(temp->flt(), 20.0f);
  }
  // Device type 0 needs the temperature sensor and its samples.
  Phone p;
  p.temperature_sensor = false;
  Arrange(p);
  auto r = testkit::Run("tarevo", {"mag", "0", "0", "0"});
  EXPECT_EQ(r.status, 254) << r.out;
  EXPECT_TRUE(Has(r.out, "Unable to find sensor_temperature for MQ8850\n")) << r.out;
  // Starts again from the defaults, which brings the sensor back; this time it is present but
  // delivers nothing. That gives the same status as too few field samples, unlike the missing
  // sensor above.
  p = Phone();
  p.temperature.clear();
  Arrange(p);
  r = testkit::Run("tarevo", {"mag", "0", "0", "0"});
  EXPECT_EQ(r.status, 195) << r.out;
  EXPECT_EQ(Writes(), 0u);
}

// A reset zeroes mean_temp along with the bias and raises its version from 4 to 5. It behaves the
// same with and without the dry run option.
TEST_F(Mag, ResetZeroesTheBiasOnly) {
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    Group g;
    g.bias = {1, 2, 3};
    // With the identity stored, a reset that also put the matrix back to its default would go
    // unnoticed.
    g.corr = kSkewed;
    Arrange(Phone(), g);
    std::vector<std::string> args = {"-r", "mag"};
    // Gives "-n -r mag"; both options have to precede the command name.
    if (dry_run) args.insert(args.begin(), "-n");
    auto r = testkit::Run("tarevo", args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "Searching for magnetometer...\nResetting magnetometer calibration...\n"
              "Reboot device for default calibration to take effect.\n");
    sns_registry_data back = ReadGroup(kGroup);
    EXPECT_EQ(Values(back, "bias"), (Vec{0, 0, 0}));
    EXPECT_EQ(Item(back, "mean_temp")->version(), 5u);
    EXPECT_EQ(Item(back, "mean_temp")->flt(), 0.0f);
    EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(Item(back, "corr_mat")->subgroup(), false), kSkewed);
    // A reset needs no measurement, so neither a stream nor the notice is requested.
    EXPECT_EQ(Journalled("msg=513 rate="), 0u);
    EXPECT_EQ(Journalled("msg=610 "), 0u);
  }
}

// ---- configuration commands ----

class MagConfig : public Mag {
 protected:
  // Runs before each test, not before each case in a test's table, so tests that write repeatedly
  // restore the groups themselves. Seed goes last because it clears the journal.
  void SetUp() override {
    Install(Phone());
    // The platform group holds an item of someone else's.
    sns_registry_data platform;
    auto* keep = platform.add_items();
    keep->set_name("keep");
    keep->set_sint(1);
    WriteGroup(kPlatform, platform);
    Seed(Group());
  }
  // Tells whether the group has a file of its own. A path below the group's name works too.
  bool File(const std::string& group) { return dev.Exists(kRegistryDir + group); }
};

// A mapping is a sign and one lower-case axis letter. "-x" needs no "--" before it, and "-h" asks
// for help only in first place; as the second argument it is taken for a bad y mapping.
TEST_F(MagConfig, OrientationArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"mag-orient", "+y", "+Y", "+z"}, 234, "Invalid y-axis mapping '+Y'\n"},
      {{"mag-orient", "+xy", "+y", "+z"}, 234, "Invalid x-axis mapping '+xy'\n"},
      {{"mag-orient", "x", "+y", "+z"}, 234, "Invalid x-axis mapping 'x'\n"},
      {{"mag-orient", "+x", "-h", "+z"}, 234, "Invalid y-axis mapping '-h'\n"},
      {{"mag-orient", "+x", "+y"}, 234, "Three axis mappings are required\n"},
      {{"mag-orient", "-h"}, 0, "Usage: tarevo mag-orient [-h] X_AXIS Y_AXIS Z_AXIS\nOptions:\n"},
      // Repeated axes are not compared.
      {{"mag-orient", "+x", "+x", "-x", "extra"}, 0, "Ignoring extra argument 'extra'\nSearching for magnetometer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    // The closing line is printed after help as well, unlike in the mag command.
    EXPECT_TRUE(Has(r.out, std::string("Magnetometer orientation configuration ") +
                               (c.status == 0 ? "succeeded" : "failed") + ".\n"))
        << r.out;
    bool brief = c.status != 0;
    EXPECT_EQ(r.err, brief ? "Usage: tarevo mag-orient [-h] X_AXIS Y_AXIS Z_AXIS\n" : "");
  }
}

TEST_F(MagConfig, OrientationCreatedThenUpdated) {
  auto r = testkit::Run("tarevo", {"mag-orient", "+y", "-x", "+z"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Searching for magnetometer...\nReading current orientation...\nWriting registry...\n"
            "Magnetometer orientation configuration succeeded.\n");
  // A new subgroup item "orient" (7 bytes with its NUL) merged into the
  // platform group; each axis text stored with its NUL.
  EXPECT_EQ(Journalled(std::string("registry-write ") + kOrientGroup +
                       " x=\"+y\\000\"@v1 y=\"-x\\000\"@v1 z=\"+z\\000\"@v1"),
            1u);
  EXPECT_EQ(Journalled(std::string("registry-write ") + kPlatform +
                       " orient\\000={x=\"+y\\000\"@v1 y=\"-x\\000\"@v1 z=\"+z\\000\"@v1}"),
            1u);
  // Merging is what keeps the platform group's other items; the "keep" item checked below would be
  // lost if the group were replaced by the new subgroup alone.
  EXPECT_EQ(Journalled("merge: true"), 1u);
  sns_registry_data platform = ReadGroup(kPlatform);
  ASSERT_NE(Item(platform, "keep"), nullptr);
  // The name reads back without the NUL that the write request carried, so the plain name finds
  // it.
  ASSERT_NE(Item(platform, "orient"), nullptr);
  // The length is given because a string built from the literal alone would end at the NUL and
  // compare unequal.
  EXPECT_EQ(Item(Item(platform, "orient")->subgroup(), "y")->str(), std::string("-x\0", 3));

  dev.ClearJournal();
  // The dry run option does not hold back this command: the write is expected all the same.
  r = testkit::Run("tarevo", {"-n", "mag-orient", "-z", "+x", "+y"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Present now: written in place, versions raised.
  EXPECT_EQ(Journalled(std::string("registry-write ") + kOrientGroup +
                       " x=\"-z\\000\"@v2 y=\"+x\\000\"@v2 z=\"+y\\000\"@v2"),
            1u);
  // One write instead of two: the platform group already records the subgroup and is not written
  // again.
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(Item(ReadGroup(kOrientGroup), "z")->str(), std::string("+y\0", 3));
  EXPECT_NE(Item(ReadGroup(kPlatform), "keep"), nullptr);
}

// Unlike the reference values of mag, a leading negative number is accepted without "--". A value
// that is not a number, such as "nan", is refused as if it were plain text.
TEST_F(MagConfig, SoftIronValues) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"mag-softiron", "1", "0", "0", "0", "1", "0", "0", "0"}, 234, "9 values of ROWMATRIX are required\n"},
      {{"mag-softiron", "1", "0", "0", "0", "1", "0", "0", "0", "x"}, 234, "Failed to parse 'x' as a mag value\n"},
      {{"mag-softiron", "1", "0", "0", "0", "1", "0", "0", "0", "nan"}, 234, "Failed to parse 'nan' as a mag value\n"},
      {{"mag-softiron", "2", "1", "0", "0", "1", "0", "0", "0", "4", "7"}, 0, "Ignoring extra argument '7'\n"},
      {{"mag-softiron", "-0.5", "0", "0", "0", "1", "0", "0", "0", "1"}, 0, "Writing registry...\n"},
      {{"mag-softiron", "-h"}, 0, "Usage: tarevo mag-softiron [-h] ROWMATRIX\nOptions:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Puts the identity matrix back and clears the journal, so the value and the write count
    // belong to this case alone.
    Seed(Group());
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    EXPECT_TRUE(Has(r.out, std::string("Magnetometer soft-iron configuration ") +
                               (c.status == 0 ? "succeeded" : "failed") + ".\n"))
        << r.out;
    bool wrote = c.status == 0 && c.args[1] != "-h";
    EXPECT_EQ(Writes(), wrote ? 1u : 0u);
    if (!wrote) continue;
    // The matrix group exists: written in place, the mag group untouched.
    Vec expected;
    // Elements 1 to 9 follow the command name; the surplus tenth argument of one case must not end
    // up in the matrix.
    for (size_t i = 1; i <= 9; ++i) expected.push_back(std::stof(c.args[i]));
    EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(ReadGroup(kCorrGroup), false), expected);
    EXPECT_EQ(Journalled(std::string("registry-write ") + kCorrGroup + " 0_0="), 1u);
  }
}

TEST_F(MagConfig, SoftIronResetAndRecreation) {
  // Reset removes the matrix group: mag then sees an empty (singular) matrix.
  auto r = testkit::Run("tarevo", {"-n", "-r", "mag-softiron"});
  // The group is removed even though the dry run option is given.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Searching for magnetometer...\nResetting soft-iron correction matrix to default...\n"
            "Magnetometer soft-iron configuration succeeded.\n");
  EXPECT_FALSE(File(kCorrGroup));
  r = testkit::Run("tarevo", {"mag", "0", "0", "0"});
  EXPECT_EQ(r.status, 234) << r.out;
  EXPECT_TRUE(Has(r.out, "Invalid registry; singular \"corr_mat\"\n")) << r.out;
  // A second reset finds nothing to remove.
  r = testkit::Run("tarevo", {"-r", "mag-softiron"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "Resetting soft-iron correction matrix to default...\n"
                  "Magnetometer soft-iron configuration failed.\n"))
      << r.out;

  // The matrix group is created again as "corr_mat" (8 bytes, no NUL) of the
  // mag group, whose bias and mean_temp stay; mag then uses it.
  dev.ClearJournal();
  r = testkit::Run("tarevo", {"mag-softiron", "2", "1", "0", "0", "1", "0", "0", "0", "4"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The space after the group name makes this match a write to the mag group only, not one to the
  // matrix group as in the update case.
  EXPECT_EQ(Journalled(std::string("registry-write ") + kGroup + " corr_mat={0_0=2 0_1=1 "), 1u);
  EXPECT_EQ(Journalled("name: \"corr_mat\" subgroup"), 1u);
  sns_registry_data group = ReadGroup(kGroup);
  EXPECT_EQ(Values(group, "bias"), (Vec{0, 0, 0}));
  EXPECT_EQ(Item(group, "mean_temp")->version(), 4u);
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(Item(group, "corr_mat")->subgroup(), false), kSkewed);
  // The default field still passes with the new matrix: its z deviation becomes 4 * 0.25 = 1,
  // below the noise limit of 2.
  r = testkit::Run("tarevo", {"mag", "0", "0", "0"});
  EXPECT_EQ(r.status, 0) << r.out;
}

// Without an orientation group there is nothing to remove, and the command reports that as a
// failure. Once one is configured, the reset deletes its file, dry run or not.
TEST_F(MagConfig, OrientationResetNeedsAConfiguredPhone) {
  auto r = testkit::Run("tarevo", {"-r", "mag-orient"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_EQ(r.out,
            "Searching for magnetometer...\nResetting orientation to default...\n"
            "Magnetometer orientation configuration failed.\n");
  ASSERT_EQ(testkit::Run("tarevo", {"mag-orient", "+x", "+y", "+z"}).status, 0);
  r = testkit::Run("tarevo", {"-n", "-r", "mag-orient"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(File(kOrientGroup));
}

// Only the start of the speed word counts, so "faster" means fast and "normally" normal. If -s is
// repeated, the last one wins. Here -n after the command name is an unknown option, and a negative
// value needs "--".
TEST_F(MagConfig, SensitivitySet) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Null stands for a case that must not write, either because it fails or because it only
    // prints help.
    const char* group;  // written, or null
    Vec values;
  } cases[] = {
      {{"mag-sensitivity", "0.1", "0.2", "0.3"}, 0, kSensitivityGroup, {0.1f, 0.2f, 0.3f}},
      {{"mag-sensitivity", "-s", "fast", "--", "-1", "2", "3"}, 0, kFastGroup, {-1, 2, 3}},
      {{"mag-sensitivity", "-s", "faster", "1", "2", "3"}, 0, kFastGroup, {1, 2, 3}},
      {{"mag-sensitivity", "-s", "fast", "-s", "normally", "1", "2", "3", "4"}, 0, kSensitivityGroup, {1, 2, 3}},
      {{"mag-sensitivity", "-n", "1", "2", "3"}, 234, nullptr, {}},
      {{"mag-sensitivity", "-s", "slow", "1", "2", "3"}, 234, nullptr, {}},
      {{"mag-sensitivity", "1", "2"}, 234, nullptr, {}},
      {{"mag-sensitivity", "1", "two", "3"}, 234, nullptr, {}},
      {{"mag-sensitivity", "-h"}, 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // With both groups gone, each case that writes has to create its group, and the count of two
    // writes below rests on that.
    dev.Remove(std::string(kRegistryDir) + kSensitivityGroup);
    dev.Remove(std::string(kRegistryDir) + kFastGroup);
    dev.ClearJournal();
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, std::string("Magnetometer current sensitivity configuration ") +
                               (c.status == 0 ? "succeeded" : "failed") + "\n"))
        << r.out;
    EXPECT_EQ(Writes(), c.group ? 2u : 0u);  // the new group, then its record in the platform group
    if (c.group) {
      EXPECT_EQ(yol::RegistryUtil::GetRegistryVector(ReadGroup(c.group)), c.values);
      EXPECT_NE(Item(ReadGroup(kPlatform), "keep"), nullptr);
    }
  }
}

// The outputs are compared in full and contain no search line, so bad arguments are rejected
// before the sensor is looked for. An unknown speed gets no message of its own, only the usage and
// the closing line.
TEST_F(MagConfig, SensitivityMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"mag-sensitivity", "-s", "slow", "1", "2", "3"}, "Magnetometer current sensitivity configuration failed\n"},
      {{"mag-sensitivity", "-x"},
       "Invalid 'mag-sensitivity' command option '?'\n"
       "Magnetometer current sensitivity configuration failed\n"},
      {{"mag-sensitivity", "1", "2"},
       "Three sensitivities data are required\n"
       "Magnetometer current sensitivity configuration failed\n"},
      {{"mag-sensitivity", "1", "two", "3"},
       "Failed to parse 'two' as a mag value\n"
       "Magnetometer current sensitivity configuration failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "Usage: tarevo mag-sensitivity [-h] [-cs normal|fast] [X_SS Y_SS Z_SS] \n");
  }
  auto r = testkit::Run("tarevo", {"mag-sensitivity", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Usage: tarevo mag-sensitivity [-h] [-cs normal|fast] [X_SS Y_SS Z_SS] \n"
            "Options:\n"
            "  -h              Print this help and exit.\n"
            "  -c normal|fast  Clear the current sensitivity for the selected charging\n"
            "                  speed. This is equivalent to a partial `--reset`.\n"
            "  -s normal|fast  Set the current sensitivity for the selected charging\n"
            "                  speed. Defaults to 'normal'.\n"
            "Arguments:\n"
            "  X_SS   Current sensitivity of X axis.\n"
            "  Y_SS   Current sensitivity of Y axis.\n"
            "  Z_SS   Current sensitivity of Z axis.\n"
            "\n"
            "Magnetometer current sensitivity configuration succeeded\n");
}

TEST_F(MagConfig, SensitivityClearAndReset) {
  // A failed assertion in here leaves only the lambda, not the test; the checks after the call
  // still run.
  auto configure = [&] {
    ASSERT_EQ(testkit::Run("tarevo", {"mag-sensitivity", "1", "2", "3"}).status, 0);
    ASSERT_EQ(testkit::Run("tarevo", {"mag-sensitivity", "-s", "fast", "4", "5", "6"}).status, 0);
  };
  // Neither group there: both looked up, nothing to remove, success.
  auto r = testkit::Run("tarevo", {"-r", "mag-sensitivity"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Searching for magnetometer...\nSearching for magnetometer...\n"
            "Magnetometer current sensitivity configuration succeeded\n");

  configure();
  // -c decides at once: the values after it are ignored.
  r = testkit::Run("tarevo", {"mag-sensitivity", "-c", "fast", "1", "2", "3"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(File(kFastGroup));
  EXPECT_TRUE(File(kSensitivityGroup));

  // Sets both groups again, as the fast one was just removed, so that the reset below has two
  // files to delete.
  configure();
  r = testkit::Run("tarevo", {"-n", "-r", "mag-sensitivity"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(File(kFastGroup));
  EXPECT_FALSE(File(kSensitivityGroup));

  // A file that is there but cannot be opened, or cannot be removed, fails
  // the reset instead of passing for removed.
  ASSERT_EQ(::symlink("nowhere", dev.Path(std::string(kRegistryDir) + kSensitivityGroup).c_str()), 0);
  r = testkit::Run("tarevo", {"-r", "mag-sensitivity"});
  EXPECT_EQ(r.status, 255) << r.out;
  dev.Remove(std::string(kRegistryDir) + kSensitivityGroup);
  // Writing a file below the group's name turns that name into a directory that is not empty,
  // which cannot be deleted like a file.
  dev.Write(std::string(kRegistryDir) + kFastGroup + "/inside", "x");
  r = testkit::Run("tarevo", {"mag-sensitivity", "-c", "fast"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(File(std::string(kFastGroup) + "/inside"));
}

// The arguments are valid in each case, so every command gets as far as the search and fails there
// with the same status.
TEST_F(MagConfig, NoMagnetometer) {
  // Replaces the hub description from SetUp with one that has no sensors; the registry stays as
  // seeded.
  dev.Write("/sim/hub.textproto", HubWith(""));
  struct Case {
    std::vector<std::string> args;
    // Empty for mag, which ends after the search line without a failure message, while the
    // configuration commands still print their closing line.
    const char* closing;
  } cases[] = {
      {{"mag-orient", "+x", "+y", "+z"}, "Magnetometer orientation configuration failed.\n"},
      {{"-r", "mag-softiron"}, "Magnetometer soft-iron configuration failed.\n"},
      {{"mag-sensitivity", "1", "2", "3"}, "Magnetometer current sensitivity configuration failed\n"},
      {{"mag", "1", "2", "3"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 254) << r.out;
    EXPECT_EQ(r.out, std::string("Searching for magnetometer...\n") + c.closing);
  }
}

}  // namespace
