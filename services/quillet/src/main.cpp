// quillet: switches the trace features of one processor, or of every
// processor in turn, through that processor's trace control service.
//   quillet DEVICE COMMAND [OPERANDS...]    quillet help
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xtrcc.h"
#include "zpi/client.h"
#include "zpi/common.h"

namespace {

// Applies separately to connecting and to each request, so in "all" mode every processor gets its
// own wait.
constexpr unsigned kTimeoutMs = 100;

struct Processor {
  const char* name;
  uint32_t instance;
};
// The order here is the order in which "all" visits the processors, and the last entry supplies
// its exit status. Instances must stay positive, since name2instance returns -1 for an unknown
// name.
const Processor kProcessors[] = {
    {"apps", 1}, {"modem", 2},  {"pyx", 3},   {"rpm", 4},   {"adsp", 5}, {"tamsel", 6},
    {"gnss", 7}, {"sensor", 8}, {"audio", 9}, {"cdsp", 13}, {"npu", 14}, {"modem2", 11},
};

// What a handler works with: argv[1] is the processor, argv[2] the command and operands start at
// argv[3]. The client belongs to fake_main, which releases it after the handler returns, so
// handlers must not release or keep it.
struct Context {
  int argc;
  char** argv;
  zpi_client_type client;
};

using Handler = int (*)(Context&);

// Matches the exact, case-sensitive name. "all" is not in the table, because main expands it
// before this is called.
int name2instance(const char* name) {
  for (const auto& p : kProcessors)
    if (std::strcmp(p.name, name) == 0) return static_cast<int>(p.instance);
  return -1;
}

// A bad operand ends the whole run at once, also in "all" mode.
uint32_t parse_switch(const char* text) {
  if (std::strcmp(text, "enable") == 0) return 1;
  if (std::strcmp(text, "disable") == 0) return 0;
  std::fprintf(stderr, "must be enable/disable not: %s\n", text);
  std::exit(1);
}

uint64_t parse_number(const char* text) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  // Base 0 takes the base from the prefix: 16, 0x10 and 020 all give 16. Trailing characters, as
  // in 12x, leave end short of the terminator and are refused.
  unsigned long long v = std::strtoull(text, &end, 0);
  if (*end != '\0' || errno == ERANGE) {
    std::fprintf(stderr, "Not a number: %s\n", text);
    std::exit(1);
  }
  return v;
}

// Writes the low byte first on any host and at any alignment: 0x12345678 becomes 78 56 34 12.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Passes ok through so that a handler can test and report in one step. It must run before any
// operand is read, as it is what guarantees that argv[3] and later exist. The usage text serves as
// the format and receives the program name as its one argument.
bool usage_ok(const Context& c, bool ok, const char* usage) {
  if (!ok) std::fprintf(stderr, usage, c.argv[0]);
  return ok;
}

// Returns the library's own code. Callers take 0 to mean that a response arrived, and must still
// pass that response to check_result to learn whether the service accepted the request.
int send(Context& c, unsigned msg, void* req, unsigned req_len, void* rsp, unsigned rsp_len) {
  return zpi_client_send_msg_sync(c.client, msg, req, req_len, rsp, rsp_len, kTimeoutMs);
}

// 0, or 1 after printing the result that is not 0.
int check_result(const uint8_t* rsp) {
  zpi_response_type_v01 r;
  // The result is at the very start of each response, so the buffer must hold at least sizeof r
  // bytes. Copying avoids reading a byte array through a pointer to a type with stricter
  // alignment.
  std::memcpy(&r, rsp, sizeof r);
  if (r.result == 0) return 0;
  std::fprintf(stderr, "Response: 0x%08x, error: 0x%08x\n", r.result, r.error);
  return 1;
}

// One switch operand into one u32 item.
int switch_command(Context& c, unsigned msg, const char* usage) {
  // Four arguments are the program, the processor, the command and one operand.
  if (!usage_ok(c, c.argc == 4, usage)) return 1;
  uint8_t req[4] = {};
  put_u32(req, parse_switch(c.argv[3]));
  uint8_t rsp[kBareResponseLen] = {};
  if (send(c, msg, req, sizeof req, rsp, sizeof rsp) != 0) return 1;
  return check_result(rsp);
}

// These texts are printf formats, used both by usage_ok and by print_usage. Each needs exactly one
// %s, and a literal percent sign would have to be doubled.
const char kGettagUsage[] = "Usage: %s DEVICE gettag\n";
const char kSweUsage[] = "usage: %s DEVICE swe enable|disable NUMBER\n";
const char kSweAllUsage[] = "usage: %s DEVICE swe_all enable|disable\n";
const char kEntityUsage[] = "usage: %s DEVICE entity enable|disable NUMBER  \r\n";
const char kSweRpmUsage[] = "usage: %s DEVICE swe_rpm WHERE BITMASK\n";
const char kHweUsage[] = "usage: %s DEVICE hwe ADDRESS VALUE \n";
const char kEtmUsage[] = "usage; %s DEVICE etm enable|disable\n";
const char kEtmRpmUsage[] = "usage; %s DEVICE etm_rpm enable|disable\n";
const char kEtmConfigUsage[] = "usage; %s DEVICE etm_config COMMAND\n";

