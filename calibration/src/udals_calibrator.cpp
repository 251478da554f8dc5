/*
 * Runs the ambient light command: it turns the command line into one mode with its values, finds
 * the sensor, and then changes a setting, takes samples or carries out a calibration. TakeArgument
 * moves mode and fills the value fields, CheckFinalMode refuses an incomplete set, and RunMode
 * acts on the result. Requests go out through Exchange or a sample collection, both of which wait
 * while OnEvent, under the mutex, handles the incoming messages. The first vendor answer, a
 * malformed event or the last wanted sample ends such a wait.
 */
#include "udals_calibrator.h"

#include <getopt.h>

#include <cmath>
#include <cstring>
#include <string>

#include "codes.h"
#include "parse.h"

namespace {

constexpr const char kUsage[] =
    "Usage:\n"
    "\n"
    "tarevo als [[[-chRrWw] [-s SAMPLES] [-v PERCENT] LUX [CCT]] |\n"
    "             [autogain [disable | enable] |\n"
    "              caldelay ITIME GAIN DELAY_START DELAY_END DELAY_STEP |\n"
    "              caldelay_te2 ITIME GAIN DELAY DELAY_START DELAY_END DELAY_STEP |\n"
    "              calgain [ir] ITIME GAIN |\n"
    "              gain GAIN | itime ITIME | delay DELAY |\n"
    "              pwm ITIME GAIN BRIGHTNESS |\n"
    "              white | red | green | blue BRIGHTNESS |\n"
    "              sample | set_te2 RISING_EDGE_DELAY FALLING_EDGE_DELAY |\n"
    "              trigger [disable | enable DELAY]]\n"
    "\n";
constexpr const char kOptions[] =
    "Options:\n"
    "\n"
    "  -c           Print corrected lux samples.\n"
    "\n"
    "  -h           Print this help and exit.\n"
    "\n"
    "  -r           Clear previously collected data. This option should be\n"
    "               specified on the first step of the calibration procedure.\n"
    "\n"
    "  -R           Clear previously collected data *without* collecting samples.\n"
    "\n"
    "  -s SAMPLES   Specify the number of samples to collect. Five (5) samples are\n"
    "               collected by default.\n"
    "\n"
    "  -v PERCENT   Verify calibration at the reference lux under the given\n"
    "               tolerance. Performs no calibration.\n"
    "\n"
    "  -w           Compute and write calibration parameters after collecting\n"
    "               samples for the given reference values.\n"
    "\n"
    "  -W           Compute and write calibration parameters based on previously\n"
    "               collected data *without* collecting samples.\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  LUX          Reference lux.\n"
    "\n"
    "  CCT          Reference correlated color temperature.\n"
    "\n"
    "  autogain     Enables or disables autogain. Enables by default.\n"
    "\n"
    "  caldelay     Enable ALS delay Calibration.\n"
    "\n"
    "  caldelay_te2 Enable ALS delay Calibration by scanning the TE2 signal.\n"
    "\n"
    "  calgain      Enable ALS gain Calibration.\n"
    "\n"
    "  gain         Disable auto gain and set a fixed gain value.\n"
    "\n"
    "  itime        Set integration time (millisecond).\n"
    "\n"
    "  delay        Set ALS delay time (millisecond).\n"
    "\n"
    "  pwm          Enable display PWM scaling.\n"
    "\n"
    "  set_te2      Set TE2 rising and falling edge delays\n"
    "\n"
    "  trigger      Enables or disables trigger mode. Disables by default.\n"
    "\n";

constexpr const char kOnEventName[] = "virtual void UdAlsCalibrator::OnEvent(const sns_client_event_msg &)";
constexpr uint32_t kMsgSensorEvent = 1025;
// The sensor answered a request, but with a failure.
constexpr int kErrRequestFailed = -5;

// What the command prints and logs for the answer to one vendor request.
struct Response {
  uint32_t id;
  // Logged when the payload does not parse; the command then ends with kErrMalformed.
  const char* malformed;
  // Trigger and auto gain answers name the state they report:
  // failed_head + "enable"/"disable" + failed_tail, ok_head + "enabled"/
  // "disabled" + ".\n". The others print failed_head and ok_head as they are.
  bool with_state;
  const char* failed_head;
  const char* failed_tail;
  const char* ok_head;  // null: nothing is printed
};

// An id listed here also needs its own case in ParseResponse. Without one it falls to the default
// there and is parsed as a gain and integration time answer.
constexpr Response kResponses[] = {
    {SNS_OEM_ALS_MSGID_TRIGGER_RESP, "Received malformed als trigger response", true, "Failed to ", " ALS trigger",
     "ALS trigger "},
    {SNS_OEM_ALS_MSGID_AUTO_GAIN_RESP, "Received malformed auto gain response", true, "Failed to ", " auto gain",
     "Auto gain "},
    {SNS_OEM_ALS_MSGID_DELAY_CALIB_RESP, "Received malformed delay calibration response", false,
     "Failed to complete delay calibration", "", nullptr},
    {SNS_OEM_ALS_MSGID_GAIN_CALIB_RESP, "Received malformed gain calibration response", false,
     "Failed to complete gain calibration", "", nullptr},
    {SNS_OEM_ALS_MSGID_PWM_RESP, "Received malformed PWM scaling response", false, "Failed to complete PWM scaling", "",
     "PWM scaling succeeded.\n"},
    {SNS_OEM_ALS_MSGID_SET_GAIN_RESP, "Received malformed set gain response", false, "Failed to set gain", "",
     "Set gain succeeded.\n"},
    {SNS_OEM_ALS_MSGID_SET_ITIME_RESP, "Received malformed set integration time response", false,
     "Failed to set integration time", "", "Set integration time succeeded.\n"},
    {SNS_OEM_ALS_MSGID_SET_GAIN_ITIME_RESP, "Received malformed set gain & integration time response", false,
     "Failed to set gain & integration time", "", "Set gain & integration time succeeded.\n"},
};

// Gives nullptr for an id outside the table; OnEvent then passes over that event and goes on
// waiting.
const Response* FindResponse(uint32_t id) {
  for (const Response& r : kResponses)
    if (r.id == id) return &r;
  return nullptr;
}

// Returns false when the payload does not parse and then leaves both outputs alone. Only the
// trigger and auto gain answers are asked for enabled(); if constexpr drops that line for the
// other types, so they need not have such a field, and enabled keeps the value the caller gave it.
template <typename T>
bool ParseAnswer(const std::string& payload, bool* success, bool* enabled) {
  T resp;
  if (!resp.ParseFromString(payload)) return false;
  *success = resp.success();
  if constexpr (std::is_same_v<T, sns_oem_als_trigger_resp> || std::is_same_v<T, sns_oem_auto_gain_resp>)
    *enabled = resp.enabled();
  return true;
}

// The default stands for the one remaining id of kResponses, which holds only because OnEvent has
// looked the id up there first.
bool ParseResponse(uint32_t id, const std::string& payload, bool* success, bool* enabled) {
  switch (id) {
    case SNS_OEM_ALS_MSGID_TRIGGER_RESP: return ParseAnswer<sns_oem_als_trigger_resp>(payload, success, enabled);
    case SNS_OEM_ALS_MSGID_AUTO_GAIN_RESP: return ParseAnswer<sns_oem_auto_gain_resp>(payload, success, enabled);
    case SNS_OEM_ALS_MSGID_DELAY_CALIB_RESP: return ParseAnswer<sns_oem_delay_calib_resp>(payload, success, enabled);
    case SNS_OEM_ALS_MSGID_GAIN_CALIB_RESP: return ParseAnswer<sns_oem_gain_calib_resp>(payload, success, enabled);
    case SNS_OEM_ALS_MSGID_PWM_RESP: return ParseAnswer<sns_oem_pwm_resp>(payload, success, enabled);
    case SNS_OEM_ALS_MSGID_SET_GAIN_RESP: return ParseAnswer<sns_oem_set_gain_resp>(payload, success, enabled);
    case SNS_OEM_ALS_MSGID_SET_ITIME_RESP: return ParseAnswer<sns_oem_set_itime_resp>(payload, success, enabled);
    default: return ParseAnswer<sns_oem_set_gain_itime_resp>(payload, success, enabled);
  }
}

// Every number of the command line must be finite: an infinite end would
// make a scan endless, and NaN passes no comparison.
bool InRange(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

// A colour text ends up in a CSV column: it must not split or break a row.
bool SafeCsvText(const char* text) {
  // Read as unsigned bytes, so those of 0x80 and above pass instead of comparing as negative
  // control characters.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p == ',' || *p == '"' || *p < 0x20 || *p == 0x7f) return false;
  return true;
}

// The whole word must match, including its case: "Sample" is not "sample".
bool Is(const char* arg, const char* word) { return std::strcmp(arg, word) == 0; }

}  // namespace

UdAlsCalibrator::UdAlsCalibrator(yol::Connection* connection)
    : Calibrator(connection, kUsage, kOptions),
      clear_data(false),
      clear_data_only(false),
      write(false),
      write_only(false),
      first_sample_skipped(false) {}

// A reset is handled before any parsing here. Otherwise the command line is checked completely
// before the sensor is searched for, so a wrong argument costs no sensor traffic. Removing the
// data file needs no sensor, which is why that path leaves before LookupSuid.
int UdAlsCalibrator::Run(const Arguments& arguments) {
  if (arguments.reset) return Reset(arguments);
  int rc = ParseArgs(arguments);
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  if (clear_data_only) {
    yol::say("Removing data file...\n");
    return RemoveDataFile();
  }
  rc = LookupSuid();
  if (rc != 0) return rc;
  return RunMode();
}

// Sets the values back to their unset state, reads the options, then feeds the remaining words one
// at a time to TakeArgument. A value of -1 marks a number not given yet: TakeArgument fills the
// first one still below 0, and CheckFinalMode looks for those left over. The starting mode is LUX,
// so a bare number is taken as the reference lux.
int UdAlsCalibrator::ParseArgs(const Arguments& arguments) {
  skip_correction = false;
  brightness = -1.0f;
  delay = delay_end = delay_start = delay_step = -1.0f;
  gain = -1;
  itime = -1.0f;
  mode = LUX;
  cct_ref = lux_ref = -1.0f;
  sample_count = 10;
  percent = 0.0f;
  display_color.clear();
  te2_delay = te2_end = te2_start = te2_step = -1.0f;
  rising_edge = falling_edge = -1;
  result = 0;
  CopyGlobalOptions(arguments);

  // Only types 0, 3, 4 and 5 go on. The check precedes the option parsing, so on other types even
  // -h ends with kErrNotSupported.
  if (device_type != 0 && device_type != 3 && device_type != 4 && device_type != 5) {
    yol::log(yol::LOG_ERROR, "'%s' command is not supported for the specified device type", arguments.command.c_str());
    return kErrNotSupported;
  }

  // In a getopt option string the leading colon makes a missing option value come back as ':'
  // instead of '?'.
  int rc = ParseOptions(arguments, ":chRrs:v:Ww", [this](int option, const char* value) {
    switch (option) {
      case 'c': skip_correction = true; break;
      case 'r': clear_data = true; break;
      case 'R': clear_data_only = true; break;
      case 's': return ParsePositiveInt(value, "SAMPLES must be a positive integer", &sample_count);
      case 'v': {
        float p = 0;
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well.
        if (parseFloat(value, &p) != 0 || !(p > 0 && p <= 100))
          return UsageError("PERCENT must be in the range (0.0, 100.0]");
        percent = p;
        break;
      }
      // Also sets write, because RunMode tests the two separately: write_only skips the collection
      // and write allows the computation that follows it.
      case 'W':
        write_only = true;
        write = true;
        break;
      case 'w': write = true; break;
    }
    return 0;
  });
  if (rc != 0) return rc;

  for (int i = optind; i < arguments.argc; ++i) {
    // The index goes in by address since "calgain ir" uses up two words in one call.
    rc = TakeArgument(arguments, &i);
    if (rc != 0) return rc;
  }
  return CheckFinalMode();
}

// One step of the argument state machine: mode says what the next word may be, and a keyword moves
// it on. For "caldelay 50 3 0 10 0.5" the first word selects CALDELAY, then itime = 50, gain = 3,
// delay_start = 0, delay_end = 10 and delay_step = 0.5. A stored 0 counts as given, since only
// values below 0 are unset. Each rule writes its output only after the check has passed, so a
// refused word changes no value.
int UdAlsCalibrator::TakeArgument(const Arguments& arguments, int* i) {
  const char* arg = arguments.argv[*i];
  auto floatRule = [&](float* out, float low, float high, const char* message) {
    float v = 0;
    if (parseFloat(arg, &v) != 0 || !InRange(v, low, high)) return UsageError(message);
    *out = v;
    return 0;
  };
  // Above 0: the value must exceed 0, not just reach it.
  auto positiveRule = [&](float* out, const char* message) {
    float v = 0;
    if (parseFloat(arg, &v) != 0 || !std::isfinite(v) || !(v > 0)) return UsageError(message);
    *out = v;
    return 0;
  };
  auto intRule = [&](int32_t* out, int low, int high, const char* message) {
    int v = 0;
    if (parseInt(arg, &v) != 0 || v < low || v > high) return UsageError(message);
    *out = v;
    return 0;
  };
  // The largest finite float: as an upper bound it leaves only the lower end as a real limit.
  constexpr float kMaxFloat = 3.402823466e+38f;
  auto delayRule = [&](float* out) { return floatRule(out, 0.0f, 16.7f, "Delay must be in the range [0, 16.7] (ms)"); };
  auto itimeRule = [&](float* out) {
    return floatRule(out, 2.78f, 182000.0f, "Integration time must be in the range [2.78, 182000] (us)");
  };
  auto gainRule = [&](int32_t* out) { return intRule(out, -1, 11, "Gain must be in the range [-1, 11]"); };
  auto brightnessRule = [&](float* out) {
    return floatRule(out, 0.0f, 255.0f, "Brightness must be in the range [0, 255]");
  };
  auto invalid = [&]() { return UsageError(("Invalid argument '" + std::string(arg) + "'").c_str()); };

  switch (mode) {
    // Keywords are tried first; a word that is none of them fills the next free position, in the
    // order lux, cct, display colour, brightness. "100 5000 black 128" therefore sets all four,
    // and a fifth word is an error.
    case LUX:
      if (Is(arg, "sample"))
        mode = SAMPLE;
      else if (Is(arg, "trigger"))
        mode = TRIGGER;
      else if (Is(arg, "autogain"))
        mode = AUTOGAIN;
      else if (Is(arg, "caldelay"))
        mode = CALDELAY;
      else if (Is(arg, "caldelay_te2"))
        mode = CALDELAY_TE2;
      else if (Is(arg, "calgain")) {
        mode = CALGAIN;
        // Looks one word ahead, after checking that there is one, and uses it up. Left in place,
        // "ir" would be read as the integration time and refused.
        if (*i + 1 < arguments.argc && Is(arguments.argv[*i + 1], "ir")) {
          mode = CALGAIN_IR;
          ++*i;
        }
      } else if (Is(arg, "gain"))
        mode = GAIN;
      else if (Is(arg, "itime"))
        mode = ITIME;
      else if (Is(arg, "delay"))
        mode = DELAY;
      else if (Is(arg, "set_te2"))
        mode = SET_TE2;
      else if (Is(arg, "pwm"))
        mode = PWM;
      else if (Is(arg, "white") || Is(arg, "red") || Is(arg, "green") || Is(arg, "blue")) {
        mode = PATTERN;
        pattern_color = arg;
      } else if (lux_ref < 0) {
        return floatRule(&lux_ref, 0.0f, kMaxFloat, "Reference lux must be a non-negative number");
      } else if (cct_ref < 0) {
        return floatRule(&cct_ref, 0.0f, kMaxFloat, "Reference cct must be a non-negative number");
      } else if (display_color.empty()) {
        // Checked before it is stored, because this text is later part of a CSV row.
        if (!SafeCsvText(arg)) return UsageError("Display colour must not contain separators or control characters");
        display_color = arg;
      } else if (brightness < 0) {
        return brightnessRule(&brightness);
      } else {
        return invalid();
      }
      return 0;
    case TRIGGER:
    case AUTOGAIN:
      // The right-hand side still sees the old mode, so one pair of tests serves both keywords.
      // After this the mode is settled, and another "enable" or "disable" is no longer a keyword.
      if (Is(arg, "disable"))
        mode = mode == TRIGGER ? TRIGGER_DISABLE : AUTOGAIN_DISABLE;
      else if (Is(arg, "enable"))
        mode = mode == TRIGGER ? TRIGGER_ENABLE : AUTOGAIN_ENABLE;
      else
        return invalid();
      return 0;
    // Not guarded by an "unset" test as the scans are: a second number replaces the first.
    case TRIGGER_ENABLE:
    case DELAY: return delayRule(&delay);
    case TRIGGER_DISABLE:
    case AUTOGAIN_DISABLE:
    case AUTOGAIN_ENABLE:
    case SAMPLE: yol::log(yol::LOG_WARNING, "Ignoring extra argument '%s'", arg); return 0;
    case CALDELAY:
      if (itime < 0) return itimeRule(&itime);
      if (gain < 0) return gainRule(&gain);
      // The start may be 0, but the end and the step must exceed it, since a step of 0 would not
      // advance the scan.
      if (delay_start < 0) return floatRule(&delay_start, 0.0f, kMaxFloat, "Delay start time must be greater than 0");
      if (delay_end < 0) return positiveRule(&delay_end, "Delay end time must be greater than 0");
      if (delay_step < 0) return positiveRule(&delay_step, "Delay step must be greater than 0");
      return 0;
    // Here delay is a fixed value of its own, given between the gain and the three scan values.
    case CALDELAY_TE2:
      if (itime < 0) return itimeRule(&itime);
      if (gain < 0) return gainRule(&gain);
      if (delay < 0) return delayRule(&delay);
      if (te2_start < 0)
        return floatRule(&te2_start, 2.0f, 4095.0f, "Delay start time must be in the range [2, 4095] (h)");
      if (te2_end < 0) return floatRule(&te2_end, 2.0f, 4095.0f, "Delay end time must be in the range [2, 4095] (h)");
      if (te2_step < 0) return positiveRule(&te2_step, "Delay step must be greater than 0");
      return 0;
    case CALGAIN:
    case CALGAIN_IR:
      if (itime < 0) return itimeRule(&itime);
      if (gain < 0) return gainRule(&gain);
      return 0;
    case PWM:
      if (itime < 0) return itimeRule(&itime);
      if (gain < 0) return gainRule(&gain);
      if (brightness < 0) return brightnessRule(&brightness);
      return 0;
    case PATTERN:
      if (brightness < 0) return brightnessRule(&brightness);
      return 0;
    // The two keywords may come in either order. "gain 3 itime 50" stores the gain, moves to
    // GAIN_ITIME and then reads 50 in the ITIME branch below; "itime 50 gain 3" goes through
    // ITIME_GAIN and reads 3 here. The last word of the mode's name is thus the value expected
    // next.
    case GAIN:
    case ITIME_GAIN:
      if (Is(arg, "itime")) {
        mode = GAIN_ITIME;
        return 0;
      }
      return intRule(&gain, -1, 11, "GAIN must be in the range [-1, 11]");
    case ITIME:
    case GAIN_ITIME:
      if (Is(arg, "gain")) {
        mode = ITIME_GAIN;
        return 0;
      }
      return floatRule(&itime, 0.0f, 182000.0f, "Integration time must be in the range [0, 182000] (us)");
    case SET_TE2:
      if (rising_edge < 0)
        return intRule(&rising_edge, 0, 4095, "Rising edge delay must be in the range [0, 4095] (h)");
      if (falling_edge < 0)
        return intRule(&falling_edge, 0, 4095, "Falling edge delay must be in the range [0, 4095] (h)");
      return 0;
    default: return 0;
  }
}

// Runs once all words are read, as TakeArgument cannot tell whether more will follow. The scan
// limits are looked at last, when the start, end and step are known to be present.
int UdAlsCalibrator::CheckFinalMode() {
  const char* missing = nullptr;
  switch (mode) {
    case CALDELAY:
      if (gain < 0 || itime < 0 || delay_start < 0 || delay_end < 0 || delay_step < 0)
        missing = "No gain or integration time or start end step of delay specified";
      break;
    case CALDELAY_TE2:
      if (gain < 0 || itime < 0 || delay < 0 || te2_start < 0 || te2_end < 0 || te2_step < 0)
        missing = "No gain or integration time or start end step of delay specified";
      break;
    case LUX:
      if (lux_ref < 0) missing = "No reference lux was specified";
      break;
    case CALGAIN:
    case CALGAIN_IR:
      if (gain < 0 || itime < 0) missing = "No gain or integration time specified";
      break;
    case PWM:
      if (gain < 0 || itime < 0 || brightness < 0)
        missing = "No gain or integration time or brightness level specified";
      break;
    case PATTERN:
      if (brightness < 0) missing = "No brightness level specified";
      break;
    // Enabling the trigger without a delay would send the unset -1.0.
    case TRIGGER_ENABLE:
    case DELAY:
      if (delay < 0) missing = "No ALS delay specified";
      break;
    case SET_TE2:
      if (rising_edge < 0 || falling_edge < 0) missing = "No rising or falling edge delay specified";
      break;
    default: break;
  }
  if (missing) return UsageError(missing);
  if (mode == CALDELAY) return CheckScan(delay_start, delay_end, delay_step);
  if (mode == CALDELAY_TE2) return CheckScan(te2_start, te2_end, te2_step);
  return 0;
}

// Walks through the scan without touching the sensor, counting its steps. From 0 to 1 by 0.25 it
// visits 0, 0.25, 0.5, 0.75 and 1, which is 5 steps; both ends are included. A start above the end
// takes no step and is accepted.
int UdAlsCalibrator::CheckScan(float start, float end, float step) {
  // The scan adds the step in single precision: a step too small to move
  // the value would repeat one step forever.
  constexpr int kMaxSteps = 10000;
  int steps = 0;
  for (float current = start; current <= end; current += step) {
    // Near 100000000 neighbouring floats lie 8 apart, so adding 1 gives the same number again.
    // Testing this before the count gives such a scan its own message rather than the one about
    // too many steps.
    if (current + step == current) return UsageError("Delay step is too small to change the delay");
    if (++steps > kMaxSteps) return UsageError("Delay scan would take more than 10000 steps");
  }
  return 0;
}

// Keeps the sensor found by an earlier call; both the id and the package name must be there for
// that.
int UdAlsCalibrator::LookupSuid() {
  if (!suid.IsZero() && !package_name.empty()) return 0;
  int rc = FindStreamingSensor("ambient_light_raw", "Searching for ambient light sensor...\n",
                               "Unable to find streaming ambient light sensor", &suid, &package_name);
  if (rc != 0) return rc;
  SetSensorInfo(suid, "Ambient Light", 5.0f);
  return 0;
}

// Takes the events of one message in order and stops at the first that settles the wait. What
// follows it in the same message is ignored. Outcome and wake-up happen under one lock, so the
// waiting side cannot see one without the other.
void UdAlsCalibrator::OnEvent(const sns_client_event_msg& msg) {
  yol::logFunc(kOnEventName, "-->");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Once the waiter has been woken its outcome is fixed.
    if (!woken) {
      // The sender is named once per message, not per event. Without it uid stays default-made,
      // and OnSensorEvent drops events whose uid differs from suid.
      yol::SensorUid uid;
      if (msg.has_suid()) uid = yol::SensorUid(msg.suid());
      bool stop = false;
      for (const auto& ev : msg.events()) {
        if (ev.msg_id() == kMsgSensorEvent) {
          sns_std_sensor_event parsed;
          if (!parsed.ParseFromString(ev.payload())) {
            yol::log(yol::LOG_ERROR, "Received malformed sensor event");
            result = kErrMalformed;
            stop = true;
            break;
          }
          // True means that the collection is full; a dropped or skipped sample gives false and
          // the loop goes on.
          if (OnSensorEvent(uid, ev.timestamp(), parsed)) {
            stop = true;
            break;
          }
          continue;
        }
        const Response* response = FindResponse(ev.msg_id());
        if (!response) continue;
        yol::log(yol::LOG_DEBUG, "Got a response");
        // enabled starts as false because the answers that report no state leave it unset.
        bool success = false, enabled = false;
        if (!ParseResponse(ev.msg_id(), ev.payload(), &success, &enabled)) {
          yol::log(yol::LOG_ERROR, "%s", response->malformed);
          result = kErrMalformed;
        } else if (!success) {
          if (response->with_state)
            yol::log(yol::LOG_ERROR, "%s%s%s", response->failed_head, enabled ? "enable" : "disable",
                     response->failed_tail);
          else
            yol::log(yol::LOG_ERROR, "%s", response->failed_head);
          result = kErrRequestFailed;
        } else if (response->with_state) {
          yol::say("%s%s.\n", response->ok_head, enabled ? "enabled" : "disabled");
        } else if (response->ok_head) {
          yol::say("%s", response->ok_head);
        }
        // Reached for a malformed, a failed and a successful answer alike: each is final for the
        // request being waited on.
        stop = true;
        break;
      }
      if (stop) Wake(result);
    }
  }
  yol::logFunc(kOnEventName, "<--");
}

