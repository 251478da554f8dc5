/*
 * Derives a scale for the ambient light sensor from a reference lux and writes it to the sensor's
 * registry group, or only checks the readings against that reference. Run parses the arguments,
 * finds the sensor and goes on to Calibrate or Verify, while a reset skips the parsing. Both modes
 * gather data through Collect, which waits while OnSensorEvent fills the base class's sample table
 * from the library thread. LookupSuid has to succeed before any registry access, because GroupName
 * is built from the package it fills in.
 */
#include "als_calibrator.h"

#include <getopt.h>

#include <cmath>

#include "codes.h"
#include "parse.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo als [-h] [-s SAMPLES] [-v PERCENT] LUX\n";
constexpr const char kOptions[] =
    "Options:\n"
    "  -c           Print corrected lux samples.\n"
    "  -h           Print this help and exit.\n"
    "  -s SAMPLES   Specify the number of samples to collect. Five (5) samples are\n"
    "                 collected by default.\n"
    "  -v PERCENT   Verify calibration at the reference lux under the given\n"
    "                 tolerance. Performs no calibration.\n"
    "Arguments:\n"
    "  LUX          Reference lux\n"
    "\n";

// Reset writes this value, and Calibrate takes any other previous scale as a sign of an existing
// calibration.
constexpr float kDefaultScale = 1000.0f;

// The correction factor of the group, or 1.0 when it has none.
float correctionFactor(sns_registry_data* data) {
  const sns_registry_data_item* item = yol::RegistryUtil::FindDataItem("corr_factor", data);
  return item ? tarevo::registry::FloatValue(*item) : 1.0f;
}

}  // namespace

AlsCalibrator::AlsCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

std::string AlsCalibrator::GroupName() const { return package + "_0_platform.als.fac_cal"; }

int AlsCalibrator::Run(const Arguments& arguments) {
  // A reset needs no LUX argument, so it branches off before the parsing that would demand one.
  if (arguments.reset) return Reset();
  int rc = ParseArgs(arguments);
  // kHelpShown is non-zero but means success, so it has to be tested before the general error
  // return.
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuid();
  if (rc != 0) return rc;
  // The option -v refuses 0, so a percent above 0 can only mean that verification was asked for.
  return percent > 0 ? Verify() : Calibrate();
}

int AlsCalibrator::ParseArgs(const Arguments& arguments) {
  // Every option goes back to its default, so a second run on the same object inherits nothing
  // from the first.
  skip_correction = false;
  result = 0;
  reference_lux = -1;
  sample_count = 5;
  percent = 0;
  CopyGlobalOptions(arguments);

  if (device_type != 0) {
    yol::log(yol::LOG_ERROR, "'%s' command is not supported for the specified device type", arguments.command.c_str());
    return kErrNotSupported;
  }

  int rc = ParseOptions(arguments, "chs:v:", [this](int option, const char* value) {
    switch (option) {
      case 'c': skip_correction = true; break;
      case 's': return ParsePositiveInt(value, "SAMPLES must be a positive integer", &sample_count);
      case 'v': {
        float p = 0;
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (parseFloat(value, &p) != 0 || !(p > 0 && p <= 100))
          return UsageError("PERCENT must be in the range (0.0, 100.0]");
        percent = p;
        break;
      }
    }
    return 0;
  });
  if (rc != 0) return rc;

  // ParseOptions leaves optind at the first argument that is not an option.
  if (optind >= arguments.argc) return UsageError("No reference lux was specified");
  float lux = 0;
  // Zero passes here and is stopped later: Calibrate computes a scale of 0, which is not positive,
  // and Verify gets a difference that is not finite.
  if (parseFloat(arguments.argv[optind], &lux) != 0 || lux < 0)
    return UsageError("Reference lux must be a non-negative number");
  reference_lux = lux;
  WarnExtraArguments(arguments, optind + 1);
  return 0;
}

int AlsCalibrator::LookupSuid() {
  // A sensor found by an earlier run is kept, and its entry in the sensor table with it.
  if (!uid.IsZero() && !package.empty()) return 0;
  int rc = FindStreamingSensor("ambient_light", "Searching for ambient light sensor...\n",
                               "Unable to find streaming ambient light sensor", &uid, &package);
  if (rc != 0) return rc;
  SetSensorInfo(uid, "Ambient Light", 10.0f);
  return 0;
}

// Returning true makes OnEvent wake the waiter. With sample_count 5, the fifth high-accuracy event
// is stored, the size reaches 5 and the collection ends before its time limit.
bool AlsCalibrator::OnSensorEvent(const yol::SensorUid& source, uint64_t timestamp, const sns_std_sensor_event& event) {
  if (source != uid) return false;
  auto it = samples.find(uid);
  size_t have = it == samples.end() ? 0 : it->second.size();
  if (have >= static_cast<size_t>(sample_count)) return true;
  if (event.status() == SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH) {
    Calibrator::OnSensorEvent(source, timestamp, event);
    return samples[uid].size() >= static_cast<size_t>(sample_count);
  }
  // Samples of lower accuracy do not count towards sample_count but still use up the time limit.
  // data(0) exists because OnEvent drops events without values.
  yol::log(yol::LOG_DEBUG, "Dropping ALS sample (%.3f)", event.data(0));
  return false;
}

