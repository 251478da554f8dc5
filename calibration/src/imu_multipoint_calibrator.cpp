/*
 * Calibrates the accelerometer and gyroscope from several runs, each of which collects one
 * position, and computes the result on the last one. Calibrate drives the work and splits in two
 * by device type: one flow names its phase, checks the position and removes outliers, the other
 * stores the data without these steps. Between runs the data lives in files; within a run the
 * methods share the sample lists and the means. VerifyStandardDeviations fills those means, so
 * whatever changes the samples has to run before it. LookupSuids must come before collection,
 * since it sets the ids by which samples are sorted.
 */
#include "imu_multipoint_calibrator.h"

#include <getopt.h>

#include <cmath>
#include <cstdint>
#include <sstream>

#include "codes.h"
#include "imu_multipoint_internal.h"
#include "parse.h"

using namespace imu_multipoint;

namespace {

constexpr const char kUsage[] = "Usage: tarevo imu-multipoint [OPTIONS] [first | last]\n";
constexpr const char kOptions[] =
    "Options:\n"
    "\n"
    "  --clear, -c        Clear temporary calibration files.\n"
    "\n"
    "  --gravity GRAVITY  Local gravity magnitude. Defaults to 9.80665.\n"
    "  -g GRAVITY\n"
    "\n"
    "  --help, -h         Print this help and exit.\n"
    "\n"
    "  --phase PHASE      Specify the phase of the calibration. PHASE value can be\n"
    "  -p PHASE           one of { \"a+x\", \"a-x\", \"a+y\", \"a-y\", \"a+z\",\n"
    "                     \"a-z\", \"g+x\", \"g+y\", \"g+z\" }.\n"
    "\n"
    "  --time SECONDS     Specify the number of seconds to spend collecting samples\n"
    "  -t SECONDS         Default is 2 seconds.\n"
    "\n"
    "  --accel-bias  X    These options specify validation limits for various\n"
    "  --accel-scale X    measurements. When a limit is not specified, it is\n"
    "  --accel-stdev X    ignored.\n"
    "  --gyro-bias   X\n"
    "  --gyro-stdev  X\n"
    "\n"
    "  --a+x-refx  X      These options specify the reference environmental\n"
    "  --a+x-refy  X      measurement, with the first three characters denoting the\n"
    "  --a+x-refz  X      phase in which the measurement is obtained (similar to\n"
    "  --a+y-refx  X      the --phase parameter, with \"a+x\" indicating the\n"
    "  --a+y-refy  X      stationary phase on the +x axis and \"g+z\" indicating\n"
    "  --a+y-refz  X      the phase rotating around the +z axis). The \"ref[xyz]\"\n"
    "  --a+z-refx  X      indicates the measurement value on the respective axis.\n"
    "  --a+z-refy  X\n"
    "  --a+z-refz  X\n"
    "  --g+x-refx  X\n"
    "  --g+x-refy  X\n"
    "  --g+x-refz  X\n"
    "  --g+y-refx  X\n"
    "  --g+y-refy  X\n"
    "  --g+y-refz  X\n"
    "  --g+z-refx  X\n"
    "  --g+z-refy  X\n"
    "  --g+z-refz  X\n"
    "\n"
    "  --use-gyro-rate    If this argument is provided, the program will assume\n"
    "                     gyro input reference matrix is representing the steady\n"
    "                     rotation rates rather than integrated rotation angles.\n"
    "\n"
    "  --gyro-const-rate-window\n"
    "                     Effective when --use-gyro-rate option is present.\n"
    "                     Floating point number specifying the steady window size\n"
    "                     in seconds to select gyro samples.\n"
    "                     Lack of this input argument while --use-gyro-rate is\n"
    "                     specified will cause tarevo to just select the middle\n"
    "                     half of the gyro samples with absolute gyro reading\n"
    "                     larger than average on the rotation axis.\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  first              Perform the first step of a multi-point calibration.\n"
    "\n"
    "  last               Perform the last step of a multi-point calibration.\n"
    "\n"
    "When executed with no arguments, this command performs an intermediate step of\n"
    "a multi-point calibration.\n"
    "\n";

// Starts at 256, above the range of a character, so an option that has just a long form cannot
// collide with a short option letter.
enum : int {
  kAccelBias = 256,
  kAccelScale = 257,
  kAccelStdev = 258,
  kGyroBias = 259,
  kGyroStdev = 260,
  kAccelRefFirst = 261,  // 261-269: a+x-refx ... a+z-refz
  kGyroRefFirst = 270,   // 270-278: g+x-refx ... g+z-refz
  kUseGyroRate = 279,
  kGyroConstRateWindow = 280,
};

// The numbers of the reference options must stay consecutive and in this order, because ParseArgs
// turns them into a matrix position by arithmetic. The entry of zeros ends the table for getopt.
const option kLongOptions[] = {
    {"a+x-refx", required_argument, nullptr, 261},
    {"a+x-refy", required_argument, nullptr, 262},
    {"a+x-refz", required_argument, nullptr, 263},
    {"a+y-refx", required_argument, nullptr, 264},
    {"a+y-refy", required_argument, nullptr, 265},
    {"a+y-refz", required_argument, nullptr, 266},
    {"a+z-refx", required_argument, nullptr, 267},
    {"a+z-refy", required_argument, nullptr, 268},
    {"a+z-refz", required_argument, nullptr, 269},
    {"accel-bias", required_argument, nullptr, kAccelBias},
    {"accel-scale", required_argument, nullptr, kAccelScale},
    {"accel-stdev", required_argument, nullptr, kAccelStdev},
    {"clear", no_argument, nullptr, 'c'},
    {"g+x-refx", required_argument, nullptr, 270},
    {"g+x-refy", required_argument, nullptr, 271},
    {"g+x-refz", required_argument, nullptr, 272},
    {"g+y-refx", required_argument, nullptr, 273},
    {"g+y-refy", required_argument, nullptr, 274},
    {"g+y-refz", required_argument, nullptr, 275},
    {"g+z-refx", required_argument, nullptr, 276},
    {"g+z-refy", required_argument, nullptr, 277},
    {"g+z-refz", required_argument, nullptr, 278},
    {"gravity", required_argument, nullptr, 'g'},
    {"gyro-bias", required_argument, nullptr, kGyroBias},
    {"gyro-const-rate-window", required_argument, nullptr, kGyroConstRateWindow},
    {"gyro-stdev", required_argument, nullptr, kGyroStdev},
    {"help", no_argument, nullptr, 'h'},
    {"phase", required_argument, nullptr, 'p'},
    {"time", required_argument, nullptr, 't'},
    {"use-gyro-rate", no_argument, nullptr, kUseGyroRate},
    {nullptr, 0, nullptr, 0},
};

// Indexed by device type. The two entries of 20 belong to types 0 and 2, the same two that
// Is2019Flow excludes.
constexpr float kImuRates[] = {20, 400, 20, 400, 400, 400};
constexpr int kOutlierPasses = 10;
// In standard deviations from the mean, per axis.
constexpr int kOutlierThreshold = 6;
// Limit on the samples removed over the passes together, not per pass.
constexpr size_t kMaxOutliers = 10;

// Works on any range of printable values: 1 and 2 with the prefix "v=" give "v=[ 1, 2 ]".
template <typename Values>
std::string Join(const Values& values, const std::string& prefix) {
  std::ostringstream out;
  out << prefix << "[ ";
  bool first = true;
  for (auto v : values) {
    if (!first) out << ", ";
    out << v;
    first = false;
  }
  out << " ]";
  return out.str();
}

}  // namespace