// Sends one vendor request and waits up to 3 seconds for its answer. The result is cleared first
// because OnEvent writes it only on failure and then passes it to Wake; a code left from an
// earlier exchange would turn a good answer into an error.
int UdAlsCalibrator::Exchange(uint32_t msg_id, const google::protobuf::MessageLite& payload) {
  sns_client_request_msg request = MakeRequest(suid);
  request.set_msg_id(msg_id);
  request.mutable_request()->set_payload(payload.SerializeAsString());
  result = 0;
  return SendRequestsAndWait({request.SerializeAsString()}, std::chrono::seconds(3), nullptr);
}

// Calls the work for the final mode. The gain, PWM and pattern calibrations share one scheme: with
// neither -w nor -W they only collect data, with -w they collect and then compute, and with -W
// they compute from data collected before. Modes that merely change a setting go to SettingMode.
int UdAlsCalibrator::RunMode() {
  switch (mode) {
    case CALDELAY:
    case CALDELAY_TE2: return DelayMode();
    case LUX: return LuxMode();
    case CALGAIN:
    case CALGAIN_IR: {
      const char* ir = mode == CALGAIN_IR ? "IR " : "";
      yol::say("%sGain calibration...\n", ir);
      sns_oem_gain_calib_req request;
      request.set_gain(gain);
      request.set_itime(itime);
      // Sent even with -W, so the sensor has to answer before a computation from old data as well.
      int rc = Exchange(SNS_OEM_ALS_MSGID_GAIN_CALIB_REQ, request);
      if (rc != 0) {
        yol::log(yol::LOG_ERROR, "%sGain calibration request failed", ir);
        return rc;
      }
      if (!write_only) {
        rc = CollectData("/persist/sensors/als_gain_cal.csv");
        if (rc != 0) return rc;
      }
      if (!write) return 0;
      return mode == CALGAIN_IR ? IRGainCalibrate() : GainCalibrate();
    }
    case PWM: {
      yol::say("Display PWM scaling...\n");
      sns_oem_pwm_req request;
      request.set_gain(gain);
      request.set_itime(itime);
      int rc = Exchange(SNS_OEM_ALS_MSGID_PWM_REQ, request);
      if (rc != 0) {
        yol::log(yol::LOG_ERROR, "Display PWM sacling request failed");
        return rc;
      }
      if (!write_only) {
        rc = CollectData("/persist/sensors/als_pwm_cal.csv");
        if (rc != 0) return rc;
      }
      return write ? PwmCalibrate() : 0;
    }
    // Unlike the gain and PWM modes this one sends no vendor request first; it goes straight to
    // collecting.
    case PATTERN: {
      yol::say("Display pattern noise calibration...\n");
      if (!write_only) {
        int rc = CollectData("/persist/sensors/als_pattern_cal.csv");
        if (rc != 0) return rc;
      }
      return write ? ScreenPatternCalibrate() : 0;
    }
    case SAMPLE: {
      // Allows half a second per sample plus 3 seconds, in whole seconds: 10 samples give 10 / 2 +
      // 3 = 8, and 5 give 2 + 3 = 5.
      int rc = CollectSamples(std::chrono::seconds(sample_count / 2 + 3), true);
      if (rc == kErrTimedOut) {
        yol::log(yol::LOG_ERROR, "Timed out waiting for light sensor samples");
        return rc;
      }
      if (rc != 0) return rc;
      // If nothing was stored, samples[suid] makes an empty list, and the mean of that is an empty
      // SampleData with no division done.
      PrintMeans(sampleDataMean(samples[suid]));
      return 0;
    }
    case SET_TE2: return SetTe2(rising_edge, falling_edge);
    default: return SettingMode();
  }
}

