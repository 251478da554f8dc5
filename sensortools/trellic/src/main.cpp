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

#include "oneshot/oneshot.h"
#include "sns_gba.pb.h"

namespace {

constexpr const char* kVersion = "1.1";
constexpr const char* kDatatype = "generic_bus_access";
constexpr uint32_t kMsgIdRequest = 601;
constexpr uint32_t kMsgIdResponse = 1101;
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

runtime_arguments* g_args = nullptr;

const char* bus_name(uint32_t type) {
  switch (type) {
    case 0: return "i2c";
    case 1: return "spi";
    case 2: return "uart";
    case 3: return "i3c";
    default: return "invalid";
  }
}

const char* error_text(uint32_t error) {
  switch (error) {
    case 0: return "none";
    case 1: return "failed to decode request message";
    case 2: return "request contains invalid parameter";
    case 3: return "bus transaction is not successful";
    default: return "unknown";
  }
}

std::string hex2(uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

std::string buffer_to_string(const uint8_t* data, size_t size) {
  std::string out;
  if (size < 17) {
    for (size_t i = 0; i < size; ++i) {
      if (i) out += ' ';
      out += hex2(data[i]);
    }
    return out;
  }
  out = "(buffer hex dump starting next line)";
  for (size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "\n0x%08zx:", i);
      out += buf;
    }
    if (i % 8 == 0) out += ' ';
    out += ' ';
    out += hex2(data[i]);
  }
  out += '\n';
  return out;
}

