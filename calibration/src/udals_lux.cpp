// The lux mode of the under-display light sensor (lux step, lux scale,
// verification), the reset of its registry group to the defaults, and the
// registry write-out every calibration of the sensor ends with.
#include <cmath>
#include <string>
#include <vector>

#include "codes.h"
#include "notifier.h"
#include "registry.h"
#include "udals_calibrator.h"

namespace {

// LuxMode starts this file afresh before each collection, while Verify adds its samples without
// restarting it.
constexpr const char kLuxCsv[] = "/persist/sensors/als.csv";
constexpr const char kCsvHeader[] = "lux_ref,cct_ref,c,r,g,b,ir,gain,int_t,disp_c,disp_b\n";

// The type must match too: the number 1 stored as an integer does not equal 1.0f here, and LuxMode
// then rewrites the scale as a float.
bool IsFloat(const sns_registry_data_item& item, float value) {
  return item.data_case() == sns_registry_data_item::kFlt && item.flt() == value;
}

// One item of the reset: the version rule always, and a value where the
// device type has one.
struct Default {
  std::string name;
  // For kNone the value is ignored and Reset only calls BumpVersion on the item.
  enum Kind { kNone, kInt, kFloat } kind;
  double value;
};

// Builds the list that Reset walks. Types 3 and 5 get 28 items, the others 20, since the eight
// pattern coefficients are left out. Reset requires each listed item to exist, so adding a name
// here makes the reset fail on a group that lacks it.
std::vector<Default> Defaults(int device_type) {
  const bool udals = device_type >= 3 && device_type <= 5;
  std::vector<Default> items = {{"version", Default::kInt, 1}, {"scale", Default::kInt, 1}};
  for (const char* channel : {"c", "r", "g", "b"})
    for (auto [n, v] : {std::pair<int, double>{8, 8.0}, {9, 4.0}, {10, 2.0}})
      items.push_back({std::string(channel) + "_gain_ratio_" + std::to_string(n), Default::kFloat, v});
  items.push_back({"delay", Default::kFloat, 0.0});
  const double coeffs[] = {1.0, -0.711, 1.729, -1.999};
  const char* coeff_names[] = {"c_coeff", "r_coeff", "g_coeff", "b_coeff"};
  // Device types outside 3 to 5 still list the coefficients, but as kNone, so their stored values
  // stay.
  for (int i = 0; i < 4; ++i) items.push_back({coeff_names[i], udals ? Default::kFloat : Default::kNone, coeffs[i]});
  if (device_type == 3 || device_type == 5)
    items.push_back({"pwm_boundary", Default::kFloat, 60.0});
  else if (device_type == 4)
    items.push_back({"pwm_boundary", Default::kFloat, 0.0});
  else
    items.push_back({"pwm_boundary", Default::kNone, 0});
  // Only these panels have the pattern coefficients.
  if (device_type == 3 || device_type == 5) {
    for (const char* channel : {"c", "r", "g", "b"}) {
      items.push_back({std::string("pattern_w_") + channel + "_coef0", Default::kFloat, 0.0});
      items.push_back({std::string("pattern_w_") + channel + "_coef1", Default::kFloat, 1.0});
    }
  }
  return items;
}

}  // namespace

std::string UdAlsCalibrator::GroupName() const { return package_name + "_0_platform.als.fac_cal"; }

// Hands the code back so that a caller can print the closing line and return in one statement.
int UdAlsCalibrator::Failed(int rc) {
  yol::say("Calibration %s.\n", "failed");
  return rc;
}

// The sensor is notified only after the write succeeded, so it is never told of values that were
// not stored.
int UdAlsCalibrator::WriteAndNotify(tarevo::registry::GroupUpdate& update) {
  int rc = update.WriteQuietly();
  if (rc != 0) return Failed(rc);
  NotifyCompleted({suid});
  yol::say("Calibration %s.\n", "succeeded");
  return 0;
}