// An empty vector yields the bare marker, without the prefix.
std::string ArrayToString(const std::vector<float>& values, const std::string& prefix) {
  if (values.empty()) return "[empty]";
  return Join(values, prefix);
}

std::string ArrayToString(const std::array<double, 3>& values, const std::string& prefix) {
  return Join(values, prefix);
}

std::string ArrayToString(const SampleData& values, const std::string& prefix) {
  return ArrayToString(values.values(), prefix);
}

ImuMultipointCalibrator::ImuMultipointCalibrator(yol::Connection* connection)
    : Calibrator(connection, kUsage, kOptions),
      gravity(9.80665f),
      accel_bias_limit(0),
      accel_scale_limit(0),
      accel_stdev_limit(0),
      gyro_bias_limit(0),
      gyro_stdev_limit(0),
      seconds(2),
      step(1),
      use_gyro_rate(false),
      gyro_const_rate_window(0) {}

ImuMultipointCalibrator::~ImuMultipointCalibrator() = default;

// True for any type but 0 and 2, so a number outside the table of types also takes this flow.
bool ImuMultipointCalibrator::Is2019Flow() const { return device_type != 0 && device_type != 2; }

// Meaningful after LookupSuids has filled in the package name.
std::string ImuMultipointCalibrator::AccelGroup() const { return package_name + "_0_platform.accel.fac_cal"; }

