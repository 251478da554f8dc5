/*
 * Runs one proximity command per call: Run parses the arguments into a mode, finds the sensor and
 * branches on the mode. Measuring modes block in Collect while OnEvent, on the library's thread,
 * passes events to OnProxEvent, which adds up the sums and counts samples until num_samples is
 * reached and the waiter is woken. The calibrations then turn the sums and samples_taken into
 * averages, write the new setting to the registry group and notify the sensor. Only ParseArgs
 * clears the sums and the count, so each parse allows for one collection.
 */
#include "udprox_calibrator.h"

#include <getopt.h>

#include <cmath>
#include <cstring>

#include "codes.h"
#include "parse.h"
#include "prox_lookup.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] =
    "Usage:\n"
    "\n"
    "tarevo prox [-h] [-s SAMPLES]\n"
    "             [sample | ppulse PDATA_TARGET |\n"
    "              pldrive PDATA_TARGET |\n"
    "              poffset [disable | enable] |\n"
    "              ore [disable | enable] PULSE_NUMBER PULSE_LEN]\n";
constexpr const char kOptions[] =
    "Options:\n"
    "  -h           Print this help and exit.\n"
    "  -s SAMPLES   Specify the number of samples to collect. Five (5) samples are\n"
    "                 collected by default.\n"
    "Arguments:\n"
    "  ore          Enables/disables offset range extension. Disables by default.\n"
    "  ppulse       Triggers a prox pulse number calibration.\n"
    "  poffset ...  Triggers a POFFSET calibration and disables or enables auto-\n"
    "                 matic POFFSET calibrations. Disables by default.\n"
    "  sample       Samples the proximity sensor.\n"
    "\n";

// Collect divides by the same 8 for its time limit; change both together.
constexpr float kRateHz = 8.0f;
// The sensor answered its request, but with a failure.
constexpr int kErrRequestFailed = -5;
// Limits of the stored settings. The calibrations clamp to them instead of failing.
constexpr double kMaxPpulse = 63, kMinPldrive = 2, kMaxPldrive = 25;
// The registry holds the pulse number less one, as PulseCalibrate reads it, so 31 stands for 32
// pulses.
constexpr float kResetPpulse = 31.0f;
constexpr int64_t kResetPldrive = 18;

// A value the hub takes as an unsigned 32-bit number.
bool IsUint32(float v) { return std::isfinite(v) && v >= 0.0f && v < 4294967296.0f; }

}  // namespace

UdProxCalibrator::UdProxCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

// Needs package_name, so LookupSuid has to succeed before any group is opened.
std::string UdProxCalibrator::GroupName() const { return package_name + "_0_platform.prox.fac_cal"; }

// A reset skips ParseArgs, as it needs no mode or samples. In the other case the arguments are
// checked before the sensor search, so a usage error costs no lookup.
int UdProxCalibrator::Run(const Arguments& arguments) {
  if (arguments.reset) return Reset(arguments);
  int rc = ParseArgs(arguments);
  // Help is a finished command, not a failure, so the caller sees 0.
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuid();
  if (rc != 0) return rc;

  switch (mode) {
    case kSample:
      rc = Collect(true);
      if (rc != 0) return rc;
      yol::say("\nADC_AVG: %14.6f\n", adc_sum / static_cast<float>(samples_taken));
      return 0;
    case kPoffsetDisable:
    case kPoffsetEnable: {
      const bool enable = mode == kPoffsetEnable;
      yol::say("%s POFFSET calibration...\n", enable ? "Enabling" : "Disabling");
      sns_oem_poffset_req poffset;
      poffset.set_action(enable ? SNS_OEM_POFFSET_ENABLE : SNS_OEM_POFFSET_DISABLE);
      // The sensor has to confirm the switch before sampling starts; otherwise the averages would
      // describe the former state.
      rc = SendVendorRequest(SNS_OEM_POFFSET_MSGID_REQ, poffset.SerializeAsString(), "POFFSET request failed");
      if (rc != 0) return rc;
      rc = Collect(false);
      if (rc != 0) return rc;
      const float n = static_cast<float>(samples_taken);
      yol::say("\nADC_AVG: %14.6f\n", adc_sum / n);
      yol::say("ADC_ORE: %14.6f\n", ore_sum / n);
      yol::say("ADC_POFFSET: %14.6f\n\n", poffset_sum / n);
      // Only "poffset disable" with -w stores the averages. Enabling just prints them.
      return mode == kPoffsetDisable && write ? UpdateRegistry() : 0;
    }
    case kPpulse: yol::say("Enabling pulse number calibration...\n"); return PulseCalibrate();
    case kPldrive: yol::say("Enabling pulse current calibration...\n"); return PldriveCalibrate();
    default: {  // kOreDisable, kOreEnable
      const bool enable = mode == kOreEnable;
      yol::say("%s ORE...\n", enable ? "Enabling" : "Disabling");
      sns_oem_ore_req ore;
      ore.set_action(enable ? SNS_OEM_ORE_ENABLE : SNS_OEM_ORE_DISABLE);
      // ParseArgs has let through only values that fit an unsigned 32-bit number, which this cast
      // requires. A fraction is cut off: 12.7 is sent as 12.
      ore.set_pulse_number(static_cast<uint32_t>(pulse_number));
      ore.set_pulse_length(static_cast<uint32_t>(pulse_length));
      return SendVendorRequest(SNS_OEM_ORE_MSGID_REQ, ore.SerializeAsString(), "ORE request failed");
    }
  }
}

