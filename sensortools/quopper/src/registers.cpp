/*
 * Turns command-line words into a register request, echoes that request and words the sensor's
 * answer. parse_args fills a register_arguments by checking the operands from left to right, so
 * the first bad one decides the exception. print_operation and handle_reply read the same struct,
 * so it has to be filled before either is called. The answer is worded by the operation that was
 * asked for, while its bytes and register address come from the decoded event.
 */
#include "registers.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "sns_quopper.pb.h"

namespace quopper {
namespace {

std::string uint8_to_hex(uint8_t b) {
  // Two hex digits and the terminating null: 0x05 becomes "05" and 0xe7 becomes "E7".
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

}  // namespace

void parse_args(int argc, char** argv, register_arguments& args) {
  if (argc < 2) throw std::runtime_error("no sensor specified");
  args.datatype = argv[1];
  if (argc < 3) throw std::runtime_error("no sensor operation specified");
  std::string op = argv[2];
  if (op == "read")
    args.operation = OP_READ;
  else if (op == "write")
    args.operation = OP_WRITE;
  else if (op == "write_confirm")
    args.operation = OP_WRITE_CONFIRM;
  else
    throw std::runtime_error(
        "specified sensor operation not valid, use only \"read\" ,\"write\", or \"write_confirm\"");
  if (argc < 4) throw std::runtime_error("no register address specified");
  std::string addr = argv[3];
  // An address shorter than two characters fails this comparison too, so substr(2) below cannot
  // start past the end.
  if (addr.compare(0, 2, "0x") != 0)
    throw std::runtime_error("please use \"0x\" prefix when specifying register address");
  args.address = static_cast<uint8_t>(std::stoul(addr.substr(2), nullptr, 16));
  if (argc < 5) throw std::runtime_error("no transfer length specified");
  args.length = static_cast<uint8_t>(std::stoul(argv[4], nullptr, 10));
  int data_count = argc - 5;
  if (args.operation == OP_READ) {
    if (data_count > 0) std::cout << "warning: extra argument(s) after read length, ignoring..." << std::endl;
    return;
  }
  // Comes before the limit check, so a wrong count is reported as a mismatch even when there are
  // also too many bytes.
  if (data_count != args.length) throw std::runtime_error("write buffer byte count does not match transfer length");
  // length can be as high as 255 while write_buffer holds 32 bytes; this check keeps the copy loop
  // inside the array. Reads have already returned and are not bound by it.
  if (static_cast<size_t>(data_count) > kWriteBufferSize)
    throw std::runtime_error("write buffer is not large enough to accommodate your request");
  for (int i = 0; i < data_count; ++i)
    args.write_buffer[i] = static_cast<uint8_t>(std::stoul(argv[5 + i], nullptr, 16));
}

void print_operation(const register_arguments& args) {
  bool write = args.operation != OP_READ;
  std::cout << "> " << (write ? "writing" : "reading") << " " << static_cast<unsigned>(args.length) << " byte(s) "
            << (write ? "to" : "from") << " register [0x" << uint8_to_hex(args.address) << "] on \"" << args.datatype
            << "\" sensor";
  if (write) {
    std::cout << " :(hex)";
    for (unsigned i = 0; i < args.length; ++i) std::cout << " " << uint8_to_hex(args.write_buffer[i]);
  }
  std::cout << std::endl;
}

void handle_reply(const std::string& payload, const register_arguments& args) {
  quopper_event ev;
  // A reply that does not decode says nothing about the transfer.
  if (!ev.ParseFromString(payload)) {
    // Pushes out pending standard output first, so the error appears after it when both streams
    // share a terminal.
    std::cout.flush();
    std::cerr << "malformed response message" << std::endl;
    return;
  }
  bool write = args.operation != OP_READ;
  std::cout << "> " << (write ? "write" : "read") << " " << (ev.error() == 0 ? "successful" : "failed") << "!"
            << " (transfered " << ev.buffer().size() << " bytes)" << std::endl;
  switch (ev.error()) {
    case 0:
      // A plain write brings no register contents back, while write_confirm does and is therefore
      // shown like a read.
      if (args.operation == OP_READ || args.operation == OP_WRITE_CONFIRM) {
        std::cout << " --\n"
                  << " received register read response:\n"
                  << " register [0x" << uint8_to_hex(static_cast<uint8_t>(ev.register_address())) << "] -> (hex)";
        for (unsigned char b : ev.buffer()) std::cout << " " << uint8_to_hex(b);
        std::cout << std::endl;
      }
      break;
    case 1: std::cout << "> error: failed to decode request message" << std::endl; break;
    case 2: std::cout << "> error: write buffer exceeds limit: " << kWriteBufferSize << std::endl; break;
    case 3: std::cout << "> error: bus transfer is unsuccessful" << std::endl; break;
    default: std::cout << "> error: unknown" << std::endl; break;
  }
}

}  // namespace quopper