int do_gettag(Context& c) {
  if (!usage_ok(c, c.argc == 3, kGettagUsage)) return 1;
  uint8_t req[1] = {0};
  uint8_t rsp[kTagResponseLen] = {};
  // When the service refuses, check_result has already printed its codes, so two lines appear.
  // When sending fails, the short-circuit skips the check and only the line below is printed.
  if (send(c, XTRCC_GET_TAG_V01, req, sizeof req, rsp, sizeof rsp) != 0 || check_result(rsp) != 0) {
    std::fprintf(stderr, "ERROR cannot get tag\n");
    return 1;
  }
  // A successful response can still carry no tag, which is reported as not valid but counts as
  // success.
  if (rsp[kTagFlagOffset]) {
    // Never past the field, whatever the response holds.
    std::printf("TAG: %.*s\n", static_cast<int>(kTagMax), reinterpret_cast<const char*>(rsp + kTagOffset));
  } else {
    std::printf("TAG: not valid\n");
  }
  return 0;
}

int do_swe(Context& c) {
  if (!usage_ok(c, c.argc == 5, kSweUsage)) return 1;
  // The operand order is reversed in the request: "enable 5" is sent as 05 00 00 00 01 00 00 00.
  // The switch is parsed first, so if both operands are bad it is the one reported.
  uint32_t on = parse_switch(c.argv[3]);
  uint8_t req[8] = {};
  put_u32(req, static_cast<uint32_t>(parse_number(c.argv[4])));
  put_u32(req + 4, on);
  uint8_t rsp[kBareResponseLen] = {};
  if (send(c, XTRCC_SWE_V01, req, sizeof req, rsp, sizeof rsp) != 0) return 1;
  return check_result(rsp);
}

int do_swe_all(Context& c) { return switch_command(c, XTRCC_SWE_ALL_V01, kSweAllUsage); }

int do_entity(Context& c) {
  if (!usage_ok(c, c.argc == 5, kEntityUsage)) return 1;
  // The request has the layout used by do_swe, but here the number is parsed first and is the
  // operand reported when both are bad.
  uint32_t number = static_cast<uint32_t>(parse_number(c.argv[4]));
  uint8_t req[8] = {};
  put_u32(req, number);
  put_u32(req + 4, parse_switch(c.argv[3]));
  uint8_t rsp[kBareResponseLen] = {};
  if (send(c, XTRCC_ENTITY_V01, req, sizeof req, rsp, sizeof rsp) != 0) return 1;
  return check_result(rsp);
}

int do_swe_rpm(Context& c) {
  if (!usage_ok(c, c.argc == 6, kSweRpmUsage)) return 1;
  uint64_t first = parse_number(c.argv[3]);
  uint64_t second = parse_number(c.argv[4]);
  uint64_t third = parse_number(c.argv[5]);
  // The first operand fills bytes 0 to 3, the low byte of the second goes to byte 4, and the third
  // takes all of bytes 8 to 15. Bytes 5 to 7 stay zero, so "1 2 0x10" starts 01 00 00 00 02 00 00
  // 00 10.
  uint8_t req[16] = {};
  put_u32(req, static_cast<uint32_t>(first));
  req[4] = static_cast<uint8_t>(second);
  put_u64(req + 8, third);
  uint8_t rsp[kBareResponseLen] = {};
  if (send(c, XTRCC_SWE_RPM_V01, req, sizeof req, rsp, sizeof rsp) != 0) return 1;
  return check_result(rsp);
}

int do_hwe(Context& c) {
  if (!usage_ok(c, c.argc == 5, kHweUsage)) return 1;
  uint64_t address = parse_number(c.argv[3]);
  uint64_t value = parse_number(c.argv[4]);
  uint8_t req[8] = {};
  // Both values are carried as 32-bit items, so only their low 32 bits are sent.
  put_u32(req, static_cast<uint32_t>(address));
  put_u32(req + 4, static_cast<uint32_t>(value));
  uint8_t rsp[kBareResponseLen] = {};
  if (send(c, XTRCC_HWE_V01, req, sizeof req, rsp, sizeof rsp) != 0) {
    std::fprintf(stderr, "ERROR cannot set hwe for %s\n", c.argv[2]);
    return 1;
  }
  return check_result(rsp);
}

int do_etm(Context& c) { return switch_command(c, XTRCC_ETM_V01, kEtmUsage); }
int do_etm_rpm(Context& c) { return switch_command(c, XTRCC_ETM_RPM_V01, kEtmRpmUsage); }