// The dry-run check comes first, so a dry run does not even read the registry. Otherwise the group
// is read, changed by the set callback, and then written. A failed read returns before the
// callback runs.
int UdAlsCalibrator::WriteOut(const std::function<void(tarevo::registry::GroupUpdate&)>& set,
                              const std::function<void()>& report) {
  if (SkipWriteOnDryRun()) {
    yol::say("Calibration %s.\n", "succeeded");
    return 0;
  }
  yol::say("Reading registry...\n");
  tarevo::registry::GroupUpdate update(connection, GroupName());
  int rc = update.Read();
  if (rc != 0) return Failed(rc);
  set(update);
  yol::say("Writing registry...\n");
  // May be empty: PwmCalibrate passes nullptr because it has printed its result already.
  if (report) report();
  return WriteAndNotify(update);
}

// Prints the closing "failed" line itself, so callers return its code as it is. One record is too
// few: the callers compare or fit several.
int UdAlsCalibrator::LoadRecords(std::vector<SampleData>* records, const char* insufficient) {
  int rc = LoadData(records);
  if (rc != 0) return Failed(rc);
  if (records->size() < 2) {
    yol::log(yol::LOG_ERROR, "%s", insufficient);
    return Failed(kErrTooLittle);
  }
  return 0;
}

// A positive percent selects verification. Otherwise the step collects a record unless write_only
// is set, and goes on to the scale only when write is set.
int UdAlsCalibrator::LuxMode() {
  if (percent > 0) return Verify();
  if (!write_only) {
    // Every lux step starts the lux CSV afresh.
    StartCsv(kLuxCsv, kCsvHeader);
    int rc = CollectData(kLuxCsv);
    if (rc != 0) return rc;
  }
  if (!write) return 0;

  // The scale is computed against a sensor reading with scale 1.0: set it
  // first, then collect the one record the computation uses.
  tarevo::registry::GroupUpdate update(connection, GroupName());
  int rc = update.Read();
  if (rc != 0) return rc;
  sns_registry_data_item* scale = yol::RegistryUtil::GetIncrementedDataItem("scale", &update.data());
  // A dry run leaves the stored scale alone, and a scale that is already 1.0 is not written again.
  if (!IsFloat(*scale, 1.0f) && !dry_run) {
    tarevo::registry::SetFloat(scale, 1.0f);
    rc = update.WriteQuietly();
    if (rc != 0) return rc;
    Notifier notifier(connection);
    // Has to come between the write and the collection, so that the sensor learns of the new scale
    // before the record is taken. A failure ends the step, as the record could then reflect the
    // old scale.
    rc = notifier.NotifyCalibrationCompleted(suid);
    if (rc != 0) return rc;
  }
  // Drops the records of earlier steps, so that CalibrateLux averages only what is collected next.
  RemoveDataFile();
  StartCsv(kLuxCsv, kCsvHeader);
  rc = CollectData(kLuxCsv);
  if (rc != 0) return rc;
  return CalibrateLux();
}

// The scale is the mean of r[0] / r[4] over the usable records. Pairs of 500 / 400 and 500 / 500
// give (1.25 + 1.0) / 2 = 1.125.
int UdAlsCalibrator::CalibrateLux() {
  std::vector<SampleData> records;
  int rc = LoadData(&records);
  if (rc != 0) return Failed(rc);
  auto insufficient = [] {
    yol::log(yol::LOG_ERROR, "Insufficient data to compute lux coefficients");
    return Failed(kErrTooLittle);
  };
  if (records.empty()) return insufficient();
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return Failed(rc);
  sns_registry_data_item* item = yol::RegistryUtil::GetIncrementedDataItem("scale", &update.data());

  float sum = 0.0f;
  int used = 0;
  for (const SampleData& r : records) {
    // Passes over zero, negative and NaN divisors. If no record is left, the calibration fails
    // below instead of dividing by a count of 0.
    if (!(r[4] > 0)) continue;
    sum += r[0] / r[4];
    ++used;
  }
  if (used == 0) return insufficient();
  const float scale = sum / static_cast<float>(used);
  yol::say("LUX_SCALE: %14.6f\n", scale);
  // The sensor multiplies its lux by the scale: zero or a non-finite value
  // would leave it reading nothing useful.
  if (!std::isfinite(scale) || !(scale > 0)) {
    yol::log(yol::LOG_ERROR, "Computed lux scale is not a positive number");
    return Failed(kErrInvalid);
  }
  if (SkipWriteOnDryRun()) {
    yol::say("Calibration %s.\n", "succeeded");
    return 0;
  }
  tarevo::registry::SetFloat(item, scale);
  yol::say("Writing registry...\n");
  return WriteAndNotify(update);
}

