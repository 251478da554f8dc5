/*
 * Asks the SAR sensor for its compensation offsets, adds a margin and stores the results in the
 * registry, or deletes the stored group on a reset. Run parses the options and then takes one of
 * the two paths, both of which need LookupSuid first because the group name is built from the
 * sensor's name. The offsets arrive in OnEvent, which stores them under the mutex and wakes
 * Calibrate.
 */
#include "sar_calibrator.h"

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "codes.h"
#include "parse.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo sar [-h] [-i ID]\n";
constexpr const char kOptions[] =
    "Options:\n"
    "  -h         Print this help and exit.\n"
    "  -i ID      Calibrate the sensor with the given hardware ID.\n"
    "\n";

// The limit applies before the margin is added, so the largest value stored is 16353 + 30 = 16383,
// while a reading of 16354 is refused.
constexpr float kMaxOffset = 16353.0f;
constexpr float kMargin = 30.0f;

}  // namespace

SarCalibrator::SarCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

// Needs the package found by LookupSuid. Package "abc" with ID 0 gives "abc_0_platform.fac_cal".
std::string SarCalibrator::GroupName() const {
  return package + "_" + std::to_string(hardware_id) + "_platform.fac_cal";
}

int SarCalibrator::Run(const Arguments& arguments) {
  // Options first: "-i" also picks the sensor whose calibration a reset drops.
  int rc = ParseArgs(arguments);
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  if (arguments.reset) return Reset();
  rc = LookupSuid();
  if (rc != 0) return rc;
  return Calibrate();
}

int SarCalibrator::ParseArgs(const Arguments& arguments) {
  result = 0;
  hardware_id = 0;
  CopyGlobalOptions(arguments);
  int rc = ParseOptions(arguments, "hi:", [this](int, const char* value) {
    int id = 0;
    if (parseInt(value, &id) != 0 || id < 0) return UsageError("ID must start from 0");
    hardware_id = id;
    return 0;
  });
  if (rc != 0) return rc;
  WarnExtraArguments(arguments, optind);
  return 0;
}

// Finds the sensor whose index equals hardware_id and derives the package name from its
// attributes. A candidate whose attributes or index cannot be read ends the whole search, even if
// a later one would match.
int SarCalibrator::LookupSuid() {
  if (!uid.IsZero() && !package.empty()) return 0;
  yol::say("Searching for SAR sensor...\n");
  yol::SuidUtil suid_util(connection);
  yol::AttrUtil attr_util(connection);
  std::vector<yol::SensorUid> uids;
  suid_util.Lookup("sar", &uids);
  if (uids.empty()) return kErrNoSensor;

  const yol::SensorUid* chosen = nullptr;
  sns_std_attr_event attrs;
  for (const yol::SensorUid& candidate : uids) {
    // Cleared for each candidate so that nothing of the previous one remains. After the break it
    // still holds the chosen sensor's attributes, which GetName reads below.
    attrs.Clear();
    int rc = attr_util.LoadAttributes(candidate, &attrs);
    if (rc != 0) return rc;
    int32_t index = 0;
    rc = yol::AttrUtil::GetSensorIndex(attrs, &index);
    if (rc != 0) return rc;
    if (index == hardware_id) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen) return kErrNoSensor;

  std::string name;
  int rc = yol::AttrUtil::GetName(attrs, &name);
  if (rc != 0) return rc;
  SensorNameToPackageName(&name);
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (!tarevo::registry::IsSafePackageName(name)) {
    yol::log(yol::LOG_ERROR, "Sensor name gives an unusable package name");
    return kErrInvalid;
  }
  package = name;
  // package and uid are set only once the name has passed the check, so the early return at the
  // top does not meet a half-finished lookup.
  uid = *chosen;
  SetSensorInfo(uid, "SAR", -1.0f);
  return 0;
}

