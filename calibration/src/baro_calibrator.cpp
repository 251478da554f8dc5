/*
 * Averages pressure over a fixed time and stores its offset from a reference pressure as the bias,
 * together with the mean sensor temperature. Run parses the arguments, LookupSuids picks the
 * pressure and temperature sensors of one package and settles whether the raw stream is used, and
 * Calibrate then samples, checks and writes. The raw flag set by the lookup decides whether the
 * previous bias enters the new one. The lookup also fills the package that names the registry
 * group, so it must come before any registry access, in Reset as well.
 */
#include "baro_calibrator.h"

#include <getopt.h>

#include <cmath>

#include "codes.h"
#include "parse.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo baro [-h] [-l LIMIT] [-t SECONDS] PRESSURE\n";
constexpr const char kOptions[] =
    "Options:\n"
    "  -h           Print this help and exit.\n"
    "  -l LIMIT     Verify that the calculated biase is not greater than LIMIT.\n"
    "  -t SECONDS   Specify the number of seconds to spend collecting samples.\n"
    "                 Default is 2 seconds.\n"
    "Arguments:\n"
    "  PRESSURE     Reference pressure in hecto-Pascals (hPa).\n"
    "\n";

// A deviation equal to this limit already counts as too noisy.
constexpr float kMaxStdev = 0.2f;

// The "bias" item as a subgroup, whatever it held before.
sns_registry_data* BiasVector(sns_registry_data_item* item) { return item->mutable_subgroup(); }

}  // namespace

BaroCalibrator::BaroCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

std::string BaroCalibrator::GroupName() const { return package + "_0_platform.pressure.fac_cal"; }

int BaroCalibrator::Run(const Arguments& arguments) {
  if (arguments.reset) return Reset();
  int rc = ParseArgs(arguments);
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuids();
  if (rc != 0) return rc;
  return Calibrate();
}

int BaroCalibrator::ParseArgs(const Arguments& arguments) {
  result = 0;
  reference_pressure = -1;
  // A negative limit means that none was given, and Calibrate then skips the size check.
  limit = -1;
  seconds = 2;
  CopyGlobalOptions(arguments);
  int rc = ParseOptions(arguments, "hl:t:", [this](int option, const char* value) {
    // ParseOptions deals with -h and bad options itself, so whatever is not 't' here is 'l'. A new
    // letter in the option string needs its own branch.
    if (option == 't') return ParsePositiveInt(value, "SECONDS must be a positive integer", &seconds);
    float v = 0;
    // The negated test refuses NaN as well as zero and negative values.
    if (parseFloat(value, &v) != 0 || !(v > 0)) return UsageError("LIMIT must be a positive number");
    limit = v;
    return 0;
  });
  if (rc != 0) return rc;
  if (optind >= arguments.argc) return UsageError("No reference pressure was specified");
  float pressure = 0;
  if (parseFloat(arguments.argv[optind], &pressure) != 0 || pressure < 0)
    return UsageError("PRESSURE must be a positive number");
  reference_pressure = pressure;
  WarnExtraArguments(arguments, optind + 1);
  return 0;
}