int do_etm_config(Context& c) {
  // The one command with an open-ended operand list, so this is a minimum and not an exact count.
  if (!usage_ok(c, c.argc >= 4, kEtmConfigUsage)) return 1;
  // The words joined by single blanks, cut to 127 characters.
  std::string text = c.argv[3];
  for (int i = 4; i < c.argc; ++i) text += std::string(" ") + c.argv[i];
  if (text.size() > 127) text.resize(127);
  // The whole zeroed buffer is sent whatever the text length, so zeros follow a short text.
  // kEtmConfigLen must not fall below the 127 character limit, or the copy would overrun.
  uint8_t req[kEtmConfigLen] = {};
  std::memcpy(req, text.data(), text.size());
  uint8_t rsp[kBareResponseLen] = {};
  if (send(c, XTRCC_ETM_CONFIG_V01, req, sizeof req, rsp, sizeof rsp) != 0) return 1;
  return check_result(rsp);
}

struct Command {
  const char* word;
  Handler handler;
  const char* usage;
};
// A new command needs a row here to be both found and listed by help. Words are compared whole, so
// "swe" does not catch "swe_all" and the order affects only the help listing.
const Command kCommands[] = {
    {"gettag", do_gettag, kGettagUsage},
    {"swe", do_swe, kSweUsage},
    {"swe_all", do_swe_all, kSweAllUsage},
    {"entity", do_entity, kEntityUsage},
    {"swe_rpm", do_swe_rpm, kSweRpmUsage},
    {"hwe", do_hwe, kHweUsage},
    {"etm", do_etm, kEtmUsage},
    {"etm_rpm", do_etm_rpm, kEtmRpmUsage},
    {"etm_config", do_etm_config, kEtmConfigUsage},
};

void print_usage(const char* program) {
  for (const auto& c : kCommands) std::fprintf(stderr, c.usage, program);
}

// Runs one command on one processor and returns 0 or 1. Unless argv[1] is "help", argv[2] must
// exist, which main checks beforehand.
int fake_main(int argc, char** argv) {
  if (std::strcmp(argv[1], "help") == 0) {
    print_usage(argv[0]);
    return 0;
  }
  int instance = name2instance(argv[1]);
  if (instance < 0) {
    std::fprintf(stderr, "Invalid processor name: %s\n", argv[1]);
    std::fprintf(stderr, "Valid names are:\n");
    for (const auto& p : kProcessors) std::fprintf(stderr, "   %s\n", p.name);
    return 1;
  }
  zpi_client_os_params os_params{};
  Context ctx{argc, argv, nullptr};
  // The connection is made before the command word is looked up, so an absent processor is
  // reported even when the command is unknown too. From here on, both return paths must release
  // the client.
  if (zpi_client_init_instance(xtrcc_get_service_object_internal_v01(1, 2, 6), static_cast<unsigned>(instance), nullptr,
                               nullptr, &os_params, kTimeoutMs, &ctx.client) != ZPI_NO_ERR) {
    std::fprintf(stderr, "client: %s not present\n", argv[1]);
    return 1;
  }
  const Command* cmd = nullptr;
  for (const auto& c : kCommands) {
    if (std::strcmp(c.word, argv[2]) == 0) {
      cmd = &c;
      break;
    }
  }
  if (!cmd) {
    std::fprintf(stderr, "Unknown command: %s\n", argv[2]);
    zpi_client_release(ctx.client);
    return 1;
  }
  int r = cmd->handler(ctx);
  zpi_client_release(ctx.client);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // "help" needs nothing after it; anything else needs a command word.
  if (argc < 2 || (argc < 3 && std::strcmp(argv[1], "help") != 0)) {
    print_usage(argv[0]);
    return 1;
  }
  if (std::strcmp(argv[1], "all") == 0) {
    int r = 0;
    for (const auto& p : kProcessors) {
      // fake_main takes its processor from argv[1], so "all etm enable" runs as "apps etm enable",
      // then "modem etm enable" and so on. The cast is sound because the name is only read.
      argv[1] = const_cast<char*>(p.name);
      r = fake_main(argc, argv);
      // A failed processor does not stop the loop, while a malformed operand does, since the
      // parsers exit the process.
      if (r != 0) std::fprintf(stderr, "ignoring fail for: %s\n", p.name);
    }
    return r;
  }
  int r = fake_main(argc, argv);
  // The arguments are echoed for a failure that fake_main returns. Operands refused by the parsers
  // never get here.
  if (r == 1) {
    std::fprintf(stderr, "Error: Failed\n");
    for (int i = 0; i < argc; ++i) std::fprintf(stderr, "argv[%d] = %s\n", i, argv[i]);
    return 1;
  }
  return r;
}
