/*
 * Runs one sampling session from option values to a printed summary. The setters fill
 * config_template; AddSensor resolves a selector and copies the template into configs, so
 * per-sensor options must be set before the AddSensor call they are meant for. Stream sends a
 * config request for each entry and waits for a time limit, a sample limit or a signal, while
 * OnEvent prints events and adds them to the entry's sums. Then the disables go out and
 * PrintSummary turns the sums into means and deviations. Sums and limit_reached are not reset, so
 * one object serves one Stream call.
 */
#include "sensor_streamer.h"

#include <signal.h>
#include <utils/SystemClock.h>

#include <cmath>
#include <cstdint>

#include "sensor_lookup.h"

namespace {

// volatile sig_atomic_t is what a signal handler may portably write; the handler sets the flag and
// leaves the rest to the loop in WaitForSignal.
volatile sig_atomic_t stop_requested = 0;

void OnStopSignal(int) { stop_requested = 1; }

// Message ids that OnEvent decodes. A different id is logged at level 3 and shows nothing.
constexpr uint32_t kRateEvent = 768;
constexpr uint32_t kProximityEvent = 769;
constexpr uint32_t kActivityEvent = 778;
constexpr uint32_t kInactivityEvent = 779;
constexpr uint32_t kSampleEvent = 1025;
constexpr uint32_t kVsyncEvent = 1041;

}  // namespace

SensorStreamer::SensorStreamer(yol::Connection* connection) : yol::Client(connection) {}

void SensorStreamer::SetSampleLimit(uint32_t samples) {
  config_template.sample_limit = samples;
  // Remembered even for 0: Stream then goes on to ask AnySampleLimit whether a sensor really
  // carries a limit.
  limit_set = true;
}

void SensorStreamer::SetStreamType(char letter) {
  switch (letter) {
    case 'c': config_template.stream_type = 1; break;
    case 'o': config_template.stream_type = 2; break;
    default:
      letter = 's';
      config_template.stream_type = 0;
      break;
  }
  config_template.type_letter = letter;
}

int SensorStreamer::AddSensor(const std::string& selector) {
  const char letter = config_template.type_letter;
  yol::SensorUid uid;
  SensorLookup lookup(connection);
  int result = lookup.Lookup(selector, static_cast<sns_std_sensor_stream_type>(config_template.stream_type), &uid);
  if (result != 0) {
    yol::log(yol::log_level(0), "Unable to find %s.%c", selector.c_str(), letter);
    return result;
  }

  sns_std_attr_event attrs;
  {
    yol::AttrUtil util(connection);
    result = util.LoadAttributes(uid, &attrs);
    if (result != 0) return result;
  }

  SensorConfig config = config_template;
  config.datatype = selector;
  if (yol::AttrUtil::GetDisplayName(attrs, &config.display_name) != 0 &&
      yol::AttrUtil::GetName(attrs, &config.display_name) != 0)
    config.display_name = selector;

  // Only a streaming sensor needs a rate. Without one the lowest positive supported rate is taken:
  // 0, 50 and 5 give 5 Hz. found is needed because config.rate starts at 0, and no positive rate
  // is below that.
  if (config.rate <= 0 && config.stream_type == 0) {
    std::vector<float> rates;
    bool found = false;
    if (yol::AttrUtil::GetRates(attrs, &rates) == 0) {
      for (float rate : rates) {
        if (rate > 0 && (!found || rate < config.rate)) {
          config.rate = rate;
          found = true;
        }
      }
    }
    if (found) {
      yol::log(yol::log_level(2), "Auto-selected %.1f Hz sample rate for %s.%c", static_cast<double>(config.rate),
               selector.c_str(), letter);
    } else {
      yol::log(yol::log_level(1), "Unable to retrieve supported rates for %s.%c", selector.c_str(), letter);
      config.rate = 1.0f;
    }
  }
  // Two selectors that resolve to the same UID share one entry, and the later one replaces the
  // earlier.
  configs[uid] = config;
  // Passive covers one datatype, while limit, rate and stream type stay in the template for the
  // next.
  config_template.passive = false;
  return 0;
}

bool SensorStreamer::AnySampleLimit() const {
  for (const auto& entry : configs)
    if (entry.second.sample_limit != 0) return true;
  return false;
}

