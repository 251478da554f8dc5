// "tarevo imu-multipoint" end to end through the built program and the
// simulated hub, whose per-run scripts turn the phone between runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "hub_fixture.h"
#include "imu_multipoint_calibrator.h"
#include "matrix.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// The groups that Install seeds and that the tests read back. A calibration writes the
// accelerometer's group first, which is why a later gyroscope failure still leaves one write.
const char kAccelGroup[] = "bmi260_0_platform.accel.fac_cal";
const char kGyroGroup[] = "bmi260_0_platform.gyro.fac_cal";
// Carries the records from one run of the program to the next. Its format depends on the device
// type: text lines in the 2019 flow, plain floats in the six-position flow.
const char kDataFile[] = "/data/app-ephemeral/tarevo_imu";
// The high half 0x1a0 followed by the low half 0x31, the numbers Imu() gives the accelerometer.
// Both places have to change together, or the journal searches find nothing.
const char kAccelUid[] = "00000000-0000-01a0-0000-000000000031";
const char kGyroUid[] = "00000000-0000-01a0-0000-000000000032";
// Also the gravity the program assumes when no --gravity is given: the six-position readings are
// made from this value, and their scales are recovered without that option.
constexpr double kG = 9.80665;

using Values = std::vector<float>;
using Vec3 = std::array<double, 3>;
using M3 = Matrix3by3<double>;

// Every digit a float needs, so the hub sends exactly these values.
std::string F(double v) {
  char buf[64];
  // The inner cast rounds to float first, so a double such as kG is printed as the float nearest
  // to it. References() passes its option values through here as well.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(static_cast<float>(v)));
  return buf;
}

// Makes one sample. Status 3 is accepted by the program and status 2 is dropped, so a test passes
// 2 for a reading that must not count. With time 0 no timestamp is written and the hub uses its
// own clock.
std::string Ev(const Values& values, double time = 0, int status = 3) {
  std::string s = "sample {";
  for (float v : values) s += " value: " + F(v);
  s += " status: " + std::to_string(status);
  if (time > 0) s += " timestamp: " + std::to_string(static_cast<uint64_t>(time * kTicksPerSecond));
  return s + " }";
}

// What one sensor plays in one run.
struct Play {
  std::vector<std::string> envelopes;  // one sample text each
  // With true the envelopes repeat for as long as the run collects; with false they are played
  // once, which fixes the exact number of samples.
  bool loop = true;
};

// For readings whose count does not matter, such as the temperature. At 400 Hz for 1.2 s this
// single envelope yields 480 samples.
Play Steady(const Values& v) { return Play{{Ev(v)}, true}; }
// Two equal samples: their mean is exactly the value.
Play Two(const Values& v) { return Play{{Ev(v), Ev(v)}, false}; }

// Writes one block per run of the program, in order, so the position in the vector decides which
// run sees which data.
std::string RunBlocks(const std::vector<Play>& runs) {
  std::string out;
  for (const Play& run : runs) {
    out += "  run {\n";
    if (run.loop) out += "    loop: true\n";
    for (const std::string& e : run.envelopes) out += "    script { " + e + " }\n";
    out += "  }\n";
  }
  return out;
}

// One phase of a series: what each sensor plays in its run.
struct Phase {
  Play accel, gyro, temp;
};

std::string Imu(const std::vector<Phase>& phases, const std::string& temp_name = "BMI260 sensor_temperature") {
  // Turns the list of phases into one list per sensor. All three lists keep the same length and
  // order, so in run i every sensor plays its part of phase i.
  std::vector<Play> a, g, t;
  for (const Phase& p : phases) {
    a.push_back(p.accel);
    g.push_back(p.gyro);
    t.push_back(p.temp);
  }
  return HubWith(SensorEntry(0x31, 0x1a0, "accel", "BMI260 accel", 0, {}, RunBlocks(a)) +
                 SensorEntry(0x32, 0x1a0, "gyro", "BMI260 gyro", 0, {}, RunBlocks(g)) +
                 SensorEntry(0x33, 0x1a0, "sensor_temperature", temp_name, 0, {}, RunBlocks(t)));
}

Vec3 Apply(const M3& k, const Vec3& v, const Vec3& offset) {
  Vec3 r{};
  for (size_t i = 0; i < 3; ++i) r[i] = k[3 * i] * v[0] + k[3 * i + 1] * v[1] + k[3 * i + 2] * v[2] + offset[i];
  return r;
}

Values ToValues(const Vec3& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// Relies on the letters x, y and z following one another: 'z' - 'x' is 2. Another letter would
// index outside the vector.
Vec3 Axis(char axis, double magnitude) {
  Vec3 v{};
  v[static_cast<size_t>(axis - 'x')] = magnitude;
  return v;
}

// A registry group with "corr_mat" (names and versions as given), "bias"
// and "mean_temp".
struct Seed {
  Values corr = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<std::string> corr_names = {"0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2"};
  // With a version set, items 0, 2, 4, 6 and 8 carry it and the rest have none, so one group shows
  // both cases of an update: a version that is raised and one that is started.
  int corr_item_version = -1;  // -1: none
  Values bias = {0, 0, 0};
  // Switching one off leaves that item out of the group, for the tests of an incomplete registry.
  bool with_corr = true, with_bias = true;
  // Stores mean_temp as an integer item instead of a float, so that a test can show the program
  // handles either kind.
  bool int_mean_temp = false;
};

// The versions 3, 2 and 4 differ on purpose of comparison: after a run they tell which item was
// kept and which was raised. corr_names needs at least as many entries as corr, and bias may have
// at most three.
sns_registry_data Group(const Seed& s) {
  sns_registry_data data;
  if (s.with_corr) {
    auto* corr = data.add_items();
    corr->set_name("corr_mat");
    corr->set_version(3);
    for (size_t i = 0; i < s.corr.size(); ++i) {
      auto* item = corr->mutable_subgroup()->add_items();
      item->set_name(s.corr_names[i]);
      item->set_flt(s.corr[i]);
      // Every other item carries a version.
      if (s.corr_item_version >= 0 && i % 2 == 0) item->set_version(static_cast<uint32_t>(s.corr_item_version));
    }
  }
  if (s.with_bias) {
    auto* bias = data.add_items();
    bias->set_name("bias");
    bias->set_version(2);
    const char* names[] = {"x", "y", "z"};
    for (size_t i = 0; i < s.bias.size(); ++i) {
      auto* item = bias->mutable_subgroup()->add_items();
      item->set_name(names[i]);
      item->set_flt(s.bias[i]);
    }
  }
  auto* temp = data.add_items();
  temp->set_name("mean_temp");
  temp->set_version(4);
  if (s.int_mean_temp)
    temp->set_sint(20);
  else
    temp->set_flt(20);
  return data;
}

// The pointer refers into the caller's data and is valid only as long as that data lives. An item
// that is not found gives null.
const sns_registry_data_item* Item(const sns_registry_data& data, const std::string& name) {
  for (const auto& item : data.items())
    if (item.name() == name) return &item;
  return nullptr;
}

// An item that is not there gives an empty vector, so callers check the size before they index the
// result.
std::vector<float> Floats(const sns_registry_data& data, const std::string& name) {
  std::vector<float> out;
  const auto* item = Item(data, name);
  if (item)
    for (const auto& i : item->subgroup().items()) out.push_back(i.flt());
  return out;
}

class ImuMultipoint : public ::testing::Test {
 protected:
  // The order matters. The description must exist before the groups are written through the hub;
  // the run counter goes back to 0 so that the next run plays the first phase; the journal is
  // emptied last so that the seeding is not counted by Writes(). The intermediate file is left as
  // it is.
  void Install(const std::vector<Phase>& phases, const Seed& accel = Seed(), const Seed& gyro = Seed()) {
    dev.Write("/sim/hub.textproto", Imu(phases));
    WriteGroup(kAccelGroup, Group(accel));
    WriteGroup(kGyroGroup, Group(gyro));
    dev.Write("/sim/hub_run", "0\n");
    dev.ClearJournal();
  }
  testkit::Result Tarevo(std::vector<std::string> args) {
    auto r = testkit::Run("tarevo", args);
    return r;
  }
  // Searches by plain substring, so the patterns keep their blanks: "rate=20 " does not match a
  // rate of 200. Looking for " rate=" alone shows whether a run asked for sensor data at all.
  size_t Journalled(const std::string& what) { return testkit::CountContaining(dev.JournalOf("hub"), what); }
  size_t Writes() { return Journalled("registry-write "); }
  // Meant for the text records of the 2019 flow. The binary records can hold a newline byte
  // anywhere, so their tests compare the file's content or size instead.
  std::vector<std::string> FileLines() {
    std::vector<std::string> lines;
    std::istringstream in(dev.Read(kDataFile));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  testkit::Device dev;
};

// A still phone: two equal accel and gyro samples, temperature steady.
Phase Still(const Values& accel, const Values& gyro = {0, 0, 0}, float temp = 30) {
  return Phase{Two(accel), Two(gyro), Steady({temp})};
}

// ---------------------------------------------------------------------------
// Command line

TEST_F(ImuMultipoint, ArgumentErrorsStopBeforeTheLookup) {
  // The sensors are all in place, so a run that got past its options would find them. That makes
  // the empty journal at the end meaningful.
  Install({Still({0, 0, 9.8f})});
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"imu-multipoint", "-x"}, "Invalid 'imu-multipoint' command option '?'\n"},
      {{"imu-multipoint", "--bogus"}, "Invalid 'imu-multipoint' command option '?'\n"},
      {{"imu-multipoint", "--time"}, "Invalid 'imu-multipoint' command option '?'\n"},
      {{"imu-multipoint", "-g", "heavy"}, "GRAVITY must be a number\n"},
      {{"imu-multipoint", "--time", "0"}, "SECONDS must be a positive integer\n"},
      {{"imu-multipoint", "-t", "two"}, "SECONDS must be a positive integer\n"},
      {{"imu-multipoint", "--a+x-refx", "word"}, "Limits must be positive numbers\n"},
      {{"imu-multipoint", "--gyro-stdev", "1x"}, "Limits must be positive numbers\n"},
      {{"imu-multipoint", "--gyro-const-rate-window", "w"}, "Limits must be positive numbers\n"},
      {{"imu-multipoint", "--phase", "a+w"}, "Invalid POS argument: a+w\n"},
      {{"imu-multipoint", "-p", "b+x"}, "Invalid POS argument: b+x\n"},
      {{"imu-multipoint", "-p", "ax"}, "Invalid POS argument: ax\n"},
      {{"imu-multipoint", "middle"}, "Invalid argument 'middle'\n"},
      // Options after the positional argument are read too.
      {{"imu-multipoint", "first", "-t", "0"}, "SECONDS must be a positive integer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Tarevo(c.args);
    EXPECT_EQ(r.status, 234);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, "Usage: tarevo imu-multipoint [OPTIONS] [first | last]\n");
  }
  // Checked once after all rows: not one of the refused commands has sent the accelerometer a
  // request.
  EXPECT_EQ(Journalled(" type=accel "), 0u);
}