// Compares the mean of fresh samples with lux_ref and accepts a deviation of up to percent. The
// registry is read only for the correction factor and is not written.
int UdAlsCalibrator::Verify() {
  yol::say("Verifying ALS calibration at %.3f lux.\n", lux_ref);
  auto verdict = [](int rc) {
    yol::say("Verification %s.\n", rc == 0 ? "succeeded" : "failed");
    return rc;
  };
  tarevo::registry::GroupUpdate group(connection, GroupName());
  if (!skip_correction) {
    yol::say("Reading registry...\n");
    int rc = group.Read();
    if (rc != 0) return verdict(rc);
  }
  // Whole-number division: 12 samples allow 12 / 5 + 3 = 5 seconds.
  int rc = CollectSamples(std::chrono::seconds(sample_count / 5 + 3), false);
  if (rc != 0) return verdict(rc);
  // A reference, so the correction below changes the stored samples; the printout, the mean and
  // the CSV all show corrected values.
  std::list<Sample>& list = samples[suid];
  if (!skip_correction) {
    // A group without this item is no error, and the samples then stay as measured.
    const sns_registry_data_item* corr = yol::RegistryUtil::FindDataItem("corr_factor", &group.data());
    if (corr) {
      const float factor = corr->data_case() == sns_registry_data_item::kFlt ? corr->flt() : 0.0f;
      for (Sample& s : list) s.data[0] *= factor;
    }
  }
  PrintSamples();
  const float mean = sampleFloatMean(list);
  yol::say("MEAN:  %14.6f\n", mean);
  if (sample_count >= 2) yol::say("STDEV: %14.6f\n", sampleStdev(list, mean));
  // A mean of 520 against a reference of 500 gives 4 %, which passes at a tolerance of 5.
  const float diff = (mean - lux_ref) * 100.0f / lux_ref;
  yol::say("DIFF:  %14.6f%%\n", diff);
  // A reference of 0 gives no finite difference: nothing was verified.
  rc = 0;
  // The explicit finite test is needed because a NaN difference compares false with the tolerance
  // and would otherwise count as success.
  if (!std::isfinite(diff) || std::fabs(diff) > percent) {
    yol::say("Difference exceeds |%.3f%%| tolerance.\n", percent);
    rc = kErrInvalid;
  }
  // Saved whether or not the verification passed.
  for (const Sample& s : list) SaveDataToCsv(kLuxCsv, s.data);
  return verdict(rc);
}

int UdAlsCalibrator::Reset(const Arguments& arguments) {
  int rc = LookupSuid();
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return rc;
  yol::say("Resetting ALS calibration...\n");
  const std::vector<Default> items = Defaults(arguments.device_type);
  // All or nothing: every item must be there before any is changed.
  std::vector<sns_registry_data_item*> found;
  // found[i] belongs to items[i]; the second loop relies on that pairing. A missing item returns
  // before the write, so the stored group stays unchanged.
  for (const Default& d : items) {
    sns_registry_data_item* item = update.Require(d.name.c_str());
    if (!item) return kErrInvalid;
    found.push_back(item);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == Default::kInt)
      update.SetInt(found[i], static_cast<int64_t>(items[i].value));
    else if (items[i].kind == Default::kFloat)
      update.SetFloat(found[i], static_cast<float>(items[i].value));
    else
      tarevo::registry::BumpVersion(found[i]);
  }
  rc = update.WriteQuietly();
  if (rc != 0) return rc;
  return NotifyReset(suid);
}
