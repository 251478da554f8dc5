/*
 * Carries the work shared by the calibration commands: option parsing, sensor lookup, sample
 * collection and the notices sent after a registry write. A command first registers its sensors
 * with SetSensorInfo; CollectSamples then requests a stream from each of them and waits. Meanwhile
 * OnEvent, on the library thread, parses events and hands them to OnSensorEvent, which fills the
 * sample table. The wait ends at the time limit or when OnEvent or OnReconnect wakes it with a
 * result. Both handlers hold the mutex and do nothing once the waiter is woken.
 */
#include "calibrator.h"

#include <getopt.h>

#include <cstdio>

#include "codes.h"
#include "notifier.h"
#include "parse.h"
#include "registry.h"

namespace {
constexpr uint32_t kMsgSensorEvent = 1025;
// Three reconnects resend the requests; the fourth gives up with kErrRetries.
constexpr uint32_t kMaxRetries = 3;
}  // namespace

// The usage and options pointers are stored as they are, so the texts must outlive the object.
Calibrator::Calibrator(yol::Connection* connection, const char* usage, const char* options)
    : yol::Client(connection),
      dry_run(false),
      quiet(false),
      device_type(0),
      retries(0),
      usage(usage),
      options(options) {}

Calibrator::~Calibrator() = default;

void Calibrator::CopyGlobalOptions(const Arguments& arguments) {
  dry_run = arguments.dry_run;
  quiet = arguments.quiet;
  device_type = arguments.device_type;
}

// Type 6, the unknown device, counts as having it.
bool Calibrator::DeviceHasMagTemp() const { return device_type != 2 && device_type != 5; }

void Calibrator::SetSensorInfo(const yol::SensorUid& uid, const std::string& name, float rate_hz) {
  // emplace keeps an existing entry, so a second call for the same sensor changes neither its name
  // nor its rate.
  sensors.emplace(uid, SensorInfo{name, rate_hz});
}

void Calibrator::SensorNameToPackageName(std::string* name) {
  if (!name) return;
  // A space takes precedence over an underscore: "ab_c d" becomes "ab_c", while "ab_c" becomes
  // "ab". A name with neither stays whole, and one that starts with a space becomes empty.
  size_t cut = name->find(' ');
  if (cut == std::string::npos) cut = name->find('_');
  if (cut != std::string::npos) name->erase(cut);
}

bool Calibrator::OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) {
  Sample s;
  s.time = yol::ticksToSeconds(timestamp);
  s.data = SampleData(std::vector<float>(event.data().begin(), event.data().end()));
  samples[uid].push_back(std::move(s));
  // Never asks to stop, so a command that does not override this collects until the time limit.
  return false;
}

void Calibrator::OnEvent(const sns_client_event_msg& msg) {
  yol::logFunc(__PRETTY_FUNCTION__, "-->");
  {
    // Held across OnSensorEvent, so an override must not lock this mutex again.
    std::lock_guard<std::mutex> lock(mutex);
    // Once the waiter has been woken the collection is over; a late event
    // must not change the outcome it will read.
    if (!woken) {
      yol::SensorUid uid;
      if (msg.has_suid()) uid = yol::SensorUid(msg.suid());
      bool stop = false;
      for (const auto& ev : msg.events()) {
        if (ev.msg_id() != kMsgSensorEvent) continue;
        sns_std_sensor_event parsed;
        if (!parsed.ParseFromString(ev.payload())) {
          yol::log(yol::LOG_ERROR, "Received malformed sensor event");
          // One unreadable event ends the whole collection; samples stored before it stay in the
          // table.
          result = kErrMalformed;
          stop = true;
          break;
        }
        // Calibrators read the first value of every sample.
        if (parsed.data_size() == 0) {
          yol::log(yol::LOG_DEBUG, "Dropping sensor event with no values");
          continue;
        }
        if (OnSensorEvent(uid, ev.timestamp(), parsed)) {
          stop = true;
          break;
        }
      }
      // After a normal stop result is still the 0 set at the start of the collection; after a
      // malformed event it is kErrMalformed.
      if (stop) Wake(result);
    }
  }
  yol::logFunc(__PRETTY_FUNCTION__, "<--");
}

// Sends all stream requests again so that an interrupted collection can go on. Samples gathered
// before the break are kept, and the waiter is woken only on failure.
void Calibrator::OnReconnect() {
  yol::logFunc(__PRETTY_FUNCTION__, "-->");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The waiter already has its result; a reconnect must not replace it.
    if (!woken) {
      uint32_t n = retries;
      result = 0;
      retries = n + 1;
      bool failed = false;
      // n is the count before this attempt, so 0, 1 and 2 resend and 3 fails. The failure sets the
      // counter back to 0, which gives a later collection its full number of retries.
      if (n < kMaxRetries) {
        yol::log(yol::LOG_DEBUG, "Retry %u", retries);
        for (const std::string& request : GetAllConfigRequests()) {
          result = SendRequest(request, nullptr);
          if (result != 0) {
            failed = true;
            break;
          }
        }
      } else {
        yol::log(yol::LOG_DEBUG, "Exhausted all retries");
        result = kErrRetries;
        retries = 0;
        failed = true;
      }
      if (failed) {
        yol::log(yol::LOG_DEBUG, "Retry failed");
        Wake(result);
      }
    }
  }
  yol::logFunc(__PRETTY_FUNCTION__, "<--");
}

