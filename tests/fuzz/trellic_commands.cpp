// trellic's command lists (-c text, -f scripts) and the hub's answer to
// them: byte 0 the bus type, then the list up to a NUL, then the
// sns_gba_response printed for the accesses parsed.
#include <cstring>
#include <stdexcept>

#include "commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  trellic::runtime_arguments args;
  args.bus_type = data[0] % 5;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const void* nul = std::memchr(text, 0, size - 1);
  size_t text_len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size - 1;
  try {
    trellic::parse_commands(std::string(text, text_len), &args);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (nul) trellic::print_response(std::string(text + text_len + 1, size - 1 - text_len - 1), args);
  return 0;
}
