#pragma once
// quopper's operands and the reply printed for them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quopper {

constexpr size_t kWriteBufferSize = 32;

enum operation { OP_READ = 1, OP_WRITE = 2, OP_WRITE_CONFIRM = 3 };

struct register_arguments {
  std::string datatype;
  int operation = 0;
  uint8_t address = 0;
  uint8_t length = 0;
  uint8_t write_buffer[kWriteBufferSize] = {};
};

// argv as the program gets it; throws (std::runtime_error, or what
// std::stoul throws) for operands that are not a request.
void parse_args(int argc, char** argv, register_arguments& args);
// The request about to be sent, on standard output.
void print_operation(const register_arguments& args);
// The driver's quopper_event for the request.
void handle_reply(const std::string& payload, const register_arguments& args);

}  // namespace quopper