std::vector<std::string> Calibrator::GetAllConfigRequests() {
  std::vector<std::string> requests;
  for (const auto& [uid, info] : sensors) requests.push_back(MakeConfigRequest(uid, info.rate, false));
  return requests;
}

void Calibrator::DisableAllSensors() {
  // Results are ignored: the collection's own code is what CollectSamples returns, and a failed
  // stop must not replace it.
  for (const auto& entry : sensors) SendRequest(MakeDisableRequest(entry.first), nullptr);
}

int Calibrator::CollectSamples(std::chrono::seconds duration, bool print) {
  return CollectSamples(std::chrono::duration_cast<std::chrono::milliseconds>(duration), print);
}

int Calibrator::CollectSamples(std::chrono::milliseconds duration, bool print) {
  yol::say("Collecting samples...\n");
  result = 0;
  // Cleared before any request goes out, so samples of an earlier collection cannot mix into this
  // one.
  samples.clear();
  int rc = SendRequestsAndWait(GetAllConfigRequests(), duration, nullptr);
  // The streams are stopped whatever the wait returned, timeouts and errors included.
  DisableAllSensors();
  if (print) PrintSamples();
  return rc;
}

void Calibrator::PrintSamples() {
  if (quiet) return;
  yol::say("\n");
  for (const auto& [uid, list] : samples) {
    auto info = sensors.find(uid);
    yol::say("%s Samples:\n", info == sensors.end() ? "" : info->second.name.c_str());
    for (const Sample& s : list) yol::say("%.6lf%s\n", s.time, s.data.format(14, 6).c_str());
    if (list.size() > 1) {
      double span = list.back().time - list.front().time;
      // n samples span n - 1 intervals: 41 samples over 2 s are 20 Hz. A single sample has no
      // span, hence the size check above.
      yol::say("(count %zu @ ~%.3lf Hz)\n\n", list.size(), static_cast<double>(list.size() - 1) / span);
    }
  }
}

void Calibrator::PrintUsage(bool brief) {
  if (brief) {
    fputs(usage, stderr);
  } else {
    // Through the same stream as the rest of the user output.
    yol::say("%s%s", usage, options);
  }
}

// The first data type whose first sensor has the asked stream type fixes the package; each later
// type must then offer a sensor of that same package and stream type. The order of datatypes
// therefore decides which package wins.
int Calibrator::LookupSuidsByName(const std::vector<std::string>& datatypes,
                                  std::map<std::string, yol::SensorUid>* suids, std::string* package_name,
                                  sns_std_sensor_stream_type stream_type) {
  yol::SuidUtil suid_util(connection);
  yol::AttrUtil attr_util(connection);
  if (suids) suids->clear();
  // Empty until a sensor of the asked stream type names the package.
  std::string anchor;

  // Stream type and package of one sensor; false when they cannot be read.
  auto describe = [&](const yol::SensorUid& uid, int* rc, bool* stream_ok, std::string* pkg) {
    sns_std_attr_event attrs;
    *rc = attr_util.LoadAttributes(uid, &attrs);
    if (*rc != 0) return false;
    sns_std_sensor_stream_type type;
    *rc = yol::AttrUtil::GetStreamType(attrs, &type);
    if (*rc != 0) return false;
    *stream_ok = type == stream_type;
    // pkg is not filled in for another stream type, so callers must look at stream_ok first.
    if (!*stream_ok) return true;
    *rc = yol::AttrUtil::GetName(attrs, pkg);
    if (*rc != 0) return false;
    SensorNameToPackageName(pkg);
    return true;
  };

  for (const std::string& datatype : datatypes) {
    std::vector<yol::SensorUid> uids;
    int rc = suid_util.Lookup(datatype, &uids);
    if (rc != 0) return rc;
    if (anchor.empty()) {
      if (uids.empty()) return kErrNoSensor;
      // Entered before the stream type is known, so it stays in the map even if it does not match.
      // With a single data type the anchor is then empty and the lookup ends in kErrNoSensor.
      if (suids) suids->emplace(datatype, uids.front());
      bool stream_ok = false;
      std::string pkg;
      if (!describe(uids.front(), &rc, &stream_ok, &pkg)) return rc;
      // A name that cuts to nothing names no package: the next data type
      // anchors instead.
      if (stream_ok) anchor = pkg;
      continue;
    }
    bool found = false;
    for (const yol::SensorUid& uid : uids) {
      bool stream_ok = false;
      std::string pkg;
      // An unreadable candidate is passed over here, whereas an unreadable first sensor above ends
      // the lookup.
      if (!describe(uid, &rc, &stream_ok, &pkg) || !stream_ok || pkg != anchor) continue;
      if (suids) suids->emplace(datatype, uid);
      found = true;
      break;
    }
    if (!found) {
      yol::log(yol::LOG_ERROR, "Unable to find %s for %s", datatype.c_str(), anchor.c_str());
      return kErrNoSensor;
    }
  }
  // No data type gave a sensor of the asked stream type: nothing to name
  // registry groups after.
  if (anchor.empty()) return kErrNoSensor;
  // The name comes from the sensor and becomes part of registry group names, so an unusable one is
  // refused.
  if (!tarevo::registry::IsSafePackageName(anchor)) {
    yol::log(yol::LOG_ERROR, "Sensor name gives an unusable package name");
    return kErrInvalid;
  }
  if (package_name) {
    // Lowercased only after the matching, which is therefore case-sensitive. On every error the
    // caller's package name is left untouched.
    for (char& c : anchor)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    *package_name = anchor;
  }
  return 0;
}

