/*
 * Fits a line of sensor output against temperature for the accelerometer and the gyroscope and
 * stores slope and offset in the registry as thermal scale and bias. Run parses the options, looks
 * up the sensors and calls Calibrate, which collects samples for a set time, validates the
 * temperature course, looks for bumps and then fits each sensor. OnSensorEvent filters the samples
 * that later steps read from the shared sample lists. Temperatures are interpolated to the sensor
 * samples before any fit, and the magnetometer and barometer are correlated for display only.
 */
#include "imu_thermal_calibrator.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "codes.h"
#include "imu_thermal_fit.h"
#include "parse.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo imu-thermal [OPTIONS] SECONDS\n";
constexpr const char kOptions[] =
    "Options:\n"
    "\n"
    "  --bump-bsize BSIZE  (Deprecated) Specify the bucket size for the bump\n"
    "                      detection algorithm. Default is 50. --use-old-bump\n"
    "                      enables this option.\n"
    "\n"
    "  --bump-thold THOLD  Specify the bucket mean difference threshold for the\n"
    "                      bump detection algorithm. Default is 0.01.\n"
    "\n"
    "  --bump-tbrng TBRNG  Specify the temperature range of each bucket in\n"
    "                      Celsius. Default is 0.1. --use-old-bump disables\n"
    "                      this option.\n"
    "\n"
    "  --help, -h          Print this help and exit.\n"
    "\n"
    "  --no-validate-temp  Do not validate the temperature range. This option\n"
    "  -i                  is only for testing purposes.\n"
    "\n"
    "  --use-old-bump      Use the deprecated bump detection algorithm.\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  SECONDS             Duration of the calibration in seconds.\n"
    "\n";

// The values start above the range of a character, so they cannot collide with the codes of the
// short options 'h' and 'i'.
enum Option { kBumpBsize = 256, kBumpThold = 257, kBumpTbrng = 258, kUseOldBump = 259 };

// Long options with a short form return the same letter, so one case handles both. The all-null
// entry ends the table for getopt_long.
const option kLongOptions[] = {
    {"bump-bsize", required_argument, nullptr, kBumpBsize},
    {"bump-thold", required_argument, nullptr, kBumpThold},
    {"bump-tbrng", required_argument, nullptr, kBumpTbrng},
    {"help", no_argument, nullptr, 'h'},
    {"no-validate-temp", no_argument, nullptr, 'i'},
    {"use-old-bump", no_argument, nullptr, kUseOldBump},
    {nullptr, 0, nullptr, 0},
};

constexpr float kMinTemperatureRise = 7.0f;
constexpr float kMaxTemperature = 60.0f;
constexpr int kAccuracyHigh = 3;

// The thermal groups carry no package name.
const std::string kDynamicPrefix = "dynamic.fac_cal.";
const std::string kThermalInfix = ".thermal.";

// For "accel" and "scale" the result is dynamic.fac_cal.accel.thermal.scale. Reset uses the same
// name as a file name, so both must change together.
std::string GroupName(const char* sensor, const char* kind) { return kDynamicPrefix + sensor + kThermalInfix + kind; }

// True for an empty list as well, so a scale without values does not block the write.
bool AllFinite(const SampleData& values) {
  for (float v : values.values())
    if (!std::isfinite(v)) return false;
  return true;
}

// The group's vector items ("x", "y", "z", ...) take their new values
// under the version rule; the group is written back without a notice.
int WriteVector(const SampleData& values, tarevo::registry::GroupUpdate* update) {
  // A temporary group is built only to obtain the item names that belong to the values; each value
  // is then set by name in the real group.
  sns_registry_data named;
  yol::RegistryUtil::CreateRegistryVector(values.values(), &named);
  for (const auto& item : named.items()) update->SetFloat(item.name().c_str(), item.flt());
  return update->WriteQuietly();
}

}  // namespace

ImuThermalCalibrator::ImuThermalCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

