/*
 * Works out the magnetometer's bias from samples taken in a reference field given on the command
 * line, and stores it in the registry. LookupSuids has to succeed first, because it supplies the
 * package name that the registry group is built from and decides between the raw and the
 * calibrated stream. That choice selects the formula Calibrate uses. While samples are collected,
 * OnSensorEvent drops magnetometer events below high accuracy. Reset takes a path of its own,
 * writing zeros without sampling.
 */
#include "mag_calibrator.h"

#include <getopt.h>

#include <cmath>

#include "codes.h"
#include "matrix.h"
#include "parse.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo mag [-h] [-l LIMIT] [-t SECONDS] [--] REF_X REF_Y REF_Z\n";
constexpr const char kOptions[] =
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
    "\n";

// An axis passes only below this value; a deviation of exactly 2.0 is rejected.
constexpr float kMaxStdev = 2.0f;
constexpr int kHighAccuracy = 3;
constexpr float kMagRateHz = 50.0f;
constexpr float kTempRateHz = 5.0f;

// The item as a subgroup, emptied first when it held another kind.
sns_registry_data* Subgroup(sns_registry_data_item* item) { return item->mutable_subgroup(); }

}  // namespace

MagCalibrator::MagCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

// Usable only after LookupSuids has filled `package_name`.
std::string MagCalibrator::GroupName() const { return package_name + "_0_platform.mag.fac_cal"; }

int MagCalibrator::Run(const Arguments& arguments) {
  CopyGlobalOptions(arguments);
  // A reset is handled before parsing, so it needs no reference values.
  if (arguments.reset) return Reset();
  int rc = ParseArgs(arguments);
  // The help code is nonzero to stop the run here, yet the command itself counts as successful.
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuids();
  if (rc != 0) return rc;
  return Calibrate();
}

int MagCalibrator::ParseArgs(const Arguments& arguments) {
  // Set again on each parse, so nothing carries over from an earlier run. A limit of 0 means that
  // no limit is checked.
  limit = 0;
  reference.clear();
  seconds = 2;
  int rc = ParseOptions(arguments, "hl:t:u", [&](int option, const char* value) {
    if (option == 't') return ParsePositiveInt(value, "SECONDS must be a positive integer", &seconds);
    if (option == 'u') {
      yol::log(yol::LOG_WARNING, "'%s' command option '-u' has been deprecated", arguments.command.c_str());
      return 0;
    }
    float v = 0;
    // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
    if (parseFloat(value, &v) != 0 || !(v > 0.0f)) return UsageError("LIMIT must be a positive number");
    limit = v;
    return 0;
  });
  if (rc != 0) return rc;
  // `optind` is the first argument after the options. For "mag -t 5 -- 20 -3 40" it is 4, so the
  // field is read from arguments 4 to 6 and extras would begin at 7.
  for (int i = optind; i < arguments.argc && reference.size() < 3; ++i) {
    float v = 0;
    if (parseFloat(arguments.argv[i], &v) != 0) {
      yol::log(yol::LOG_ERROR, "Failed to parse '%s' as a reference value", arguments.argv[i]);
      PrintUsage(true);
      return kErrInvalid;
    }
    reference.push_back(v);
  }
  WarnExtraArguments(arguments, optind + 3);
  if (reference.size() < 3) {
    yol::log(yol::LOG_ERROR, "%d reference values are required; %zu %s provided", 3, reference.size(),
             reference.size() == 1 ? "was" : "were");
    PrintUsage(true);
    return kErrInvalid;
  }
  return 0;
}

int MagCalibrator::LookupSuids() {
  yol::say("Searching for magnetometer...\n");
  std::vector<std::string> datatypes = {"mag"};
  if (DeviceHasMagTemp()) datatypes.push_back("sensor_temperature");
  std::map<std::string, yol::SensorUid> suids;
  int rc = LookupSuidsByName(datatypes, &suids, &package_name, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  if (rc != 0) return rc;
  mag_suid = suids["mag"];
  // Without a temperature sensor `mag_temp_suid` is not set here, and Calibrate neither requires
  // temperatures nor stores a mean.
  if (DeviceHasMagTemp()) {
    mag_temp_suid = suids["sensor_temperature"];
    SetSensorInfo(mag_temp_suid, "Magnetometer Temperature", kTempRateHz);
  }
  // The uncalibrated stream, when the hub has one, is measured instead; its
  // absence is no error.
  std::map<std::string, yol::SensorUid> raw_suids;
  raw = LookupSuidsByName({"mag_raw"}, &raw_suids, &package_name, SNS_STD_SENSOR_STREAM_TYPE_STREAMING) == 0;
  // Replacing the id here makes the accuracy filter, the sample lookup and the final notification
  // all follow the raw sensor. The sensor info is set afterwards for the same reason.
  if (raw) mag_suid = raw_suids["mag_raw"];
  SetSensorInfo(mag_suid, raw ? "Magnetometer Raw" : "Magnetometer", kMagRateHz);
  return 0;
}

bool MagCalibrator::OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) {
  // The accuracy test is limited to the magnetometer; temperature events go on to the base class
  // whatever their status.
  if (uid == mag_suid && event.status() != kHighAccuracy) {
    yol::log(yol::LOG_DEBUG, "Dropping %sMag sample. Status = %d", raw ? "Raw " : "", static_cast<int>(event.status()));
    return false;
  }
  return Calibrator::OnSensorEvent(uid, timestamp, event);
}