int BaroCalibrator::LookupSuids() {
  yol::say("Searching for barometer...\n");
  std::map<std::string, yol::SensorUid> suids;
  int rc =
      LookupSuidsByName({"pressure", "sensor_temperature"}, &suids, &package, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  if (rc != 0) return rc;
  pressure_uid = suids["pressure"];
  temperature_uid = suids["sensor_temperature"];

  // The raw stream carries no calibration; it only stands in for the
  // calibrated one when it belongs to the same barometer.
  std::map<std::string, yol::SensorUid> raw_suids;
  std::string raw_package;
  // A failed raw lookup is no error; raw becomes false and the calibrated sensor found above stays
  // in use.
  raw = LookupSuidsByName({"pressure_raw"}, &raw_suids, &raw_package, SNS_STD_SENSOR_STREAM_TYPE_STREAMING) == 0 &&
        raw_package == package;
  if (raw) pressure_uid = raw_suids["pressure_raw"];
  // At these rates the default 2 seconds bring about 40 pressure and 10 temperature samples.
  SetSensorInfo(pressure_uid, raw ? "Barometer Raw" : "Barometer", 20.0f);
  SetSensorInfo(temperature_uid, "Barometer Temperature", 5.0f);
  return 0;
}

int BaroCalibrator::Calibrate() {
  yol::say("Barometer calibration begins with %s samples.\n", raw ? "Raw" : "Calibrated");
  // Every early return ends up in rc, so the closing line reports failures too.
  int rc = [&]() {
    tarevo::registry::GroupUpdate update(connection, GroupName());
    int code = update.Read();
    if (code != 0) return code;
    // Checked before sampling, so a group without the item fails at once.
    sns_registry_data_item* bias_item = update.Require("bias");
    if (!bias_item) return kErrInvalid;
    std::vector<float> previous_vector = yol::RegistryUtil::GetRegistryVector(*BiasVector(bias_item));
    // An empty vector counts as a previous bias of 0, that is, as no calibration.
    float previous = previous_vector.empty() ? 0.0f : previous_vector.front();

    code = CollectSamples(std::chrono::seconds(seconds), true);
    // Running out of time is the normal end here: the inherited OnSensorEvent never reports
    // completion. Other codes, such as a malformed event, still abort.
    if (code != 0 && code != kErrTimedOut) return code;

    // Indexing the map creates an empty list for a sensor that sent nothing, and adding the second
    // entry leaves the first reference valid.
    const std::list<Sample>& pressures = samples[pressure_uid];
    const std::list<Sample>& temperatures = samples[temperature_uid];
    // A deviation needs two samples, a temperature one.
    if (pressures.size() < 2 || temperatures.empty()) {
      yol::log(yol::LOG_ERROR, "Too little data: %zu pressure and %zu temperature samples", pressures.size(),
               temperatures.size());
      return kErrTooLittle;
    }

    if (previous != 0.0f) {
      yol::log(yol::LOG_WARNING, "The barometer has an existing calibration%s",
               dry_run ? "" : " which will be overwritten");
      yol::log(yol::LOG_WARNING, "PREV_BIAS: %14.6f", previous);
    }
    float mean = sampleFloatMean(pressures);
    yol::say("MEAN:  %14.6f\n", mean);
    float stdev = sampleStdev(pressures, mean);
    yol::say("STDEV: %14.6f\n", stdev);
    if (stdev >= kMaxStdev) {
      yol::log(yol::LOG_ERROR, "Sample noise is too high: %.3f >= %.3f", stdev, kMaxStdev);
      return kErrInvalid;
    }
    // Calibrated samples already reflect the previous bias, so it is added back in; raw samples do
    // not. With mean 1013.5, reference 1013.0 and previous 0.2, the calibrated stream gives 0.7
    // and the raw stream 0.5.
    float bias = (mean - reference_pressure) + (raw ? 0.0f : previous);
    yol::say("BIAS:  %14.6f\n", bias);
    float temperature = sampleFloatMean(temperatures);
    yol::say("TEMP:  %14.6f\n", temperature);
    // A NaN bias slips through this comparison and is caught by the finite check that follows.
    if (limit > 0 && std::fabs(bias) > limit) {
      yol::log(yol::LOG_ERROR, "Bias is too large: |%.3f| > %.3f", bias, limit);
      return kErrInvalid;
    }
    // The sensor adds the bias to every reading.
    if (!std::isfinite(bias) || !std::isfinite(temperature)) {
      yol::log(yol::LOG_ERROR, "Computed calibration is not a finite number");
      return kErrInvalid;
    }
    // The noise, limit and finite checks have run by now, so a dry run fails on the same data as a
    // real one.
    if (SkipWriteOnDryRun()) return 0;

    // The bias vector keeps its item's version.
    yol::RegistryUtil::CreateRegistryVector({bias}, BiasVector(bias_item));
    update.SetFloat("mean_temp", temperature);
    // One write carries both items, so the bias stays paired with the temperature it was measured
    // at.
    code = update.Write();
    if (code != 0) {
      yol::log(yol::LOG_WARNING, "Failed to write registry. Error = %d", code);
      return code;
    }

    // The notice returns nothing, so once the write has succeeded the command succeeds. With raw
    // set, pressure_uid is the raw sensor.
    NotifyCompleted({pressure_uid});
    return 0;
  }();
  yol::say("Barometer calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

int BaroCalibrator::Reset() {
  int rc = LookupSuids();
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return rc;
  yol::say("Resetting barometer calibration...\n");
  sns_registry_data_item* bias_item = update.Require("bias");
  if (!bias_item) return kErrInvalid;
  // Calibrate reads this single zero back as no previous calibration and gives no overwrite
  // warning.
  yol::RegistryUtil::CreateRegistryVector({0.0f}, BiasVector(bias_item));
  update.SetFloat("mean_temp", 0.0f);
  // A reset is written on a dry run too.
  rc = update.WriteQuietly();
  if (rc != 0) return rc;
  // No request is sent to the sensor on this path, so the user is told to reboot.
  yol::say("Reboot device for default calibration to take effect.\n");
  return 0;
}