int SensorStreamer::WaitForSignal(const std::vector<std::string>& requests) {
  // Cleared before the handlers go in, and the handlers go in before the requests leave, so a
  // signal arriving during the send still counts.
  stop_requested = 0;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  // A failed send does not cut the wait short: its code is kept and returned after the signal.
  int result = SendRequests(requests, nullptr);

  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, &old_mask);
  // Blocked while testing the flag, so a signal between test and suspend
  // is delivered inside sigsuspend rather than lost.
  while (!stop_requested) sigsuspend(&old_mask);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

int SensorStreamer::Stream() {
  if (configs.empty()) {
    yol::log(yol::log_level(0), "No sensors were found for the given datatypes");
    return -2;
  }

  std::vector<std::string> config_requests, disable_requests;
  for (const auto& [uid, config] : configs) {
    yol::say("Sampling from sensor type %s.%c: %s.\n", config.datatype.c_str(), config.type_letter,
             config.display_name.c_str());
    yol::log(yol::log_level(3), "%s.%c -n%u -r%.1f", config.datatype.c_str(), config.type_letter, config.sample_limit,
             static_cast<double>(config.rate));
    // A negative rate marks the non-streaming types, so a rate set for other datatypes does not
    // reach their requests.
    const float rate = config.stream_type == 0 ? config.rate : -1.0f;
    config_requests.push_back(MakeConfigRequest(uid, rate, config.passive));
    disable_requests.push_back(MakeDisableRequest(uid));
  }

  connection->RegisterClient(this);
  const int64_t start = android::elapsedRealtimeNano();

  int result = 0;
  if (time_limit > 0) {
    result = SendRequestsAndWait(config_requests, std::chrono::seconds(time_limit), nullptr);
    // Running out of time is the normal end here, so the wait's -110 becomes 0; other codes pass
    // through.
    if (result == -110) result = 0;
  } else if (limit_set && AnySampleLimit()) {
    // Holding the mutex from the send to the wait makes OnEvent block at its own lock if it
    // reaches the limit early, so limit_reached cannot change between the test and the sleep.
    std::unique_lock<std::mutex> lock(mutex);
    result = SendRequests(config_requests, nullptr);
    if (result == 0) condition.wait(lock, [this] { return limit_reached; });
  } else {
    // Also where a sample limit was given but no sensor carries one: only a
    // signal can end such a stream.
    result = WaitForSignal(config_requests);
  }

  // Sent after a failed configuration too. Its own result is dropped, so the earlier failure stays
  // the return value.
  SendRequests(disable_requests, nullptr);
  connection->UnregisterClient(this);
  const int64_t end = android::elapsedRealtimeNano();

  PrintSummary(start, end);
  return result;
}

void SensorStreamer::PrintSummary(int64_t start, int64_t end) {
  const float elapsed = static_cast<float>(end - start) / 1e9f;
  if (elapsed > 0) {
    yol::say("\nTime: %f seconds\n", static_cast<double>(elapsed));
    for (const auto& [uid, config] : configs) {
      yol::say("%s.%c %u samples", config.datatype.c_str(), config.type_letter, config.count);
      if (config.stream_type == 0) {
        yol::say(" @ ~%.1f Hz", static_cast<double>(config.count / elapsed));
        // n timestamps span n - 1 periods: ten samples from 250000000 to 2500000000 ns give
        // 2250000000 / 9 = 250000000. A single sample would divide by zero.
        if (config.count > 1)
          yol::say(", average period = %ld", static_cast<long>((config.last_timestamp - config.first_timestamp) /
                                                               static_cast<int64_t>(config.count - 1)));
      }
      yol::say("\n");
    }
  }

  yol::say("\nAverage:\n");
  for (auto& [uid, config] : configs) {
    if (config.count == 0) continue;
    yol::say("%s.%c ", config.datatype.c_str(), config.type_letter);
    for (double& sum : config.sums) {
      // The sum is overwritten by the mean, which the deviation loop below reads, so this loop has
      // to run first and just once.
      sum = sum / config.count;
      yol::say(" %lf", sum);
    }
    yol::say("\n");
  }

  yol::say("\nStandard Deviation:\n");
  for (const auto& [uid, config] : configs) {
    if (config.count <= 1) continue;
    yol::say("%s.%c ", config.datatype.c_str(), config.type_letter);
    for (size_t i = 0; i < config.sums.size(); ++i) {
      const double mean = config.sums[i];
      // Sample variance from running sums: the values 1, 2, 3 have mean 2 and squares adding up to
      // 14, so (14 - 4 * 3) / 2 = 1.
      double radicand = (config.sums_of_squares[i] - mean * mean * config.count) / (config.count - 1);
      // Rounding can push a zero variance just below zero.
      if (radicand < 0) radicand = 0;
      yol::say(" %lf", std::sqrt(radicand));
    }
    yol::say("\n");
  }
}