int MagCalibrator::Calibrate() {
  yol::say("Magnetometer calibration (dry run = %d) begins with %s samples.\n", dry_run ? 1 : 0,
           raw ? "raw" : "calibrated");
  // The work sits in a lambda so that each early return still reaches the closing line, which
  // reports success or failure.
  int rc = [&]() {
    // The group is read and checked before sampling, so a missing item or an unusable matrix ends
    // the run without waiting for samples.
    tarevo::registry::GroupUpdate update(connection, GroupName());
    int code = update.Read();
    if (code != 0) return code;
    sns_registry_data_item* bias_item = update.Require("bias");
    if (!bias_item) return kErrInvalid;
    SampleData prev_bias(yol::RegistryUtil::GetRegistryVector(*Subgroup(bias_item)));
    sns_registry_data_item* corr_item = update.Require("corr_mat");
    if (!corr_item) return kErrInvalid;
    SampleData corr(yol::RegistryUtil::GetRegistryMatrix(*Subgroup(corr_item), false));
    yol::log(yol::LOG_DEBUG, "CORR_MAT:%s", corr.format(14, 6).c_str());

    // A short matrix is padded with zeros; values beyond nine are ignored.
    Matrix3by3<float> matrix;
    for (size_t i = 0; i < 9 && i < corr.size(); ++i) matrix[i] = corr[i];
    // Its zero "inverse" would turn the mean or the old bias into the new one.
    Matrix3by3<float> c = matrix.Cofactors();
    // This is the determinant, expanded along the first row. The identity matrix gives 1 * 1 + 0 +
    // 0 = 1; exactly 0 means that no inverse exists.
    if ((matrix[0] * c[0] + matrix[1] * c[1]) + matrix[2] * c[2] == 0.0f) {
      yol::log(yol::LOG_ERROR, "Invalid registry; singular \"corr_mat\"");
      return kErrInvalid;
    }
    Matrix3by3<float> inv = matrix.Inverse();
    yol::log(yol::LOG_DEBUG, "INV_MAT:\n%s", inv.ToString("").c_str());

    code = CollectSamples(std::chrono::seconds(seconds), true);
    // A timeout is not fatal by itself: whether enough samples arrived is decided by the counts
    // below.
    if (code != 0 && code != kErrTimedOut) return code;

    bool calibrated_before = false;
    // One nonzero axis is enough to count as an earlier calibration. That leads only to a warning,
    // not to a stop.
    for (size_t k = 0; k < 3 && k < prev_bias.size(); ++k) calibrated_before |= prev_bias[k] != 0.0f;
    if (calibrated_before) {
      yol::log(yol::LOG_WARNING, "The magnetometer has an existing calibration%s",
               dry_run ? "" : " which may be overwritten");
      yol::log(yol::LOG_WARNING, "PREV_BIAS:%s", prev_bias.format(14, 6).c_str());
    }

    const std::list<Sample>& mags = samples[mag_suid];
    const std::list<Sample>& temps = samples[mag_temp_suid];
    // A deviation needs two samples; the temperature one.
    if (mags.size() < 2 || (DeviceHasMagTemp() && temps.empty())) {
      if (DeviceHasMagTemp())
        yol::log(yol::LOG_ERROR, "Too little data: %zu magnetometer and %zu temperature samples", mags.size(),
                 temps.size());
      else
        yol::log(yol::LOG_ERROR, "Too little data: %zu magnetometer samples", mags.size());
      return kErrTooLittle;
    }
    // The bias arithmetic below works on three axes, so one shorter sample fails the run.
    for (const Sample& s : mags) {
      if (s.data.size() < 3) {
        yol::log(yol::LOG_ERROR, "Magnetometer sample with %zu values", s.data.size());
        return kErrInvalid;
      }
    }

    SampleData mean = sampleDataMean(mags);
    SampleData stdev = sampleStdev(mags, mean);
    float temp = DeviceHasMagTemp() ? sampleFloatMean(temps) : 0.0f;
    yol::say("MEAN: %s\n", mean.format(14, 6).c_str());
    yol::say("STDEV:%s\n", stdev.format(14, 6).c_str());
    for (size_t k = 0; k < stdev.size(); ++k) {
      if (stdev[k] >= kMaxStdev) {
        yol::log(yol::LOG_ERROR, "Sample noise is too high: %.*f >= %.*f", 6, static_cast<double>(stdev[k]), 6,
                 static_cast<double>(kMaxStdev));
        return kErrInvalid;
      }
    }

    SampleData bias;
    if (raw) {
      // The inverse turns the reference field into what an unbiased raw sensor would read, and the
      // rest is bias. With an identity matrix, a mean of (25, -3, 41) and a reference of (20, 0,
      // 40), the bias is (5, -3, 1).
      bias = mean - SampleData(inv * reference);
    } else {
      // A stored bias shorter than three values counts its missing axes as 0.
      bias = prev_bias;
      while (bias.size() < 3) bias.push_back(0.0f);
      // These samples already have the stored bias taken out, so the difference from the reference
      // is only the remaining error. It goes back through the inverse and is added to the old
      // bias: with an identity matrix, an old value of 4, a mean of 21 and a reference of 20 give
      // 5.
      bias += SampleData(inv * (mean - SampleData(reference)).values());
    }
    yol::say("BIAS: %s\n", bias.format(14, 6).c_str());
    if (DeviceHasMagTemp()) yol::say("TEMP:   %14.6f\n", static_cast<double>(temp));

    if (limit > 0) {
      // The limit applies to the size of the whole new bias, in either direction, not to its
      // change from the stored one.
      for (size_t k = 0; k < bias.size(); ++k) {
        if (std::fabs(bias[k]) > limit) {
          yol::log(yol::LOG_ERROR, "%c-axis bias is too large: |%.*f| > %.*f", static_cast<char>('X' + k), 6,
                   static_cast<double>(bias[k]), 6, static_cast<double>(limit));
          return kErrInvalid;
        }
      }
    }
    // Needed even after the limit check, because a comparison with NaN is false and would let it
    // pass. On devices without a temperature sensor `temp` is 0 and cannot fail here.
    bool finite = std::isfinite(temp);
    for (size_t k = 0; k < bias.size(); ++k) finite &= std::isfinite(bias[k]);
    if (!finite) {
      yol::log(yol::LOG_ERROR, "Computed calibration is not a finite number");
      return kErrInvalid;
    }
    // A dry run leaves only at this point, so it still measures, prints the result and fails on
    // the same checks as a real run.
    if (SkipWriteOnDryRun()) return 0;

    // The bias vector keeps its item's version.
    yol::RegistryUtil::CreateRegistryVector(bias.values(), Subgroup(bias_item));
    // Set in the same update as the bias, so both go out with one write.
    if (DeviceHasMagTemp()) update.SetFloat("mean_temp", temp);
    code = update.Write();
    // Returning here means that completion is not announced for a bias that failed to be written.
    if (code != 0) {
      yol::log(yol::LOG_WARNING, "Failed to write registry. Error = %d", code);
      return code;
    }
    // The sensor measured: the raw one when it was found.
    NotifyCompleted({mag_suid});
    return 0;
  }();
  yol::say("Magnetometer calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

int MagCalibrator::Reset() {
  // The lookup is needed even though nothing is measured, because GroupName depends on the package
  // name it finds.
  int rc = LookupSuids();
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return rc;
  yol::say("Resetting magnetometer calibration...\n");
  sns_registry_data_item* bias_item = update.Require("bias");
  if (!bias_item) return kErrInvalid;
  // Only the bias, and the mean temperature where there is one, go back to zero; the correction
  // matrix is not changed.
  yol::RegistryUtil::CreateRegistryVector({0.0f, 0.0f, 0.0f}, Subgroup(bias_item));
  if (DeviceHasMagTemp()) update.SetFloat("mean_temp", 0.0f);
  // A reset is written on a dry run too.
  rc = update.WriteQuietly();
  if (rc == 0) yol::say("Reboot device for default calibration to take effect.\n");
  return rc;
}
