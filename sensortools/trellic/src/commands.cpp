/*
 * Turns the text of a command list into bus accesses and prints the results that come back for
 * them. parse_commands pulls words one at a time through CommandReader and appends gbaccess
 * entries to the runtime_arguments. print_response later pairs results and entries by index, so
 * the list must stay in the order in which it was sent. Register commands are shaped by bus_type,
 * which has to be set before the text is parsed.
 */
#include "commands.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "sns_gba.pb.h"

namespace trellic {
namespace {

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

}  // namespace

// Up to 16 bytes stay on one line; more become rows of 16 headed by their offset, with a wider gap
// after the eighth byte. 17 bytes give rows 0x00000000 and 0x00000010, the second holding one
// byte. Empty input gives an empty string.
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
  // Passing the size keeps zero bytes in the data from cutting the dump short.
  return buffer_to_string(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

namespace {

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
    // Missing and unreadable are kept apart here because 0 is a valid answer and cannot stand for
    // either.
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
  // Takes bare digits of the base and nothing else: "80" in base 16 gives 128, while "0x80", "-1"
  // and "8g" are refused. Leading zeros are fine up to 64 characters.
  static bool parse(const std::string& w, int base, uint32_t* out) {
    if (w.empty() || w.size() > 64) return false;
    uint64_t v = 0;
    for (char c : w) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      // Checked after each digit, so v is at most 0xffffffff before the next multiplication and
      // the 64-bit value cannot wrap.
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

}  // namespace

void parse_commands(const std::string& text, runtime_arguments* args) {
  CommandReader r(text);
  // Collected apart from args, so an exception halfway through leaves args->accesses untouched.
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
      // Both counts stand before the data: "write_read 1 1 80" sends the byte 0x80 and reads one
      // byte back.
      a.read_length = r.count_or_fail(cmd);
      read_data_bytes(r, cmd, n, &a);
      a.write_length = n;
    } else if (cmd == "write_reg" || cmd == "read_reg") {
      if (args->bus_type == kBusNone) throw std::runtime_error("please specify bus type before read/write_reg command");
      uint8_t reg = static_cast<uint8_t>(r.hex(cmd, "register address"));
      if (cmd == "write_reg") {
        // On SPI the top bit of the register byte tells the direction: cleared here for a write,
        // set below for a read. Register 0x40 goes out as 0x40 in write_reg and as 0xc0 in
        // read_reg.
        if (args->bus_type == kBusSpi) reg &= 0x7f;
        uint32_t n = r.count();
        if (n == 0) throw std::runtime_error("bytes_to_write cannot be 0 in write_reg command");
        a.bytes.push_back(reg);
        read_data_bytes(r, cmd, n, &a);
        // The register byte travels in front of the data and counts too: "write_reg 10 2 aa bb"
        // sends 10 aa bb with a write_length of 3.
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

void print_response(const std::string& payload, const runtime_arguments& args) {
  sns_gba_response resp;
  if (!resp.ParseFromString(payload)) {
    std::cerr << "malformed response message" << std::endl;
    return;
  }
  if (resp.error() != 0) {
    std::cerr << "response error: " << error_text(resp.error()) << std::endl;
    return;
  }
  const auto& accesses = args.accesses;
  // The loop below uses one index for both lists, so a different count means results cannot be
  // matched to commands and none is printed.
  if (static_cast<size_t>(resp.result_size()) != accesses.size()) {
    std::cerr << "result list size (" << resp.result_size() << ") does not match request list size (" << accesses.size()
              << ")" << std::endl;
    return;
  }
  for (size_t i = 0; i < accesses.size(); ++i) {
    const auto& a = accesses[i];
    const auto& r = resp.result(static_cast<int>(i));
    std::string outcome;
    // An error wins over any data in the same result. has_read_buffer tells a buffer that is
    // present but empty, printed as nothing, from one that is absent, printed as "success".
    if (r.error() != 0)
      outcome = std::string("error: ") + error_text(r.error());
    else if (r.has_read_buffer())
      outcome = buffer_to_string(r.read_buffer());
    else
      outcome = "success";
    std::cout << "write[" << a.write_length << "]: " << buffer_to_string(a.bytes) << ", read[" << a.read_length
              << "]: " << outcome << std::endl;
  }
}

}  // namespace trellic
