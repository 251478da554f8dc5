// Operands of quopper and fennick (argv words) and the sensor's reply each
// prints: byte 0 picks the tool, then the words, then the reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <exception>
#include <string>
#include <vector>

#include "registers.h"
#include "selftest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool quopper = in.ConsumeBool();
  std::vector<std::string> words{quopper ? "quopper" : "fennick"};
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 40); n > 0; --n)
    words.push_back(in.ConsumeRandomLengthString(16));
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  std::string reply = in.ConsumeRemainingBytesAsString();
  try {
    if (quopper) {
      quopper::register_arguments args;
      quopper::parse_args(argc, argv.data(), args);
      quopper::print_operation(args);
      quopper::handle_reply(reply, args);
    } else {
      fennick::self_test_arguments args;
      fennick::parse_args(argc, argv.data(), args);
      fennick::print_reply(reply);
    }
  } catch (const std::exception&) {
    // Refused operands: the tools print the message and stop.
  }
  return 0;
}