// Decides two things that must agree: OnSensorEvent takes the raw axes for these types, and
// CalibrateSensor then leaves the stored correction out of the result.
bool ImuThermalCalibrator::RawImu() const {
  return device_type == 1 || device_type == 3 || device_type == 4 || device_type == 5;
}

// The pointer refers to the entry in sensors and is good only as long as that entry stays
// unchanged. An unknown sensor gives an empty text, never null.
const char* ImuThermalCalibrator::SensorName(const yol::SensorUid& uid) const {
  auto it = sensors.find(uid);
  return it == sensors.end() ? "" : it->second.name.c_str();
}

int ImuThermalCalibrator::Run(const Arguments& arguments) {
  // A reset needs no SECONDS argument and no sensor lookup, so it branches off before both.
  if (arguments.reset) return Reset();
  int rc = ParseArgs(arguments);
  // Help ends the run early but counts as success.
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuids();
  if (rc != 0) return rc;
  return Calibrate();
}

int ImuThermalCalibrator::ParseArgs(const Arguments& arguments) {
  // Defaults are set on every call, before the options are read, so nothing from an earlier parse
  // remains.
  bump_bsize = 50;
  bump_tbrng = 0.1f;
  bump_thold = 0.01f;
  no_validate_temp = false;
  seconds = -1;
  use_old_bump = false;
  CopyGlobalOptions(arguments);
  auto positive = [this](const char* value, const char* message, float* out) {
    float v = 0;
    // Written as a negated comparison so that NaN is refused along with zero and negative numbers;
    // the output is stored only for an accepted value.
    if (parseFloat(value, &v) != 0 || !(v > 0.0f)) return UsageError(message);
    *out = v;
    return 0;
  };
  int rc = ParseOptions(arguments, "hi", kLongOptions, [&](int option, const char* value) {
    switch (option) {
      case kBumpBsize: return ParsePositiveInt(value, "BSIZE must be a positive integer", &bump_bsize);
      case kBumpThold: return positive(value, "THOLD must be a positive number", &bump_thold);
      case kBumpTbrng: return positive(value, "TBRNG must be a positive number", &bump_tbrng);
      case 'i': no_validate_temp = true; return 0;
      case kUseOldBump: use_old_bump = true; return 0;
      default: return 0;
    }
  });
  if (rc != 0) return rc;
  // After the options are parsed, optind is the index of the first remaining argument, which must
  // be SECONDS; whatever follows it only causes a warning.
  if (optind >= arguments.argc) return UsageError("Missing required SECONDS argument");
  rc = ParsePositiveInt(arguments.argv[optind], "SECONDS must be a positive integer", &seconds);
  if (rc != 0) return rc;
  WarnExtraArguments(arguments, optind + 1);
  return 0;
}

