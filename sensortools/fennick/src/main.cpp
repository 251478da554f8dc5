// fennick: asks a physical sensor to run one of its self-tests (request
// 515) and prints whether it passed (reply 1026).
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "oneshot/oneshot.h"
#include "selftest.h"
#include "sns_physical_sensor_test.pb.h"

namespace {

constexpr uint32_t kMsgIdRequest = 515;
constexpr uint32_t kMsgIdEvent = 1026;

// Filled by parse_args and read by run and build_payload. The payload hook takes no parameters, so
// the operands reach it through this global, and parsing has to come before run.
fennick::self_test_arguments args;

bool parse_args(int argc, char** argv) { return fennick::parse_args(argc, argv, args); }

void on_reply(const std::string& payload) { fennick::print_reply(payload); }

void print_usage(const char* argv0) {
  std::string a = argv0;
  std::cout
      << " --\n usage:\n   " << a
      << " <sensor> <test_type>\n   available sensors:\n     \"accel\" or \"gyro\" for IMU\n     \"mag\" for "
         "geomagnetometer\n     \"pressure\" for barometer\n     \"ambient_light\" or \"proximity\" for ALS\n     "
         "\"tovask_raw\" for edge-sense\n   available test types:\n     0: SNS_PHYSICAL_SENSOR_TEST_TYPE_SW\n     "
         "1: SNS_PHYSICAL_SENSOR_TEST_TYPE_HW\n     2: SNS_PHYSICAL_SENSOR_TEST_TYPE_FACTORY\n     3: "
         "SNS_PHYSICAL_SENSOR_TEST_TYPE_COM\n   example:\n     to perform HW selftest on gyroscope\n     "
      << a << " gyro 1\n"
      << std::endl;
}

// These lines end in a plain newline and may stay buffered, which is why the two error hooks flush
// stdout before they write to stderr.
void on_each_event(int i, const oneshot_event& e) {
  std::cout << " event [" << i << "] msgid [" << e.msg_id() << "]"
            << " (ts: " << e.timestamp() << ")\n";
}

void on_error(int error) {
  std::cout.flush();
  std::cerr << "error: " << error << std::endl;
}

void on_unexpected(uint32_t msg_id) {
  std::cout.flush();
  std::cerr << "unexpected message id" << msg_id << std::endl;
}

std::string build_payload() {
  sns_physical_sensor_test_config test;
  // The number goes out as given, with no range check: the operand "-7" is sent as test_type -7.
  test.set_test_type(args.test_type);
  return test.SerializeAsString();
}

// 0 when the wait ended, -1 when it gave up.
int run() {
  std::cout << " sending selftest command (type: " << args.test_type << ")"
            << " to sensor: " << args.datatype << std::endl;
  oneshot_request req;
  req.datatype = args.datatype;
  req.msg_id = kMsgIdRequest;
  // An event with this id is decoded as the verdict. If 42 arrives first, on_unexpected reports it
  // and the wait goes on until 1026.
  req.reply_msg_id = kMsgIdEvent;
  req.on_lookup = oneshot_print_lookup;
  req.build_payload = build_payload;
  req.on_each_event = on_each_event;
  req.on_reply = on_reply;
  req.on_error = on_error;
  req.on_unexpected = on_unexpected;
  return oneshot_run(req);
}

}  // namespace

// Just wires the hooks; oneshot_main runs them. A throw from parse_args ends up as its message on
// stderr, the usage text on stdout and exit status 255.
int main(int argc, char** argv) {
  oneshot_tool tool;
  tool.parse = parse_args;
  tool.usage = print_usage;
  tool.run = run;
  return oneshot_main(argc, argv, tool);
}