std::string ImuMultipointCalibrator::GyroGroup() const { return package_name + "_0_platform.gyro.fac_cal"; }

int ImuMultipointCalibrator::Run(const Arguments& arguments) {
  if (arguments.reset) {
    // A reset does not pass through ParseArgs, which is where the global options are otherwise
    // copied.
    CopyGlobalOptions(arguments);
    return Reset();
  }
  int rc = ParseArgs(arguments);
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuids();
  if (rc != 0) return rc;
  return Calibrate();
}

// Restores the defaults for limits, gravity, time and step, then applies the options and at last
// the optional word. A limit of 0 stands for "not given".
int ImuMultipointCalibrator::ParseArgs(const Arguments& arguments) {
  CopyGlobalOptions(arguments);
  gravity = 9.80665f;
  accel_bias_limit = accel_scale_limit = accel_stdev_limit = 0;
  gyro_bias_limit = gyro_stdev_limit = 0;
  seconds = 2;
  step = 1;
  use_gyro_rate = false;
  gyro_const_rate_window = 0;

  auto limit = [this](const char* value, float* out) {
    if (parseFloat(value, out) != 0) return UsageError("Limits must be positive numbers");
    return 0;
  };
  // Options 261-278: row = measured axis, column = phase axis.
  auto reference = [this](const char* value, Matrix3by3<double>* ref, int index) {
    // The index counts the options from the first of its group. "g+y-refz" is 275 - 270 = 5, so
    // the row is 5 % 3 = 2 (z), the column 5 / 3 = 1 (y) and the element 2 * 3 + 1 = 7.
    double v = 0;
    if (parseDouble(value, &v) != 0) return UsageError("Limits must be positive numbers");
    (*ref)[static_cast<size_t>((index % 3) * 3 + index / 3)] = v;
    return 0;
  };
  int rc = ParseOptions(arguments, "cg:hp:t:", kLongOptions, [&](int option, const char* value) {
    switch (option) {
      // Takes effect while the options are being read, before any sensor is looked up or sample
      // taken.
      case 'c': return ClearIntermediateFiles();
      case 'g':
        if (parseFloat(value, &gravity) != 0) return UsageError("GRAVITY must be a number");
        return 0;
      case 'p':
        if (!ValidPhase(value)) return UsageError((std::string("Invalid POS argument: ") + value).c_str());
        phase = value;
        return 0;
      case 't': return ParsePositiveInt(value, "SECONDS must be a positive integer", &seconds);
      case kAccelBias: return limit(value, &accel_bias_limit);
      case kAccelScale: return limit(value, &accel_scale_limit);
      case kAccelStdev: return limit(value, &accel_stdev_limit);
      case kGyroBias: return limit(value, &gyro_bias_limit);
      case kGyroStdev: return limit(value, &gyro_stdev_limit);
      case kGyroConstRateWindow: return limit(value, &gyro_const_rate_window);
      case kUseGyroRate: use_gyro_rate = true; return 0;
      default:
        // Eighteen reference options share two range checks, which split them into the
        // accelerometer and the gyroscope matrix and reduce each to an index from 0 to 8.
        if (option >= kAccelRefFirst && option < kGyroRefFirst)
          return reference(value, &accel_ref, option - kAccelRefFirst);
        if (option >= kGyroRefFirst && option < kUseGyroRate)
          return reference(value, &gyro_ref, option - kGyroRefFirst);
        return 0;
    }
  });
  if (rc != 0) return rc;
  // Without a word the step stays 1, an intermediate position: Calibrate then collects but does
  // not solve.
  if (optind < arguments.argc) {
    std::string word = arguments.argv[optind];
    if (word == "first") {
      step = 0;
    } else if (word == "last") {
      step = 2;
    } else {
      return UsageError(("Invalid argument '" + word + "'").c_str());
    }
    WarnExtraArguments(arguments, optind + 1);
  }
  return 0;
}