int AlsCalibrator::Collect(float correction) {
  // The limit is the nominal time at 10 Hz plus 3 seconds, in whole seconds: 5 samples get 0 + 3 =
  // 3 s, 50 get 8 s. Printing is left off because the samples are not corrected yet.
  int rc = CollectSamples(std::chrono::seconds(sample_count / 10 + 3), false);
  auto it = samples.find(uid);
  // The factor is applied to the stored samples, so the printout, the mean and the deviation all
  // use corrected lux. After a timeout the samples that did arrive are still corrected and
  // printed.
  if (correction != 1.0f && it != samples.end()) {
    for (Sample& s : it->second) s.data[0] *= correction;
  }
  PrintSamples();
  if (rc == kErrTimedOut) yol::log(yol::LOG_ERROR, "Timed out waiting for ALS samples");
  return rc;
}

int AlsCalibrator::Calibrate() {
  yol::say("ALS calibration begins at %.3f lux.\n", reference_lux);
  yol::say("Reading registry...\n");
  tarevo::registry::GroupUpdate update(connection, GroupName());
  int rc = update.Read();
  if (rc != 0) return rc;

  // The lambda gathers the early returns into one code, so the closing line is printed for each
  // outcome after the registry read.
  rc = [&]() {
    float correction = skip_correction ? 1.0f : correctionFactor(&update.data());
    // Looked up before sampling, so a group without a scale fails without the wait.
    sns_registry_data_item* scale = update.Require("scale");
    if (!scale) return kErrInvalid;
    float previous = tarevo::registry::FloatValue(*scale);

    int code = Collect(correction);
    if (code != 0) return code;

    const std::list<Sample>& list = samples[uid];
    float mean = sampleFloatMean(list);
    yol::say("MEAN:  %14.6f\n", mean);
    if (sample_count >= 2) yol::say("STDEV: %14.6f\n", sampleStdev(list, mean));
    // The mean is the divisor below; a value near zero would blow the scale up.
    if (mean < 1.0f) {
      yol::log(yol::LOG_ERROR, "Average ALS sample is too low. Please increase the reference lux.");
      return kErrInvalid;
    }
    if (previous != kDefaultScale) {
      yol::log(yol::LOG_WARNING, "The ALS has an existing calibration%s", dry_run ? "" : " which will be overwritten");
      yol::log(yol::LOG_WARNING, "PREV_SCALE: %14.6f", previous);
    }
    // The ratio adjusts the previous scale instead of replacing it: previous 1000, reference 300
    // and mean 250 give 1200.
    float new_scale = (previous * reference_lux) / mean;
    yol::say("SCALE: %14.6f\n", new_scale);
    // The sensor divides by its scale: zero, negative or non-finite values
    // would leave it reading garbage.
    if (!std::isfinite(new_scale) || new_scale <= 0) {
      yol::log(yol::LOG_ERROR, "Computed ALS scale is not a positive number");
      return kErrInvalid;
    }
    // Placed after the checks, so a dry run still reports a calibration that would have been
    // refused.
    if (SkipWriteOnDryRun()) return 0;
    update.SetFloat(scale, new_scale);
    code = update.Write();
    if (code != 0) return code;

    // A failed notification fails the command even though the new scale is already in the
    // registry.
    return NotifyCalibrated(uid, "Notifying ALS of completed calibration",
                            "ALS notification failed; device may require reboot for calibration to take effect");
  }();
  yol::say("ALS calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

int AlsCalibrator::Verify() {
  yol::say("Verifying ALS calibration at %.3f lux.\n", reference_lux);
  float correction = 1.0f;
  // Verification needs the registry only for the correction factor and writes nothing back.
  if (!skip_correction) {
    yol::say("Reading registry...\n");
    tarevo::registry::GroupUpdate update(connection, GroupName());
    int rc = update.Read();
    if (rc != 0) {
      yol::say("ALS verification %s.\n", "failed");
      return rc;
    }
    correction = correctionFactor(&update.data());
  }

  int rc = Collect(correction);
  if (rc != 0) {
    yol::say("ALS verification %s.\n", "failed");
    return rc;
  }
  const std::list<Sample>& list = samples[uid];
  float mean = sampleFloatMean(list);
  yol::say("MEAN:  %14.6f\n", mean);
  if (sample_count >= 2) yol::say("STDEV: %14.6f\n", sampleStdev(list, mean));
  // Signed percentage of the reference: mean 310 against 300 gives 3.333, which passes a tolerance
  // of 5 and fails one of 2.
  float diff = (mean - reference_lux) * 100.0f / reference_lux;
  yol::say("DIFF:  %14.6f%%\n", diff);
  // A reference of 0 gives no finite difference: nothing was verified.
  if (!std::isfinite(diff) || std::fabs(diff) > percent) {
    yol::say("Difference exceeds |%.3f%%| tolerance.\n", percent);
    yol::say("ALS verification %s.\n", "failed");
    return kErrInvalid;
  }
  yol::say("ALS verification %s.\n", "succeeded");
  return 0;
}

int AlsCalibrator::Reset() {
  int rc = LookupSuid();
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return rc;
  yol::say("Resetting ALS calibration...\n");
  sns_registry_data_item* scale = update.Require("scale");
  if (!scale) return kErrInvalid;
  // dry_run is not consulted on this path, so the default scale is written regardless.
  update.SetFloat(scale, kDefaultScale);
  rc = update.WriteQuietly();
  if (rc != 0) return rc;
  return NotifyReset(uid);
}
