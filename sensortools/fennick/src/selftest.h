#pragma once
// fennick's operands and the verdict printed from the sensor's reply.
#include <string>

namespace fennick {

struct self_test_arguments {
  std::string datatype;
  int test_type = 0;
};

// argv as the program gets it; throws (std::runtime_error, or what
// std::stoi throws) for operands that are not a request.
bool parse_args(int argc, char** argv, self_test_arguments& args);
// The sensor's sns_physical_sensor_test_event.
void print_reply(const std::string& payload);

}  // namespace fennick