int ImuMultipointCalibrator::LookupSuids() {
  yol::say("Searching for IMU...\n");
  std::map<std::string, yol::SensorUid> suids;
  int rc = LookupSuidsByName({"accel", "gyro", "sensor_temperature"}, &suids, &package_name,
                             SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  if (rc != 0) return rc;
  accel_suid = suids["accel"];
  gyro_suid = suids["gyro"];
  temp_suid = suids["sensor_temperature"];
  // The range check keeps an unknown device type from reading outside the table; it gets the first
  // rate instead.
  float rate = device_type >= 0 && device_type <= 5 ? kImuRates[device_type] : kImuRates[0];
  SetSensorInfo(accel_suid, "Accelerometer", rate);
  SetSensorInfo(gyro_suid, "Gyroscope", rate);
  // A low rate is enough, as VerifyStandardDeviations asks for a single temperature sample.
  SetSensorInfo(temp_suid, "IMU Temperature", 1.0f);
  return 0;
}

// Collects and stores one position, then solves if this is the last step. Failures before the
// solving stage leave through the lambda, so that each prints the failure line once.
int ImuMultipointCalibrator::Calibrate() {
  auto fail = [](int rc) {
    yol::say(kFailureLine, "failed");
    return rc;
  };
  yol::say("%s IMU multi-point calibration.\n", step == 0 ? "Beginning" : "Continuing");
  const bool flow2019 = Is2019Flow();
  // Removes what an earlier calibration left behind, so its positions do not mix with the ones
  // collected from here on.
  if (flow2019 && step == 0) {
    int rc = ClearIntermediateFiles();
    if (rc != 0) return fail(rc);
  }

  // In the 2019 flow the collection depends on a valid phase. "last" without one goes straight to
  // solving the positions already stored.
  if (!flow2019 || ValidPhase(phase)) {
    // Computed in 64 bits: --time takes any positive int.
    int64_t ms = static_cast<int64_t>(seconds) * 1000 + 200;
    // Running out of time is accepted as an end of collection. Whether enough samples arrived is
    // settled later by VerifyStandardDeviations.
    int rc = CollectSamples(std::chrono::milliseconds(ms), false);
    if (rc != 0 && rc != kErrTimedOut) return fail(rc);
    PrintSamples();
    if (flow2019) {
      // The order matters: a wrong position is refused before time goes into cleaning, and the
      // cleaning comes before the deviations so that outliers affect neither them nor the stored
      // means.
      rc = VerifyPosition();
      if (rc == 0) rc = CleanData();
      if (rc != 0) return fail(rc);
    }
    rc = VerifyStandardDeviations();
    if (rc != 0) return fail(rc);
    if (flow2019) {
      CalibrationInfo info = GenerateCalibrationInfo();
      if (info.status != 0) return fail(info.status);
      if (AppendCalibrationInfoToFile(info, kDataFile) != 0) return fail(kErrFile);
    } else {
      rc = AppendMultipointData();
      if (rc != 0) return fail(rc);
    }
  }

  // Steps 0 and 1 end here with their data on file; step 2 goes on to use what the earlier runs
  // stored.
  if (step != 2) {
    yol::say("Completed data collection for current position.\n");
    return 0;
  }
  int rc = 0;
  if (flow2019) {
    rc = Solve2019();
  } else {
    rc = ReadMultipointData();
    // Each stage runs only if the one before it succeeded, and the first error becomes the result.
    if (rc == 0) rc = CalibrateAccel();
    if (rc == 0) rc = CalibrateGyro();
  }
  yol::say(kFailureLine, rc == 0 ? "succeeded" : "failed");
  return rc;
}

// Drops samples of low accuracy and, in the 2019 flow, hands the raw readings to the base class in
// place of the first three values.
bool ImuMultipointCalibrator::OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp,
                                            const sns_std_sensor_event& event) {
  const char* name = uid == accel_suid ? "accel" : uid == gyro_suid ? "gyro" : uid == temp_suid ? "temp" : "other";
  std::vector<float> values(event.data().begin(), event.data().end());
  // The level is tested first so that the text is not built for each sample when it would not be
  // logged.
  if (yol::getLogLevel() >= yol::LOG_VERBOSE)
    yol::log(yol::LOG_VERBOSE, "%s sample (status: %d): %s", name, static_cast<int>(event.status()),
             ArrayToString(values, "").c_str());
  if (event.status() < SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH) {
    yol::log(yol::LOG_DEBUG, "sample status (%d) below accuracy level (%d), dropping", static_cast<int>(event.status()),
             static_cast<int>(SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH));
    return false;
  }
  // Shorter events have no raw part and pass unchanged, as do events in the other flow.
  if (!Is2019Flow() || values.size() < 6) return Calibrator::OnSensorEvent(uid, timestamp, event);
  // The fourth to sixth values are the raw readings.
  sns_std_sensor_event raw;
  // The new event starts empty, so the status must be copied along with the data. Six values a to
  // f arrive at the base class as d, e, f.
  raw.set_status(event.status());
  for (size_t i = 3; i < 6; ++i) raw.add_data(values[i]);
  if (yol::getLogLevel() >= yol::LOG_VERBOSE)
    yol::log(yol::LOG_VERBOSE, "%s raw data sample : %s",
             uid == accel_suid  ? "accel"
             : uid == gyro_suid ? "gyro"
                                : "unknown",
             ArrayToString(std::vector<float>(raw.data().begin(), raw.data().end()), "").c_str());
  return Calibrator::OnSensorEvent(uid, timestamp, raw);
}