// Sends the request and blocks until OnEvent sees the matching response and wakes it, or 3 seconds
// pass. The failure text is logged for every nonzero code, on top of what OnEvent has logged.
int UdProxCalibrator::SendVendorRequest(uint32_t msg_id, const std::string& payload, const char* failure) {
  sns_client_request_msg request = MakeRequest(prox_suid);
  request.set_msg_id(msg_id);
  request.mutable_request()->set_payload(payload);
  // OnEvent sets the result only on failure, so an old error left here would be reported as the
  // answer to this request.
  result = 0;
  int rc = SendRequestsAndWait({request.SerializeAsString()}, std::chrono::seconds(3), nullptr);
  if (rc != 0) yol::log(yol::LOG_ERROR, "%s", failure);
  return rc;
}

int UdProxCalibrator::Collect(bool print) {
  // Whole-number division: 10 samples allow 10 / 8 + 3 = 4 seconds.
  int rc = CollectSamples(std::chrono::seconds(num_samples / 8 + 3), print);
  if (rc == kErrTimedOut) yol::log(yol::LOG_ERROR, "Timed out waiting for proximity sensor samples");
  return rc;
}

// Puts the per-run state back to its defaults, then reads the options, then the words. The
// clearing must come first, because the checks at the end take a value below 0 to mean "not
// given".
int UdProxCalibrator::ParseArgs(const Arguments& arguments) {
  range_max = 5.0f;
  mode = kNone;
  pulse_number = -1;
  pulse_length = -1;
  pdata_target = -1;
  samples_taken = 0;
  num_samples = 10;
  adc_sum = ore_sum = poffset_sum = 0.0f;
  write = false;
  result = 0;
  CopyGlobalOptions(arguments);
  int rc = ParseOptions(arguments, "hs:w", [this](int option, const char* value) {
    if (option == 'w') {
      // Has an effect only with "poffset disable", where Run stores the averages.
      write = true;
      return 0;
    }
    return ParsePositiveInt(value, "SAMPLES must be a positive integer", &num_samples);
  });
  if (rc != 0) return rc;

  // "poffset" and "ore" lead to intermediate modes that wait for a second word; the other modes
  // are final.
  static const std::pair<const char*, int> kFirstWords[] = {
      {"sample", kSample}, {"pldrive", kPldrive}, {"poffset", kPoffset}, {"ppulse", kPpulse}, {"ore", kOre}};
  // getopt leaves optind at the first argument that is not an option.
  for (int i = optind; i < arguments.argc; ++i) {
    const char* word = arguments.argv[i];
    // The mode doubles as the parser's state. For "ore enable 8 16" it goes from kNone to kOre to
    // kOreEnable, and the last two words become the pulse number and the pulse length.
    if (mode == kNone || mode == kPoffset || mode == kOre) {
      int next = -1;
      if (mode == kNone) {
        for (const auto& [text, m] : kFirstWords)
          if (std::strcmp(word, text) == 0) next = m;
      } else if (std::strcmp(word, "disable") == 0) {
        next = mode == kPoffset ? kPoffsetDisable : kOreDisable;
      } else if (std::strcmp(word, "enable") == 0) {
        next = mode == kPoffset ? kPoffsetEnable : kOreEnable;
      }
      if (next < 0) {
        yol::log(yol::LOG_ERROR, "Invalid argument '%s'", word);
        PrintUsage(true);
        return kErrInvalid;
      }
      mode = next;
    } else if (mode == kPpulse || mode == kPldrive) {
      // The first number wins; further words after the target are skipped without a message.
      if (pdata_target >= 0) continue;
      float v = 0;
      // The negated comparison rejects NaN along with zero and negative numbers.
      if (parseFloat(word, &v) != 0 || !(v > 0.0f)) return UsageError("PDATA target must be greater than 0");
      pdata_target = v;
    } else if (mode == kOreDisable || mode == kOreEnable) {
      if (pulse_number >= 0 && pulse_length >= 0) continue;
      // The number is filled first and the length second, so their order on the command line
      // matters.
      const bool number = pulse_number < 0;
      // Sent as unsigned 32-bit numbers: anything else cannot be cut to one.
      float v = 0;
      if (parseFloat(word, &v) != 0 || !IsUint32(v))
        return UsageError(number ? "Pulse number must be greater than 0" : "Pulse length must be greater than 0");
      (number ? pulse_number : pulse_length) = v;
    } else {
      // Reached in sample mode and in both final POFFSET modes, which take no further words.
      yol::log(yol::LOG_WARNING, "Ignoring extra argument '%s'", word);
    }
  }
  // Without any word the command samples, and a bare "poffset" means disable.
  if (mode == kNone) mode = kSample;
  if (mode == kPoffset) mode = kPoffsetDisable;
  if ((mode == kPpulse || mode == kPldrive) && pdata_target < 0) return UsageError("No pdata target specified");
  // Relies on kOre, kOreDisable and kOreEnable being the last modes of the enum. A bare "ore" has
  // no numbers and so ends here, before Run could take it for a disable.
  if (mode >= kOre && (pulse_number < 0 || pulse_length < 0)) return UsageError("No pulse number or length specified");
  return 0;
}

