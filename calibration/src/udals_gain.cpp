// Gain, IR gain, display PWM and display pattern calibrations of the
// under-display light sensor, computed from the records of their steps.
#include <cfloat>
#include <climits>
#include <cmath>

#include "codes.h"
#include "matrix.h"
#include "registry.h"
#include "udals_calibrator.h"

namespace {

// Record layout (see udals_data.cpp).
constexpr size_t kBrightness = 3, kC = 5, kIr = 9, kGain = 10, kItime = 11;
// Used for a gain without a positive reading. The values double with each step away from gain 11,
// so gain 8, three steps below, gets 2 * 2 * 2 = 8.
constexpr float kDefaultRatio[3] = {8.0f, 4.0f, 2.0f};  // gains 8, 9, 10
const char* const kChannels[4] = {"c", "r", "g", "b"};

// A record's gain: its mean gain rounded, halves upwards.
int GainOf(const SampleData& record) {
  // A mean of 9.5 becomes 10 and 9.49 becomes 9. The range is checked before the cast because
  // converting NaN or a value outside int is undefined. NaN ends up as 12, which the pattern
  // calibration scales by 1.
  const float g = std::floor(record[kGain] + 0.5f);
  if (std::isnan(g) || g > 12) return 12;
  return g < 0 ? 0 : static_cast<int>(g);
}

// Readings at gains 8-11 of the record value at `index`; 0.0 where no
// record has that gain (the last record of a gain counts).
struct Readings {
  float at[4] = {0, 0, 0, 0};
  bool have[4] = {false, false, false, false};
};

// A later record with the same gain overwrites the earlier one. The have flags tell a measured 0
// from a gain that no record has.
Readings ReadingsOf(const std::vector<SampleData>& records, size_t index) {
  Readings out;
  for (const SampleData& r : records) {
    const float g = std::floor(r[kGain] + 0.5f);
    // Written as a negated range so that a NaN gain is skipped as well. It also keeps the index
    // below within 0 to 3.
    if (!(g >= 8 && g <= 11)) continue;
    const int i = static_cast<int>(g) - 8;
    out.at[i] = r[index];
    out.have[i] = true;
  }
  return out;
}

// Ratios of gain 11 to gains 8, 9, 10; false when there is no positive
// reading at gain 11 to take them against.
bool Ratios(const Readings& readings, float ratio[3]) {
  if (!readings.have[3] || !(readings.at[3] > 0)) return false;
  for (int i = 0; i < 3; ++i) {
    // With 800 at gain 11 and 100 at gain 8 the ratio is 8.0. A missing, zero, negative or NaN
    // reading at a lower gain takes the default instead of failing the channel.
    ratio[i] = readings.at[i] > 0 ? readings.at[3] / readings.at[i] : kDefaultRatio[i];
    // Catches an infinite reading at gain 11 and a quotient that overflows. The array may be
    // partly filled by then, so callers must not use it after false.
    if (!std::isfinite(ratio[i])) return false;
  }
  return true;
}

int NoGain11() {
  yol::log(yol::LOG_ERROR, "No usable reading at gain 11 to compute gain ratios against");
  yol::say("Calibration %s.\n", "failed");
  return kErrTooLittle;
}

// RatioName("r", 9) gives "r_gain_ratio_9". The names must stay in step with those the reset
// builds in Defaults, since both address the same registry items.
std::string RatioName(const char* channel, int gain) {
  return std::string(channel) + "_gain_ratio_" + std::to_string(gain);
}

}  // namespace

