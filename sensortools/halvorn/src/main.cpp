// halvorn: waits until the sensor hub has registered the sensors a start-up
// or factory script needs; 0 once they are all there, -1 on a signal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "libyol/yol.h"

namespace {

// The longest pause between two rounds of lookups. It also bounds how late a signal is noticed,
// since the handler does not wake the condition variable.
constexpr auto kRetryPeriod = std::chrono::milliseconds(200);

// The sensors of the K07 product, with how many of each it has.
const std::map<std::string, unsigned> kAllK07 = {
    {"accel", 1},
    {"accel_cal", 1},
    {"ambient_light", 2},
    {"camera_vsync", 3},
    {"tovask_raw", 1},
    {"gyro", 1},
    {"gyro_cal", 1},
    {"mag", 1},
    {"mag_cal", 1},
    {"pressure", 1},
    {"proximity", 2},
    {"resampler", 1},
    {"sensor_temperature", 3},
};

// Filled in main before the lookup object exists and only read after that, so it needs no lock.
std::map<std::string, unsigned> wanted;
// The latest non-empty answer for each data type. suid_cb writes it and the wait loop reads it,
// both under found_mutex.
std::map<std::string, std::vector<sensor_uid>> found;
std::mutex found_mutex;
std::condition_variable found_cv;
std::atomic<int> stop_signal{0};

const int kCaught[] = {SIGABRT, SIGINT, SIGTERM};
// Formatted before the handlers go in: the handler itself only writes.
struct SignalLine {
  char text[64];
  size_t size;
};
// Entry i belongs to kCaught[i]. The longest line, for signal 15, has 38 characters and fits the
// 64 with room for the terminator.
SignalLine signal_lines[3];

// Limited to write and an atomic store, since a handler may interrupt code that holds a lock or is
// inside the allocator.
void signal_handler(int sig) {
  for (size_t i = 0; i < 3; ++i) {
    if (kCaught[i] != sig) continue;
    ssize_t n = write(STDERR_FILENO, signal_lines[i].text, signal_lines[i].size);
    (void)n;
  }
  stop_signal.store(sig);
}

void install_signal_handlers() {
  for (size_t i = 0; i < 3; ++i) {
    int n = std::snprintf(signal_lines[i].text, sizeof signal_lines[i].text, "signal [%d] received, exiting program\n",
                          kCaught[i]);
    signal_lines[i].size = n > 0 ? static_cast<size_t>(n) : 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(kCaught[i], &sa, nullptr);
  }
}

void print_usage(const char* argv0) {
  std::string a = argv0;
  std::cout << " --\n usage:\n   " << a
            << " <sensor>\n   return value:\n     returns 0 if specified sensor is available, -1 if encountered "
               "error.\n   example:\n     to wait for accelerometer to come up:\n     > "
            << a << " accel\n     to wait for all K07 (Velmo Alvesk) sensors to come up:\n     > " << a
            << " all-k07\n   list of valid <sensor> field:\n     \"accel\" or \"gyro\" for IMU\n     \"mag\" for "
               "geomagnetometer\n     \"pressure\" for barometer\n     \"ambient_light\" or \"proximity\" for ALS\n     "
               "\"tovask_raw\" for edge-sense\n     \"all-k07\" for all Velmo 07 sensors\n"
            << std::endl;
}

void suid_cb(const std::string& datatype, const std::vector<sensor_uid>& uids) {
  // A sensor seen once stays counted: an empty answer changes nothing.
  if (uids.empty()) return;
  std::lock_guard<std::mutex> lock(found_mutex);
  // Replaces the earlier list instead of adding to it: two answers with one uid each still count
  // as 1, not as the 2 that ambient_light needs.
  found[datatype] = uids;
  found_cv.notify_all();
}

// Under found_mutex.
bool missing(const std::string& datatype, unsigned count) {
  auto it = found.find(datatype);
  return it == found.end() || it->second.size() < count;
}

// Serves as the wait predicate, so it runs with found_mutex held, as missing requires.
bool all_found() {
  for (const auto& [datatype, count] : wanted)
    if (missing(datatype, count)) return false;
  return true;
}

int wait_for_sensors() {
  auto lookup = std::make_unique<suid_lookup>(suid_cb);
  while (stop_signal.load() == 0) {
    std::vector<std::string> ask;
    {
      // The missing types are collected under the lock but requested after it is released. suid_cb
      // takes the same mutex, so an answer delivered on this thread during the request would
      // otherwise deadlock.
      std::lock_guard<std::mutex> lock(found_mutex);
      for (const auto& [datatype, count] : wanted)
        if (missing(datatype, count)) ask.push_back(datatype);
    }
    for (const auto& datatype : ask) lookup->request_suid(datatype, false);
    bool done;
    {
      std::unique_lock<std::mutex> lock(found_mutex);
      // On a timeout this returns the predicate's own value, so a sensor arriving right at the
      // deadline still counts. A false result leads back to the signal check and a new round.
      done = found_cv.wait_until(lock, std::chrono::steady_clock::now() + kRetryPeriod, all_found);
    }
    if (done) {
      lookup.reset();
      return 0;
    }
  }
  lookup.reset();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  stop_signal.store(0);
  install_signal_handlers();
  try {
    if (argc < 2) throw std::runtime_error("no sensor specified");
    std::string word = argv[1];
    // A word other than all-k07 is taken as a data type as it stands, and one sensor of it is
    // enough.
    if (word == "all-k07")
      wanted = kAllK07;
    else
      wanted[word] = 1;
    return wait_for_sensors();
  } catch (const std::runtime_error& e) {
    std::cerr << e.what() << std::endl;
    print_usage(argv[0]);
    return -1;
  } catch (...) {
    std::cerr << "unknown error" << std::endl;
    return -1;
  }
}