int UdProxCalibrator::LookupSuid() {
  // Both values come from the same search, so the shortcut needs both; with only one of them set
  // the search runs again.
  if (!prox_suid.IsZero() && !package_name.empty()) return 0;
  int rc = FindStreamingSensor("proximity_raw", "Searching for proximity sensor...\n",
                               "Unable to lookup raw proximity sensor", &prox_suid, &package_name);
  if (rc != 0) return rc;
  SetSensorInfo(prox_suid, "Proximity Raw", kRateHz);
  tarevo::prox::ReadRangeMax(connection, prox_suid, &range_max);
  return 0;
}

// Handles every event of a message until one ends the wait: a malformed event, the last sample
// needed, or a response to a vendor request.
void UdProxCalibrator::OnEvent(const sns_client_event_msg& msg) {
  static const char kName[] = "virtual void UdProxCalibrator::OnEvent(const sns_client_event_msg &)";
  yol::logFunc(kName, "-->");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Events that arrive after the wait has ended are dropped, so the sums and the count no longer
    // change while the caller computes averages from them.
    if (!woken && samples_taken < num_samples) {
      bool stop = false;
      for (const auto& ev : msg.events()) {
        const uint32_t id = ev.msg_id();
        if (id == tarevo::prox::kMsgProxEvent) {
          sns_proximity_event event;
          if (!event.ParseFromString(ev.payload())) {
            yol::log(yol::LOG_ERROR, "Received malformed proximity event");
            result = kErrMalformed;
            stop = true;
            break;
          }
          if (OnProxEvent(event, ev.timestamp())) {
            stop = true;
            break;
          }
        } else if (id == SNS_OEM_POFFSET_MSGID_RESP || id == SNS_OEM_ORE_MSGID_RESP) {
          const bool poffset = id == SNS_OEM_POFFSET_MSGID_RESP;
          const char* what = poffset ? "POFFSET" : "ORE";
          yol::log(yol::LOG_DEBUG, "Got a response");
          // Both responses carry a success and an enabled flag.
          sns_oem_poffset_resp poffset_resp;
          sns_oem_ore_resp ore_resp;
          // Only the object of the matching type is parsed, and the flags are taken from that same
          // one.
          bool parsed = poffset ? poffset_resp.ParseFromString(ev.payload()) : ore_resp.ParseFromString(ev.payload());
          bool success = poffset ? poffset_resp.success() : ore_resp.success();
          bool enabled = poffset ? poffset_resp.enabled() : ore_resp.enabled();
          if (!parsed) {
            yol::log(yol::LOG_ERROR, "Received malformed %s response", poffset ? "poffset" : "ore");
            result = kErrMalformed;
          } else if (!success) {
            yol::log(yol::LOG_ERROR, "Failed to %s %s", enabled ? "enable" : "disable", what);
            result = kErrRequestFailed;
          } else {
            yol::say("%s %s.\n", what, enabled ? "enabled" : "disabled");
          }
          // A response ends the wait whether it is good or bad; the result tells the waiter which
          // it was.
          stop = true;
          break;
        }
      }
      // Still under the lock. The result stays 0 when the wait ended because enough samples came
      // in.
      if (stop) Wake(result);
    }
  }
  yol::logFunc(kName, "<--");
}