// -h ends the run at once, so the bad option behind it is not reported. The start, two option
// texts and the end are compared, and the line count covers what lies between.
TEST_F(ImuMultipoint, HelpPrintsTheFullUsage) {
  auto r = Tarevo({"imu-multipoint", "-h", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: tarevo imu-multipoint [OPTIONS] [first | last]\nOptions:\n\n"
                        "  --clear, -c        Clear temporary calibration files.\n\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  -p PHASE           one of { \"a+x\", \"a-x\", \"a+y\", \"a-y\", \"a+z\",\n"
                       "                     \"a-z\", \"g+x\", \"g+y\", \"g+z\" }.\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  --gyro-const-rate-window\n                     Effective when --use-gyro-rate"),
            std::string::npos);
  const std::string tail =
      "When executed with no arguments, this command performs an intermediate step of\n"
      "a multi-point calibration.\n\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // A new option or a rewrapped line in the usage text changes this count, so it has to be
  // adjusted along with the text.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 64);
  auto help = Tarevo({"imu-multipoint", "--help"});
  EXPECT_EQ(help.out, r.out);
}

// Three runs in a row on one hub. Extra words are reported but do not stop the run, and options
// behind them are still read: --time 1 stands between the two extra words and takes effect.
TEST_F(ImuMultipoint, StepWordsPhasesAndExtraArguments) {
  Install({Phase{Steady({0, 0, 9.8f}), Steady({0, 0, 0}), Steady({30})}});
  auto r = Tarevo({"-d", "o6", "imu-multipoint", "first", "-p", "g-x", "extra1", "--time", "1", "extra2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Ignoring extra argument 'extra1'\nIgnoring extra argument 'extra2'\n"
                        "Searching for IMU...\nBeginning IMU multi-point calibration.\n",
                        0),
            0u)
      << r.out;
  // One second collected: 1.2 s at 400 Hz.
  EXPECT_NE(r.out.find("Accelerometer Samples:\n"), std::string::npos);
  EXPECT_NE(r.out.find("(count 480 @ ~400.000 Hz)"), std::string::npos) << r.out.substr(r.out.size() - 2000);
  EXPECT_EQ(FileLines().size(), 1u);
  // The rates of the device type: 400 Hz on type 1, 20 Hz on type 0; the
  // temperature at 1 Hz.
  EXPECT_EQ(Journalled(std::string("request suid=") + kAccelUid + " type=accel msg=513 rate=400 "), 1u);

  // Empties the journal of the first run, whose requests would otherwise be counted again below.
  dev.ClearJournal();
  r = Tarevo({"-d", "o6", "imu-multipoint"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Without a phase an intermediate run on this device type has no position to measure: it reports
  // success, asks for no data and leaves the file at one line.
  EXPECT_EQ(r.out,
            "Searching for IMU...\nContinuing IMU multi-point calibration.\n"
            "Completed data collection for current position.\n");
  EXPECT_EQ(Journalled(" rate="), 0u);
  EXPECT_EQ(FileLines().size(), 1u);

  r = Tarevo({"-q", "imu-multipoint", "-p", "a+z"});
  EXPECT_EQ(r.status, 0) << r.out;
  // No -d is given here, so the run takes the default device type and its 20 Hz, while the
  // temperature is still read at 1 Hz.
  EXPECT_EQ(Journalled(std::string("request suid=") + kAccelUid + " type=accel msg=513 rate=20 "), 1u);
  EXPECT_EQ(Journalled(" type=sensor_temperature msg=513 rate=1 "), 1u);
}

// ---------------------------------------------------------------------------
// Collection

TEST_F(ImuMultipoint, SampleFilterPerDeviceType) {
  // Two equal samples of six values, then one of status 2 made of sevens, a number that occurs
  // nowhere else and would show in the printed samples or the mean. The same phase serves both
  // runs below.
  Phase p;
  p.accel = Play{{Ev({0.1f, 0.2f, 9.7f, 0.5f, -0.4f, 9.9f}), Ev({0.1f, 0.2f, 9.7f, 0.5f, -0.4f, 9.9f}),
                  Ev({7, 7, 7, 7, 7, 7}, 0, 2)},
                 false};
  p.gyro = Steady({0.01f, 0.02f, 0.03f});
  p.temp = Steady({30});
  Install({p});
  // 2019 flow: the raw readings (fourth to sixth values) are kept; status 2 is not.
  auto r = Tarevo({"-d", "j9", "imu-multipoint", "-p", "a+z"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("       0.500000      -0.400000       9.900000\n"), std::string::npos);
  EXPECT_EQ(r.out.find("7.000000"), std::string::npos);
  EXPECT_NE(r.out.find("ACCEL_MEAN:        0.500000      -0.400000       9.900000\n"), std::string::npos) << r.out;

  // Six-position flow: all six values stay, and such means cannot make a record.
  r = Tarevo({"imu-multipoint", "first"});
  // The three numbers in the message are the lengths of the accelerometer, gyroscope and
  // temperature means. A binary record takes 3, 3 and 1, so six accelerometer values are refused
  // when saving, after the samples were collected and printed.
  EXPECT_EQ(r.status, 234) << r.out;
  EXPECT_NE(r.out.find("       0.100000       0.200000       9.700000       0.500000      -0.400000       9.900000\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Saving data to file...\nIMU means have invalid dimensions (6, 3, 1)\n"
                       "IMU multi-point calibration failed.\n"),
            std::string::npos)
      << r.out;
}

// The rows bracket the limits. On the named axis 12.7 passes while 12.75, 7.5 and 7.4 fail, with
// the sign taken from the phase; on the other axes 0.2 passes and 3.3 fails. The message names the
// axis that is out of range.
TEST_F(ImuMultipoint, PositionCheck) {
  struct Case {
    const char* phase;
    Values accel;
    const char* failure;
  } cases[] = {
      {"a-z", {0.1f, -0.2f, -9.8f}, nullptr},
      {"a-z", {0.1f, -0.2f, -7.4f}, "Accel data out of range (phase = a-z, accel_mean[z] = -7.400000)\n"},
      {"a-z", {3.3f, 0, -9.8f}, "Accel data out of range (phase = a-z, accel_mean[x] = 3.300000)\n"},
      {"a-z", {0, 0, -12.75f}, "Accel data out of range (phase = a-z, accel_mean[z] = -12.750000)\n"},
      {"a+y", {0, 12.7f, 0}, nullptr},
      {"a+y", {0, 7.5f, 0}, "Accel data out of range (phase = a+y, accel_mean[y] = 7.500000)\n"},
      // A rotation phase does not look at the data.
      {"g+x", {50, 50, 50}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + ::testing::PrintToString(c.accel));
    Install({Still(c.accel)});
    auto r = Tarevo({"-q", "-d", "o6", "imu-multipoint", "first", "-p", c.phase});
    // A null failure text marks a row that must pass.
    if (!c.failure) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("Completed data collection for current position.\n"), std::string::npos);
      EXPECT_EQ(FileLines().size(), 1u);
    } else {
      EXPECT_EQ(r.status, 234) << r.out;
      EXPECT_NE(r.out.find(std::string(c.failure) + "Stationary accel data validation failed\n"
                                                    "IMU multi-point calibration failed.\n"),
                std::string::npos)
          << r.out;
      // Install does not delete the file, and the row before may have written one. Its absence
      // therefore shows two things: "first" cleared the old record, and the refused run added
      // none.
      EXPECT_FALSE(dev.Exists(kDataFile));
    }
  }
}

// Calls RemoveOutliers directly. It returns 0 or -22 and edits the list in place; a sample that
// was removed is gone even when the call fails.
TEST(ImuMultipointOutliers, PassesAndLimit) {
  auto list = [](std::vector<float> values) {
    std::list<::Sample> out;
    for (float v : values) out.push_back(::Sample{0, SampleData{v}});
    return out;
  };
  std::vector<float> zeros(200, 0.0f);

  // The far outlier goes in the first pass; only then is the near one far.
  std::vector<float> v = zeros;
  v.push_back(10);
  v.push_back(10000);
  auto samples = list(v);
  // With both strays present the mean is about 49.6 and the deviation about 702, so 10 looks
  // ordinary. Once 10000 is gone the deviation falls to about 0.7, and 10 lies some 14 deviations
  // out.
  EXPECT_EQ(RemoveOutliers(&samples, 10, 6), 0);
  EXPECT_EQ(samples.size(), 200u);

  // One pass only: the near one stays.
  samples = list(v);
  EXPECT_EQ(RemoveOutliers(&samples, 1, 6), 0);
  EXPECT_EQ(samples.size(), 201u);

  // Eleven removed fail; they stay removed.
  v.assign(1000, 0.0f);
  // The 1000 zeros are needed: among them the eleven samples of 100 lie about 9.5 deviations from
  // the mean and all go. Among 200 zeros they would widen the deviation so much that they lay only
  // about 4.3 away.
  for (int i = 0; i < 11; ++i) v.push_back(100);
  samples = list(v);
  EXPECT_EQ(RemoveOutliers(&samples, 10, 6), -22);
  EXPECT_EQ(samples.size(), 1000u);
  // Ten are accepted.
  v.pop_back();
  samples = list(v);
  EXPECT_EQ(RemoveOutliers(&samples, 10, 6), 0);
  EXPECT_EQ(samples.size(), 1000u);

  // A sample of another dimension is removed.
  samples = list(zeros);
  samples.push_back(::Sample{0, SampleData{0, 0}});
  EXPECT_EQ(RemoveOutliers(&samples, 10, 6), 0);
  EXPECT_EQ(samples.size(), 200u);
}

TEST_F(ImuMultipoint, OutliersRemovedFromStationaryRecords) {
  // Fifty equal samples and one far off: the record holds the mean without it.
  Phase p = Still({0, 0, 9.75f});
  // One stray sample among n equal ones lies about sqrt(n) deviations from the mean, however far
  // off its value is. Fifty give about 7; with much fewer equal samples the stray one could not
  // stand out and would stay.
  p.accel = Play{std::vector<std::string>(50, Ev({0, 0, 9.75f})), false};
  p.accel.envelopes.push_back(Ev({0, 0, 50}));
  Install({p});
  auto r = Tarevo({"-q", "-d", "o6", "imu-multipoint", "first", "-p", "a+z"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Cleaning data...\nremoving outlier sample: [ 0, 0, 50 ]\n1 outlier samples are removed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ACCEL_MEAN:        0.000000       0.000000       9.750000\n"
                       "ACCEL_STDEV:       0.000000       0.000000       0.000000\n"),
            std::string::npos)
      << r.out;
  // ASSERT, since the next line indexes the first element and would read past the end if no record
  // was written.
  ASSERT_EQ(FileLines().size(), 1u);
  EXPECT_EQ(FileLines()[0].rfind("a+z 0 0 9.75 ", 0), 0u) << FileLines()[0];
}

// The checks stop at the first axis above its limit: with 0.05 the y axis is named although z, at
// 0.2, is worse. A limit of -1 is accepted and turns the check off, as these deviations would
// exceed any negative limit.
TEST_F(ImuMultipoint, StandardDeviationChecks) {
  // Two accelerometer samples whose deviation is (0.01, 0.06, 0.2).
  const float d[3] = {0.01f * std::sqrt(2.0f), 0.06f * std::sqrt(2.0f), 0.2f * std::sqrt(2.0f)};
  // Two samples that differ by d have a deviation of d / sqrt(2) when the sum is divided by n - 1,
  // hence the factor sqrt(2) above: a difference of 0.0849 on y gives 0.06.
  Phase two{Play{{Ev({0, 0, 9.8f}), Ev({d[0], d[1], 9.8f + d[2]})}, false}, Steady({0, 0, 0}), Steady({25})};
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* text;
  } cases[] = {
      {{"--accel-stdev", "0.05"}, 234, "ACCEL y-axis standard deviation is too large (0.060000 > 0.050000)\n"},
      {{"--accel-stdev", "-1"}, 0, " TEMP_MEAN:       25.000000\n"},
      {{"--accel-stdev", "0.25", "--gyro-stdev", "0.001"}, 0, " TEMP_MEAN:       25.000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    Install({two});
    std::vector<std::string> args = {"-q", "imu-multipoint", "first"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = Tarevo(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("ACCEL_STDEV:       0.010000       0.060000       0.200000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // The record is written only after the checks pass, so the file exists exactly in the rows
    // with status 0.
    EXPECT_EQ(dev.Exists(kDataFile), c.status == 0);
  }

  // One stored accelerometer sample is too few; the low-status one does not count.
  Install({Phase{Play{{Ev({0, 0, 9.8f}), Ev({0, 0, 9.8f}, 0, 2)}, false}, Steady({0, 0, 0}), Steady({25})}});
  auto r = Tarevo({"-q", "imu-multipoint", "first"});
  // 195 is -61 in eight bits, a different code from the 234 of a refused argument or value: here
  // there was too little data, not wrong data.
  EXPECT_EQ(r.status, 195) << r.out;
  EXPECT_NE(r.out.find("Verifying data...\nNot enough ACCEL samples were collected\n"
                       "IMU multi-point calibration failed.\n"),
            std::string::npos)
      << r.out;
}

// ---------------------------------------------------------------------------
// Intermediate file

TEST_F(ImuMultipoint, TextRecordOfARun) {
  // Two gyroscope samples 2 s apart: the rotation is twice the rate.
  Phase p{Two({0.01f, -0.02f, 9.81f}),
          Play{{Ev({0.001f, -0.002f, 0.003f}, 1.0), Ev({0.001f, -0.002f, 0.003f}, 3.0)}, false}, Steady({30.5f})};
  // The phase is given twice because the test makes two runs and both must see the same data. The
  // file is filled with other text first to show that "first" replaces it.
  Install({p, p});
  dev.Write(kDataFile, "stale\n");
  auto r = Tarevo({"-q", "-d", "o6", "imu-multipoint", "first", "-p", "a+z"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The fields are phase, accelerometer mean, gyroscope mean, temperature, rotation time and
  // rotation. 0.01 appears as 0.009999999776482582 because the reading is a float that is widened
  // to double and written with enough digits to read back unchanged.
  const std::string line =
      "a+z 0.009999999776482582 -0.01999999955296516 9.810000419616699 0.001000000047497451 -0.002000000094994903 "
      "0.003000000026077032 30.5 2 0.002000000094994903 -0.004000000189989805 0.006000000052154064";
  EXPECT_EQ(dev.Read(kDataFile), line + "\n");
  // An intermediate run appends; its log names the file as the phone does.
  r = Tarevo({"-v", "3", "-d", "o6", "imu-multipoint", "-p", "g+y"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The phase name is always three characters, so substr(3) is the rest of the record. The second
  // run must repeat it digit for digit.
  EXPECT_EQ(FileLines(), (std::vector<std::string>{line, "g+y" + line.substr(3)}));
  EXPECT_NE(r.out.find("Appending calibration info to file: /data/app-ephemeral/tarevo_imu\n\"g+y" + line.substr(3) +
                       "\" >> \"/data/app-ephemeral/tarevo_imu\"\n"),
            std::string::npos)
      << r.out;

  // As a steady rate, a gyroscope that never exceeds its mean gives no
  // rotation: no record.
  Install({p});
  r = Tarevo({"-q", "-d", "o6", "imu-multipoint", "first", "-p", "a+z", "--use-gyro-rate"});
  EXPECT_EQ(r.status, 234) << r.out;
  EXPECT_NE(r.out.find("unable to obtain rotation data from gyro calibration\nIMU multi-point calibration failed.\n"),
            std::string::npos)
      << r.out;
  // The two lines from the runs above were removed by "first", and the failed run wrote nothing in
  // their place.
  EXPECT_FALSE(dev.Exists(kDataFile));
}

// Works out the rate by hand. The mean of 0, 10, 10.5, 10.5, 10, 0 is 6.83, which selects the four
// middle samples; their middle half averages 10.5, and all four average 41 / 4 = 10.25. In the
// last row the middle half is 16 and 10, too far apart for a steady rate. The time field is 0 to
// mark a rate, not an angle.
TEST_F(ImuMultipoint, SteadyRateRecords) {
  // Rates about x at t = 1 ... 6 s: the phone spins up, turns, stops.
  struct Case {
    const char* what;
    std::vector<float> rates;
    std::vector<std::string> window;
    const char* rotation;  // text of the record's time and rotation, or the failure
  } cases[] = {
      // Selected t = 2 ... 5 (above the mean); their middle half is t = 3, 4.
      {"middle half", {0, 10, 10.5f, 10.5f, 10, 0}, {}, " 0 10.5 0 0"},
      // A 4 s window about the middle keeps all four.
      {"window", {0, 10, 10.5f, 10.5f, 10, 0}, {"--gyro-const-rate-window", "4"}, " 0 10.25 0 0"},
      {"fluctuation",
       {0, 10, 16, 10, 16, 0},
       {},
       "Heavy fluctuation detected on gyro data during steady rotating phase, please check if rotation station is "
       "functioning properly\nunable to obtain rotation data from gyro calibration\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phase p = Still({0, 0, 9.8f});
    p.gyro = Play{{}, false};
    // Explicit timestamps one second apart keep the selection independent of how fast the hub
    // plays the samples.
    for (size_t i = 0; i < c.rates.size(); ++i) p.gyro.envelopes.push_back(Ev({c.rates[i], 0, 0}, 1.0 + i));
    Install({p});
    std::vector<std::string> args = {"-q", "-d", "o6", "imu-multipoint", "first", "-p", "g+x", "--use-gyro-rate"};
    args.insert(args.end(), c.window.begin(), c.window.end());
    auto r = Tarevo(args);
    // A leading blank marks the rows that succeed; their text is compared with the end of the
    // record. In the other rows the text is an error to look for in the output.
    if (c.rotation[0] == ' ') {
      EXPECT_EQ(r.status, 0) << r.out;
      ASSERT_EQ(FileLines().size(), 1u);
      const std::string line = FileLines()[0];
      EXPECT_EQ(line.substr(line.size() - std::strlen(c.rotation)), c.rotation) << line;
    } else {
      EXPECT_EQ(r.status, 234) << r.out;
      EXPECT_NE(r.out.find(c.rotation), std::string::npos) << r.out;
      EXPECT_FALSE(dev.Exists(kDataFile));
    }
  }
}

TEST_F(ImuMultipoint, RecordRefusals) {
  // A temperature sensor that reports two values.
  Phase p = Still({0, 0, 9.8f});
  p.temp = Steady({30, 31});
  Install({p});
  auto r = Tarevo({"-q", "-d", "o6", "imu-multipoint", "-p", "a+z"});
  EXPECT_EQ(r.status, 234) << r.out;
  EXPECT_NE(r.out.find("temp_mean has invalid dimension (2) when converting to CalibrationInfo\n"), std::string::npos)
      << r.out;
  // The next step needs this path to be free as well, because it puts a directory there.
  EXPECT_FALSE(dev.Exists(kDataFile));

  // The file cannot be opened for appending.
  Install({Still({0, 0, 9.8f})});
  // A file below this path turns the path itself into a directory that is not empty. It can then
  // be neither opened for appending nor removed as a file, so one setup serves all the failures
  // that follow.
  dev.Write(std::string(kDataFile) + "/inside", "");
  r = Tarevo({"-q", "-d", "o6", "imu-multipoint", "-p", "a+z"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Failed to open file to write calibration info to\nIMU multi-point calibration failed.\n"),
            std::string::npos)
      << r.out;
  // ... nor removed by a first run or --clear.
  dev.ClearJournal();
  r = Tarevo({"-q", "-d", "o6", "imu-multipoint", "first", "-p", "a+z"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Beginning IMU multi-point calibration.\nClearing existing intermediate IMU calibration data.\n"
                       "Failed to remove "),
            std::string::npos)
      << r.out;
  // When the old data cannot be cleared the run ends before it asks for samples; otherwise new
  // records could be mixed with old ones.
  EXPECT_EQ(Journalled(" rate="), 0u);
  r = Tarevo({"imu-multipoint", "--clear"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_EQ(r.out.find("Searching"), std::string::npos) << r.out;
}

// The option acts the moment it is read, not after the whole command line was found valid. The
// second run finds the file already gone and still ends with status 0, so clearing nothing is not
// an error.
TEST_F(ImuMultipoint, ClearRemovesTheFileAtOnce) {
  Install({Still({0, 0, 9.8f})});
  dev.Write(kDataFile, "old\n");
  // The file goes even though a later option is wrong.
  auto r = Tarevo({"imu-multipoint", "-c", "-t", "0"});
  EXPECT_EQ(r.status, 234);
  EXPECT_FALSE(dev.Exists(kDataFile));
  r = Tarevo({"-v", "3", "-d", "o6", "imu-multipoint", "--clear"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(
                "Clearing existing intermediate IMU calibration data.\nRemoving file: /data/app-ephemeral/tarevo_imu\n",
                0),
            0u)
      << r.out;
}

// The binary record of the six-position flow: 3 + 3 + 1 little-endian floats.
std::string Record(const Values& accel, const Values& gyro, float temp) {
  std::string out;
  // Copies the bytes as they lie in memory, so the little-endian layout holds when the test itself
  // runs on a little-endian machine. A record is 7 * 4 = 28 bytes.
  auto put = [&](float f) { out.append(reinterpret_cast<const char*>(&f), sizeof f); };
  for (float f : accel) put(f);
  for (float f : gyro) put(f);
  put(temp);
  return out;
}

// All readings are sums of powers of two and so exact in a float, which allows the bytes to be
// compared. The sizes 56 and 28 stand for two records and one.
TEST_F(ImuMultipoint, BinaryRecordsRoundTripAndTruncation) {
  Install({Still({0.5f, -0.25f, 9.75f}, {0.125f, 0, -0.5f}, 33)});
  auto r = Tarevo({"-q", "imu-multipoint", "first"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dev.Read(kDataFile), Record({0.5f, -0.25f, 9.75f}, {0.125f, 0, -0.5f}, 33));
  r = Tarevo({"-q", "imu-multipoint"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dev.Read(kDataFile).size(), 56u);
  // A first run starts the file anew.
  r = Tarevo({"-q", "imu-multipoint", "first"});
  EXPECT_EQ(dev.Read(kDataFile).size(), 28u);

  // Five records and part of a sixth: the last run's own record follows
  // the partial one, so the file ends inside a gyroscope part.
  std::string five;
  for (int i = 0; i < 5; ++i) five += Record({0, 0, 9.8f}, {0, 0, 0}, 30);
  // 140 bytes of whole records, 16 of a partial one and the run's own 28 make 184, which is 6 * 28
  // + 16. The last 16 bytes hold an accelerometer part and a single float of the gyroscope part.
  dev.Write(kDataFile, five + five.substr(0, 16));
  r = Tarevo({"-q", "imu-multipoint", "last"});
  EXPECT_EQ(r.status, 195) << r.out;
  EXPECT_NE(r.out.find("Retrieving previous data...\nPrevious data is malformed or incomplete\n"
                       "IMU multi-point calibration failed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Writes(), 0u);
}

// ---------------------------------------------------------------------------
// Six-position series

struct SixPositions {
  // The calibration the fit should find: true value = scale * (reading - offset) on each axis. For
  // x the two readings are 0.1 + 9.6144 and 0.1 - 9.6144; their middle gives the offset, and
  // 9.80665 / 9.6144 gives 1.02.
  Vec3 scale{1.02, 0.98, 1.01};
  Vec3 offset{0.1, -0.2, 0.05};
  // The reading of a position whose true value is gravity along one axis.
  Values Reading(char axis, double sign) const {
    Vec3 v{};
    for (size_t i = 0; i < 3; ++i) v[i] = offset[i];
    size_t a = static_cast<size_t>(axis - 'x');
    v[a] += sign * kG / scale[a];
    return ToValues(v);
  }
  std::vector<Phase> Phases() const {
    std::vector<Phase> out;
    // Despite its name this raises the temperature: 30, 31 and so on up to 35, whose mean is the
    // 32.5 expected in the registry.
    float gyro = 0;
    for (char axis : {'x', 'y', 'z'})
      for (double sign : {1.0, -1.0}) {
        // Gyroscope means averaging to (0.01, -0.02, 0.03).
        float wobble = (out.size() % 2 == 0 ? 0.004f : -0.004f);
        out.push_back(Still(Reading(axis, sign), {0.01f + wobble, -0.02f, 0.03f - wobble}, 30 + gyro));
        gyro += 1;
      }
    return out;
  }
};

// Runs a whole series twice, from an empty and from an existing calibration. The journal check at
// the end relies on Install having emptied the journal at the start of each pass.
TEST_F(ImuMultipoint, SixPositionSeriesRecoversScaleAndBias) {
  struct Case {
    const char* what;
    Values prev_scale, prev_bias;
  } cases[] = {
      {"uncalibrated", {1, 1, 1}, {0, 0, 0}},
      // Readings already corrected by a stored calibration: the fit folds into it.
      {"calibrated", {1, 1, 2}, {0, 0, 0.5f}},
  };
  SixPositions six;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seed accel;
    accel.corr = {c.prev_scale[0], 0, 0, 0, c.prev_scale[1], 0, 0, 0, c.prev_scale[2]};
    accel.bias = c.prev_bias;
    Seed gyro;
    gyro.bias = {0.1f, 0, 0};
    Install(six.Phases(), accel, gyro);
    auto r = Tarevo({"-q", "imu-multipoint", "first"});
    ASSERT_EQ(r.status, 0) << r.out;
    // One first run, these four and the last run make six, one for each phase that was installed.
    for (int i = 0; i < 4; ++i) {
      r = Tarevo({"-q", "imu-multipoint"});
      ASSERT_EQ(r.status, 0) << r.out;
    }
    r = Tarevo({"-q", "imu-multipoint", "last"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(
                  "Saving data to file...\nRetrieving previous data...\nComputing accelerometer parameters...\n"),
              std::string::npos)
        << r.out;
    // The two rows differ in the z scale, so that alone tells whether the notice about an existing
    // calibration has to appear.
    bool existing = c.prev_scale[2] != 1;
    EXPECT_EQ(r.out.find("The accelerometer has an existing calibration which may be overwritten\n"
                         "PREV_ACCEL_SCALE:       1.000000       1.000000       2.000000\n"
                         "PREV_ACCEL_BiAS:        0.000000       0.000000       0.500000\n") != std::string::npos,
              existing)
        << r.out;
    EXPECT_NE(r.out.find("Computing gyroscope biases...\n"
                         "The gyroscope has an existing calibration which may be overwritten\n"
                         "PREV_GYRO_BIAS:       0.100000       0.000000       0.000000\n"
                         " GYRO_BIAS:        0.110000      -0.020000       0.030000\n"
                         "Writing gyroscope calibration to registry...\n"
                         "IMU multi-point calibration succeeded.\n"),
              std::string::npos)
        << r.out;

    sns_registry_data a = ReadGroup(kAccelGroup);
    std::vector<float> m = yol::RegistryUtil::GetRegistryMatrix(Item(a, "corr_mat")->subgroup(), false);
    std::vector<float> b = Floats(a, "bias");
    ASSERT_EQ(m.size(), 9u);
    ASSERT_EQ(b.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // The readings already passed the stored calibration, so the new fit is applied on top of
      // it: scales multiply, and the new offset is divided by the old scale before it is added.
      // For z that gives 2 * 1.01 = 2.02 and 0.5 + 0.05 / 2 = 0.525. The factor 4 * i walks the
      // diagonal of the matrix.
      EXPECT_NEAR(m[4 * i], c.prev_scale[i] * six.scale[i], 1e-5) << i;
      EXPECT_NEAR(b[i], c.prev_bias[i] + six.offset[i] / c.prev_scale[i], 1e-5) << i;
    }
    EXPECT_EQ(m[1], 0.0f);
    // Subgroups rebuilt, mean_temp by the version rule: the mean of the
    // positions' temperatures.
    EXPECT_EQ(Item(a, "corr_mat")->version(), 3u);
    EXPECT_EQ(Item(a, "mean_temp")->version(), 5u);
    EXPECT_FLOAT_EQ(Item(a, "mean_temp")->flt(), 32.5f);
    sns_registry_data g = ReadGroup(kGyroGroup);
    std::vector<float> gb = Floats(g, "bias");
    ASSERT_EQ(gb.size(), 3u);
    // The gyroscope's measured mean is added to the stored bias: 0.1 + 0.01 on x.
    EXPECT_NEAR(gb[0], 0.11, 1e-6);
    EXPECT_NEAR(gb[1], -0.02, 1e-6);
    EXPECT_NEAR(gb[2], 0.03, 1e-6);
    EXPECT_EQ(Floats(g, "corr_mat"), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(Item(g, "mean_temp")->version(), 5u);
    // No notice in this flow.
    EXPECT_EQ(Journalled(" msg=610 "), 0u);
  }
}

// A first and a last run alone record two positions, both along x, which is not enough for a fit.
TEST_F(ImuMultipoint, SixPositionLastStepFailures) {
  SixPositions six;
  // Two positions only.
  Install(six.Phases());
  EXPECT_EQ(Tarevo({"-q", "imu-multipoint", "first"}).status, 0);
  auto r = Tarevo({"-q", "imu-multipoint", "last"});
  EXPECT_EQ(r.status, 195) << r.out;
  EXPECT_NE(r.out.find("Computing accelerometer parameters...\nOnly 2 of 6 positions have been measured\n"
                       "Calibration is not complete\nIMU multi-point calibration failed.\n"),
            std::string::npos)
      << r.out;
  // The positions are counted before the registry is asked for the stored calibration, so a series
  // that is too short leaves it untouched.
  EXPECT_EQ(Journalled(" type=registry msg=512 "), 0u);
  EXPECT_EQ(Writes(), 0u);

  struct Case {
    const char* what;
    std::vector<std::string> options;
    Seed accel, gyro;
    int status;
    const char* text;
    size_t writes;
  };
  Seed no_corr;
  no_corr.with_corr = false;
  Seed no_bias;
  no_bias.with_bias = false;
  Seed short_bias;
  short_bias.bias = {0, 0};
  // The accelerometer is solved and written before the gyroscope is looked at. A gyroscope failure
  // thus leaves one write, an accelerometer failure none. With --gravity 9.7 each scale shrinks by
  // 9.7 / 9.80665: 1.02 becomes 1.008907. Limits compare absolute values, so the y bias of -0.2
  // exceeds 0.15.
  std::vector<Case> cases = {
      {"scale limit",
       {"--accel-scale", "1.015"},
       Seed(),
       Seed(),
       234,
       "Accelerometer x-axis scale is out of tolerance: |1.020000| > 1.015000\nIMU multi-point calibration failed.\n",
       0},
      {"bias limit",
       {"--accel-bias", "0.15"},
       Seed(),
       Seed(),
       234,
       "Accelerometer y-axis bias is out of tolerance: |-0.200000| > 0.150000\n",
       0},
      {"gyro bias limit",
       {"--gyro-bias", "0.025"},
       Seed(),
       Seed(),
       234,
       "Gyroscope z-axis bias is out of tolerance: |0.030000| > 0.025000\n",
       1},
      {"no corr_mat", {}, no_corr, Seed(), 234, "Invalid registry; missing accel \"corr_mat\"\n", 0},
      {"bias of two values", {}, short_bias, Seed(), 234, "Invalid registry; missing accel \"bias\"\n", 0},
      {"no gyro bias", {}, Seed(), no_bias, 234, "Invalid registry; missing gyro \"bias\"\n", 1},
      // The fit makes every position as long as the local gravity.
      {"local gravity",
       {"--gravity", "9.7"},
       Seed(),
       Seed(),
       0,
       "ACCEL_SCALE:       1.008907       0.969342       0.999016\n",
       2},
      {"dry run",
       {"-n"},
       Seed(),
       Seed(),
       0,
       "Skipping registry write due to dry run.\nComputing gyroscope biases...\n GYRO_BIAS: ",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install(six.Phases(), c.accel, c.gyro);
    ASSERT_EQ(Tarevo({"-q", "imu-multipoint", "first"}).status, 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Tarevo({"-q", "imu-multipoint"}).status, 0);
    std::vector<std::string> args = {"-q"};
    std::vector<std::string> command = {"imu-multipoint", "last"};
    // -n belongs to the whole program and must stand before the command word; the other options
    // belong to the command and go after it.
    for (const std::string& o : c.options) (o == "-n" ? args : command).push_back(o);
    args.insert(args.end(), command.begin(), command.end());
    r = Tarevo(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(Writes(), c.writes);
  }
}

// ---------------------------------------------------------------------------
// 2019 series

struct Series2019 {
  // The gains and offsets distort the true values into readings through Apply(). The cross terms
  // are small but not zero, so a solver that handled each axis alone would miss the expected
  // matrix.
  M3 accel_gain{1.01, 0.02, -0.01, 0.0, 0.99, 0.03, 0.01, -0.02, 1.02};
  Vec3 accel_offset{0.1, -0.2, 0.3};
  M3 gyro_gain{1.02, -0.01, 0.0, 0.01, 0.98, 0.02, 0.0, 0.01, 1.01};
  Vec3 gyro_offset{0.01, -0.02, 0.015};
  double rate = 1.5;  // rad/s for 1 s: 1.5 rad about each axis
  // Each rotation stands between two stationary phases, which the solver needs as captures before
  // and after it. A different order has to keep that rule.
  std::vector<std::string> order = {"a+x", "a-x", "a+y", "g+x", "a-y", "g+y", "a+z", "g+z", "a-z"};

  // Six values per event: three calibrated ones the flow must ignore,
  // then the raw readings.
  static Values Raw(const Vec3& v) {
    return {-1, -2, -3, static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  }
  Phase Of(const std::string& phase, bool steady_rate) const {
    Phase p;
    // A phase name is read by position: sensor, sign, axis. Stationary phases report 30 degrees
    // and rotations 32, so the stored mean_temp shows which phases it was averaged from.
    p.temp = Steady({phase[0] == 'a' ? 30.0f : 32.0f});
    Vec3 gyro_still = gyro_offset;
    if (phase[0] == 'a') {
      p.accel = Two(Raw(Apply(accel_gain, Axis(phase[2], phase[1] == '+' ? kG : -kG), accel_offset)));
      p.gyro = Two(Raw(gyro_still));
      return p;
    }
    // Turning: the accelerometer sees gravity on z throughout.
    p.accel = Two(Raw(Apply(accel_gain, Axis('z', kG), accel_offset)));
    // For a turn about x this gives 1.02 * 1.5 + 0.01 = 1.54 on x and 0.01 * 1.5 - 0.02 = -0.005
    // on y.
    Vec3 turning = Apply(gyro_gain, Axis(phase[2], rate), gyro_offset);
    p.gyro.loop = false;
    // The steady form has twelve samples 0.25 s apart, of which numbers 2 to 9 turn. The four
    // still ones pull the mean below the turning rate, and that is how the program finds the
    // turning part.
    if (steady_rate) {
      // Still, spinning at the rate, still again.
      for (int i = 0; i < 12; ++i)
        p.gyro.envelopes.push_back(Ev(Raw(i < 2 || i >= 10 ? gyro_still : turning), 1.0 + 0.25 * i));
    } else {
      // Five samples 0.25 s apart cover exactly 1 s, so the integrated angle is 1.5 rad before
      // gain and offset. Another count or spacing would no longer match References().
      for (int i = 0; i < 5; ++i) p.gyro.envelopes.push_back(Ev(Raw(turning), 1.0 + 0.25 * i));
    }
    return p;
  }
  std::vector<Phase> Phases(bool steady_rate = false) const {
    std::vector<Phase> out;
    for (const std::string& p : order) out.push_back(Of(p, steady_rate));
    return out;
  }
  // Gives only the matching axis of each position; the cross references are left out and count as
  // 0. The rotation lasts 1 s, so the same number 1.5 serves as an angle in rad and as a rate in
  // rad/s.
  std::vector<std::string> References() const {
    std::vector<std::string> out;
    for (char a : {'x', 'y', 'z'}) {
      out.push_back(std::string("--a+") + a + "-ref" + a);
      out.push_back(F(kG));
      out.push_back(std::string("--g+") + a + "-ref" + a);
      out.push_back(F(rate));
    }
    return out;
  }
};

// Adds to the base fixture a complete series of runs and the comparison of a stored group with the
// expected solution.
class ImuMultipoint2019 : public ImuMultipoint {
 protected:
  // Runs the nine phases; the last with the references and `last_options`.
  // `rotation_options` go to the rotation phases' runs.
  testkit::Result RunSeries(const Series2019& s, const std::vector<std::string>& last_options = {},
                            const std::vector<std::string>& global = {},
                            const std::vector<std::string>& rotation_options = {}) {
    // Returns the result of the last run alone. Earlier runs are checked on the way with EXPECT,
    // because ASSERT cannot be used in a function with a return value. The hub must hold one phase
    // for each entry of the order.
    testkit::Result r;
    for (size_t i = 0; i < s.order.size(); ++i) {
      std::vector<std::string> args = {"-q", "-d", "o6"};
      args.insert(args.end(), global.begin(), global.end());
      args.insert(args.end(), {"imu-multipoint", "-p", s.order[i]});
      // "first" may follow the options: it is a positional word of the command and clears what an
      // earlier series left in the file.
      if (i == 0) args.push_back("first");
      if (s.order[i][0] == 'g') args.insert(args.end(), rotation_options.begin(), rotation_options.end());
      if (i + 1 == s.order.size()) {
        args.push_back("last");
        auto refs = s.References();
        args.insert(args.end(), refs.begin(), refs.end());
        args.insert(args.end(), last_options.begin(), last_options.end());
      }
      r = Tarevo(args);
      if (i + 1 < s.order.size()) {
        EXPECT_EQ(r.status, 0) << s.order[i] << "\n" << r.out;
      }
    }
    return r;
  }
  // The stored matrix undoes the gain and the stored bias is the offset itself, since the bias is
  // subtracted from a reading before the matrix is applied. The tolerance allows for values that
  // went through float.
  void ExpectSolution(const Series2019& s, const sns_registry_data& group, const M3& gain, const Vec3& offset) {
    (void)s;
    std::vector<float> scale = Floats(group, "corr_mat");
    std::vector<float> bias = Floats(group, "bias");
    ASSERT_EQ(scale.size(), 9u);
    ASSERT_EQ(bias.size(), 3u);
    M3 expected = gain.Inverse();
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(scale[i], expected[i], 2e-5) << i;
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(bias[i], offset[i], 2e-5) << i;
  }
};

// Both ways of measuring a turn must lead to the same solution. The second pass starts with nine
// lines still in the file; "first" removes them, so nine are expected again.
TEST_F(ImuMultipoint2019, NinePhaseSeriesRecoversGainAndOffset) {
  for (bool steady_rate : {false, true}) {
    SCOPED_TRACE(steady_rate ? "steady rate" : "integrated angle");
    Series2019 s;
    Seed accel;
    // Items of the stored matrix with their own names and versions.
    accel.corr_names = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"};
    accel.corr_item_version = 4;
    Install(s.Phases(steady_rate), accel, Seed());
    std::vector<std::string> options;
    if (steady_rate) options = {"--use-gyro-rate"};
    // The rate option goes to the rotation runs alone. The last run learns from the records, whose
    // time field is 0, that they hold rates.
    auto r = RunSeries(s, {}, {}, options);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(FileLines().size(), 9u);
    // Four lines for the station script, values in one column per sensor.
    for (const char* line : {"\nACCEL_SCALE:  ", "\nACCEL_BIAS:   ", "\nGYRO_SCALE:  ", "\nGYRO_BIAS:   "})
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_NE(r.out.find("ACCEL_BIAS:         0.100000      -0.200000       0.300000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GYRO_BIAS:         0.010000      -0.020000       0.015000\n"
                         "IMU multi-point calibration succeeded.\n"),
              std::string::npos)
        << r.out;

    sns_registry_data a = ReadGroup(kAccelGroup);
    ExpectSolution(s, a, s.accel_gain, s.accel_offset);
    // Written in place: names kept, versions raised item by item.
    const auto& corr = Item(a, "corr_mat")->subgroup();
    ASSERT_EQ(corr.items_size(), 9);
    EXPECT_EQ(corr.items(0).name(), "m0");
    // Item 0 had version 4 and goes to 5; item 1 had none and starts at 1. The six-position flow
    // differs: there the items are built anew.
    EXPECT_EQ(corr.items(0).version(), 5u);
    EXPECT_EQ(corr.items(1).version(), 1u);
    EXPECT_EQ(Item(a, "bias")->subgroup().items(0).version(), 1u);
    // The accelerometer's group gets the mean of the stationary phases and the gyroscope's group
    // the mean of the rotations.
    EXPECT_FLOAT_EQ(Item(a, "mean_temp")->flt(), 30.0f);
    EXPECT_EQ(Item(a, "mean_temp")->version(), 5u);
    sns_registry_data g = ReadGroup(kGyroGroup);
    ExpectSolution(s, g, s.gyro_gain, s.gyro_offset);
    EXPECT_FLOAT_EQ(Item(g, "mean_temp")->flt(), 32.0f);
    // Both sensors told, once.
    EXPECT_EQ(Journalled(std::string("request suid=") + kAccelUid + " type=accel msg=610 "), 1u);
    EXPECT_EQ(Journalled(std::string("request suid=") + kGyroUid + " type=gyro msg=610 "), 1u);
  }
}

// The dry run skips both registry writes but still sends both notices. Its nine records stay in
// the file and feed the second run, which takes no phase and so measures nothing.
TEST_F(ImuMultipoint2019, LastWithoutPhaseSolvesFromTheFileAndDryRunStillNotifies) {
  Series2019 s;
  Install(s.Phases());
  auto r = RunSeries(s, {}, {"-n"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(Journalled(" msg=610 "), 2u);
  // Keeps the printed solution from its first line to the end of the output, to be compared with
  // that of the second run.
  const std::string printed = r.out.substr(r.out.find("ACCEL_SCALE:"));

  dev.ClearJournal();
  std::vector<std::string> args = {"-q", "-d", "o6", "imu-multipoint", "last"};
  auto refs = s.References();
  args.insert(args.end(), refs.begin(), refs.end());
  r = Tarevo(args);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("Searching for IMU...\nContinuing IMU multi-point calibration.\n"
                        "Reading calibration info from: /data/app-ephemeral/tarevo_imu\n",
                        0),
            0u)
      << r.out;
  ASSERT_GE(r.out.size(), printed.size());
  // The texts can be equal to the last digit because the records hold the means without loss, so
  // solving from the file repeats the same calculation.
  EXPECT_EQ(r.out.substr(r.out.size() - printed.size()), printed);
  EXPECT_EQ(Journalled(" rate="), 0u);
  // This run has no -n, so both groups are written now, while the file still holds nine lines:
  // solving adds no record.
  EXPECT_EQ(Writes(), 2u);
  EXPECT_EQ(FileLines().size(), 9u);
  ExpectSolution(s, ReadGroup(kAccelGroup), s.accel_gain, s.accel_offset);
}

// Nine records written straight into the file: the solver alone.
std::string Record2019(const std::string& phase, const Vec3& accel, const Vec3& gyro, double temp, double time,
                       const Vec3& rotation) {
  // Formats with the program's own ToString(), so these records follow its field order and number
  // format.
  ImuMultipointCalibrator::CalibrationInfo info;
  info.phase = phase;
  info.accel_mean = accel;
  info.gyro_mean = gyro;
  info.temp_mean = temp;
  info.rotation_integration_time = time;
  info.rotation_integration = rotation;
  return info.ToString() + "\n";
}

struct Records {
  std::vector<std::string> order = {"a+x", "a-x", "a+y", "g+x", "a-y", "g+y", "a+z", "g+z", "a-z"};
  std::vector<double> times = {2, 2, 2};
  std::string Text() const {
    std::string out;
    size_t rotation = 0;
    for (const std::string& p : order) {
      if (p[0] == 'a') {
        out += Record2019(p, Axis(p[2], p[1] == '+' ? kG : -kG), {0.3, 0, 0}, 30, 0, {0, 0, 0});
      } else {
        // Rotations take their times in turn, so {2, 2, 0} gives the third one 0. The remainder
        // keeps the index in range when there are more rotations than times.
        double t = times[rotation++ % times.size()];
        // 90 degrees plus the zero-rate reading over the rotation time.
        Vec3 r = Axis(p[2], 90.0);
        // Over 2 s the zero-rate reading adds 0.6, so a turn about x is recorded as 90.6. The
        // solver has to take this off again with the means of the stationary phases around it.
        r[0] += 0.3 * t;
        out += Record2019(p, {0, 0, kG}, {0.3, 0, 0}, 31, t, r);
      }
    }
    return out;
  }
};

// Solves from prepared files without collecting anything. The rows go through the stages in order:
// reading the file, choosing the records, solving the accelerometer, then the gyroscope, and each
// names the message of the stage that stops it.
TEST_F(ImuMultipoint2019, SolverInputsFromTheFile) {
  const std::vector<std::string> refs = {"--a+x-refx", "9.80665", "--a+y-refy", "9.80665", "--a+z-refz", "9.80665",
                                         "--g+x-refx", "90",      "--g+y-refy", "90",      "--g+z-refz", "90"};
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> drop;  // reference options left out
    int status;
    const char* text;
    size_t writes;
  };
  Records good;
  Records g_first;
  g_first.order = {"g+x", "a+x", "a-x", "a+y", "a-y", "g+y", "a+z", "g+z", "a-z"};
  Records g_last;
  g_last.order = {"a+x", "a-x", "a+y", "g+x", "a-y", "g+y", "a+z", "a-z", "g+z"};
  // A rotation time of 0 means the record holds a rate, any other time an angle. The two kinds
  // have different units and cannot be solved together.
  Records mixed;
  mixed.times = {2, 2, 0};
  Records twice;
  twice.order.insert(twice.order.begin(), "a+x");
  // Cuts the text at the last "a-z", which is the start of the ninth record. With a second a+x
  // added the count is right again, but one position is still not covered.
  std::string eight = good.Text().substr(0, good.Text().rfind("a-z"));
  std::string flat;
  // All accelerometer readings are zero, so nothing tells the positions apart and the matrix of
  // the fit has no inverse.
  for (const std::string& p : good.order) flat += Record2019(p, {0, 0, 0}, {0, 0, 0}, 30, 2, {90, 90, 90});
  // The first a+x record reads 100. Were it used in place of the later one, the bias on x could
  // not come out as 0.
  std::string replaced = Record2019("a+x", {100, 0, 0}, {0, 0, 0}, 30, 0, {0, 0, 0}) + good.Text();
  std::vector<Case> cases = {
      {"ideal",
       good.Text(),
       {},
       0,
       "ACCEL_SCALE:        1.000000       0.000000       0.000000       0.000000"
       "       1.000000       0.000000       0.000000       0.000000       1.000000\n",
       2},
      {"a later record replaces an earlier one", replaced, {}, 0, "ACCEL_BIAS:         0.000000       0.000000", 2},
      {"eight records", eight, {}, 234, "Calibration input is invalid.\nIMU multi-point calibration failed.\n", 0},
      {"no file", "", {}, 234, "Failed to open file to write calibration info to\nCalibration input is invalid.\n", 0},
      {"record without its numbers", good.Text() + "a+x 1 2 3\n", {}, 234, "Calibration input is invalid.\n", 0},
      {"record with a word",
       good.Text() + "a+x 1 2 3 4 5 6 7 8 9 10 eleven\n",
       {},
       234,
       "Calibration input is invalid.\n",
       0},
      {"record with a number too many",
       good.Text() + "a+x 1 2 3 4 5 6 7 8 9 10 11 12\n",
       {},
       234,
       "Calibration input is invalid.\n",
       0},
      {"no a-z record",
       eight + Record2019("a+x", {kG, 0, 0}, {0, 0, 0}, 30, 0, {0, 0, 0}),
       {},
       234,
       "Generating accel calibration input\nCannot extract accel calibration input.\n",
       0},
      {"rotation first",
       g_first.Text(),
       {},
       234,
       "No stationary capture before phase: g+x\nCannot extract gyro calibration input.\n",
       1},
      {"rotation last",
       g_last.Text(),
       {},
       234,
       "No stationary capture after phase: g+z\nCannot extract gyro calibration input.\n",
       1},
      {"mixed rotation times",
       mixed.Text(),
       {},
       234,
       "Mixed input of rotation angle and angular rate from previous phases\n"
       "Failed to compute gyro calibration output.\n",
       1},
      {"singular accel reference",
       good.Text(),
       {"--a+y-refy"},
       234,
       "Matrix does not have a InverseMatrix does not have a InverseFailed to compute accel calibration output.\n",
       0},
      {"accel readings without spread",
       flat,
       {},
       234,
       "Calibrating accelerometer\nMatrix does not have a InverseFailed to compute accel calibration output.\n",
       0},
      {"singular gyro reference",
       good.Text(),
       {"--g+z-refz"},
       234,
       "Matrix does not have a InverseMatrix does not have a InverseFailed to compute gyro calibration output.\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install({Still({0, 0, 9.8f})});
    // An empty text stands for no file at all, so one that an earlier row wrote has to be removed.
    if (c.file.empty())
      dev.Remove(kDataFile);
    else
      dev.Write(kDataFile, c.file);
    std::vector<std::string> args = {"-d", "o6", "imu-multipoint", "last"};
    for (size_t i = 0; i < refs.size(); i += 2) {
      // Leaving out a reference leaves its whole column at 0, which makes the reference matrix
      // singular.
      if (std::find(c.drop.begin(), c.drop.end(), refs[i]) != c.drop.end()) continue;
      args.push_back(refs[i]);
      args.push_back(refs[i + 1]);
    }
    auto r = Tarevo(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(Writes(), c.writes);
    // One write has to be the accelerometer's, finished before the gyroscope failed. The sensors
    // are not told of it, since the notices wait until both calibrations are stored.
    if (c.writes == 1) {
      EXPECT_EQ(Journalled(std::string("registry-write ") + kAccelGroup), 1u);
      EXPECT_EQ(Journalled(" msg=610 "), 0u);
    }
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
  }
}

TEST_F(ImuMultipoint2019, EveryReferenceOptionFillsItsCell) {
  // Ideal records: the solved scale is the reference over gravity (and over
  // the 90 degree turns), so every cell shows where its option went.
  const double cells[9] = {1.0, 0.125, 0.25, 0.375, 1.5, 0.5, 0.625, 0.75, 2.0};  // row by row
  // Nine options for each sensor. The nine expected cells all differ, so two options that were
  // swapped would show in the printed matrix.
  std::vector<std::string> args = {"-d", "o6", "imu-multipoint", "last"};
  for (const char* sensor : {"a", "g"})
    for (char column : {'x', 'y', 'z'})
      for (char row : {'x', 'y', 'z'}) {
        // The position in the option names the column and the reference axis the row: --a+x-refy
        // goes to row y, column x, which is cells[3] = 0.375.
        double cell = cells[3 * static_cast<size_t>(row - 'x') + static_cast<size_t>(column - 'x')];
        char value[64];
        // Seventeen digits bring the double through the command line unchanged.
        std::snprintf(value, sizeof value, "%.17g", cell * (sensor[0] == 'a' ? kG : 90.0));
        args.push_back(std::string("--") + sensor + "+" + column + "-ref" + row);
        args.push_back(value);
      }
  Install({Still({0, 0, 9.8f})});
  dev.Write(kDataFile, Records().Text());
  auto r = Tarevo(args);
  ASSERT_EQ(r.status, 0) << r.out;
  const char* scale =
      "       1.000000       0.125000       0.250000       0.375000       1.500000       0.500000       0.625000"
      "       0.750000       2.000000\n";
  EXPECT_NE(r.out.find(std::string("ACCEL_SCALE: ") + scale), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("GYRO_SCALE: ") + scale), std::string::npos) << r.out;
}

TEST_F(ImuMultipoint2019, SolutionThatIsNotANumberIsNeverWritten) {
  // Huge readings overflow the solution to infinity.
  Records r;
  std::string text;
  for (const std::string& p : r.order) {
    // 1e300 is still a finite double, so the records are read without complaint and it is the
    // solving that overflows.
    Vec3 v = p[0] == 'a' ? Axis(p[2], p[1] == '+' ? 1e300 : -1e300) : Vec3{0, 0, 0};
    text += Record2019(p, v, {0, 0, 0}, 30, 2, p[0] == 'g' ? Axis(p[2], 90) : Vec3{0, 0, 0});
  }
  Install({Still({0, 0, 9.8f})});
  dev.Write(kDataFile, text);
  auto out = Tarevo({"-d", "o6", "imu-multipoint", "last", "--a+x-refx", "9.8", "--a+y-refy", "9.8", "--a+z-refz",
                     "9.8", "--g+x-refx", "90", "--g+y-refy", "90", "--g+z-refz", "90"});
  EXPECT_EQ(out.status, 234) << out.out;
  EXPECT_NE(out.out.find("Computed calibration is not a finite number\nIMU multi-point calibration failed.\n"),
            std::string::npos)
      << out.out;
  // The check comes before the first write, so the accelerometer's group keeps its stored values
  // too.
  EXPECT_EQ(Writes(), 0u);
}

// The input is good and solvable in both rows, so only the stored groups can make the update fail.
TEST_F(ImuMultipoint2019, RegistryUpdateRefusals) {
  Records good;
  const std::vector<std::string> args = {"-d",         "o6",      "imu-multipoint", "last",    "--a+x-refx", "9.80665",
                                         "--a+y-refy", "9.80665", "--a+z-refz",     "9.80665", "--g+x-refx", "90",
                                         "--g+y-refy", "90",      "--g+z-refz",     "90"};
  Seed short_corr;
  // Eight values for nine names: the last cell of the matrix is absent, and the program must
  // refuse to fill a matrix of the wrong size in place.
  short_corr.corr = {1, 0, 0, 0, 1, 0, 0, 0};
  Seed no_bias;
  no_bias.with_bias = false;
  struct Case {
    const char* what;
    Seed accel, gyro;
    const char* text;
    size_t writes;
  } cases[] = {
      {"accel corr_mat of eight items", short_corr, Seed(),
       "Invalid registry; missing accel \"corr_mat\"\nFailed to write accel calibration output to regsitry\n", 0},
      {"gyro without bias", Seed(), no_bias,
       "Invalid registry; missing gryo \"bias\"\nFailed to write gyro calibration output to regsitry\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install({Still({0, 0, 9.8f})}, c.accel, c.gyro);
    dev.Write(kDataFile, good.Text());
    auto r = Tarevo(args);
    EXPECT_EQ(r.status, 234) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_EQ(Writes(), c.writes);
    // Holds even in the second row, where the accelerometer's group was already written: without
    // both groups no sensor is notified.
    EXPECT_EQ(Journalled(" msg=610 "), 0u);
  }
}

// ---------------------------------------------------------------------------
// Reset

TEST_F(ImuMultipoint, ResetWritesDefaultsEvenOnADryRun) {
  // Each pass covers another device type as well, p7 without and o6 with -n. Both must write the
  // same defaults, and a later 0 for " rate=" shows that no data is collected.
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    Seed accel;
    accel.corr = {2, 0.5f, 0, 0, 2, 0, 0, 0, 2};
    accel.bias = {0.1f, 0.2f, 0.3f};
    // The integer item must come out as 0 with its version raised from 4 to 5, the same as the
    // float item in the gyroscope's group.
    accel.int_mean_temp = true;
    Seed gyro;
    gyro.corr = {1.5f, 0, 0, 0, 1.5f, 0, 0, 0, 1.5f};
    gyro.bias = {0.01f, 0.02f, 0.03f};
    Install({Still({0, 0, 9.8f})}, accel, gyro);
    // A reset does not read the options of the command, so --bogus causes no error here.
    std::vector<std::string> args = {"--reset", "-d", dry_run ? "o6" : "p7", "imu-multipoint", "--bogus"};
    if (dry_run) args.insert(args.begin(), "-n");
    auto r = Tarevo(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "Searching for IMU...\n"
              "Resetting IMU multi-point calibration...\n"
              "Reboot device for default calibration to take effect.\n");
    // The accelerometer's matrix becomes the identity and its bias zero, while the two outer
    // versions stay at 3 and 2.
    EXPECT_EQ(Journalled(std::string("registry-write ") + kAccelGroup +
                         " corr_mat={0_0=1 0_1=0 0_2=0 1_0=0 1_1=1 1_2=0 2_0=0 2_1=0 2_2=1}@v3"
                         " bias={x=0 y=0 z=0}@v2 mean_temp=0@v5"),
              1u);
    // Unlike the accelerometer's, the gyroscope's matrix is kept: 1.5 stays on the diagonal, and
    // just the bias and the temperature are cleared.
    EXPECT_EQ(Journalled(std::string("registry-write ") + kGyroGroup +
                         " corr_mat={0_0=1.5 0_1=0 0_2=0 1_0=0 1_1=1.5 1_2=0 2_0=0 2_1=0 2_2=1.5}@v3"
                         " bias={x=0 y=0 z=0}@v2 mean_temp=0@v5"),
              1u);
    EXPECT_EQ(Journalled(" rate="), 0u);
    EXPECT_EQ(Journalled(" msg=610 "), 0u);
  }

  Seed no_bias;
  no_bias.with_bias = false;
  Install({Still({0, 0, 9.8f})}, Seed(), no_bias);
  auto r = Tarevo({"-r", "imu-multipoint"});
  EXPECT_EQ(r.status, 234);
  EXPECT_EQ(r.out,
            "Searching for IMU...\nResetting IMU multi-point calibration...\n"
            "Invalid registry; missing gyro \"bias\"\n");
  // The accelerometer has already been reset when the gyroscope's group is found incomplete, and
  // that write is not taken back.
  EXPECT_EQ(Journalled(std::string("registry-write ") + kAccelGroup), 1u);
  EXPECT_EQ(Writes(), 1u);
}

// ---------------------------------------------------------------------------
// The default phone

TEST(ImuMultipointDefaultPhone, SixPositionSeriesRunsAsItStands) {
  // No scripts are installed here, so the six runs depend on the phone's own description to turn
  // it from one position to the next.
  testkit::Device dev(true);
  auto r = testkit::Run("tarevo", {"-q", "imu-multipoint", "first"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(testkit::Run("tarevo", {"-q", "imu-multipoint"}).status, 0);
  r = testkit::Run("tarevo", {"-q", "imu-multipoint", "last"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Gravity reads 9.81 on every axis, with the offset of its description;
  // the samples in real time, so their count and means vary a little.
  auto values = [&](const std::string& label) {
    // Starts from zeros, so a label that is not found gives a failed expectation and a usable
    // vector rather than an index out of range. The first match of the label counts.
    std::vector<double> v(3, 0.0);
    auto at = r.out.find(label);
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at != std::string::npos) std::istringstream(r.out.substr(at + label.size())) >> v[0] >> v[1] >> v[2];
    return v;
  };
  std::vector<double> scale = values("ACCEL_SCALE:"), bias = values("ACCEL_BIAS: ");
  const double expected_bias[3] = {0.01, -0.0166667, 0};
  for (size_t i = 0; i < 3; ++i) {
    // The expected scale 9.80665 / 9.81 is 0.99966. The tolerance of 2e-4 is small enough to tell
    // it from 1, which is 3.4e-4 away, so a fit that did nothing would fail.
    EXPECT_NEAR(scale[i], kG / 9.81, 2e-4) << i;
    EXPECT_NEAR(bias[i], expected_bias[i], 2e-3) << i;
  }
  EXPECT_NE(r.out.find("IMU multi-point calibration succeeded.\n"), std::string::npos);
  r = testkit::Run("tarevo", {"-r", "imu-multipoint"});
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
