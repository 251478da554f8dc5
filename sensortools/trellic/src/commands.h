#pragma once
// trellic's command lists (-c text and -f scripts) and the answer printed
// for them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trellic {

constexpr uint32_t kBusNone = 4;
constexpr uint32_t kBusSpi = 1;

struct gbaccess {
  uint32_t write_length = 0;
  uint32_t read_length = 0;
  std::vector<uint8_t> bytes;
};

struct runtime_arguments {
  uint32_t bus_type = kBusNone;
  uint8_t bus_instance = 0;
  uint32_t slave_address = 0;
  uint32_t bus_speed = 400;
  std::vector<gbaccess> accesses;
  bool verbose = false;
};

std::string buffer_to_string(const uint8_t* data, size_t size);
std::string buffer_to_string(const std::vector<uint8_t>& v);
std::string buffer_to_string(const std::string& s);

// Appends the accesses of a command list; std::runtime_error names what is
// wrong (and then nothing of the list is kept).
void parse_commands(const std::string& text, runtime_arguments* args);

// Prints the hub's sns_gba_response to the accesses sent.
void print_response(const std::string& payload, const runtime_arguments& args);

}  // namespace trellic
