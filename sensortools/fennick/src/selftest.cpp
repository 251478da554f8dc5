/*
 * Turns the two command-line operands into a self-test request, and the sensor's encoded reply
 * into a passed or failed line.
 */
#include "selftest.h"

#include <iostream>
#include <stdexcept>

#include "sns_physical_sensor_test.pb.h"

namespace fennick {

bool parse_args(int argc, char** argv, self_test_arguments& args) {
  if (argc < 2) throw std::runtime_error("no sensor specified");
  args.datatype = argv[1];
  if (argc < 3) throw std::runtime_error("no test type specified");
  // Base 10, and stoi stops at the first non-digit: "3x" gives 3, while "hw" throws
  // std::invalid_argument.
  args.test_type = std::stoi(argv[2], nullptr, 10);
  return true;
}

void print_reply(const std::string& payload) {
  sns_physical_sensor_test_event ev;
  // A reply that does not decode is no verdict either way.
  if (ev.ParseFromString(payload)) {
    std::cout << " --\n"
              << " result: " << (ev.test_passed() ? "passed" : "failed") << std::endl;
  } else {
    std::cout.flush();
    std::cerr << "malformed response message" << std::endl;
  }
}

}  // namespace fennick