void SensorStreamer::OnEvent(const sns_client_event_msg& envelope) {
  yol::logFunc(__func__, "-->");
  yol::SensorUid uid;
  if (envelope.has_suid()) uid = yol::SensorUid(envelope.suid());
  SensorConfig& config = configs[uid];

  for (const auto& event : envelope.events()) {
    std::vector<float> values;
    bool show = false;
    switch (event.msg_id()) {
      case kRateEvent: {
        // Logged only when the reported rate differs from the configured one. show stays false, so
        // the event is not counted as a sample.
        sns_std_sensor_physical_config_event physical;
        if (physical.ParseFromString(event.payload()) && config.stream_type == 0 && physical.has_sample_rate() &&
            physical.sample_rate() != config.rate)
          yol::log(yol::log_level(1), "Configured %s.%c for %.1f Hz", config.datatype.c_str(), config.type_letter,
                   static_cast<double>(physical.sample_rate()));
        break;
      }
      case kProximityEvent: {
        sns_proximity_event proximity;
        if (proximity.ParseFromString(event.payload()) && proximity.status() >= min_accuracy) {
          values.push_back(proximity.proximity_event_type() == 0 ? 5.0f : 0.0f);
          values.push_back(static_cast<float>(proximity.raw_adc()));
          for (float extra : proximity.values()) values.push_back(extra);
          show = true;
        }
        break;
      }
      case kActivityEvent: {
        sns_activity_event activity;
        if (activity.ParseFromString(event.payload())) {
          values.push_back(static_cast<float>(activity.value()));
          show = true;
        } else {
          yol::log(yol::log_level(0), "failed to parse received activity event");
        }
        break;
      }
      case kInactivityEvent: {
        sns_inactivity_event inactivity;
        if (inactivity.ParseFromString(event.payload())) {
          values.push_back(static_cast<float>(inactivity.value()));
          show = true;
        } else {
          yol::log(yol::log_level(0), "failed to parse received inactivity event");
        }
        break;
      }
      case kSampleEvent: {
        sns_std_sensor_event sample;
        if (sample.ParseFromString(event.payload()) && sample.status() >= min_accuracy) {
          values.assign(sample.data().begin(), sample.data().end());
          show = true;
        }
        break;
      }
      case kVsyncEvent: {
        sns_camera_vsync_interrupt_info vsync;
        if (vsync.ParseFromString(event.payload())) {
          values.push_back(static_cast<float>(vsync.frame_id()));
          values.push_back(static_cast<float>(vsync.timestamp()));
          values.push_back(static_cast<float>(vsync.interrupt_count()));
          show = true;
        }
        break;
      }
      default: yol::log(yol::log_level(3), "Unexpected message id %d", static_cast<int>(event.msg_id())); break;
    }
    if (!show) continue;

    if (configs.size() > 1) yol::say("Sensor: %s.%c ", config.datatype.c_str(), config.type_letter);
    // Late timestamps do not fit in signed nanoseconds: they saturate.
    const double ns = yol::ticksToSeconds(event.timestamp()) * 1e9;
    const int64_t t = ns >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(ns);
    yol::say("TS: %ld ", static_cast<long>(t));
    if (config.first_timestamp < 0) config.first_timestamp = t;
    if (show_diffs)
      yol::say("Delta: %ld ", static_cast<long>(config.last_timestamp < 0 ? 0 : t - config.last_timestamp));
    config.last_timestamp = t;
    yol::say("Data:");
    // Events of one sensor may differ in length. The sums grow to the longest, and shorter events
    // add nothing to the later columns, though PrintSummary divides by the full count.
    if (config.sums.size() < values.size()) {
      config.sums.resize(values.size(), 0.0);
      config.sums_of_squares.resize(values.size(), 0.0);
    }
    for (size_t i = 0; i < values.size(); ++i) {
      const double value = values[i];
      yol::say(" %f", value);
      config.sums[i] += value;
      config.sums_of_squares[i] += value * value;
    }
    yol::say("\n");
    ++config.count;

    // Leaving the loop drops the rest of this envelope: with a limit of 10, an envelope of twelve
    // shows ten.
    if (config.sample_limit != 0 && config.count >= config.sample_limit) {
      // Wake also ends the library's timed wait early.
      std::lock_guard<std::mutex> lock(mutex);
      limit_reached = true;
      Wake(0);
      break;
    }
  }
  yol::logFunc(__func__, "<--");
}
