/*
 * Derives a near or far proximity threshold from averaged raw readings and stores it in the
 * sensor's registry group. Run parses the arguments, looks up the sensor and then calibrates; the
 * lookup must come first because it supplies the package name that forms the group name. During
 * collection OnEvent fills the sample list under the mutex and wakes the waiting Calibrate once
 * enough samples have arrived or one cannot be parsed. The registry is written before the sensor
 * is notified. Reset skips argument parsing and puts both thresholds back to their defaults.
 */
#include "prox_calibrator.h"

#include <getopt.h>

#include <cmath>
#include <cstring>

#include "codes.h"
#include "prox_lookup.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo prox [-h] [-s SAMPLES] [near | far]\n";
constexpr const char kOptions[] =
    "Options:\n"
    "  -h           Print this help and exit.\n"
    "  -s SAMPLES   Specify the number of samples to collect. Ten (10) samples are\n"
    "                 collected by default.\n"
    "Arguments:\n"
    "  near         Perform calibration for the near threshold. If no argument is\n"
    "                 given, this is the default mode.\n"
    "  far          Perform calibration for the far threshold.\n"
    "\n";

// Smallest gap, in raw ADC units, that the near threshold should keep above the far one.
constexpr float kMinDiff = 10.0f;
constexpr float kAdcMax = 255.0f;
constexpr float kDefaultNear = 140.0f;
constexpr float kDefaultFar = 100.0f;

// The other threshold once MIN_DIFF had to be restored, for the new
// threshold t of this mode.
float OtherThreshold(bool near, float t) {
  // The far value goes below t, with less room close to zero: t = 25 gives 15, t = 15 gives 10,
  // and t = 8 gives 8, so the gap shrinks to nothing at the bottom of the scale.
  if (near) {
    if (t > 2 * kMinDiff) return t - kMinDiff;
    if (t > kMinDiff) return kMinDiff;
    return t;
  }
  // Mirror image at the top of the scale, placing the near value above t: t = 100 gives 110, t =
  // 240 has 15 left and gives 245, and t = 250 gives 250.
  float headroom = kAdcMax - t;
  if (headroom > 2 * kMinDiff) return t + kMinDiff;
  if (headroom > kMinDiff) return kAdcMax - kMinDiff;
  return t;
}

}  // namespace

ProxCalibrator::ProxCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

// Meaningful only after LookupSuid has filled package_name.
std::string ProxCalibrator::GroupName() const { return package_name + "_0_platform.prox.fac_cal"; }

int ProxCalibrator::Run(const Arguments& arguments) {
  if (arguments.reset) return Reset();
  int rc = ParseArgs(arguments);
  // Printing the help is a successful run, but nothing after it may start.
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuid();
  if (rc != 0) return rc;
  return Calibrate();
}

int ProxCalibrator::ParseArgs(const Arguments& arguments) {
  // Puts the fields back to their defaults before parsing, so values from an earlier call do not
  // carry over.
  result = 0;
  range_max = 5.0f;
  near = true;
  num_samples = 10;
  CopyGlobalOptions(arguments);
  int rc = ParseOptions(arguments, "hs:", [this](int, const char* value) {
    return ParsePositiveInt(value, "SAMPLES must be a positive integer", &num_samples);
  });
  if (rc != 0) return rc;
  // Only the first word after the options selects the mode; later ones are warned about and
  // ignored.
  for (int i = optind; i < arguments.argc; ++i) {
    const char* word = arguments.argv[i];
    if (i > optind) {
      yol::log(yol::LOG_WARNING, "Ignoring extra argument '%s'", word);
    } else if (std::strcmp(word, "near") == 0 || std::strcmp(word, "far") == 0) {
      // Both words were matched in full above, so the first letter is enough to tell them apart.
      near = word[0] == 'n';
    } else {
      yol::log(yol::LOG_ERROR, "Invalid argument '%s'", word);
      PrintUsage(true);
      return kErrInvalid;
    }
  }
  return 0;
}

int ProxCalibrator::LookupSuid() {
  return tarevo::prox::FindProximity(this, connection, 50.0f, &prox_suid, &package_name, &range_max);
}