// Each case sends its own request and leaves its code in rc and its message in failure, so the
// error is logged in one place at the end. A new case must set failure, because it is printed
// whenever rc is not 0.
int UdAlsCalibrator::SettingMode() {
  int rc = 0;
  const char* failure = nullptr;
  switch (mode) {
    case TRIGGER:
    case TRIGGER_DISABLE:
    case TRIGGER_ENABLE:
    case DELAY: {
      // Setting the delay uses the trigger request with enable set, so "delay" also turns the
      // trigger on. A bare "trigger" is not in this test and therefore disables.
      const bool enable = mode == TRIGGER_ENABLE || mode == DELAY;
      if (mode == DELAY)
        yol::say("Set ALS delay time...\n");
      else
        yol::say("%s ALS TRIGGER...\n", enable ? "Enabling" : "Disabling");
      sns_oem_als_trigger_req request;
      request.set_enable(enable ? SNS_OEM_ALS_ENABLE : SNS_OEM_ALS_DISABLE);
      // When disabling, delay may still be the unset -1, so 0 is sent in its place.
      request.set_delay(enable ? delay : 0.0f);
      rc = Exchange(SNS_OEM_ALS_MSGID_TRIGGER_REQ, request);
      failure = mode == DELAY ? "Set ALS delay request failed" : "ALS TRIGGER request failed";
      break;
    }
    case AUTOGAIN:
    case AUTOGAIN_DISABLE:
    case AUTOGAIN_ENABLE: {
      const bool enable = mode == AUTOGAIN_ENABLE;
      yol::say("%s Auto gain...\n", enable ? "Enabling" : "Disabling");
      sns_oem_auto_gain_req request;
      request.set_enable(enable ? SNS_OEM_ALS_ENABLE : SNS_OEM_ALS_DISABLE);
      rc = Exchange(SNS_OEM_ALS_MSGID_AUTO_GAIN_REQ, request);
      failure = "Auto gain request failed";
      break;
    }
    case GAIN: {
      yol::say("Set gain...\n");
      sns_oem_set_gain_req request;
      request.set_gain(gain);
      rc = Exchange(SNS_OEM_ALS_MSGID_SET_GAIN_REQ, request);
      failure = "Set gain request failed";
      break;
    }
    // Both word orders end in the same request; the two modes differ only while the arguments are
    // being read.
    case GAIN_ITIME:
    case ITIME_GAIN: {
      yol::say("Set gain and integration time...\n");
      sns_oem_set_gain_itime_req request;
      request.set_gain(gain);
      request.set_itime(itime);
      rc = Exchange(SNS_OEM_ALS_MSGID_SET_GAIN_ITIME_REQ, request);
      failure = "Set gain and integration time request failed";
      break;
    }
    case ITIME: {
      yol::say("Set integration time...\n");
      sns_oem_set_itime_req request;
      request.set_itime(itime);
      rc = Exchange(SNS_OEM_ALS_MSGID_SET_ITIME_REQ, request);
      failure = "Set integration time request failed";
      break;
    }
    default: return 0;
  }
  if (rc != 0) yol::log(yol::LOG_ERROR, "%s", failure);
  return rc;
}