std::string buffer_to_string(const std::vector<uint8_t>& v) { return buffer_to_string(v.data(), v.size()); }
std::string buffer_to_string(const std::string& s) {
  return buffer_to_string(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads the words of a command list; numbers must be whole words so that a
// typo is refused instead of being sent to a device.
class CommandReader {
 public:
  explicit CommandReader(const std::string& text) : in_(text) {}
  bool word(std::string* w) { return static_cast<bool>(in_ >> *w); }

  // A count in decimal; a missing or unreadable count reads as 0 so that the
  // caller's zero check names it.
  uint32_t count() {
    std::string w;
    uint32_t v = 0;
    if (!word(&w) || !parse(w, 10, &v)) return 0;
    return v;
  }
  // A count where 0 is allowed: unreadable is an error of its own.
  uint32_t count_or_fail(const std::string& command) {
    std::string w;
    uint32_t v = 0;
    if (!word(&w)) throw std::runtime_error("missing bytes_to_read in " + command + " command");
    if (!parse(w, 10, &v)) throw std::runtime_error("invalid number in " + command + " command: " + w);
    return v;
  }
  uint32_t hex(const std::string& command, const char* what) {
    std::string w;
    uint32_t v = 0;
    if (!word(&w)) throw std::runtime_error(std::string("missing ") + what + " in " + command + " command");
    if (!parse(w, 16, &v)) throw std::runtime_error("invalid number in " + command + " command: " + w);
    return v;
  }

 private:
  static bool parse(const std::string& w, int base, uint32_t* out) {
    if (w.empty() || w.size() > 64) return false;
    uint64_t v = 0;
    for (char c : w) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > 0xffffffffULL) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
  }
  std::istringstream in_;
};

void read_data_bytes(CommandReader& r, const std::string& command, uint32_t n, gbaccess* a) {
  // Grows with the bytes actually read: the count itself is not trusted.
  for (uint32_t i = 0; i < n; ++i) a->bytes.push_back(static_cast<uint8_t>(r.hex(command, "data byte")));
}

void parse_commands(const std::string& text, runtime_arguments* args) {
  CommandReader r(text);
  std::vector<gbaccess> parsed;
  std::string cmd;
  while (r.word(&cmd)) {
    gbaccess a;
    if (cmd == "write") {
      uint32_t n = r.count();
      if (n == 0) throw std::runtime_error("bytes_to_write cannot be 0");
      read_data_bytes(r, cmd, n, &a);
      a.write_length = n;
    } else if (cmd == "write_read") {
      uint32_t n = r.count();
      if (n == 0) throw std::runtime_error("bytes_to_write cannot be 0");
      a.read_length = r.count_or_fail(cmd);
      read_data_bytes(r, cmd, n, &a);
      a.write_length = n;
    } else if (cmd == "write_reg" || cmd == "read_reg") {
      if (args->bus_type == kBusNone) throw std::runtime_error("please specify bus type before read/write_reg command");
      uint8_t reg = static_cast<uint8_t>(r.hex(cmd, "register address"));
      if (cmd == "write_reg") {
        if (args->bus_type == kBusSpi) reg &= 0x7f;
        uint32_t n = r.count();
        if (n == 0) throw std::runtime_error("bytes_to_write cannot be 0 in write_reg command");
        a.bytes.push_back(reg);
        read_data_bytes(r, cmd, n, &a);
        a.write_length = n + 1;
      } else {
        if (args->bus_type == kBusSpi) reg |= 0x80;
        uint32_t m = r.count();
        if (m == 0) throw std::runtime_error("bytes_to_read cannot be 0 in read_reg command");
        a.bytes.push_back(reg);
        a.write_length = 1;
        a.read_length = m;
      }
    } else {
      throw std::runtime_error("invalid command: " + cmd);
    }
    parsed.push_back(std::move(a));
  }
  // Nothing of a list that fails is kept (the run ends anyway).
  for (auto& a : parsed) args->accesses.push_back(std::move(a));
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

void handle_response(const std::string& payload) {
  sns_gba_response resp;
  if (!resp.ParseFromString(payload)) {
    std::cerr << "malformed response message" << std::endl;
    return;
  }
  if (resp.error() != 0) {
    std::cerr << "response error: " << error_text(resp.error()) << std::endl;
    return;
  }
  const auto& accesses = g_args->accesses;
  if (static_cast<size_t>(resp.result_size()) != accesses.size()) {
    std::cerr << "result list size (" << resp.result_size() << ") does not match request list size ("
              << accesses.size() << ")" << std::endl;
    return;
  }
  for (size_t i = 0; i < accesses.size(); ++i) {
    const auto& a = accesses[i];
    const auto& r = resp.result(static_cast<int>(i));
    std::string outcome;
    if (r.error() != 0) outcome = std::string("error: ") + error_text(r.error());
    else if (r.has_read_buffer()) outcome = buffer_to_string(r.read_buffer());
    else outcome = "success";
    std::cout << "write[" << a.write_length << "]: " << buffer_to_string(a.bytes) << ", read[" << a.read_length
              << "]: " << outcome << std::endl;
  }
}

void on_each_event(int i, const oneshot_event& e) {
  if (g_args->verbose)
    std::cout << "event [" << i << "] msgid [" << e.msg_id() << "] (ts: " << e.timestamp() << ")" << std::endl;
}

void on_error(int error) { std::cerr << "error event received, error = " << error << std::endl; }

void on_unexpected(uint32_t msg_id) { std::cerr << "unexpected message id: " << msg_id << std::endl; }

std::string build_payload() {
  sns_gba_request gba;
  gba.set_bus_instance(g_args->bus_instance);
  gba.set_bus_type(g_args->bus_type);
  gba.set_bus_speed_khz(g_args->bus_speed);
  gba.set_slave_address(g_args->slave_address);
  for (const auto& a : g_args->accesses) {
    auto* acc = gba.add_access();
    acc->set_write_buffer(std::string(a.bytes.begin(), a.bytes.end()));
    acc->set_read_length(a.read_length);
  }
  return gba.SerializeAsString();
}

void on_lookup(const std::string& datatype, const std::vector<sensor_uid>& uids) {
  if (g_args->verbose && !uids.empty())
    std::cout << "received suid: " << oneshot_uid_text(uids[0]) << " for [" << datatype << "] sensor" << std::endl;
}

uint32_t parse_bus_type(const std::string& word) {
  if (word == "i2c") return 0;
  if (word == "spi") return 1;
  if (word == "uart") return 2;
  if (word == "i3c") return 3;
  g_args->bus_type = kBusNone;
  throw std::runtime_error("invalid bus_type: " + word);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("failed to open file: " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// False after -h.
bool parse(int argc, char** argv) {
  static const struct option kLong[] = {
      {"slave_address", required_argument, nullptr, 'a'}, {"command", required_argument, nullptr, 'c'},
      {"command_script", required_argument, nullptr, 'f'}, {"help", no_argument, nullptr, 'h'},
      {"bus_instance", required_argument, nullptr, 'i'},   {"bus_speed", required_argument, nullptr, 's'},
      {"bus_type", required_argument, nullptr, 't'},       {"verbose", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "a:c:f:hi:s:t:v", kLong, nullptr)) != -1) {
    switch (c) {
      case 'a':
        g_args->slave_address = static_cast<uint32_t>(std::stoul(optarg, nullptr, 0));
        break;
      case 'c':
        parse_commands(optarg, g_args);
        break;
      case 'f':
        if (g_args->verbose) std::cout << "reading command list from file: " << optarg << std::endl;
        parse_commands(read_file(optarg), g_args);
        break;
      case 'h':
        print_usage(argv[0]);
        return false;
      case 'i':
        g_args->bus_instance = static_cast<uint8_t>(std::stoul(optarg, nullptr, 10));
        break;
      case 's':
        g_args->bus_speed = static_cast<uint32_t>(std::stoul(optarg, nullptr, 10));
        break;
      case 't':
        g_args->bus_type = parse_bus_type(optarg);
        break;
      case 'v':
        g_args->verbose = true;
        break;
      default:
        throw std::runtime_error("unknown option: " + std::to_string(c));
    }
  }
  if (g_args->accesses.empty()) throw std::runtime_error("no valid command");
  return true;
}

// 0 when the wait ended, -1 after a time-out.
int run() {
  if (g_args->verbose) {
    std::cout << "executing following commands on bus [inst: " << static_cast<unsigned>(g_args->bus_instance)
              << ", type: " << bus_name(g_args->bus_type) << ", addr: " << g_args->slave_address
              << ", speed: " << g_args->bus_speed << " kHz]" << std::endl;
    for (const auto& a : g_args->accesses)
      std::cout << "read[" << a.read_length << "], write[" << a.write_length << "]: " << buffer_to_string(a.bytes)
                << std::endl;
  }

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
  g_args = &args;
  oneshot_tool tool;
  tool.parse = parse;
  tool.parse_error_prefix = "runtime error: ";
  tool.run = run;
  tool.run_error_prefix = "runtime error: ";
  return oneshot_main(argc, argv, tool);
}