void SarCalibrator::OnEvent(const sns_client_event_msg& msg) {
  static const char kName[] = "virtual void SarCalibrator::OnEvent(const sns_client_event_msg &)";
  yol::logFunc(kName, "-->");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first answer counts.
    if (!woken) {
      for (const auto& ev : msg.events()) {
        if (ev.msg_id() != SNS_SAR_MSGID_COMP_RESP) continue;
        sns_sar_comp_resp resp;
        if (resp.ParseFromString(ev.payload())) {
          top_offset = resp.top_offset();
          bottom_offset = resp.bottom_offset();
        } else {
          yol::log(yol::LOG_ERROR, "Received malformed SAR compensation response");
          result = kErrMalformed;
        }
        // A malformed answer leaves the offsets untouched and passes its error code on, so
        // Calibrate stops before using them.
        Wake(result);
        break;
      }
    }
  }
  yol::logFunc(kName, "<--");
}

int SarCalibrator::Calibrate() {
  const std::string group = GroupName();
  yol::say("SAR calibration begins.\n");
  // The steps sit in a lambda so that each early return still reaches the closing "succeeded" or
  // "failed" line.
  int rc = [&]() {
    int code = SendRequests(GetAllConfigRequests(), nullptr);
    if (code != 0) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    sns_client_request_msg request = MakeRequest(uid);
    request.set_msg_id(SNS_SAR_MSGID_COMP_REQ);
    // Empties the nested request that MakeRequest returned, so this message carries no payload of
    // its own.
    request.mutable_request()->Clear();
    result = 0;
    code = SendRequestsAndWait({request.SerializeAsString()}, std::chrono::seconds(3), nullptr);
    // Comes before the check of code so that the sensors are switched off after a failed wait too.
    DisableAllSensors();
    if (code != 0) return code;

    // NaN compares false with everything and would slip past the upper limits below.
    if (!std::isfinite(top_offset) || !std::isfinite(bottom_offset)) {
      yol::log(yol::LOG_ERROR, "Received SAR compensation offsets that are not numbers");
      return kErrInvalid;
    }
    if (top_offset > kMaxOffset) {
      yol::log(yol::LOG_ERROR, "Top offset is too high (%.0f)", top_offset);
      return kErrInvalid;
    }
    if (bottom_offset > kMaxOffset) {
      yol::log(yol::LOG_ERROR, "Bottom offset is too high (%.0f)", bottom_offset);
      return kErrInvalid;
    }
    top_offset += kMargin;
    bottom_offset += kMargin;
    yol::say("TOP_OFFSET: %5.0f\n", top_offset);
    yol::say("BOT_OFFSET: %5.0f\n", bottom_offset);
    // The offsets are already printed here, so a dry run shows what would be stored without
    // opening the registry.
    if (SkipWriteOnDryRun()) return 0;

    tarevo::registry::GroupUpdate update(connection, group);
    code = update.Read();
    if (code != 0) return code;
    // Both items are required before either is changed; a group that lacks one is not written at
    // all.
    sns_registry_data_item* top = update.Require("max_offset_top");
    if (!top) return kErrInvalid;
    sns_registry_data_item* bottom = update.Require("max_offset_bottom");
    if (!bottom) return kErrInvalid;
    update.SetFloat(top, top_offset);
    update.SetFloat(bottom, bottom_offset);
    return update.Write();
  }();
  yol::say("SAR calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

// The sensor has to be present even for a reset, since its name is part of the file name. A file
// that cannot be removed, including one that does not exist, gives -1.
int SarCalibrator::Reset() {
  const std::string directory = yol::RegistryUtil::RegistryPath();
  int rc = LookupSuid();
  if (rc != 0) return rc;
  yol::say("Resetting SAR calibration...\n");
  // The name becomes a path: the registry's own naming rule keeps it a
  // file of the registry folder.
  const std::string group = GroupName();
  if (!yol::RegistryUtil::ValidGroupName(group)) return kErrInvalid;
  // No dry-run check: the reset always removes the group.
  return std::remove((directory + group).c_str()) == 0 ? 0 : -1;
}