int ImuThermalCalibrator::LookupSuids() {
  yol::say("Looking up sensors...\n");
  // The map is shared by all lookups, and each of them uses the key "sensor_temperature" for a
  // different sensor. The results must therefore be copied to the members before the next lookup.
  std::map<std::string, yol::SensorUid> suids;
  int rc =
      LookupSuidsByName({"accel", "gyro", "sensor_temperature"}, &suids, nullptr, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  if (rc != 0) return rc;
  accel_suid = suids["accel"];
  gyro_suid = suids["gyro"];
  imu_temp_suid = suids["sensor_temperature"];
  SetSensorInfo(accel_suid, "Accelerometer", 20.0f);
  SetSensorInfo(gyro_suid, "Gyroscope", 20.0f);
  SetSensorInfo(imu_temp_suid, "IMU Temperature", 1.0f);

  // Without this sensor pair the magnetometer members are not set here, which is why Calibrate
  // asks the same question before it uses them.
  if (DeviceHasMagTemp()) {
    rc = LookupSuidsByName({"mag", "sensor_temperature"}, &suids, nullptr, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
    if (rc != 0) return rc;
    mag_suid = suids["mag"];
    mag_temp_suid = suids["sensor_temperature"];
    SetSensorInfo(mag_suid, "Magnetometer", 20.0f);
    SetSensorInfo(mag_temp_suid, "Magnetometer Temperature", 1.0f);
  }

  rc = LookupSuidsByName({"pressure", "sensor_temperature"}, &suids, nullptr, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  if (rc != 0) return rc;
  baro_suid = suids["pressure"];
  baro_temp_suid = suids["sensor_temperature"];
  SetSensorInfo(baro_suid, "Barometer", 20.0f);
  SetSensorInfo(baro_temp_suid, "Barometer Temperature", 1.0f);
  return 0;
}

bool ImuThermalCalibrator::OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp,
                                         const sns_std_sensor_event& event) {
  // The accuracy filter and the raw axes concern only the accelerometer and the gyroscope;
  // temperature and other events go straight to the base class.
  if (uid != accel_suid && uid != gyro_suid) return Calibrator::OnSensorEvent(uid, timestamp, event);
  int status = static_cast<int>(event.status());
  if (status < kAccuracyHigh) {
    yol::log(yol::LOG_DEBUG, "sample status (%d) below accuracy level (%d), dropping", status, kAccuracyHigh);
    return false;
  }
  if (!RawImu()) return Calibrator::OnSensorEvent(uid, timestamp, event);
  // The raw values are read from positions 3 to 5, so six must be present.
  if (event.data_size() < 6) {
    yol::log(yol::LOG_ERROR, "raw data not available on IMU sensors");
    return true;
  }
  // The raw axes stand in for the calibrated ones.
  sns_std_sensor_event raw = event;
  // Values 3, 4 and 5 move to 0, 1 and 2 in a copy, and the rest is cut off. An event of (1, 2, 3,
  // 4, 5, 6) is passed on as (4, 5, 6), so later steps see three axes for every device type.
  for (int k = 0; k < 3; ++k) raw.set_data(k, event.data(k + 3));
  raw.mutable_data()->Truncate(3);
  return Calibrator::OnSensorEvent(uid, timestamp, raw);
}

int ImuThermalCalibrator::Calibrate() {
  yol::say("IMU thermal calibration begins.\n");
  // The steps sit in a lambda so that each can return its own code while the failure message is
  // printed in one place.
  int rc = [&]() {
    int code = CollectSamples(std::chrono::seconds(seconds), true);
    // A timed collection normally ends by time-out.
    if (code != 0 && code != kErrTimedOut) return code;
    if (!no_validate_temp) {
      code = ValidateTemperatures();
      if (code != 0) return code;
    }
    yol::say("Checking for bumps...\n");
    code = use_old_bump ? DetectBumpsByTime() : DetectBumpsByTemperature();
    if (code != 0) return code;
    // The accelerometer is fitted and written completely before the gyroscope starts, so a
    // gyroscope failure leaves the new accelerometer values in the registry.
    code = CalibrateSensor(accel_suid);
    if (code != 0) return code;
    return CalibrateSensor(gyro_suid);
  }();
  if (rc != 0) {
    yol::say("IMU thermal calibration %s.\n", "failed");
    return rc;
  }
  // For information only.
  if (DeviceHasMagTemp()) CorrelateTemperature(mag_suid, mag_temp_suid, "  MAG", nullptr, nullptr);
  // The return codes are ignored and nothing is written: a failed barometer or magnetometer fit
  // does not change the outcome.
  CorrelateTemperature(baro_suid, baro_temp_suid, " BARO", nullptr, nullptr);
  yol::say("IMU thermal calibration %s.\n", "succeeded");
  return 0;
}

int ImuThermalCalibrator::ValidateTemperatures() {
  const std::list<Sample>& temps = samples[imu_temp_suid];
  yol::say("Validating temperatures...\n");
  // Must come before front() and back(), which are undefined on an empty list.
  if (temps.empty()) {
    yol::log(yol::LOG_ERROR, "No IMU temperature samples were collected");
    return kErrInvalid;
  }
  float t0 = temps.front().data[0];
  float tf = temps.back().data[0];
  // The peak is tracked apart from the last sample. A run from 25 to 34 with a peak of 36 passes;
  // one from 25 to 30 with a peak of 40 fails, as it rose by only 5.
  float tmax = t0;
  for (const Sample& s : temps)
    if (s.data[0] > tmax) tmax = s.data[0];
  yol::log(yol::LOG_DEBUG, "T_0=%.2f, T_f=%.2f, T_max=%.2f", static_cast<double>(t0), static_cast<double>(tf),
           static_cast<double>(tmax));
  // From the first to the last sample: a phone that warmed and cooled
  // again has not risen.
  if (!(tf - t0 >= kMinTemperatureRise)) {
    yol::log(yol::LOG_ERROR, "Temperature delta is too low (%.2f-%.2f < %.2f)", static_cast<double>(tf),
             static_cast<double>(t0), static_cast<double>(kMinTemperatureRise));
    return kErrInvalid;
  }
  // Uses the peak, so a device that got too hot in the middle is refused even if it had cooled
  // down by the end.
  if (tmax > kMaxTemperature) {
    yol::log(yol::LOG_ERROR, "Maximum temperature was too high (%.2f > %.2f)", static_cast<double>(tmax),
             static_cast<double>(kMaxTemperature));
    return kErrInvalid;
  }
  return 0;
}

int ImuThermalCalibrator::CalibrateSensor(const yol::SensorUid& uid) {
  const bool accel = uid == accel_suid;
  const char* word = accel ? "accel" : "gyro";
  SampleData scale, bias;
  // A null name suppresses printing inside the fit, because the values shown to the user should be
  // those after the stored calibration is taken in.
  int rc = CorrelateTemperature(uid, imu_temp_suid, nullptr, &scale, &bias);
  if (rc != 0) return rc;

  tarevo::registry::GroupUpdate scale_group(connection, GroupName(word, "scale"));
  tarevo::registry::GroupUpdate bias_group(connection, GroupName(word, "bias"));
  // Both groups are read before either is written, so a read error leaves both unchanged.
  rc = scale_group.Read();
  if (rc != 0) return rc;
  rc = bias_group.Read();
  if (rc != 0) return rc;

  // Types whose IMU reports raw axes start from no thermal correction;
  // the others deliver values already corrected by the stored one.
  if (!RawImu()) {
    SampleData prev_scale(yol::RegistryUtil::GetRegistryVector(scale_group.data()));
    SampleData prev_bias(yol::RegistryUtil::GetRegistryVector(bias_group.data()));
    if (!prev_scale.empty() || !prev_bias.empty()) {
      yol::log(yol::LOG_WARNING, "There is an existing %s thermal calibration%s", accel ? "accelerometer" : "gyroscope",
               dry_run ? "" : " which will be overwritten");
      if (!prev_scale.empty()) yol::log(yol::LOG_WARNING, "PREV_SCALE:%s", prev_scale.format(14, 6).c_str());
      if (!prev_bias.empty()) yol::log(yol::LOG_WARNING, "PREV_BIAS: %s", prev_bias.format(14, 6).c_str());
    }
    // No fitted slope means there is nothing to add, so the stored one is kept.
    if (scale.empty()) {
      scale = prev_scale;
    } else {
      // The samples already carry the stored slope, so the fitted one is what remains and the two
      // add up: 0.01 stored and 0.002 fitted give 0.012. The shorter length bounds the loop, as
      // the stored vector may be empty.
      for (size_t i = 0; i < std::min(scale.size(), prev_scale.size()); ++i) scale[i] = scale[i] + prev_scale[i];
    }
    SampleData factor(std::vector<float>(bias.size(), 1.0f));
    // Axes without a stored scale keep the factor 1. A stored scale of 0.02 gives 0.98, which
    // turns a fitted bias of 0.5 into 0.49.
    for (size_t i = 0; i < std::min(factor.size(), prev_scale.size()); ++i) factor[i] = 1.0f - prev_scale[i];
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = bias[i] * factor[i];
  }

  PrintScaleAndBias(accel ? "ACCEL" : " GYRO", scale, bias);
  if (!AllFinite(scale) || !AllFinite(bias)) {
    yol::log(yol::LOG_ERROR, "Computed calibration is not a finite number");
    return kErrInvalid;
  }
  if (SkipWriteOnDryRun()) return 0;
  // The scale is written first; if that fails, the bias is not attempted.
  rc = WriteVector(scale, &scale_group);
  if (rc != 0) return rc;
  return WriteVector(bias, &bias_group);
}

// Deletes the group files directly and needs no sensor lookup. An error does not stop the loops,
// so all four files are tried before the failure is returned.
int ImuThermalCalibrator::Reset() {
  yol::say("Resetting IMU thermal calibration...\n");
  int rc = 0;
  for (const char* word : {"accel", "gyro"}) {
    for (const char* kind : {"scale", "bias"}) {
      std::string path = yol::RegistryUtil::RegistryPath() + GroupName(word, kind);
      // A file that does not exist is already in the wanted state, so ENOENT is no error and a
      // second reset succeeds too.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        yol::log(yol::LOG_ERROR, "Unable to remove %s: %s", path.c_str(), std::strerror(errno));
        rc = -1;
      }
    }
  }
  if (rc != 0) return rc;
  yol::say("Reboot device for default calibration to take effect.\n");
  return 0;
}

void ImuThermalCalibrator::InterpolateTemperature(const yol::SensorUid& sensor, const yol::SensorUid& temperature) {
  if (sensor == temperature) {
    // The interpolation takes the sensor list through a non-const pointer while it reads the
    // temperature list. When both are the same list, a copy keeps the record being read separate
    // from the one that may change.
    const std::list<Sample> record = samples[temperature];
    imu_thermal::interpolateTemperature(&samples[sensor], record, &interpolated_temps[sensor]);
    return;
  }
  imu_thermal::interpolateTemperature(&samples[sensor], samples[temperature], &interpolated_temps[sensor]);
}

// Interpolates the temperatures, fits the line and hands the result to the caller. With null for
// scale and bias it only prints, which is how Calibrate uses it for the magnetometer and the
// barometer.
int ImuThermalCalibrator::CorrelateTemperature(const yol::SensorUid& sensor, const yol::SensorUid& temperature,
                                               const char* name, SampleData* scale, SampleData* bias) {
  yol::say("Correlating %s with %s...\n", SensorName(sensor), SensorName(temperature));
  InterpolateTemperature(sensor, temperature);
  imu_thermal::TemperatureFit fit;
  int rc = imu_thermal::fitTemperatureLine(samples[sensor], interpolated_temps[sensor], &fit);
  if (rc != 0) return rc;
  SampleData local_scale, local_bias;
  // Null outputs are pointed at locals, so the steps below need no further checks.
  if (!scale) scale = &local_scale;
  if (!bias) bias = &local_bias;
  *scale = fit.scale;
  *bias = fit.bias;
  // Prints the full fit, before dropUncorrelatedAxes changes the scale, so the printed scale can
  // differ from the one returned.
  PrintScaleAndBias(name, fit.scale, fit.bias);
  imu_thermal::dropUncorrelatedAxes(fit, scale);
  return 0;
}

int ImuThermalCalibrator::DetectBumpsByTime() {
  return imu_thermal::detectBumpsByTime(samples[accel_suid], bump_bsize, bump_thold);
}

int ImuThermalCalibrator::DetectBumpsByTemperature() {
  // The temperatures must be interpolated here, since this step runs before CalibrateSensor does
  // the same for its fit.
  InterpolateTemperature(accel_suid, imu_temp_suid);
  return imu_thermal::detectBumpsByTemperature(samples[accel_suid], interpolated_temps[accel_suid], bump_tbrng,
                                               bump_thold);
}

void ImuThermalCalibrator::PrintScaleAndBias(const char* name, const SampleData& scale, const SampleData& bias) {
  // A null name means silence; CalibrateSensor relies on it to print only its final values.
  if (!name) return;
  yol::say("%s_SCALE:%s\n", name, scale.format(14, 6).c_str());
  yol::say("%s_BIAS: %s\n", name, bias.format(14, 6).c_str());
}