// Computes every ratio of all four channels before it opens the registry, so one channel without a
// usable gain 11 reading leaves the stored ratios as they were.
int UdAlsCalibrator::GainCalibrate() {
  std::vector<SampleData> records;
  int rc = LoadRecords(&records, "Insufficient data to compute gain ratio");
  if (rc != 0) return rc;
  Readings readings[4];
  for (size_t ch = 0; ch < 4; ++ch) {
    // kC + ch walks columns 5 to 8, which must be in the order of kChannels, as ch picks the
    // registry name later on.
    readings[ch] = ReadingsOf(records, kC + ch);
    // Every block carries the clear channel's labels.
    yol::say("gain_8_c_mean  %14.6f\n", readings[ch].at[0]);
    yol::say("gain_9_c_mean  %14.6f\n", readings[ch].at[1]);
    yol::say("gain_10_c_mean %14.6f\n", readings[ch].at[2]);
    yol::say("gain_11_c_mean %14.6f\n", readings[ch].at[3]);
  }
  float ratio[4][3];
  for (size_t ch = 0; ch < 4; ++ch)
    if (!Ratios(readings[ch], ratio[ch])) return NoGain11();
  // Both lambdas run before WriteOut returns, so capturing the local ratios by reference is fine.
  // On a dry run neither is called.
  return WriteOut(
      [&](tarevo::registry::GroupUpdate& update) {
        for (size_t ch = 0; ch < 4; ++ch)
          for (int g = 10; g >= 8; --g) update.SetFloat(RatioName(kChannels[ch], g).c_str(), ratio[ch][g - 8]);
      },
      [&] {
        for (size_t ch = 0; ch < 4; ++ch) {
          yol::say("%s_gain_ratio_8  %14.6f\n", kChannels[ch], ratio[ch][0]);
          yol::say("%s_gain_ratio_9  %14.6f\n", kChannels[ch], ratio[ch][1]);
          yol::say("%s_gain_ratio_10 %14.6f\n", kChannels[ch], ratio[ch][2]);
        }
      });
}

// Works as GainCalibrate does, but for the single infrared column, and shares its defaults and its
// demand for a reading at gain 11.
int UdAlsCalibrator::IRGainCalibrate() {
  std::vector<SampleData> records;
  int rc = LoadRecords(&records, "Insufficient data to compute gain ratio");
  if (rc != 0) return rc;
  const Readings readings = ReadingsOf(records, kIr);
  yol::say("gain_8_ir_mean  %14.6f\n", readings.at[0]);
  yol::say("gain_9_ir_mean  %14.6f\n", readings.at[1]);
  yol::say("gain_10_ir_mean %14.6f\n", readings.at[2]);
  yol::say("gain_11_ir_mean %14.6f\n", readings.at[3]);
  float ratio[3];
  if (!Ratios(readings, ratio)) return NoGain11();
  return WriteOut(
      [&](tarevo::registry::GroupUpdate& update) {
        for (int g = 10; g >= 8; --g) update.SetFloat(RatioName("ir", g).c_str(), ratio[g - 8]);
      },
      [&] {
        yol::say("ir_gain_ratio_8  %14.6f\n", ratio[0]);
        yol::say("ir_gain_ratio_9  %14.6f\n", ratio[1]);
        yol::say("ir_gain_ratio_10 %14.6f\n", ratio[2]);
      });
}

// Picks the brightness at which the clear channel read lowest. Clear readings of 5, 3 and 3 at
// brightness 100, 60 and 40 give a boundary of 40.
int UdAlsCalibrator::PwmCalibrate() {
  std::vector<SampleData> records;
  int rc = LoadRecords(&records, "Insufficient data to compute PWM boundary");
  if (rc != 0) return rc;
  float smallest = FLT_MAX;
  int boundary = INT_MAX;
  for (const SampleData& r : records) {
    const float c = r[kC], brightness = r[kBrightness];
    // A brightness no int can hold (a damaged record) is passed over too.
    if (std::isnan(c) || !(brightness > static_cast<float>(INT_MIN) && brightness < static_cast<float>(INT_MAX)))
      continue;
    // With "<=" the later of two equal readings wins, so the order of the records decides a tie.
    if (c <= smallest) {
      smallest = c;
      boundary = static_cast<int>(brightness);
    }
  }
  yol::say("PWM boundary: %d\n", boundary);
  return WriteOut([&](tarevo::registry::GroupUpdate& update) { update.SetInt("pwm_boundary", boundary); }, nullptr);
}