int ImuMultipointCalibrator::VerifyPosition() {
  yol::log(yol::LOG_INFO, "verifying device position for phase: %s", phase.c_str());
  if (!ValidPhase(phase)) {
    yol::log(yol::LOG_ERROR, "No valid position is provided to the program");
    return kErrInvalid;
  }
  // A phase that is not stationary has no fixed gravity axis to compare with, so it passes without
  // a check.
  if (!Stationary(phase)) return 0;
  yol::log(yol::LOG_DEBUG, "Validating accel data during stationary phase: %s", phase.c_str());
  if (!ValidateStationaryAccel(GetAccelMean())) {
    yol::log(yol::LOG_ERROR, "Stationary accel data validation failed");
    return kErrInvalid;
  }
  return 0;
}

// Checks that gravity lies on the axis and in the direction named by the phase. For "a-z" a mean
// of (0.1, -0.2, -9.8) passes: z is between -12.75 and -7.52 and the other two stay within 3.2. A
// NaN fails each comparison and is refused.
bool ImuMultipointCalibrator::ValidateStationaryAccel(const SampleData& accel_mean) {
  if (accel_mean.size() < 3) return false;
  // Reads the phase by position, sign at 1 and axis at 2, which is why VerifyPosition tests
  // ValidPhase before calling.
  const size_t gravity_axis = static_cast<size_t>(phase[2] - 'x');
  const bool positive = phase[1] == '+';
  for (size_t axis = 0; axis < 3; ++axis) {
    double v = accel_mean[axis];
    bool ok;
    if (axis == gravity_axis)
      ok = positive ? (v >= 7.52 && v < 12.75) : (v > -12.75 && v <= -7.52);
    else
      ok = std::fabs(v) <= 3.2;
    if (!ok) {
      yol::log(yol::LOG_ERROR, "Accel data out of range (phase = %s, accel_mean[%c] = %f)", phase.c_str(),
               static_cast<char>('x' + axis), v);
      return false;
    }
  }
  return true;
}

// Prefers the mean stored by VerifyStandardDeviations and computes one from the samples if there
// is none. A stored mean is not refreshed when the samples change later. An unknown sensor gives
// an empty result, which callers must be ready for.
SampleData ImuMultipointCalibrator::GetMean(const yol::SensorUid& uid) {
  auto m = means.find(uid);
  if (m != means.end() && !m->second.empty()) return m->second.front();
  auto s = samples.find(uid);
  if (s == samples.end()) return SampleData();
  return sampleDataMean(s->second);
}

SampleData ImuMultipointCalibrator::GetAccelMean() { return GetMean(accel_suid); }
SampleData ImuMultipointCalibrator::GetGyroMean() { return GetMean(gyro_suid); }
SampleData ImuMultipointCalibrator::GetTempMean() { return GetMean(temp_suid); }

// Trims the accelerometer and gyroscope lists in stationary phases. In other phases the samples
// stay as collected.
int ImuMultipointCalibrator::CleanData() {
  yol::log(yol::LOG_INFO, "Cleaning data...");
  if (!Stationary(phase)) return 0;
  yol::log(yol::LOG_DEBUG, "Removing outliers in accel data (phase: %s)", phase.c_str());
  int rc = RemoveOutliers(&samples[accel_suid], kOutlierPasses, kOutlierThreshold);
  if (rc != 0) return rc;
  yol::log(yol::LOG_DEBUG, "Removing outliers in gyro data (phase: %s)", phase.c_str());
  return RemoveOutliers(&samples[gyro_suid], kOutlierPasses, kOutlierThreshold);
}