// Stores one good sample and returns true once sample_count of them are there. Called from OnEvent
// with the mutex held, which also protects samples and first_sample_skipped. Events from another
// sensor, without values or of lower accuracy return false and leave the count as it is.
bool UdAlsCalibrator::OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) {
  if (uid != suid) return false;
  // Uses find rather than operator[] so that merely asking for the count does not add an empty
  // list.
  auto have = [&]() {
    auto it = samples.find(suid);
    return it == samples.end() ? size_t{0} : it->second.size();
  };
  // Tested before the filters, so a full list ends the wait whatever the next event of this sensor
  // holds.
  if (have() >= static_cast<size_t>(sample_count)) return true;
  // The filter below logs the first value: an event without any is neither
  // read nor counted.
  if (event.data_size() == 0) {
    yol::log(yol::LOG_DEBUG, "Dropping ALS sample without values");
    return false;
  }
  if (event.status() != SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH) {
    yol::log(yol::LOG_DEBUG, "Dropping ALS sample (%.3f)", event.data(0));
    return false;
  }
  // The first good sample of a collection is taken while the sensor settles.
  if (!first_sample_skipped) {
    // Not counted: 10 wanted samples take 11 good events.
    first_sample_skipped = true;
    return false;
  }
  SampleData values(std::vector<float>(event.data().begin(), event.data().end()));
  yol::say("%.*lf%s\n", 6, yol::ticksToSeconds(timestamp), values.format(14, 6).c_str());
  Calibrator::OnSensorEvent(uid, timestamp, event);
  // The count is read again because the base handler has just been given the sample.
  if (have() >= static_cast<size_t>(sample_count)) {
    // Set back at the end of a full collection so that the next one, which may follow in the same
    // run, skips its first sample too.
    first_sample_skipped = false;
    return true;
  }
  return false;
}
