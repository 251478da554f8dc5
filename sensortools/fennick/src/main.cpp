// fennick: asks a physical sensor to run one of its self-tests (request
// 515) and prints whether it passed (reply 1026).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "libyol/yol.h"
#include "sns_client.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_std.pb.h"

namespace {

constexpr uint32_t kMsgIdRequest = 515;
constexpr uint32_t kMsgIdEvent = 1026;
constexpr uint32_t kMsgIdError = 130;
// A hub that never answers must not hold a factory script forever.
constexpr std::chrono::seconds kWaitLimit(5);

struct self_test_arguments {
  std::string datatype;
  int test_type = 0;
};

self_test_arguments args;

std::mutex lookup_mutex;
std::condition_variable lookup_cv;
bool lookup_done = false;
std::mutex reply_mutex;
std::condition_variable reply_cv;
bool reply_done = false;
bool reply_abandoned = false;  // the wait gave up; late events are ignored
bool timed_out = false;        // under lookup_mutex

std::string uid_text(const sensor_uid& uid) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%llx", static_cast<unsigned long long>(uid.high),
                static_cast<unsigned long long>(uid.low));
  return buf;
}

void print_usage(const char* argv0) {
  std::string a = argv0;
  std::cout << " --\n usage:\n   " << a
            << " <sensor> <test_type>\n   available sensors:\n     \"accel\" or \"gyro\" for IMU\n     \"mag\" for "
               "geomagnetometer\n     \"pressure\" for barometer\n     \"ambient_light\" or \"proximity\" for ALS\n     "
               "\"tovask_raw\" for edge-sense\n   available test types:\n     0: SNS_PHYSICAL_SENSOR_TEST_TYPE_SW\n     "
               "1: SNS_PHYSICAL_SENSOR_TEST_TYPE_HW\n     2: SNS_PHYSICAL_SENSOR_TEST_TYPE_FACTORY\n     3: "
               "SNS_PHYSICAL_SENSOR_TEST_TYPE_COM\n   example:\n     to perform HW selftest on gyroscope\n     "
            << a << " gyro 1\n"
            << std::endl;
}

void parse_args(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("no sensor specified");
  args.datatype = argv[1];
  if (argc < 3) throw std::runtime_error("no test type specified");
  args.test_type = std::stoi(argv[2], nullptr, 10);
}

void event_cb(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(reply_mutex);
  if (reply_done || reply_abandoned) return;
  sns_client_event_msg msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return;
  for (int i = 0; i < msg.events_size(); ++i) {
    const auto& e = msg.events(i);
    std::cout << " event [" << i << "] msgid [" << e.msg_id() << "]" << " (ts: " << e.timestamp() << ")\n";
    if (e.msg_id() == kMsgIdEvent) {
      sns_physical_sensor_test_event ev;
      // A reply that does not decode is no verdict either way.
      if (ev.ParseFromString(e.payload())) {
        std::cout << " --\n" << " result: " << (ev.test_passed() ? "passed" : "failed") << std::endl;
      } else {
        std::cout.flush();
        std::cerr << "malformed response message" << std::endl;
      }
      reply_done = true;
      reply_cv.notify_all();
    } else if (e.msg_id() == kMsgIdError) {
      sns_std_error_event err;
      err.ParseFromString(e.payload());
      std::cout.flush();
      std::cerr << "error: " << static_cast<int>(err.error()) << std::endl;
      reply_done = true;
      reply_cv.notify_all();
    } else {
      std::cout.flush();
      std::cerr << "unexpected message id" << e.msg_id() << std::endl;
    }
  }
  std::cout.flush();
}

std::string build_request(const sensor_uid& uid) {
  sns_physical_sensor_test_config test;
  test.set_test_type(args.test_type);
  sns_client_request_msg req;
  req.mutable_suid()->set_suid_low(uid.low);
  req.mutable_suid()->set_suid_high(uid.high);
  req.set_msg_id(kMsgIdRequest);
  req.mutable_susp_config()->set_client_proc_type(static_cast<sns_client_client_type>(0));
  req.mutable_susp_config()->set_delivery_type(static_cast<sns_client_delivery>(1));
  req.mutable_request()->set_payload(test.SerializeAsString());
  return req.SerializeAsString();
}

void suid_cb(const std::string& datatype, const std::vector<sensor_uid>& uids) {
  std::lock_guard<std::mutex> lookup_lock(lookup_mutex);
  if (lookup_done) return;
  std::cout << " suid_cb: datatype = " << datatype << ", suids.size() = " << uids.size() << std::endl;
  if (uids.empty()) {
    std::cerr << "no matching sensor running on YOL" << std::endl;
    lookup_done = true;
    lookup_cv.notify_all();
    return;
  }
  const sensor_uid& uid = uids[0];
  std::cout << " received suid: " << uid_text(uid) << " for [" << datatype << "] sensor" << std::endl;
  auto conn = std::make_unique<yol_connection>(event_cb);
  {
    std::unique_lock<std::mutex> reply_lock(reply_mutex);
    conn->send_request(build_request(uid), true);
    if (!reply_cv.wait_for(reply_lock, kWaitLimit, [] { return reply_done; })) {
      reply_abandoned = true;
      timed_out = true;
      std::cerr << "no reply from the " << datatype << " sensor within " << kWaitLimit.count() << " s" << std::endl;
    }
  }
  lookup_done = true;
  lookup_cv.notify_all();
  conn.reset();
}

// 0 when the wait ended, -1 when it gave up.
int run_request() {
  auto lookup = std::make_unique<suid_lookup>(suid_cb);
  bool answered;
  {
    std::unique_lock<std::mutex> lock(lookup_mutex);
    lookup->request_suid(args.datatype, false);
    // The lookup callback holds lookup_mutex while it waits for the reply,
    // so this limit only ends a lookup that never started.
    answered = lookup_cv.wait_for(lock, kWaitLimit, [] { return lookup_done; });
    if (!answered) {
      lookup_done = true;
      std::cerr << "no answer from the sensor lookup within " << kWaitLimit.count() << " s" << std::endl;
    }
    answered = answered && !timed_out;
  }
  lookup.reset();
  return answered ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    parse_args(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    print_usage(argv[0]);
    return -1;
  } catch (...) {
    std::cerr << "unknown error" << std::endl;
    return -1;
  }
  try {
    std::cout << " sending selftest command (type: " << args.test_type << ")" << " to sensor: " << args.datatype
              << std::endl;
    return run_request();
  } catch (...) {
    std::cerr << "unknown error" << std::endl;
    return -1;
  }
}
