// "tarevo imu-thermal": the numeric core in process, and the command end to
// end through the built program on a simulated warming phone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "hub_fixture.h"
#include "imu_thermal_fit.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// ---------------------------------------------------------------- core --

std::list<Sample> At(const std::vector<double>& times, float value = 1.0f) {
  // The three axes share one value because the interpolation tests look at times and temperatures
  // only.
  std::list<Sample> out;
  for (double t : times) out.push_back(Sample{t, SampleData({value, value, value})});
  return out;
}

// Pairs are (time in seconds, degrees); the temperature is the single value of its sample.
std::list<Sample> Temperatures(const std::vector<std::pair<double, float>>& points) {
  std::list<Sample> out;
  for (const auto& [t, v] : points) out.push_back(Sample{t, SampleData({v})});
  return out;
}

std::vector<double> Times(const std::list<Sample>& samples) {
  std::vector<double> out;
  for (const Sample& s : samples) out.push_back(s.time);
  return out;
}

// The call edits the sensor list in place and fills one temperature per sample that stays, so both
// results are compared. Between neighbours the value is linear: at 0.25 s between 30 at 0 s and 31
// at 1 s it is 30 + 0.25 * 1 = 30.25. A sample level with the last temperature is dropped, unless
// it is the first one processed.
TEST(ImuThermalInterpolation, BracketsTrimsAndEdges) {
  struct Case {
    const char* what;
    std::vector<double> sensor;
    std::vector<std::pair<double, float>> temperature;
    // Sensor times expected to survive. This list and temps must have the same length, since later
    // steps pair samples and temperatures by position.
    std::vector<double> kept;
    std::vector<float> temps;
  } cases[] = {
      {"samples before and at the end of the record are removed",
       {-0.1, 0.25, 0.75, 1.0},
       {{0.0, 30.0f}, {1.0, 31.0f}},
       {0.25, 0.75},
       {30.25f, 30.75f}},
      {"a first sample on the first temperature sample takes it",
       {0.0, 0.5},
       {{0.0, 30.0f}, {1.0, 32.0f}},
       {0.0, 0.5},
       {30.0f, 31.0f}},
      {"a sample on a middle temperature sample takes it",
       {0.5, 1.0, 1.5},
       {{0.0, 30.0f}, {1.0, 31.0f}, {2.0, 33.0f}},
       {0.5, 1.0, 1.5},
       {30.5f, 31.0f, 32.0f}},
      {"a gap of several temperature samples is walked",
       {0.5, 2.5},
       {{0.0, 30.0f}, {1.0, 31.0f}, {2.0, 32.0f}, {3.0, 33.0f}},
       {0.5, 2.5},
       {30.5f, 32.5f}},
      {"the first sample processed keeps the last temperature",
       {1.0, 1.5},
       {{0.0, 30.0f}, {1.0, 31.0f}},
       {1.0},
       {31.0f}},
      {"every sample after the record", {2.0, 3.0}, {{0.0, 30.0f}, {1.0, 31.0f}}, {}, {}},
      {"no temperature at all", {0.0, 1.0}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::list<Sample> sensor = At(c.sensor);
    std::vector<float> temps;
    imu_thermal::interpolateTemperature(&sensor, Temperatures(c.temperature), &temps);
    // Exact comparison works here because the fractions used, such as 0.25 and 0.5, have exact
    // binary forms.
    EXPECT_EQ(Times(sensor), c.kept);
    EXPECT_EQ(temps, c.temps);
  }
}

TEST(ImuThermalInterpolation, SecondCallChangesNothing) {
  std::list<Sample> sensor = At({-0.1, 0.25, 0.75, 1.0});
  std::vector<float> temps;
  // The first call leaves 0.25 s and 0.75 s. Both lie outside the second record of 0.5 s to 0.6 s,
  // so a second call that did any work would remove them or change their temperatures.
  imu_thermal::interpolateTemperature(&sensor, Temperatures({{0.0, 30.0f}, {1.0, 31.0f}}), &temps);
  // Another record must not move the samples already kept.
  imu_thermal::interpolateTemperature(&sensor, Temperatures({{0.5, 40.0f}, {0.6, 50.0f}}), &temps);
  EXPECT_EQ(Times(sensor), (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(temps, (std::vector<float>{30.25f, 30.75f}));
}

// Makes one sample per temperature, so the result pairs with temps by position. The x axis follows
// the line, y is its mirror image and z stays at 5, which gives a positive, a negative and a zero
// slope from one call.
std::list<Sample> Line(const std::vector<float>& temps, float slope, float intercept) {
  std::list<Sample> out;
  double t = 0;
  for (float temp : temps) {
    float v = intercept + slope * temp;
    out.push_back(Sample{t += 0.05, SampleData({v, -v, 5.0f})});
  }
  return out;
}

TEST(ImuThermalFit, RecoversSlopeAndIntercept) {
  std::vector<float> temps;
  // Runs from 25 to 34.95 degrees in steps of 0.05.
  for (int i = 0; i < 200; ++i) temps.push_back(25.0f + 0.05f * static_cast<float>(i));
  imu_thermal::TemperatureFit fit;
  // An ASSERT, because the checks below read fit, which a failed call leaves unfilled.
  ASSERT_EQ(imu_thermal::fitTemperatureLine(Line(temps, 0.25f, -3.0f), temps, &fit), 0);
  ASSERT_EQ(fit.scale.size(), 3u);
  EXPECT_NEAR(fit.scale[0], 0.25f, 1e-5);
  EXPECT_NEAR(fit.bias[0], -3.0f, 1e-3);
  EXPECT_NEAR(fit.scale[1], -0.25f, 1e-5);
  EXPECT_NEAR(fit.bias[1], 3.0f, 1e-3);
  // The constant axis is compared exactly: a flat line has slope 0 and its own value as the
  // intercept, with no rounding allowed for.
  EXPECT_EQ(fit.scale[2], 0.0f);
  EXPECT_EQ(fit.bias[2], 5.0f);
  // Residuals of an exact line are far below the spread of its values.
  EXPECT_LT(fit.sd_r[0], fit.sd_x[0] / 100);
}

// A failed fit must return -61 and write nothing at all, so a caller never sees a half-filled
// result. The command turns the same failure into exit status 195, the low eight bits of -61.
TEST(ImuThermalFit, TooLittleDataLeavesTheOutputsAlone) {
  struct Case {
    const char* what;
    std::vector<float> temps;
  } cases[] = {
      {"one sample", {30.0f}},
      {"no sample", {}},
      // No slope exists; dividing by the zero spread would write NaN.
      {"every temperature equal", {30.0f, 30.0f, 30.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    imu_thermal::TemperatureFit fit;
    // A marker value: if the call touched scale before giving up, the 7 would be gone. The bias is
    // left empty for the same purpose.
    fit.scale = SampleData({7.0f});
    EXPECT_EQ(imu_thermal::fitTemperatureLine(Line(c.temps, 1.0f, 0.0f), c.temps, &fit), -61);
    EXPECT_EQ(fit.scale.values(), (std::vector<float>{7.0f}));
    EXPECT_TRUE(fit.bias.empty());
  }
}

TEST(ImuThermalFit, AxisWhoseResidualsSpreadMoreLosesItsSlope) {
  // Values without trend, where single-precision rounding leaves the
  // residuals a hair wider than the values themselves.
  std::list<Sample> sensor;
  const float x[] = {62.7006264f, 62.7000008f, 62.7006264f, 62.7000008f, 62.7012558f, 62.7000008f};
  std::vector<float> temps;
  for (int i = 0; i < 6; ++i) {
    // The second axis rises 0.1 while the temperature rises 0.5, so its slope is 0.1 / 0.5 = 0.2.
    // It is the control that shows a correlated axis is left alone.
    sensor.push_back(Sample{i * 1.0, SampleData({x[i], 0.1f * static_cast<float>(i)})});
    temps.push_back(20.0f + 0.5f * static_cast<float>(i));
  }
  imu_thermal::TemperatureFit fit;
  ASSERT_EQ(imu_thermal::fitTemperatureLine(sensor, temps, &fit), 0);
  // Checks the test data rather than the drop: the chosen values work only while the residuals
  // really spread more than the values. If a change in the fit's arithmetic ends that, this line
  // fails first and new values are needed.
  ASSERT_GT(fit.sd_r[0], fit.sd_x[0]);
  // The slopes to be edited are a separate copy, so the test can also show that the fit itself
  // keeps its original slope.
  SampleData scale = fit.scale;
  imu_thermal::dropUncorrelatedAxes(fit, &scale);
  EXPECT_EQ(scale[0], 0.0f);
  EXPECT_NE(fit.scale[0], 0.0f);
  EXPECT_NEAR(scale[1], 0.2f, 1e-6);  // the trending axis keeps its slope
}

// Samples are numbered 0, 1, 2 and so on as their times. Only x varies between callers; y and z
// hold still so that they can never cause a bump.
std::list<Sample> Constant(size_t n, float value) {
  std::list<Sample> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Sample{static_cast<double>(i), SampleData({value, 0.0f, 9.8f})});
  return out;
}

// `first` samples at a, then `second` at b (x axis).
std::list<Sample> Step(size_t first, float a, size_t second, float b) {
  // Times start again from 0 in the second part, so the joined list is not in time order. The
  // bucket tests rely on the order of the list, not on the times.
  std::list<Sample> out = Constant(first, a);
  std::list<Sample> rest = Constant(second, b);
  out.splice(out.end(), rest);
  return out;
}

// Buckets hold bsize samples each, taken in list order, and the means of neighbouring buckets are
// compared. With bsize 50, 50 + 49 samples fill only one bucket, so nothing is compared; 50 + 70
// fill two with means 0 and 1; 100 + 20 fill two with mean 0, and the last 20 are left out.
TEST(ImuThermalBumps, TimeBuckets) {
  struct Case {
    const char* what;
    std::list<Sample> accel;
    int bsize;
    float thold;
    // 0 means no bump was found or there was too little to compare; -22 means a bump.
    int rc;
  } cases[] = {
      {"too few samples for two buckets: unchecked", Step(50, 0.0f, 49, 1.0f), 50, 0.01f, 0},
      {"a step between full buckets", Step(50, 0.0f, 70, 1.0f), 50, 0.01f, -22},
      {"a step inside the partial last bucket takes no part", Step(100, 0.0f, 20, 1.0f), 50, 0.01f, 0},
      // Bucket means 0 and 0.5 differ by exactly THOLD: no bump; by more: bump.
      {"a difference of exactly THOLD", Step(2, 0.0f, 2, 0.5f), 2, 0.5f, 0},
      {"a difference just above THOLD", Step(2, 0.0f, 2, 0.5f), 2, 0.4999f, -22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(imu_thermal::detectBumpsByTime(c.accel, c.bsize, c.thold), c.rc);
  }
}

// Here buckets are slices of temperature, tbrng degrees wide, and a bucket is compared with the
// next one that holds samples. In the bridged case x goes 0, 0.005, 0.01: each step is 0.005 and
// passes THOLD 0.01, although the samples are 5 and 2 degrees apart.
TEST(ImuThermalBumps, TemperatureBuckets) {
  // Accelerometer x by temperature; y and z stay still.
  auto phone = [](const std::vector<std::pair<float, float>>& points, std::list<Sample>* accel,
                  std::vector<float>* temps) {
    // Both outputs are filled in step, one temperature per sample, because the detector matches
    // them by position.
    accel->clear();
    temps->clear();
    double t = 0;
    for (const auto& [temp, x] : points) {
      accel->push_back(Sample{t += 0.05, SampleData({x, 0.0f, 9.8f})});
      temps->push_back(temp);
    }
  };
  struct Case {
    const char* what;
    std::vector<std::pair<float, float>> points;
    // Bucket width in degrees. With 1e-38 the span of 7 degrees would need 7e38 buckets, more than
    // the largest float can express, so storage must depend on the samples and not on the span.
    float tbrng;
    float thold;
    int rc;
  } cases[] = {
      {"a span below one bucket: unchecked", {{30.0f, 0.0f}, {30.05f, 1.0f}}, 0.1f, 0.01f, 0},
      {"a step between neighbouring buckets", {{30.0f, 0.0f}, {30.1f, 0.0f}, {30.2f, 1.0f}}, 0.1f, 0.01f, -22},
      {"empty buckets are bridged", {{30.0f, 0.0f}, {35.0f, 0.005f}, {37.0f, 0.01f}}, 0.1f, 0.01f, 0},
      {"and compared across", {{30.0f, 0.0f}, {35.0f, 0.02f}}, 0.1f, 0.01f, -22},
      // Means 0 and 0.5 a bucket apart: exactly THOLD is no bump.
      {"a difference of exactly THOLD", {{30.0f, 0.0f}, {31.0f, 0.5f}}, 1.0f, 0.5f, 0},
      {"a difference above THOLD", {{30.0f, 0.0f}, {31.0f, 0.5f}}, 1.0f, 0.4999f, -22},
      // The count of such buckets overflows any index: only the two that
      // hold a sample exist.
      {"a vanishing bucket range", {{30.0f, 0.0f}, {37.0f, 0.0f}}, 1e-38f, 0.01f, 0},
      {"no sample with a temperature", {}, 0.1f, 0.01f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::list<Sample> accel;
    std::vector<float> temps;
    phone(c.points, &accel, &temps);
    EXPECT_EQ(imu_thermal::detectBumpsByTemperature(accel, temps, c.tbrng, c.thold), c.rc);
  }
}

// ------------------------------------------------------------ command --

constexpr uint64_t kHigh = 0x7e0;
// Handed to SensorEntry as the low part of each sensor's id, beside the shared kHigh. The three
// temperature sensors have the same type and differ by this number and by name.
constexpr uint64_t kAccel = 0x1, kGyro = 0x2, kImuTemp = 0x3, kMag = 0x4, kMagTemp = 0x5, kBaro = 0x6, kBaroTemp = 0x7;
// The order matters, as tests pick groups by index: 0 and 1 are the accelerometer's scale and
// bias, 2 and 3 the gyroscope's.
const char* const kGroups[] = {"dynamic.fac_cal.accel.thermal.scale", "dynamic.fac_cal.accel.thermal.bias",
                               "dynamic.fac_cal.gyro.thermal.scale", "dynamic.fac_cal.gyro.thermal.bias"};

// A warming phone in simulated time: 25 degrees at first, 0.5 more per
// second for 40 s. Every sensor's line is known, so the fit must give it.
struct Phone {
  // A 30 s run ends 15 degrees up and a 20 s run 10 degrees up, both above the minimum rise of 7
  // that the command demands. A 10 s run reaches only 5, so tests that short must pass -i or
  // script their own temperatures.
  std::string warming = "warming { point { time_s: 0 rise: 0 } point { time_s: 40 rise: 20 } }\n";
  // The reading at zero rise. What the sensor delivers is this plus the slope times the rise, so
  // after 10 degrees x reads 0.1 + 0.01 * 10 = 0.2.
  std::string accel_script = "script { sample { value: [0.1, 0.2, 9.8] } }";
  // Goes inside the thermal block that Describe writes, so it holds fields only, without braces. A
  // bump or raw axes can be added to the same text.
  std::string accel_thermal = "slope: [0.01, -0.02, 0.03]";
  std::string gyro_thermal = "slope: [0.001, 0.002, -0.003]";
  // The IMU temperature: 25 plus the rise.
  std::string imu_temp = "script { sample { value: [25] } } thermal { slope: [1] }";
  std::string accel_name = "LSM6DST accel";
  // Separate switches, so that a magnetometer can be present without the temperature sensor of its
  // package.
  bool mag = true;
  bool mag_temp = true;
};

// The loop line is added only when "loop:" occurs nowhere in the body, so a script that must end
// says "loop: false" itself and the field is not given twice.
std::string Sensor(uint64_t low, const std::string& type, const std::string& name, const std::string& body) {
  // Streams repeat unless the body says otherwise.
  std::string loop = body.find("loop:") == std::string::npos ? "  loop: true\n" : "";
  return SensorEntry(low, kHigh, type, name, 0, {}, loop + "  " + body + "\n");
}

std::string Describe(const Phone& p) {
  std::string s = p.warming;
  s += Sensor(kAccel, "accel", p.accel_name, p.accel_script + " thermal { " + p.accel_thermal + " }");
  s += Sensor(kGyro, "gyro", "LSM6DST gyro",
              "script { sample { value: [0.01, 0.02, 0.03] } } thermal { " + p.gyro_thermal + " }");
  // Unlike the accelerometer and gyroscope, the whole body comes from the caller, so a thermal
  // block is part of imu_temp when one is wanted. Without it the temperature follows the script
  // alone.
  s += Sensor(kImuTemp, "sensor_temperature", "LSM6DST temperature", p.imu_temp);
  if (p.mag)
    s += Sensor(kMag, "mag", "AK09918 mag",
                "script { sample { value: [20, -5, -40] } } thermal { slope: [0.5, 0.25, -0.125] }");
  // The magnetometer's temperature starts at 24 and the barometer's at 26, while the IMU's starts
  // at 25. Fitting against the wrong temperature sensor would therefore keep the slope but shift
  // the intercept.
  if (p.mag_temp)
    s += Sensor(kMagTemp, "sensor_temperature", "AK09918 temperature",
                "script { sample { value: [24] } } thermal { slope: [1] }");
  s += Sensor(kBaro, "pressure", "BMP390 pressure", "script { sample { value: [1000] } } thermal { slope: [-0.5] }");
  s += Sensor(kBaroTemp, "sensor_temperature", "BMP390 temperature",
              "script { sample { value: [26] } } thermal { slope: [1] }");
  return HubWith(s);
}

// "x", "y", "z" float items, with versions when given.
sns_registry_data Vector(const std::vector<float>& values, const std::vector<uint32_t>& versions = {}) {
  sns_registry_data data;
  const char* names[] = {"x", "y", "z"};
  // There are three names, so values may hold at most three entries. Fewer are fine and give a
  // shorter group.
  for (size_t i = 0; i < values.size(); ++i) {
    auto* item = data.add_items();
    item->set_name(names[i]);
    // A version of 0, or a versions list that is too short, leaves the field unset rather than
    // storing 0. This lets a test seed items that have never had a version.
    if (i < versions.size() && versions[i]) item->set_version(versions[i]);
    item->set_flt(values[i]);
  }
  return data;
}

struct Item {
  std::string name;
  uint32_t version;  // 0: none
  float value;
};

// An absent version becomes 0, so an item that really stores version 0 would look the same as one
// without.
std::vector<Item> Items(const sns_registry_data& data) {
  std::vector<Item> out;
  for (const auto& i : data.items()) out.push_back({i.name(), i.has_version() ? i.version() : 0, i.flt()});
  return out;
}

// The values a "NAME_SCALE:" or "NAME_BIAS: " line prints.
std::vector<float> Printed(const std::string& out, const std::string& prefix) {
  std::vector<float> values;
  // The leading newline ties the prefix to the start of a line. Prefixes must therefore include
  // the padding spaces, as in " GYRO_SCALE:", and a match on the very first line of the output is
  // not found.
  size_t at = out.find("\n" + prefix);
  // A missing line gives an empty list, which ExpectNear then reports as a size mismatch.
  if (at == std::string::npos) return values;
  // Cuts out the text between the prefix and the next newline. With the newline before the line at
  // 10, a prefix of 12 characters and the next newline at 40, it starts at 23 and is 40 - 10 - 1 -
  // 12 = 17 long. Without the cut, reading could run on into the following line.
  std::istringstream line(out.substr(at + 1 + prefix.size(), out.find('\n', at + 1) - at - 1 - prefix.size()));
  float v;
  while (line >> v) values.push_back(v);
  return values;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
  // Sizes must match before the loop indexes got. This ASSERT leaves only the helper, so the
  // calling test goes on to its next check.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "axis " << i;
}

// Each test gets a new Device, but the cases within one test share it. Install puts it back to a
// known state, and a test that needs stored groups must write them after Install, since Install
// deletes them.
class ImuThermal : public ::testing::Test {
 protected:
  // A fresh description and no thermal groups from an earlier case.
  void Install(const Phone& p) {
    dev.Write("/sim/hub.textproto", Describe(p));
    // A calibration left by the previous case would be picked up as an existing one and merged
    // into the new fit on some device types.
    for (const char* g : kGroups) dev.Remove(GroupPath(g));
    // Journalled counts from the last clearing, so without this the numbers would add up over the
    // cases.
    dev.ClearJournal();
  }
  testkit::Result Tarevo(const std::vector<std::string>& args) { return testkit::Run("tarevo", args); }
  // Counts hub journal entries that contain the text. Many patterns end in a space so that a value
  // matches whole: "rate=20 " does not match a rate of 200.
  size_t Journalled(const std::string& what) { return testkit::CountContaining(dev.JournalOf("hub"), what); }
  std::string GroupPath(const std::string& group) { return "/mnt/vendor/persist/sensors/registry/registry/" + group; }
  testkit::Device dev;
};

// A wrong argument must stop the command before any accelerometer request is made, which the
// journal check after the loop confirms for all cases together.
TEST_F(ImuThermal, ArgumentsAreChecked) {
  Install(Phone());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"imu-thermal"}, "Missing required SECONDS argument\n"},
      {{"imu-thermal", "0"}, "SECONDS must be a positive integer\n"},
      // A leading minus makes an option of it, unless options were ended.
      {{"imu-thermal", "-3"}, "Invalid 'imu-thermal' command option '?'\n"},
      {{"imu-thermal", "--", "-3"}, "SECONDS must be a positive integer\n"},
      {{"imu-thermal", "5s"}, "SECONDS must be a positive integer\n"},
      {{"imu-thermal", "--bump-thold", "0", "5"}, "THOLD must be a positive number\n"},
      {{"imu-thermal", "--bump-tbrng", "-1", "5"}, "TBRNG must be a positive number\n"},
      {{"imu-thermal", "--bump-bsize", "2.5", "5"}, "BSIZE must be a positive integer\n"},
      {{"imu-thermal", "--bump-bsize", "0", "5"}, "BSIZE must be a positive integer\n"},
      {{"imu-thermal", "-x", "5"}, "Invalid 'imu-thermal' command option '?'\n"},
      {{"imu-thermal", "5", "--bump-thold"}, "Invalid 'imu-thermal' command option '?'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Tarevo(c.args);
    // An exit status keeps the low eight bits of the return value, so -22 shows as 256 - 22 = 234.
    EXPECT_EQ(r.status, 234) << r.out << r.err;
    EXPECT_EQ(r.out, c.message);
    // The reason goes to standard output and the usage line to standard error.
    EXPECT_EQ(r.err, "Usage: tarevo imu-thermal [OPTIONS] SECONDS\n");
  }
  EXPECT_EQ(Journalled("type=accel "), 0u);

  auto help = Tarevo({"imu-thermal", "-h"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      help.out.rfind("Usage: tarevo imu-thermal [OPTIONS] SECONDS\nOptions:\n\n  --bump-bsize BSIZE  (Deprecated)", 0),
      0u)
      << help.out;
  EXPECT_NE(help.out.find("  --no-validate-temp  Do not validate the temperature range. This option\n"
                          "  -i                  is only for testing purposes.\n"),
            std::string::npos);
  const std::string tail = "Arguments:\n\n  SECONDS             Duration of the calibration in seconds.\n\n";
  // Without this, a shorter help text would make the subtraction below wrap around.
  ASSERT_GE(help.out.size(), tail.size());
  EXPECT_EQ(help.out.substr(help.out.size() - tail.size()), tail);
}

TEST_F(ImuThermal, FitsAndWritesTheKnownLines) {
  Install(Phone());
  // The surplus argument is reported and ignored, so the run still succeeds.
  auto r = Tarevo({"-q", "imu-thermal", "30", "extra"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Pins the order of the stages: lookup, collection, temperature check, bump check and then the
  // fits. Both checks thus come before anything is computed or written.
  EXPECT_EQ(r.out.rfind("Ignoring extra argument 'extra'\nLooking up sensors...\nIMU thermal calibration begins.\n"
                        "Collecting samples...\nValidating temperatures...\nChecking for bumps...\n"
                        "Correlating Accelerometer with IMU Temperature...\nACCEL_SCALE:",
                        0),
            0u)
      << r.out;
  // value = base + slope * (T - 25): the intercept is base - 25 * slope.
  ExpectNear(Printed(r.out, "ACCEL_SCALE:"), {0.01f, -0.02f, 0.03f}, 1e-5f);
  // Worked from the phone's script: x is 0.1 - 25 * 0.01 = -0.15, y is 0.2 + 25 * 0.02 = 0.7 and z
  // is 9.8 - 25 * 0.03 = 9.05.
  ExpectNear(Printed(r.out, "ACCEL_BIAS: "), {-0.15f, 0.7f, 9.05f}, 1e-4f);
  ExpectNear(Printed(r.out, " GYRO_SCALE:"), {0.001f, 0.002f, -0.003f}, 1e-6f);
  ExpectNear(Printed(r.out, " GYRO_BIAS: "), {-0.015f, -0.03f, 0.105f}, 1e-5f);
  // The magnetometer and barometer against their own temperature sensors.
  ExpectNear(Printed(r.out, "  MAG_SCALE:"), {0.5f, 0.25f, -0.125f}, 1e-4f);
  // The base temperature here is 24: 20 - 24 * 0.5 = 8, -5 - 24 * 0.25 = -11 and -40 + 24 * 0.125
  // = -37. Against the IMU's 25 degrees x would come out as 7.5.
  ExpectNear(Printed(r.out, "  MAG_BIAS: "), {8.0f, -11.0f, -37.0f}, 1e-2f);
  ExpectNear(Printed(r.out, " BARO_SCALE:"), {-0.5f}, 1e-4f);
  // From a base of 26 degrees: 1000 + 26 * 0.5 = 1013.
  ExpectNear(Printed(r.out, " BARO_BIAS: "), {1013.0f}, 1e-2f);
  EXPECT_NE(r.out.find("Correlating Gyroscope with IMU Temperature...\n GYRO_SCALE:"), std::string::npos);
  EXPECT_NE(r.out.find("Correlating Magnetometer with Magnetometer Temperature...\n  MAG_SCALE:"), std::string::npos);
  EXPECT_NE(r.out.find("Correlating Barometer with Barometer Temperature...\n BARO_SCALE:"), std::string::npos);
  // The success line is 35 characters long with its newline, so nothing may be printed after it.
  EXPECT_EQ(r.out.substr(r.out.size() - 35), "IMU thermal calibration succeeded.\n");

  // Rates of the sensor table.
  EXPECT_EQ(Journalled("type=accel msg=513 rate=20 "), 1u);
  EXPECT_EQ(Journalled("type=gyro msg=513 rate=20 "), 1u);
  EXPECT_EQ(Journalled("type=mag msg=513 rate=20 "), 1u);
  EXPECT_EQ(Journalled("type=pressure msg=513 rate=20 "), 1u);
  // One stream each for the IMU, magnetometer and barometer temperatures, which share a type.
  EXPECT_EQ(Journalled("type=sensor_temperature msg=513 rate=1 "), 3u);
  // No notice or factory test follows the writes.
  EXPECT_EQ(Journalled("msg=610 "), 0u);
  EXPECT_EQ(Journalled("msg=515 "), 0u);

  auto scale = ReadGroup(kGroups[0]);
  ASSERT_EQ(scale.items_size(), 3);
  const char* axes[] = {"x", "y", "z"};
  const float slopes[] = {0.01f, -0.02f, 0.03f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scale.items(i).name(), axes[i]);
    // No group existed before, so versions start at 1.
    EXPECT_EQ(scale.items(i).version(), 1u);
    EXPECT_NEAR(scale.items(i).flt(), slopes[i], 1e-5);
  }
  // One value from each remaining group, at a different axis each time, is enough to reveal
  // swapped groups.
  EXPECT_NEAR(ReadGroup(kGroups[1]).items(2).flt(), 9.05f, 1e-4);
  EXPECT_NEAR(ReadGroup(kGroups[2]).items(1).flt(), 0.002f, 1e-6);
  EXPECT_NEAR(ReadGroup(kGroups[3]).items(0).flt(), -0.015f, 1e-5);
}

// The rise is the last temperature minus the first, not the maximum minus the first: the record
// that climbs to 42 and ends at 31 counts as 1 degree. Both limits are inclusive, so a rise of
// exactly 7 and a maximum of exactly 60 pass.
TEST_F(ImuThermal, TemperatureRecordIsValidated) {
  // One IMU temperature sample a second, as scripted; the stream then ends.
  auto record = [](const std::vector<float>& temps) {
    std::string s;
    for (float t : temps) {
      char buf[64];
      // Nine significant digits are enough to carry a float through text unchanged, which the
      // values close to a limit need.
      std::snprintf(buf, sizeof buf, "script { sample { value: %.9g } } ", static_cast<double>(t));
      s += buf;
    }
    return s + "loop: false";
  };
  struct Case {
    const char* what;
    std::vector<float> temps;
    std::vector<std::string> options;
    int status;
    const char* message;
  } cases[] = {
      {"a rise of exactly 7", {30, 31, 32, 33, 34, 35, 36, 37}, {}, 0, "IMU thermal calibration succeeded.\n"},
      {"a rise just short of 7",
       {30, 31, 32, 33, 34, 35, 36, 36.99f},
       {},
       234,
       "Temperature delta is too low (36.99-30.00 < 7.00)\nIMU thermal calibration failed.\n"},
      {"a rise that falls back",
       {30, 34, 38, 42, 38, 34, 31},
       {},
       234,
       "Temperature delta is too low (31.00-30.00 < 7.00)\n"},
      {"a maximum of exactly 60", {50, 54, 58, 60}, {}, 0, "IMU thermal calibration succeeded.\n"},
      {"a maximum above 60",
       {50, 54, 58, 60.5f, 59},
       {},
       234,
       "Maximum temperature was too high (60.50 > 60.00)\nIMU thermal calibration failed.\n"},
      {"no IMU temperature sample", {}, {}, 234, "No IMU temperature samples were collected\n"},
      {"not validated on request", {30, 31, 32}, {"-i"}, 0, "IMU thermal calibration succeeded.\n"},
      {"not validated, long form", {30, 31, 32}, {"--no-validate-temp"}, 0, "IMU thermal calibration succeeded.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    p.imu_temp = record(c.temps);
    p.warming = "";  // still accelerometer and gyroscope
    Install(p);
    std::vector<std::string> args = {"-q", "-v", "3", "imu-thermal"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("10");
    auto r = Tarevo(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // The options in this table only ever switch validation off, so the stage is announced exactly
    // when there are none.
    EXPECT_EQ(r.out.find("Validating temperatures...\n") != std::string::npos, c.options.empty()) << r.out;
    // A passing run writes the four groups; a failed validation must write none.
    EXPECT_EQ(Journalled("registry-write "), c.status == 0 ? 4u : 0u);
  }
}

TEST_F(ImuThermal, TemperatureLogShowsTheRecord) {
  Install(Phone());
  auto r = Tarevo({"-q", "-v", "3", "imu-thermal", "20"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Temperatures from 1 s to 20 s, the last one due at the deadline.
  EXPECT_NE(r.out.find("T_0=25.50, T_f=35.00, T_max=35.00\n"), std::string::npos) << r.out;
}

TEST_F(ImuThermal, RawAxesStandInOnTheirDeviceTypes) {
  // Values 1-3 are compensated (no slope), values 4-6 raw with the slopes.
  struct Case {
    const char* device;
    std::vector<float> scale;
  } cases[] = {
      {"e2", {0.04f, 0.05f, -0.06f}},  // type 1
      {"j9", {0.04f, 0.05f, -0.06f}},  // type 3
      {"z0", {0.04f, 0.05f, -0.06f}},  // type 4
      {"y4", {0.04f, 0.05f, -0.06f}},  // type 5
      // Types 0 and 2 fit the values as delivered, raw axes included.
      {"palduin", {0.0f, 0.0f, 0.0f, 0.04f, 0.05f, -0.06f}},
      {"t8", {0.0f, 0.0f, 0.0f, 0.04f, 0.05f, -0.06f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Phone p;
    // There is no plain slope, so the first three values stay constant while the raw ones drift. A
    // fit of the wrong axes would show zero slopes.
    p.accel_thermal = "raw_base: [1, 2, 3] raw_slope: [0.04, 0.05, -0.06]";
    // The gyroscope needs raw axes as well, because the device types that use them end the
    // collection on an IMU event without any.
    p.gyro_thermal = "raw_base: [0, 0, 0] raw_slope: [0.001, 0.001, 0.001]";
    Install(p);
    auto r = Tarevo({"-q", "-d", c.device, "imu-thermal", "30"});
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNear(Printed(r.out, "ACCEL_SCALE:"), c.scale, 1e-5f);
    // The stored group has as many items as axes were fitted: three where raw values replace the
    // others, six where all delivered values count.
    EXPECT_EQ(ReadGroup(kGroups[0]).items_size(), static_cast<int>(c.scale.size()));
  }
}

TEST_F(ImuThermal, EventWithoutRawAxesEndsTheCollection) {
  struct Case {
    const char* device;
    bool stops;
  } cases[] = {{"e2", true}, {"j9", true}, {"z0", true}, {"y4", true}, {"palduin", false}, {"t8", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Phone p;
    // Raw axes only for the first 20 s of a 30 s collection.
    p.accel_thermal = "slope: [0.01, 0.01, 0.01] raw_base: [1, 2, 3] raw_slope: [0.04, 0.05, -0.06] raw_until_s: 20";
    // The gyroscope keeps its raw axes for the whole run, so only the accelerometer can end the
    // collection.
    p.gyro_thermal = "raw_base: [0, 0, 0] raw_slope: [0.001, 0.001, 0.001]";
    Install(p);
    auto r = Tarevo({"-d", c.device, "imu-thermal", "30"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("raw data not available on IMU sensors\n") != std::string::npos, c.stops) << r.out;
    // The run goes on with what came before: 20 s of accelerometer samples.
    size_t at = r.out.find("Accelerometer Samples:\n");
    ASSERT_NE(at, std::string::npos);
    unsigned count = 0;
    // The search starts at the accelerometer heading, so a count printed for an earlier sensor
    // cannot be taken by mistake.
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("(count ", at), "(count %u", &count), 1);
    if (c.stops) {
      // 20 samples a second for 20 s make 400 at most; up to ten may be lacking at the edges.
      EXPECT_LE(count, 400u);
      EXPECT_GE(count, 390u);
      EXPECT_NE(r.out.find("IMU thermal calibration succeeded.\n"), std::string::npos);
    } else {
      // The full 30 s would give 600 samples, with the same allowance of ten.
      EXPECT_GE(count, 590u);
    }
  }
}

TEST_F(ImuThermal, LowAccuracyImuSamplesAreDropped) {
  Phone p;
  p.accel_script = "script { sample { value: [0.1, 0.2, 9.8] status: 2 } }";
  Install(p);
  auto r = Tarevo({"-q", "-v", "3", "imu-thermal", "20"});
  // This is 256 - 61, the failure of fitTemperatureLine. Bump detection without samples counts as
  // passed, so the run gets as far as the fit before it fails.
  EXPECT_EQ(r.status, 195) << r.out;
  EXPECT_NE(r.out.find("sample status (2) below accuracy level (3), dropping\n"), std::string::npos);
  // Nothing to bucket, nothing to fit.
  EXPECT_NE(r.out.find("Not enough buckets to perform bump detection\n"
                       "Consider reducing the temperature bucket range (--bump-tbrng)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Insufficient data to perform linear regression\nIMU thermal calibration failed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Journalled("registry-write "), 0u);
}

// The knock comes at 15 s, halfway through a 30 s run, so there are samples on both sides of it.
// By default a step of 0.05 is a bump and one of 0.005 is not.
TEST_F(ImuThermal, BumpsFailTheRun) {
  // Time buckets see the drift too: a gentle one keeps them quiet.
  const std::string gentle = "slope: [0.001, 0.001, 0.001]";
  struct Case {
    const char* what;
    std::string thermal;
    // Time buckets of 20 samples last 1 s, or 0.5 degrees of warming. In that time z drifts 0.03 *
    // 0.5 = 0.015 with the normal slope, which counts as a bump, but only 0.0005 with the gentle
    // one.
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"a knock in temperature buckets", "bump { time_s: 15 step: [0, 0.05, 0] }", {}, 234},
      {"a knock in time buckets", gentle + " bump { time_s: 15 step: [0, 0.05, 0] }", {"--use-old-bump"}, 234},
      {"a step below THOLD", "bump { time_s: 15 step: [0, 0.005, 0] }", {}, 0},
      {"a step below a raised THOLD", "bump { time_s: 15 step: [0, 0.05, 0] }", {"--bump-thold", "0.1"}, 0},
      // Buckets of 2 degrees see the drift itself (0.06 in z) as a bump.
      {"wide temperature buckets", "", {"--bump-tbrng", "2"}, 234},
      {"time buckets of a drift", "", {"--use-old-bump", "--bump-bsize", "20"}, 234},
      {"time buckets of a gentle drift", gentle, {"--use-old-bump", "--bump-bsize", "20"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    // Text that starts with a slope replaces the default one; other text is appended to it, so the
    // thermal block never holds two slopes.
    if (c.thermal.rfind("slope", 0) == 0)
      p.accel_thermal = c.thermal;
    else
      p.accel_thermal += " " + c.thermal;
    Install(p);
    std::vector<std::string> args = {"-q", "imu-thermal"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("30");
    auto r = Tarevo(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status != 0) {
      EXPECT_NE(r.out.find("Checking for bumps...\nDetected bump during sample collection\n"
                           "IMU thermal calibration failed.\n"),
                std::string::npos)
          << r.out;
      // The bump check comes before the writes, so a failed run leaves the registry as it was.
      EXPECT_EQ(Journalled("registry-write "), 0u);
    }
  }
}

// The device type decides whether a magnetometer is looked up at all. Where one is expected but
// absent the command fails with 254, which is 256 - 2; where none is expected its absence is no
// error and the barometer is still fitted.
TEST_F(ImuThermal, MagnetometerOnlyWhereTheDeviceHasOne) {
  struct Case {
    const char* device;
    bool has_mag;  // on the phone
    bool mag_looked_up;
    int status;
  } cases[] = {
      {"palduin", true, true, 0},
      {"t8", false, false, 0},  // type 2: no magnetometer at all
      {"y4", false, false, 0},  // type 5 likewise
      {"palduin", false, true, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + (c.has_mag ? " with" : " without") + " magnetometer");
    Phone p;
    p.mag = p.mag_temp = c.has_mag;
    // This device type reads the raw axes and would end the collection at the first IMU event
    // without them.
    if (std::string(c.device) == "y4") {
      p.accel_thermal = "raw_base: [0.1, 0.2, 9.8]";
      p.gyro_thermal = "raw_base: [0, 0, 0]";
    }
    Install(p);
    dev.ClearJournal();
    auto r = Tarevo({"-q", "-d", c.device, "imu-thermal", "20"});
    EXPECT_EQ(r.status, c.status) << r.out;
    // The lookup request is counted in the journal, which also shows that a device without a
    // magnetometer never asks for one.
    EXPECT_EQ(Journalled("payload={data_type: \"mag\""), c.mag_looked_up ? 1u : 0u);
    EXPECT_EQ(r.out.find("  MAG_SCALE:") != std::string::npos, c.status == 0 && c.mag_looked_up) << r.out;
    EXPECT_EQ(r.out.find(" BARO_SCALE:") != std::string::npos, c.status == 0) << r.out;
  }
}

TEST_F(ImuThermal, MagnetometerTemperatureOfItsOwnPackage) {
  Phone p;
  p.mag_temp = false;  // the IMU's and barometer's temperature sensors do not stand in
  Install(p);
  auto r = Tarevo({"-q", "imu-thermal", "20"});
  EXPECT_EQ(r.status, 254) << r.out;
  // The name searched for is the first word of the magnetometer's own name, "AK09918 mag".
  // Temperature sensors named LSM6DST and BMP390 are present and must not match.
  EXPECT_NE(r.out.find("Unable to find sensor_temperature for AK09918\n"), std::string::npos) << r.out;
}

// On the merging types the stored scale is added to the fitted one, and the fitted intercept is
// multiplied by 1 minus the stored scale. For x that gives 0.1 + 0.01 = 0.11 and -0.15 * (1 - 0.1)
// = -0.135. The stored bias of 5 is printed but adds nothing to the expected result.
TEST_F(ImuThermal, PreviousCalibrationMergedOnTypes0And2) {
  struct Case {
    const char* device;
    std::vector<std::string> options;
    float x_scale;
    // 0.9 is 1 minus the stored x scale of 0.1. A factor of 1 marks a case without merging, and
    // the test derives its merged flag from that.
    float x_bias;  // as factor of the fitted intercept
    int writes;
  } cases[] = {
      {"palduin", {}, 0.11f, 0.9f, 4},
      {"t8", {}, 0.11f, 0.9f, 4},
      {"e2", {}, 0.01f, 1.0f, 4},
      {"palduin", {"-n"}, 0.11f, 0.9f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + (c.options.empty() ? "" : " dry run"));
    Phone p;
    if (std::string(c.device) == "e2") {
      // Raw axes that follow the same line as the delivered ones of the others.
      p.accel_script = "script { sample { value: [0, 0, 0] } }";
      p.accel_thermal = "raw_base: [0.1, 0.2, 9.8] raw_slope: [0.01, -0.02, 0.03]";
      p.gyro_thermal = "raw_base: [0.01, 0.02, 0.03] raw_slope: [0.001, 0.002, -0.003]";
    }
    Install(p);
    // Must follow Install, which deletes these groups.
    WriteGroup(kGroups[0], Vector({0.1f, 0.2f, 0.3f}, {7, 7, 7}));
    // A single item without a version, so the run has to cope with a short group, extend it to
    // three items and start its versions.
    WriteGroup(kGroups[1], Vector({5.0f}));
    dev.ClearJournal();
    std::vector<std::string> args = {"-d", c.device, "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("imu-thermal");
    args.push_back("20");
    auto r = Tarevo(args);
    ASSERT_EQ(r.status, 0) << r.out;
    const bool merged = c.x_bias != 1.0f;
    const bool dry = !c.options.empty();
    // The printed notice is expected only on merging types, and its wording about overwriting only
    // when a write will follow.
    EXPECT_EQ(r.out.find(std::string("There is an existing accelerometer thermal calibration") +
                         (dry ? "\n" : " which will be overwritten\n") +
                         "PREV_SCALE:       0.100000       0.200000       0.300000\n"
                         "PREV_BIAS:        5.000000\n") != std::string::npos,
              merged)
        << r.out;
    // Only the accelerometer had a calibration.
    EXPECT_EQ(r.out.find("existing gyroscope"), std::string::npos);
    ExpectNear(Printed(r.out, "ACCEL_SCALE:"), {c.x_scale, merged ? 0.18f : -0.02f, merged ? 0.33f : 0.03f}, 1e-5f);
    // The factors are 1 minus the stored scales 0.1, 0.2 and 0.3, hence 0.9, 0.8 and 0.7.
    ExpectNear(Printed(r.out, "ACCEL_BIAS: "),
               {-0.15f * c.x_bias, merged ? 0.7f * 0.8f : 0.7f, merged ? 9.05f * 0.7f : 9.05f}, 1e-4f);
    EXPECT_EQ(Journalled("registry-write "), static_cast<size_t>(c.writes));
    auto scale = Items(ReadGroup(kGroups[0]));
    ASSERT_EQ(scale.size(), 3u);
    if (dry) {
      // A dry run still computes and prints the merged values, but the stored group keeps its old
      // value and version.
      EXPECT_EQ(scale[0].value, 0.1f);
      EXPECT_EQ(scale[0].version, 7u);
      size_t skips = 0;
      for (size_t at = r.out.find("Skipping registry write due to dry run.\n"); at != std::string::npos;
           at = r.out.find("Skipping registry write due to dry run.\n", at + 1))
        ++skips;
      // Two messages cover the four groups.
      EXPECT_EQ(skips, 2u);
      EXPECT_NE(r.out.find("IMU thermal calibration succeeded.\n"), std::string::npos);
    } else {
      // The version rule: 7 becomes 8; items without one get 1.
      EXPECT_EQ(scale[0].version, 8u);
      EXPECT_NEAR(scale[0].value, c.x_scale, 1e-5);
      auto bias = Items(ReadGroup(kGroups[1]));
      // The stored bias had only x; y and z have been added.
      ASSERT_EQ(bias.size(), 3u);
      EXPECT_EQ(bias[0].version, 1u);
      EXPECT_EQ(bias[2].name, "z");
      EXPECT_EQ(bias[2].version, 1u);
    }
  }
}

TEST_F(ImuThermal, NothingUnfitIsWritten) {
  struct Case {
    const char* what;
    std::string accel_script;
    std::string imu_temp;
    int status;
    const char* message;
  } cases[] = {
      {"an infinite accelerometer value", "script { sample { value: [inf, 0.2, 9.8] } }",
       "script { sample { value: [25] } } thermal { slope: [1] }", 234,
       "Computed calibration is not a finite number\nIMU thermal calibration failed.\n"},
      {"a temperature that never changes", "script { sample { value: [0.1, 0.2, 9.8] } }",
       "script { sample { value: [25] } }", 195,
       "Temperature did not change; cannot perform linear regression\nIMU thermal calibration failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    p.accel_script = c.accel_script;
    p.imu_temp = c.imu_temp;
    Install(p);
    // Ten seconds give a rise of 5 degrees at most, and the second case has none. Without -i both
    // would fail the temperature check and never reach the failures tested here.
    auto r = Tarevo({"-q", "imu-thermal", "-i", "10"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Both failures are found before the first write, so no part of an unusable calibration is
    // stored.
    EXPECT_EQ(Journalled("registry-write "), 0u);
  }
}

TEST_F(ImuThermal, MalformedEventFailsTheCollection) {
  Phone p;
  p.accel_script = "script { sample { payload_hex: \"ffff\" } }";
  Install(p);
  auto r = Tarevo({"-q", "imu-thermal", "10"});
  // Only the low eight bits of the return value reach the exit status, and for 0x80000001 they are
  // 1.
  EXPECT_EQ(r.status, 1) << r.out;  // 0x80000001
  EXPECT_NE(r.out.find("Received malformed sensor event\nIMU thermal calibration failed.\n"), std::string::npos)
      << r.out;
}

// Reset is handled before the command's own options are looked at, so "--bogus" does no harm, and
// -n does not hold it back. Groups that are already absent count as removed.
TEST_F(ImuThermal, ResetRemovesTheFourGroups) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool seeded;
  } cases[] = {
      {"stored groups", {"-r", "imu-thermal"}, true},
      {"on a dry run too", {"-n", "-r", "imu-thermal", "--bogus"}, true},
      {"nothing stored", {"-r", "imu-thermal"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install(Phone());
    if (c.seeded)
      for (const char* g : kGroups) WriteGroup(g, Vector({1, 2, 3}));
    // A calibration group outside the four; it has to survive the reset.
    WriteGroup("lsm6dst_0_platform.accel.fac_cal", Vector({1, 2, 3}));
    auto r = Tarevo(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Resetting IMU thermal calibration...\nReboot device for default calibration to take effect.\n");
    for (const char* g : kGroups) EXPECT_FALSE(dev.Exists(GroupPath(g))) << g;
    EXPECT_TRUE(dev.Exists(GroupPath("lsm6dst_0_platform.accel.fac_cal")));
  }
}

TEST_F(ImuThermal, ResetThatCannotRemoveAGroupFails) {
  Install(Phone());
  for (const char* g : kGroups) WriteGroup(g, Vector({1, 2, 3}));
  // A group path that is a folder cannot be unlinked.
  dev.Remove(GroupPath(kGroups[1]));
  // The blocked group is the second of the four, so the later ones can only be gone if the reset
  // continued after the failure.
  ASSERT_EQ(::mkdir(dev.Path(GroupPath(kGroups[1])).c_str(), 0755), 0);
  auto r = Tarevo({"-r", "imu-thermal"});
  // 255 is what -1 becomes as an exit status.
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Unable to remove "), std::string::npos) << r.out;
  // The reboot advice belongs to a complete reset only.
  EXPECT_EQ(r.out.find("Reboot device"), std::string::npos) << r.out;
  // The others were still tried.
  EXPECT_FALSE(dev.Exists(GroupPath(kGroups[0])));
  EXPECT_FALSE(dev.Exists(GroupPath(kGroups[2])));
  EXPECT_FALSE(dev.Exists(GroupPath(kGroups[3])));
}

// Keeps the default description apart from its real_time lines, whereas the fixture's Install
// replaces the description as a whole. Validation and bump detection stay on, so the defaults
// themselves must warm enough and hold still enough.
TEST(ImuThermalDefaultPhone, SucceedsAsItStands) {
  testkit::Device dev(/*with_defaults=*/true);
  // The default phone in simulated time: the same samples without the wait.
  std::ifstream in(dev.Path("/sim/hub.textproto"));
  std::string text, line;
  while (std::getline(in, line))
    if (line.rfind("real_time:", 0) != 0) text += line + "\n";
  // Written only after the whole file has been read, since the source and target are the same
  // path.
  dev.Write("/sim/hub.textproto", text);
  // Each of the phone's six resting positions (the run counter picks one).
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    // Written before each run, so the position depends on the loop and not on how many runs came
    // before.
    dev.Write("/sim/hub_run", std::to_string(run) + "\n");
    auto r = testkit::Run("tarevo", {"-q", "imu-thermal", "25"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  MAG_SCALE:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IMU thermal calibration succeeded.\n"), std::string::npos) << r.out;
  }
}

}  // namespace