// Updates the sums and the count without locking, so it must be called with the mutex held, as
// OnEvent does.
bool UdProxCalibrator::OnProxEvent(const sns_proximity_event& event, uint64_t timestamp) {
  if (event.status() != tarevo::prox::kAccurate) {
    yol::log(yol::LOG_DEBUG, "Dropping proximity sample (%d)", static_cast<int>(event.status()));
    return false;
  }
  // The first accurate event of a collection is not used.
  if (!first_seen) {
    first_seen = true;
    return false;
  }
  // PrintSample also returns the reading, so printing and summing are one step.
  adc_sum += tarevo::prox::PrintSample(event, timestamp, range_max);
  // Missing extra values count as 0.
  if (event.values_size() > 0) poffset_sum += event.values(0);
  if (event.values_size() > 1) ore_sum += event.values(1);
  if (++samples_taken < num_samples) return false;
  // Cleared on the last sample, so that the next collection skips its first event again.
  first_seen = false;
  return true;
}

// Scales the pulse number by target over average reading. The work sits in a lambda so that every
// exit, early or late, passes the closing line with the outcome.
int UdProxCalibrator::PulseCalibrate() {
  yol::say("Proximity pulse number calibration begins.\n");
  int rc = [&]() {
    tarevo::registry::GroupUpdate update(connection, GroupName());
    int code = update.Read();
    if (code != 0) return code;
    // Looked up before sampling, so a group without the item fails before any time is spent on
    // measuring.
    sns_registry_data_item* ppulse = update.Require("ppulse");
    if (!ppulse) return kErrInvalid;
    code = Collect(false);
    if (code != 0) return code;
    yol::say("\nADC_AVG: %14.6f\n", adc_sum / static_cast<float>(samples_taken));

    // Turns the stored value back into a count of pulses: 31 means 32. An item without a float
    // value counts as one pulse.
    const double old = ppulse->has_flt() ? static_cast<double>(ppulse->flt()) + 1.0 : 1.0;
    // Clamped in floating point: a zero sum gives infinity, never an
    // out-of-range conversion.
    const double n = std::round(old * pdata_target * samples_taken / adc_sum);
    // NaN fails both comparisons of the clamp below and would be stored as it is.
    if (std::isnan(n)) {
      yol::log(yol::LOG_ERROR, "Pulse number is not a number");
      return kErrTooLittle;
    }
    // Goes back to pulses less one: 40 gives 39, anything above 63 gives 63, and anything below 2,
    // negative results included, gives 0.
    const float value = static_cast<float>(n > kMaxPpulse ? kMaxPpulse : n < 2 ? 0.0 : n - 1);
    yol::say("PPULSE:   %14.6f\n", static_cast<double>(value));
    if (SkipWriteOnDryRun()) return 0;
    update.SetFloat(ppulse, value);
    code = update.Write();
    if (code != 0) return code;
    NotifyCompleted({prox_suid});
    return 0;
  }();
  yol::say("Proximity pulse number calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

// Scales the pulse current in the same proportional way, but the setting is a whole number that is
// stored without an offset.
int UdProxCalibrator::PldriveCalibrate() {
  int rc = [&]() {
    tarevo::registry::GroupUpdate update(connection, GroupName());
    int code = update.Read();
    if (code != 0) return code;
    sns_registry_data_item* pldrive = update.Require("pldrive");
    if (!pldrive) return kErrInvalid;
    // An item without an integer counts as 0, which leads to the minimum of 2 for any average of 1
    // or more.
    const int32_t old = pldrive->has_sint() ? static_cast<int32_t>(pldrive->sint()) : 0;
    yol::say("Proximity pulse current calibration begins.\n");
    code = Collect(false);
    if (code != 0) return code;
    const float average = adc_sum / static_cast<float>(samples_taken);
    yol::say("\nADC_AVG: %14.6f\n", static_cast<double>(average));

    const float a = std::trunc(average);
    // With a target of 100, an average of 80.9 cut to 80 and an old current of 18, this is 1.25 *
    // 18 = 22.5, which the next step rounds to 23.
    const float q = pdata_target / a * static_cast<float>(old);
    double value = std::trunc(static_cast<double>(q) + 0.5);
    // An average below 1 is cut to 0 and the quotient becomes infinite; times an old current of 0
    // that is NaN. The clamp would let NaN through to the integer cast, where it is undefined.
    if (std::isnan(value)) {
      yol::log(yol::LOG_ERROR, "Pulse current is not a number");
      return kErrTooLittle;
    }
    // An infinite value ends up at 25, so the cast below gets a number within 2 to 25.
    value = value < kMinPldrive ? kMinPldrive : value > kMaxPldrive ? kMaxPldrive : value;
    yol::say("NEW PLDRIVE:   %14.6f\n", value);
    if (SkipWriteOnDryRun()) return 0;
    update.SetInt(pldrive, static_cast<int64_t>(value));
    code = update.Write();
    if (code != 0) return code;
    NotifyCompleted({prox_suid});
    return 0;
  }();
  yol::say("Proximity pulse current calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

// Stores the averages of the collection Run has just finished, so it must not be called without
// one: samples_taken is the divisor.
int UdProxCalibrator::UpdateRegistry() {
  int rc = [&]() {
    tarevo::registry::GroupUpdate update(connection, GroupName());
    int code = update.Read();
    if (code != 0) return code;
    const float n = static_cast<float>(samples_taken);
    const float ore = ore_sum / n, poffset = poffset_sum / n;
    yol::say("NEW ORE:       %14.6f\n", static_cast<double>(ore));
    yol::say("NEW POFFSET:   %14.6f\n", static_cast<double>(poffset));
    // Both items go through the same checks, and the write comes after the loop, so an error in
    // the second one also keeps the first from being written.
    for (const auto& [name, value] : {std::pair<const char*, float>{"ore", ore}, {"poffset", poffset}}) {
      sns_registry_data_item* item = update.Require(name);
      if (!item) return kErrInvalid;
      // Cut toward zero to a 32-bit integer: only values that have one.
      if (!std::isfinite(value) || value <= -2147483649.0f || value >= 2147483648.0f) {
        yol::log(yol::LOG_ERROR, "Invalid %s value", name);
        return kErrInvalid;
      }
      // An average of -3.7 is stored as -3.
      update.SetInt(item, static_cast<int32_t>(value));
    }
    // No dry-run check: the values are stored all the same.
    yol::say("\n");
    code = update.Write();
    if (code != 0) return code;
    NotifyCompleted({prox_suid});
    return 0;
  }();
  yol::say("Proximity poffset calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

// The lookup has to come first, since it fills the package_name from which the group name is made.
int UdProxCalibrator::Reset(const Arguments& arguments) {
  int rc = LookupSuid();
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return rc;
  yol::say("Resetting Prox calibration...\n");
  sns_registry_data_item* version = update.Require("version");
  if (!version) return kErrInvalid;
  update.SetInt(version, 1);
  // Device types 3 and 5 drive the emitter by pulse number, 4 by current.
  const bool current = arguments.device_type == 4;
  // Only the setting of the given device type is reset; the other one is neither required nor
  // changed. The types match what the calibrations read back: an integer for "pldrive", a float
  // for "ppulse".
  sns_registry_data_item* setting = update.Require(current ? "pldrive" : "ppulse");
  if (!setting) return kErrInvalid;
  if (current)
    update.SetInt(setting, kResetPldrive);
  else
    update.SetFloat(setting, kResetPpulse);
  // No dry-run check.
  rc = update.WriteQuietly();
  if (rc != 0) return rc;
  return NotifyReset(prox_suid);
}