// Scales each reading to gain 11 and to one unit of integration time, then fits it against
// brightness per channel. It opens the registry itself instead of through WriteOut, because the
// stored clear-channel ratios go into the computation; a dry run therefore needs a readable
// registry too.
int UdAlsCalibrator::ScreenPatternCalibrate() {
  std::vector<SampleData> records;
  int rc = LoadRecords(&records, "Insufficient data to compute screen pattern coefficietns");
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return Failed(rc);

  // The ratios the records need must be real ones: a missing or zero ratio
  // would scale a whole channel away.
  bool needed[3] = {false, false, false};
  // Gains below 8 are extrapolated from the gain 8 ratio, so they need that one as well. Gains
  // from 11 up need none.
  for (const SampleData& r : records) {
    const int g = GainOf(r);
    if (g <= 8)
      needed[0] = true;
    else if (g <= 10)
      needed[g - 8] = true;
  }
  for (int g = 8; g <= 10; ++g) {
    if (!needed[g - 8]) continue;
    const std::string name = RatioName("c", g);
    const sns_registry_data_item* item = update.Require(name.c_str());
    if (!item) return Failed(kErrInvalid);
    if (item->data_case() != sns_registry_data_item::kFlt || !std::isfinite(item->flt()) || !(item->flt() > 0)) {
      yol::log(yol::LOG_ERROR, "Invalid registry; \"%s\" is not a positive number", name.c_str());
      return Failed(kErrInvalid);
    }
  }
  float ratio[3];
  // Reads all three for the printout. A ratio that is not a float shows as 0, but the check above
  // has made sure that no record uses such a one.
  for (int g = 10; g >= 8; --g) {
    const sns_registry_data_item* item = yol::RegistryUtil::GetIncrementedDataItem(RatioName("c", g), &update.data());
    ratio[g - 8] = item->data_case() == sns_registry_data_item::kFlt ? item->flt() : 0.0f;
  }
  yol::say("c_gain_ratio_8 :  %14.6f\n", ratio[0]);
  yol::say("c_gain_ratio_9 :  %14.6f\n", ratio[1]);
  yol::say("c_gain_ratio_10:  %14.6f\n", ratio[2]);

  std::vector<std::pair<float, float>> points[4];
  for (const SampleData& r : records) {
    const int g = GainOf(r);
    float factor = 1.0f;  // gain 11, and above: no ratio beyond 11
    // Doubles the gain 8 ratio for each step below 8: with a ratio of 8, gain 6 gets 8 * 2^2 = 32.
    if (g < 8)
      factor = ratio[0] * std::pow(2.0f, static_cast<float>(8 - g));
    else if (g <= 10)
      factor = ratio[g - 8];
    // The time is a divisor below. A single record with zero ends the whole calibration rather
    // than being dropped.
    if (!(r[kItime] != 0)) {
      yol::log(yol::LOG_ERROR, "Calibration record without integration time");
      return Failed(kErrTooLittle);
    }
    // At gain 9 with a ratio of 4 and a time of 50 this is 0.08, so a reading of 200 becomes 16.
    // The clear channel's ratio serves all four channels.
    const float norm = factor / r[kItime];
    for (size_t ch = 0; ch < 4; ++ch) points[ch].emplace_back(r[kBrightness], norm * r[kC + ch]);
  }
  static const char* const kFitNames[4] = {"C", "R", "G", "B"};
  SampleData fits[4];
  for (size_t ch = 0; ch < 4; ++ch) {
    if (!linearFit(points[ch], &fits[ch])) {
      yol::log(yol::LOG_ERROR, "Insufficient data to compute linear B/%s fit", kFitNames[ch]);
      return Failed(kErrTooLittle);
    }
    yol::say("B%s_FIT:   %s\n", kFitNames[ch], fits[ch].format(14, 6).c_str());
    // Every channel has to pass before anything is set in the group, so a bad fit cannot leave a
    // mix of old and new coefficients.
    if (!std::isfinite(fits[ch][0]) || !std::isfinite(fits[ch][1])) {
      yol::log(yol::LOG_ERROR, "Linear B/%s fit is not finite", kFitNames[ch]);
      return Failed(kErrTooLittle);
    }
  }
  if (SkipWriteOnDryRun()) {
    yol::say("Calibration %s.\n", "succeeded");
    return 0;
  }
  yol::say("Reading registry...\n");
  // The item names do not depend on which of the four colours is set, so a run with one colour
  // replaces the coefficients of another.
  if (pattern_color == "white" || pattern_color == "red" || pattern_color == "green" || pattern_color == "blue") {
    for (size_t ch = 0; ch < 4; ++ch) {
      const std::string prefix = std::string("pattern_w_") + kChannels[ch];
      update.SetFloat((prefix + "_coef0").c_str(), fits[ch][0]);
      update.SetFloat((prefix + "_coef1").c_str(), fits[ch][1]);
    }
  }
  yol::say("Writing registry...\n");
  return WriteAndNotify(update);
}