int Calibrator::ParseOptions(const Arguments& arguments, const char* optstring,
                             const std::function<int(int option, const char* value)>& handle) {
  return ParseOptions(arguments, optstring, nullptr, handle);
}

int Calibrator::ParseOptions(const Arguments& arguments, const char* optstring, const option* long_options,
                             const std::function<int(int option, const char* value)>& handle) {
  // getopt keeps its position in globals; in glibc 0 restarts the scan completely, so an earlier
  // walk leaves no trace. opterr is cleared because errors are logged here instead.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = long_options ? getopt_long(arguments.argc, arguments.argv, optstring, long_options, nullptr)
                           : getopt(arguments.argc, arguments.argv, optstring)) != -1) {
    if (c == 'h') {
      PrintUsage(false);
      return kHelpShown;
    }
    if (c == '?' || c == ':') {
      yol::log(yol::LOG_ERROR, "Invalid '%s' command option '%c'", arguments.command.c_str(), c);
      PrintUsage(true);
      return kErrInvalid;
    }
    // optarg is null for options without a value, so a handler may read it only for letters
    // followed by a colon.
    int rc = handle(c, optarg);
    if (rc != 0) return rc;
  }
  return 0;
}

int Calibrator::UsageError(const char* message) {
  yol::log(yol::LOG_ERROR, "%s", message);
  PrintUsage(true);
  return kErrInvalid;
}

int Calibrator::ParsePositiveInt(const char* value, const char* message, int* out) {
  int n = 0;
  // On failure the output keeps its value, so a caller's default survives.
  if (parseInt(value, &n) != 0 || n <= 0) return UsageError(message);
  *out = n;
  return 0;
}

void Calibrator::WarnExtraArguments(const Arguments& arguments, int first) {
  for (int i = first; i < arguments.argc; ++i)
    yol::log(yol::LOG_WARNING, "Ignoring extra argument '%s'", arguments.argv[i]);
}

int Calibrator::FindStreamingSensor(const std::string& datatype, const char* searching, const char* failure,
                                    yol::SensorUid* uid, std::string* package) {
  yol::say("%s", searching);
  std::map<std::string, yol::SensorUid> suids;
  // With one data type, success means that its entry is in the map, so the index below finds it.
  int rc = LookupSuidsByName({datatype}, &suids, package, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  if (rc != 0) {
    yol::log(yol::LOG_ERROR, "%s", failure);
    return rc;
  }
  *uid = suids[datatype];
  return 0;
}

int Calibrator::NotifyCalibrated(const yol::SensorUid& uid, const char* notifying, const char* failure) {
  yol::log(yol::LOG_DEBUG, "%s", notifying);
  int rc = SendRequest(MakeFactoryTestRequest(uid), nullptr);
  // The code is also returned, so the caller decides whether a failed request fails the command.
  if (rc != 0) yol::log(yol::LOG_WARNING, "%s", failure);
  return rc;
}

int Calibrator::NotifyReset(const yol::SensorUid& uid) {
  int rc = SendRequest(MakeFactoryTestRequest(uid), nullptr);
  if (rc != 0) yol::say("Reboot device for default calibration to take effect.\n");
  return rc;
}

void Calibrator::NotifyCompleted(const std::set<yol::SensorUid>& uids) {
  Notifier notifier(connection);
  // The result goes no further than these warnings, because the registry write has already
  // succeeded.
  if (notifier.NotifyCalibrationCompleted(uids) != 0) {
    yol::log(yol::LOG_WARNING, "Unable to notify sensor of completed calibration");
    yol::log(yol::LOG_WARNING, "A reboot may be required for the calibration to take effect");
  }
}

bool Calibrator::SkipWriteOnDryRun() const {
  if (!dry_run) return false;
  yol::say("Skipping registry write due to dry run.\n");
  return true;
}