void ProxCalibrator::OnEvent(const sns_client_event_msg& msg) {
  static const char kName[] = "virtual void ProxCalibrator::OnEvent(const sns_client_event_msg &)";
  yol::logFunc(kName, "-->");
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::list<Sample>& list = samples[prox_suid];
    const size_t wanted = static_cast<size_t>(num_samples);
    // Events that arrive after the wake-up or after the list is full are ignored, so the mean
    // covers at most num_samples readings.
    if (!woken && list.size() < wanted) {
      bool stop = false;
      for (const auto& ev : msg.events()) {
        if (ev.msg_id() != tarevo::prox::kMsgProxEvent) continue;
        sns_proximity_event event;
        if (!event.ParseFromString(ev.payload())) {
          yol::log(yol::LOG_ERROR, "Received malformed proximity event");
          // A payload that does not parse ends the collection at once, and this code reaches the
          // waiter through Wake.
          result = kErrMalformed;
          stop = true;
          break;
        }
        if (event.status() != tarevo::prox::kAccurate) {
          yol::log(yol::LOG_DEBUG, "Dropping proximity sample (%d)", static_cast<int>(event.status()));
          // Dropped samples do not count towards the wanted number, so a sensor that stays
          // inaccurate leads to the time-out.
          continue;
        }
        Sample sample;
        sample.time = yol::ticksToSeconds(ev.timestamp());
        sample.data = SampleData{static_cast<float>(event.raw_adc()), tarevo::prox::Distance(event, range_max),
                                 event.values_size() > 0 ? event.values(0) : 0.0f};
        list.push_back(std::move(sample));
        if (list.size() >= wanted) {
          stop = true;
          break;
        }
      }
      if (stop) Wake(result);
    }
  }
  yol::logFunc(kName, "<--");
}

int ProxCalibrator::Calibrate() {
  const std::string group = GroupName();
  yol::say("Proximity calibration begins.\n");
  // The lambda lets each step return early while the closing succeeded or failed line is still
  // printed on every path.
  int rc = [&]() {
    // Allows the time the samples take at the 50 Hz asked for in LookupSuid, in whole seconds,
    // plus 3 s of slack: 10 samples give 3 s, 200 give 7 s.
    int code = CollectSamples(std::chrono::seconds(num_samples / 50 + 3), true);
    if (code != 0) {
      if (code == kErrTimedOut) yol::log(yol::LOG_ERROR, "Timed out waiting for proximity sensor samples");
      return code;
    }
    // Rounded half away from zero.
    const float threshold = std::round(sampleFloatMean(samples[prox_suid]));
    yol::say("%s_THRESHOLD: %.0f\n", near ? "NEAR" : "FAR", threshold);
    // A dry run has shown the threshold by now and stops before the registry is touched.
    if (SkipWriteOnDryRun()) return 0;

    tarevo::registry::GroupUpdate update(connection, group);
    code = update.Read();
    if (code != 0) return code;
    const char* own_name = near ? "near_threshold" : "far_threshold";
    const char* other_name = near ? "far_threshold" : "near_threshold";
    sns_registry_data_item* other = update.Require(other_name);
    if (!other) return kErrInvalid;
    const float stored = tarevo::registry::FloatValue(*other);
    // Near minus far in either mode, and negative when the two have crossed. A new near of 120
    // against a stored far of 115 leaves 5, so far moves to 110; a new far of 130 against a stored
    // near of 125 gives -5, so near moves to 140.
    const float distance = near ? threshold - stored : stored - threshold;
    if (distance < kMinDiff) {
      yol::say("Set default threshold with MIN_DIFF\n");
      update.SetFloat(other, OtherThreshold(near, threshold));
      // The other threshold is written first; if that fails, this mode's own threshold has not
      // been set yet.
      code = update.WriteQuietly();
      if (code != 0) return code;
    }

    sns_registry_data_item* own = update.Require(own_name);
    if (!own) return kErrInvalid;
    update.SetFloat(own, threshold);
    code = update.Write();
    if (code != 0) return code;

    // The result of the notification becomes the result of the command, even though the registry
    // has already been written.
    return NotifyCalibrated(prox_suid, "Notifying proximity sensor of completed calibration",
                            "Notification failed; device may require reboot for calibration to take effect");
  }();
  yol::say("Proximity sensor calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

// Resets both thresholds whatever mode word was given, since the arguments are not parsed on this
// path. Both items are set before the single write, and a missing item returns before it.
int ProxCalibrator::Reset() {
  int rc = LookupSuid();
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return rc;
  yol::say("Resetting proximity sensor calibration...\n");
  const std::pair<const char*, float> defaults[] = {{"near_threshold", kDefaultNear}, {"far_threshold", kDefaultFar}};
  for (const auto& [name, value] : defaults) {
    sns_registry_data_item* item = update.Require(name);
    if (!item) return kErrInvalid;
    update.SetFloat(item, value);
  }
  rc = update.WriteQuietly();
  if (rc != 0) return rc;
  return NotifyReset(prox_suid);
}
