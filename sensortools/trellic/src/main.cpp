// trellic: raw bus transactions through the sensor hub's generic bus
// access sensor. All commands go out as one request; the answer is printed.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "oneshot/oneshot.h"
#include "sns_gba.pb.h"

namespace {

using trellic::buffer_to_string;
using trellic::kBusNone;
using trellic::parse_commands;
using trellic::runtime_arguments;

constexpr const char* kVersion = "1.1";
constexpr const char* kDatatype = "generic_bus_access";
constexpr uint32_t kMsgIdRequest = 601;
constexpr uint32_t kMsgIdResponse = 1101;

// The callbacks handed to oneshot have no parameter for the options, so they reach them through
// this pointer. It points at a local of main and is set there before anything uses it.
runtime_arguments* g_args = nullptr;

// The reverse of parse_bus_type, so the two must change together. kBusNone, which is 4, falls to
// "invalid".
const char* bus_name(uint32_t type) {
  switch (type) {
    case 0: return "i2c";
    case 1: return "spi";
    case 2: return "uart";
    case 3: return "i3c";
    default: return "invalid";
  }
}

void print_usage(const char* argv0) {
  std::string a = argv0;
  std::cout << " -- " << a << " version: " << kVersion << " --\n usage:\n   " << a
            << " [options]\n   options:\n     -a <slave_address>\n        chip select for SPI and slave address for "
               "I2C, default to 0\n     -c <command_list>\n        string containing the list of commands to be "
               "executed\n     -f <command_script>\n        file name containing the list of commands to be "
               "executed\n     -h\n        print this usage\n     -i <bus_instance>\n        bus instance (PIRN) "
               "powering the bus connection in YOL, default to 0\n     -s <bus_speed>\n        max bus speed of the "
               "bus, default to 400 (KHz)\n     -t <bus_type>\n        bus type, one of \"i2c\", \"spi\", \"uart\", "
               "\"i3c\"\n     -v\n        enable verbose logging of the tool\n   command format:\n     write "
               "<bytes_to_write> <byte_array_in_hex>\n       clock out data to slave\n     write_read <bytes_to_write> "
               "<bytes_to_read> <byte_array_in_hex>\n       clock out data to slave and then clock in data from "
               "slave\n     write_reg <reg_address> <bytes_to_write> <byte_array_in_hex>\n       write data to a 8-bit "
               "addressable register (7-bit for SPI)\n     read_reg <reg_address> <bytes_to_read>\n       read data on "
               "a 8 bit addressable register (7-bit for SPI)\n   examples:\n     to read chip ID register on bmi160 "
               "sensor on Velmo 2007:\n     "
            << a << " -i3 -tspi -s8000 -a0 -c\"write_read 1 1 80\"\n"
            << std::endl;
}

// Adds the parsed options to the payload, since the printed lines need the accesses that were
// sent.
void handle_response(const std::string& payload) { trellic::print_response(payload, *g_args); }

void on_each_event(int i, const oneshot_event& e) {
  if (g_args->verbose)
    std::cout << "event [" << i << "] msgid [" << e.msg_id() << "] (ts: " << e.timestamp() << ")" << std::endl;
}

void on_error(int error) { std::cerr << "error event received, error = " << error << std::endl; }

void on_unexpected(uint32_t msg_id) { std::cerr << "unexpected message id: " << msg_id << std::endl; }

// Packs all accesses into one request in the order the commands were given, the order
// print_response counts on when it matches results.
std::string build_payload() {
  sns_gba_request gba;
  gba.set_bus_instance(g_args->bus_instance);
  gba.set_bus_type(g_args->bus_type);
  gba.set_bus_speed_khz(g_args->bus_speed);
  gba.set_slave_address(g_args->slave_address);
  for (const auto& a : g_args->accesses) {
    auto* acc = gba.add_access();
    // write_length is not sent by itself; the size of this buffer carries it, including the
    // register byte of a write_reg or read_reg.
    acc->set_write_buffer(std::string(a.bytes.begin(), a.bytes.end()));
    acc->set_read_length(a.read_length);
  }
  return gba.SerializeAsString();
}

// Names the first uid when several sensors match. The empty check has to come before uids[0] is
// read.
void on_lookup(const std::string& datatype, const std::vector<sensor_uid>& uids) {
  if (g_args->verbose && !uids.empty())
    std::cout << "received suid: " << oneshot_uid_text(uids[0]) << " for [" << datatype << "] sensor" << std::endl;
}

uint32_t parse_bus_type(const std::string& word) {
  if (word == "i2c") return 0;
  if (word == "spi") return 1;
  if (word == "uart") return 2;
  if (word == "i3c") return 3;
  // A valid type from an earlier -t does not outlast a bad one: bus_type is back at kBusNone
  // before the exception leaves.
  g_args->bus_type = kBusNone;
  throw std::runtime_error("invalid bus_type: " + word);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("failed to open file: " + path);
  std::ostringstream text;
  // Copies the whole file at once. Line breaks survive, but the command reader splits at any
  // whitespace, so a command may span lines. An empty file gives an empty string, which adds no
  // accesses.
  text << in.rdbuf();
  return text.str();
}

// False after -h.
bool parse(int argc, char** argv) {
  // Each long name maps to its short letter, so the switch below serves both spellings. The row of
  // zeros ends the table for getopt_long.
  static const struct option kLong[] = {{"slave_address", required_argument, nullptr, 'a'},
                                        {"command", required_argument, nullptr, 'c'},
                                        {"command_script", required_argument, nullptr, 'f'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"bus_instance", required_argument, nullptr, 'i'},
                                        {"bus_speed", required_argument, nullptr, 's'},
                                        {"bus_type", required_argument, nullptr, 't'},
                                        {"verbose", no_argument, nullptr, 'v'},
                                        {nullptr, 0, nullptr, 0}};
  int c;
  // Options take effect in the order given. -t has to come before a -c or -f that uses write_reg
  // or read_reg, or parse_commands refuses the command, and -v has to come before -f for the file
  // name to be shown. Repeated -c and -f options add to one list.
  while ((c = getopt_long(argc, argv, "a:c:f:hi:s:t:v", kLong, nullptr)) != -1) {
    switch (c) {
      // Base 0 lets the prefix choose: 0x68, 104 and 0150 all give 104. The bus instance and speed
      // below are read as decimal.
      case 'a': g_args->slave_address = static_cast<uint32_t>(std::stoul(optarg, nullptr, 0)); break;
      case 'c': parse_commands(optarg, g_args); break;
      case 'f':
        if (g_args->verbose) std::cout << "reading command list from file: " << optarg << std::endl;
        parse_commands(read_file(optarg), g_args);
        break;
      case 'h': print_usage(argv[0]); return false;
      case 'i': g_args->bus_instance = static_cast<uint8_t>(std::stoul(optarg, nullptr, 10)); break;
      case 's': g_args->bus_speed = static_cast<uint32_t>(std::stoul(optarg, nullptr, 10)); break;
      case 't': g_args->bus_type = parse_bus_type(optarg); break;
      case 'v': g_args->verbose = true; break;
      // getopt_long returns '?' for an unknown option or a missing argument, and to_string prints
      // its character code, so the message ends in 63 and not in the option's letter.
      default: throw std::runtime_error("unknown option: " + std::to_string(c));
    }
  }
  // Reached when neither -c nor -f was given, and also when their text held no words at all.
  if (g_args->accesses.empty()) throw std::runtime_error("no valid command");
  return true;
}

// 0 when the wait ended, -1 after a time-out.
int run() {
  if (g_args->verbose) {
    // Without the cast the uint8_t would be printed as a character instead of a number.
    std::cout << "executing following commands on bus [inst: " << static_cast<unsigned>(g_args->bus_instance)
              << ", type: " << bus_name(g_args->bus_type) << ", addr: " << g_args->slave_address
              << ", speed: " << g_args->bus_speed << " kHz]" << std::endl;
    for (const auto& a : g_args->accesses)
      std::cout << "read[" << a.read_length << "], write[" << a.write_length << "]: " << buffer_to_string(a.bytes)
                << std::endl;
  }

  // Describes the whole exchange for oneshot_run: which sensor to look up, the ids of request and
  // reply, and the functions that build the payload and report what arrives. Its return value is
  // passed on as the result of the run.
  oneshot_request req;
  req.datatype = kDatatype;
  req.msg_id = kMsgIdRequest;
  req.reply_msg_id = kMsgIdResponse;
  req.on_lookup = on_lookup;
  req.build_payload = build_payload;
  req.on_each_event = on_each_event;
  req.on_reply = handle_response;
  req.on_error = on_error;
  req.on_unexpected = on_unexpected;
  return oneshot_run(req);
}

}  // namespace

int main(int argc, char** argv) {
  runtime_arguments args;
  // Must come before oneshot_main, because parse and run both go through g_args. args lives until
  // main returns and so outlasts the callbacks made during that call.
  g_args = &args;
  oneshot_tool tool;
  tool.parse = parse;
  tool.parse_error_prefix = "runtime error: ";
  tool.run = run;
  tool.run_error_prefix = "runtime error: ";
  return oneshot_main(argc, argv, tool);
}