// Removes samples that lie too far from the mean, working directly on the caller's list. Mean and
// deviation are taken anew in each pass, since a large outlier widens the deviation and can hide
// smaller ones until it is gone.
int RemoveOutliers(std::list<Sample>* samples, int passes, int threshold) {
  const size_t before = samples->size();
  for (int pass = 0; pass < passes; ++pass) {
    const SampleData mean = sampleDataMean(*samples);
    const SampleData stdev = sampleStdev(*samples, mean);
    bool removed = false;
    for (auto it = samples->begin(); it != samples->end();) {
      bool drop = false;
      // A sample of another size cannot be compared axis by axis, and indexing it by the
      // deviation's size could read past its end.
      if (it->data.size() != stdev.size()) {
        yol::log(yol::LOG_ERROR, "Sample data dimension (%zu) != stdev dimension (%zu)", it->data.size(), stdev.size());
        drop = true;
      } else {
        for (size_t i = 0; i < stdev.size(); ++i) {
          // One axis is enough to drop the whole sample. With a mean of 9.8, a deviation of 0.02
          // and a threshold of 6, anything more than 0.12 away goes.
          if (std::fabs(it->data[i] - mean[i]) > stdev[i] * static_cast<float>(threshold)) {
            yol::log(yol::LOG_WARNING, "removing outlier sample: %s", ArrayToString(it->data, "").c_str());
            drop = true;
            break;
          }
        }
      }
      if (drop) {
        // erase returns the following element, so the iterator advances here and must not be
        // incremented as well.
        it = samples->erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    // Without a removal the next pass would compute the same mean and deviation, so further passes
    // change nothing.
    if (!removed) break;
  }
  const size_t r = before - samples->size();
  // Ten removals pass with a warning and eleven fail. The list has been trimmed in either case.
  if (r > kMaxOutliers) {
    yol::log(yol::LOG_ERROR, "Too many outliers (%d)", static_cast<int>(r));
    return kErrInvalid;
  }
  if (r > 0) yol::log(yol::LOG_WARNING, "%d outlier samples are removed", static_cast<int>(r));
  return 0;
}

// Makes sure each sensor delivered enough samples, stores its mean for GetMean and compares the
// deviations with the limits from the options. It stops at the first failure, when some means may
// already be stored.
int ImuMultipointCalibrator::VerifyStandardDeviations() {
  struct Check {
    const char* label;
    float limit;
    size_t needed;
    bool stdev;
  };
  // Two samples are the least that give a meaningful deviation; for temperature the mean alone is
  // used, so one will do. The map is ordered by sensor id, which sets the order of checks and
  // output.
  std::map<yol::SensorUid, Check> checks = {
      {accel_suid, {"ACCEL", accel_stdev_limit, 2, true}},
      {gyro_suid, {" GYRO", gyro_stdev_limit, 2, true}},
      {temp_suid, {" TEMP", 0, 1, false}},
  };
  yol::say("Verifying data...\n");
  for (const auto& [uid, check] : checks) {
    // A sensor that sent nothing gets an empty list here and is reported below as having too few
    // samples.
    const std::list<Sample>& list = samples[uid];
    if (list.size() < check.needed) {
      yol::log(yol::LOG_ERROR, "Not enough %s samples were collected", check.label);
      return kErrTooLittle;
    }
    SampleData mean = sampleDataMean(list);
    yol::say("%s_MEAN: %s\n", check.label, mean.format(14, 6).c_str());
    means[uid] = std::vector<SampleData>(1, mean);
    if (!check.stdev) continue;
    SampleData stdev = sampleStdev(list, mean);
    yol::say("%s_STDEV:%s\n", check.label, stdev.format(14, 6).c_str());
    // Zero means that no limit was given: the deviation is printed but not judged.
    if (!(check.limit > 0)) continue;
    for (size_t i = 0; i < stdev.size(); ++i) {
      // A deviation equal to the limit still passes. The axis letter in the message is counted up
      // from 'x'.
      if (stdev[i] > check.limit) {
        yol::log(yol::LOG_ERROR, "%s %c-axis standard deviation is too large (%.*f > %.*f)", check.label,
                 static_cast<char>('x' + i), 6, static_cast<double>(stdev[i]), 6, static_cast<double>(check.limit));
        return kErrInvalid;
      }
    }
  }
  return 0;
}
