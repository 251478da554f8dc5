/*
 * Samples the proximity sensor and prints the average reading, after first turning the POFFSET
 * calibration off or on when the command asks for it. Run parses the words, finds the sensor,
 * sends the optional request and then waits for samples. The answers reach OnEvent on the
 * library's thread, which counts and sums them under the mutex. It wakes Run when enough samples
 * have come, when a payload cannot be parsed or when the request is answered, and Run reads the
 * totals only after that wait.
 */
#include "prox_poffset.h"

#include <getopt.h>

#include <cstring>

#include "codes.h"
#include "prox_lookup.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo prox [-h] [-s SAMPLES] [sample | poffset [disable | enable]]\n";
constexpr const char kOptions[] =
    "Options:\n"
    "  -h           Print this help and exit.\n"
    "  -s SAMPLES   Specify the number of samples to collect. Five (5) samples are\n"
    "                 collected by default.\n"
    "Arguments:\n"
    "  poffset ...  Triggers a POFFSET calibration and disables or enables auto-\n"
    "                 matic POFFSET calibrations. Disables by default.\n"
    "  sample       Samples the proximity sensor.\n"
    "\n";

// The sensor answered the POFFSET request, but with a failure.
constexpr int kErrRequestFailed = -5;

}  // namespace

ProxPoffset::ProxPoffset(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

int ProxPoffset::Run(const Arguments& arguments) {
  int rc = ParseArgs(arguments);
  // Shown help comes back as a non-zero code so that nothing below runs, but the caller sees it as
  // success.
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  rc = LookupSuid();
  if (rc != 0) return rc;

  // ParseArgs has already turned a bare "poffset" into kPoffsetDisable, so these two values cover
  // all forms of the request.
  if (mode == kPoffsetDisable || mode == kPoffsetEnable) {
    const bool enable = mode == kPoffsetEnable;
    yol::say("%s POFFSET calibration...\n", enable ? "Enabling" : "Disabling");
    sns_oem_poffset_req poffset;
    poffset.set_action(enable ? SNS_OEM_POFFSET_ENABLE : SNS_OEM_POFFSET_DISABLE);
    sns_client_request_msg request = MakeRequest(prox_suid);
    request.set_msg_id(SNS_OEM_POFFSET_MSGID_REQ);
    request.mutable_request()->set_payload(poffset.SerializeAsString());
    // OnEvent sets result only on a failure and hands it to Wake, so an old code has to be gone
    // before the request is sent.
    result = 0;
    rc = SendRequestsAndWait({request.SerializeAsString()}, std::chrono::seconds(3), nullptr);
    if (rc != 0) {
      yol::log(yol::LOG_ERROR, "POFFSET request failed");
      return rc;
    }
  }

  // The time allowed grows with the count, in whole seconds: 5 samples give 5 / 8 + 3 = 3 seconds,
  // 40 samples give 8.
  rc = CollectSamples(std::chrono::seconds(num_samples / 8 + 3), false);
  if (rc != 0) {
    if (rc == kErrTimedOut) yol::log(yol::LOG_ERROR, "Timed out waiting for proximity sensor samples");
    return rc;
  }
  // Read after the wait: the handler no longer runs.
  if (samples_taken == 0) {
    yol::log(yol::LOG_ERROR, "No proximity samples were taken");
    return kErrTooLittle;
  }
  // At least one sample is certain here. A sum of 1000 over 5 samples prints 200.000000.
  yol::say("\nADC_AVG: %14.6f\n", adc_sum / static_cast<float>(samples_taken));
  return 0;
}

// The words drive a small state machine held in mode: "poffset enable" goes from kNone to kPoffset
// to kPoffsetEnable. Once the action is settled, further words only get a warning. The sum and the
// counter are cleared first, so a second run does not add to the first.
int ProxPoffset::ParseArgs(const Arguments& arguments) {
  result = 0;
  range_max = 5.0f;
  mode = kNone;
  samples_taken = 0;
  num_samples = 5;
  adc_sum = 0.0f;
  CopyGlobalOptions(arguments);
  int rc = ParseOptions(arguments, "hs:", [this](int, const char* value) {
    return ParsePositiveInt(value, "SAMPLES must be a positive integer", &num_samples);
  });
  if (rc != 0) return rc;
  for (int i = optind; i < arguments.argc; ++i) {
    const char* word = arguments.argv[i];
    if (mode == kNone && std::strcmp(word, "sample") == 0) {
      mode = kSample;
    } else if (mode == kNone && std::strcmp(word, "poffset") == 0) {
      mode = kPoffset;
    } else if (mode == kPoffset && std::strcmp(word, "disable") == 0) {
      mode = kPoffsetDisable;
    } else if (mode == kPoffset && std::strcmp(word, "enable") == 0) {
      mode = kPoffsetEnable;
    } else if (mode == kNone || mode == kPoffset) {
      yol::log(yol::LOG_ERROR, "Invalid argument '%s'", word);
      PrintUsage(true);
      return kErrInvalid;
    } else {
      yol::log(yol::LOG_WARNING, "Ignoring extra argument '%s'", word);
    }
  }
  // A successful parse leaves neither kPoffset nor kNone behind, so Run need not handle them.
  if (mode == kPoffset) mode = kPoffsetDisable;
  if (mode == kNone) mode = kSample;
  return 0;
}

int ProxPoffset::LookupSuid() {
  return tarevo::prox::FindProximity(this, connection, 8.0f, &prox_suid, &package_name, &range_max);
}

void ProxPoffset::OnEvent(const sns_client_event_msg& msg) {
  static const char kName[] = "virtual void ProxPoffset::OnEvent(const sns_client_event_msg &)";
  yol::logFunc(kName, "-->");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Events that arrive after the wake-up or after the last wanted sample must not change the
    // totals Run is reading.
    if (!woken && samples_taken < num_samples) {
      bool stop = false;
      for (const auto& ev : msg.events()) {
        if (ev.msg_id() == tarevo::prox::kMsgProxEvent) {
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
        } else if (ev.msg_id() == SNS_OEM_POFFSET_MSGID_RESP) {
          yol::log(yol::LOG_DEBUG, "Got a response");
          sns_oem_poffset_resp resp;
          if (!resp.ParseFromString(ev.payload())) {
            yol::log(yol::LOG_ERROR, "Received malformed poffset response");
            result = kErrMalformed;
          } else if (!resp.success()) {
            yol::log(yol::LOG_ERROR, "Failed to %s POFFSET", resp.enabled() ? "enable" : "disable");
            result = kErrRequestFailed;
          } else {
            yol::say("POFFSET %s.\n", resp.enabled() ? "enabled" : "disabled");
          }
          // Any answer to the request, good or bad, ends the wait; later events of the same
          // message are not looked at.
          stop = true;
          break;
        }
      }
      if (stop) Wake(result);
    }
  }
  yol::logFunc(kName, "<--");
}

bool ProxPoffset::OnProxEvent(const sns_proximity_event& event, uint64_t timestamp) {
  // A sample with another status is neither printed nor counted, so it only uses up waiting time.
  if (event.status() != tarevo::prox::kAccurate) {
    yol::log(yol::LOG_DEBUG, "Dropping proximity sample (%d)", static_cast<int>(event.status()));
    return false;
  }
  adc_sum += tarevo::prox::PrintSample(event, timestamp, range_max);
  ++samples_taken;
  return samples_taken >= num_samples;
}
