// Trace commands (subsystem 90) and hardware acceleration (subsystem 18):
// CoreSight sinks and sources are chosen by writing the kernel's nodes. The
// handlers commit their own responses.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm_timer/arm_timer.h"
#include "diag/diag.h"
#include "hw_accel/hw_accel.h"
#include "morbrin.h"
#include "packet.h"
#include "sysfs/sysfs.h"

namespace {

// Adjacent string literals join at compile time, so each path below is a single constant.
#define CORESIGHT "/sys/bus/coresight/devices/"
const char kEtfCurrSink[] = CORESIGHT "coresight-tmc-etf/curr_sink";
const char kEtfEnableSink[] = CORESIGHT "coresight-tmc-etf/enable_sink";
const char kEtrOutMode[] = CORESIGHT "coresight-tmc-etr/out_mode";
const char kEtrCurrSink[] = CORESIGHT "coresight-tmc-etr/curr_sink";
const char kEtrEnableSink[] = CORESIGHT "coresight-tmc-etr/enable_sink";
const char kTpiuCurrSink[] = CORESIGHT "coresight-tpiu/curr_sink";
const char kTpiuOutMode[] = CORESIGHT "coresight-tpiu/out_mode";
const char kStmEnable[] = CORESIGHT "coresight-stm/enable";
const char kStmEnableSource[] = CORESIGHT "coresight-stm/enable_source";
const char kStmHweventEnable[] = CORESIGHT "coresight-stm/hwevent_enable";
const char kHweventEnable[] = CORESIGHT "coresight-hwevent/enable";
const char kHweventSetreg[] = CORESIGHT "coresight-hwevent/setreg";
const char kTimestamp[] = CORESIGHT "coresight-swao-csr/timestamp";
const char kModemDiagSource[] = CORESIGHT "coresight-modem-diag/enable_source";
#undef CORESIGHT

constexpr uint16_t kTraceSubsys = 90;
constexpr uint16_t kHwAccelSubsys = 18;
constexpr uint16_t kHwAccelCode = 548;
constexpr uint64_t kTickRate = 19200000;

// What this service last set; the nodes hold the real settings.
struct xtrc_state {
  // 0 is the start value, the number of the ETF sink and the value left by an unknown sink number,
  // so a query answers the same for all three.
  uint8_t curr_sink;
  uint8_t stm_on;
  uint8_t hwevent_on;
  uint8_t atb_on;
} g_xtrc{};

// These are the low bytes of the command codes. The table in main.cpp registers 0x100 to 0x160, so
// a request with code 0x131 arrives here as kSetReg.
enum TraceCode : uint8_t { kQuery = 0x00, kSink = 0x01, kStm = 0x03, kHwEvent = 0x04, kSetReg = 0x31, kTsSync = 0x60 };

struct TraceCommand {
  uint8_t code;
  // Counts the four header bytes: kSetReg needs 4 plus two 32-bit words, so 12.
  uint16_t min_length;
  // Whole response with its header: kTsSync takes 4 header bytes, 4 of status and four 8-byte
  // values, so 40.
  unsigned rsp_size;
};
const TraceCommand kTraceCommands[] = {
    {kQuery, 4, 8}, {kSink, 5, 5}, {kStm, 5, 5}, {kHwEvent, 5, 5}, {kSetReg, 12, 5}, {kTsSync, 4, 40},
};

// When no error response can be made, the request goes unanswered.
void CommitError(uint8_t code, void* request, uint16_t length) {
  void* e = diagpkt_err_rsp(code, request, length);
  if (e) diagpkt_commit(e);
}

// The write helpers return 0 for success. Turning that into a bool lets writes be chained: &&
// stops at the first failure, || at the first success.
bool Ok(int r) { return r == 0; }

// The ETR takes the trace: its current sink, else its sink enable.
bool EtrSink() { return Ok(xtrc_file_write_byte(kEtrCurrSink, '1')) || Ok(xtrc_file_write_byte(kEtrEnableSink, '1')); }

// The second node is written only when the first write fails.
bool Stm(char c) { return Ok(xtrc_file_write_byte(kStmEnable, c)) || Ok(xtrc_file_write_byte(kStmEnableSource, c)); }

// Status of a sink selection: 0 done, 1 failed.
uint8_t SelectSink(uint8_t sink) {
  bool ok;
  switch (sink) {
    case 0: ok = Ok(xtrc_file_write_byte(kEtfCurrSink, '1')) || Ok(xtrc_file_write_byte(kEtfEnableSink, '1')); break;
    case 1:
    case 3:
    case 8:
      // The output mode is written before the sink is enabled, and a failed mode write leaves the
      // sink nodes untouched. Sink 8, for example, writes "pcie" and then calls EtrSink.
      ok = Ok(xtrc_file_write_str(kEtrOutMode, sink == 1 ? "mem" : sink == 3 ? "usb" : "pcie")) && EtrSink();
      break;
    case 2:
    case 6:
      // Here the sink comes first and the mode second, so a failed mode write returns 1 with the
      // TPIU's sink node already written.
      ok = Ok(xtrc_file_write_byte(kTpiuCurrSink, '1')) &&
           Ok(xtrc_file_write_str(kTpiuOutMode, sink == 2 ? "mictor" : "sdc"));
      break;
    default: g_xtrc.curr_sink = 0; return 1;
  }
  // A failed write keeps the previously recorded sink, while an unknown number resets it to 0
  // without writing a node.
  if (!ok) return 1;
  g_xtrc.curr_sink = sink;
  return 0;
}

uint8_t HwEvents(bool on) {
  // Records the requested state before any write, so a later query shows the request even when
  // this returns 1.
  g_xtrc.hwevent_on = on ? 1 : 0;
  // Both nodes are set to 0 first even when turning on, so enabling starts from the off state. If
  // either write fails, the enabling writes are skipped.
  bool ok = Ok(xtrc_file_write_byte(kHweventEnable, '0')) && Ok(xtrc_file_write_byte(kStmHweventEnable, '0'));
  if (ok && on) ok = Ok(xtrc_file_write_byte(kHweventEnable, '1')) && Ok(xtrc_file_write_byte(kStmHweventEnable, '1'));
  return ok ? 0 : 1;
}

// Pairs the trace timestamp with the processor's counter; false (logged)
// when the timestamp cannot be read.
bool TimestampSync(uint8_t* rsp) {
  int fd = sysfs_open(kTimestamp, O_RDONLY);
  if (fd < 0) {
    ALOGE("xtrc open file: %s error: %s", kTimestamp, std::strerror(errno));
    return false;
  }
  // One byte more than is read, so the text stays terminated for strtoull and the log.
  char text[17] = {};
  if (sysfs_read(fd, text, 16) < 0) {
    ALOGE("xtrc read file: %s error: %s", kTimestamp, std::strerror(errno));
    sysfs_close(fd);
    return false;
  }
  // Parsing stops at the first character that is not a digit, such as a newline; text without
  // digits gives 0.
  uint64_t ts = std::strtoull(text, nullptr, 10);
  sysfs_close(fd);
  // The counter is sampled after the node was read, parsed and closed, so it is slightly later
  // than the timestamp it is paired with.
  uint64_t ticks = arm_timer_virtual_count();
  ALOGD("In %s: xtrc_ts_val: %s xtrc_ticks: %ld soctimer_ticks: %ld\n", "xtrc_soctimer_ts_sync_handler", text,
        static_cast<long>(ts), static_cast<long>(ticks));
  // Status at 4, timestamp at 8, ticks at 16 and the rate twice at 24 and 32 end at byte 40, the
  // size given for kTsSync.
  PutU32(rsp + 4, 0);
  PutU64(rsp + 8, ts);
  PutU64(rsp + 16, ticks);
  PutU64(rsp + 24, kTickRate);
  PutU64(rsp + 32, kTickRate);
  return true;
}

// HW_MSG passes this name ahead of the caller's arguments, so the first conversion in each format
// must be %s.
const char kHwAccelName[] = "hw_accel_diag_pkt_handler";

// Logged, and shown on the console unless the diag library keeps it quiet.
#define HW_MSG(fmt, ...)                             \
  do {                                               \
    ALOGE(fmt, kHwAccelName, ##__VA_ARGS__);         \
    if (!diag_disable_console) {                     \
      std::printf(fmt, kHwAccelName, ##__VA_ARGS__); \
      std::fflush(stdout);                           \
    }                                                \
  } while (0)

void HwAccelError(void* request, uint16_t length) {
  HW_MSG("diag: %s: Generating error response\n");
  CommitError(DIAG_BAD_CMD_F, request, length);
}

// Operations 0 (off) and 1 (on).
void HwAccelOperation(void* request, uint16_t length, const uint8_t* req, uint8_t status) {
  uint8_t op = req[5], type = req[8], version = req[9];
  // Type 0 stands for both types in a query, but an operation has to name one, so it gets the same
  // status as a type above 2.
  if (type == 0) status = 2;
  // 11 bytes up to the version, then the 4 mask bytes.
  auto* rsp = static_cast<uint8_t*>(diagpkt_subsys_alloc(kHwAccelSubsys, kHwAccelCode, 15));
  if (!rsp) {
    HW_MSG("diag: %s: Unable to allocate op packet response\n");
    return HwAccelError(request, length);
  }
  rsp[4] = req[4];
  rsp[5] = op;
  rsp[8] = status;
  rsp[9] = type;
  rsp[10] = version;
  bool lib_failed = false;
  // A failure is only remembered here: the trace nodes below are still written, and the error
  // response replaces this one at the end.
  int r = hw_accel_operation_handler(req, nullptr, op);
  if (r < 0) {
    // Taken once: the log write may change errno before the console line.
    int err = errno;
    HW_MSG("diag: %s: Failure in hw accelartion operation, err: %d, errno: %d\n", r, err);
    lib_failed = true;
  }
  std::memcpy(rsp + 11, req + 10, 4);
  bool on = op == 1;
  char c = on ? '1' : '0';
  if (type == 2) {
    // Only turning on needs the ETR as sink. If that fails the status becomes 1, but the source
    // node is still written.
    if (on && !EtrSink()) status = 1;
    if (!Ok(xtrc_file_write_byte(kModemDiagSource, c))) {
      HW_MSG("diag: %s: Failure to write operation on ATB node\n");
      status = 1;
    }
    g_xtrc.atb_on = on ? 1 : 0;
  } else if (type == 1) {
    if (on && !EtrSink()) status = 1;
    if (!Stm(c)) {
      HW_MSG("diag: %s: Failure to write operation on STM node\n");
      status = 1;
    }
    g_xtrc.stm_on = on ? 1 : 0;
  }
  rsp[8] = status;
  if (status != 0) {
    HW_MSG("diag: %s: Invalid response status: %d\n", status);
    std::memset(rsp + 11, 0, 4);
  }
  // This response will not be committed, so it has to be freed before the error response takes its
  // place.
  if (lib_failed) {
    diagpkt_free(rsp);
    return HwAccelError(request, length);
  }
  diagpkt_commit(rsp);
}

// Operation 2, and any operation above it (status 1, one empty record).
void HwAccelQuery(void* request, uint16_t length, const uint8_t* req, uint8_t status) {
  uint8_t op = req[5], type = req[8], version = req[9];
  if (op > 2) status = 1;
  // A valid query for type 0 reports both types in two records; a single type, or any error
  // status, gets one. The allocation and the count byte both depend on this number.
  unsigned count = status == 0 && type == 0 ? 2 : 1;
  auto* rsp =
      static_cast<uint8_t*>(diagpkt_subsys_alloc(kHwAccelSubsys, kHwAccelCode, 11 + HW_ACCEL_RECORD_SIZE * count));
  if (!rsp) {
    HW_MSG("diag: %s: Unable to allocate query packet response\n");
    return HwAccelError(request, length);
  }
  rsp[4] = req[4];
  rsp[5] = op;
  rsp[8] = status;
  rsp[9] = 2;
  rsp[10] = static_cast<uint8_t>(count);
  bool lib_failed = false;
  if (op == 2 && status == 0) {
    unsigned slot = 0;
    for (uint8_t t : {1, 2}) {
      // The slot advances only for a type that is reported. For type 2, the pass for 1 is skipped
      // and 2 lands in slot 0; the slot check keeps records within the allocation.
      if ((type != 0 && type != t) || version > 1 || slot >= count) continue;
      uint8_t* rec = rsp + 11 + HW_ACCEL_RECORD_SIZE * slot++;
      rec[0] = t;
      rec[1] = 1;
      // The library gets the record to fill. A failure does not end the loop, but it discards the
      // whole response afterwards.
      int r = hw_accel_operation_handler(req, rec, 2);
      if (r < 0) {
        int err = errno;
        HW_MSG("diag: %s: Failure in handling query operation for type: %d, ver: %d, err: %d, errno: %d\n", t, 1, r,
               err);
        status = 1;
        lib_failed = true;
      }
    }
  }
  rsp[8] = status;
  if (lib_failed) {
    diagpkt_free(rsp);
    return HwAccelError(request, length);
  }
  diagpkt_commit(rsp);
}

}  // namespace

int xtrc_file_write_str(const char* path, const char* text) {
  if (!path || !text) return 1;
  int fd = sysfs_open(path, O_WRONLY);
  if (fd < 0) {
    ALOGE("xtrc open file: %s error: %s", path, std::strerror(errno));
    return 1;
  }
  size_t n = std::strlen(text);
  ssize_t w = sysfs_write(fd, text, n);
  // A short write counts as failure. It sets no errno itself, so EIO is put there for the log,
  // which comes before the close can change it.
  if (w != static_cast<ssize_t>(n)) {
    if (w >= 0) errno = EIO;
    ALOGE("xtrc write file: %s error: %s", path, std::strerror(errno));
    sysfs_close(fd);
    return 1;
  }
  sysfs_close(fd);
  return 0;
}

int xtrc_file_write_byte(const char* path, char character) {
  // The terminator only serves strlen; a single character reaches the node.
  const char text[2] = {character, '\0'};
  return xtrc_file_write_str(path, text);
}

// The checks build on each other: four header bytes before the code is read, a known code before
// its minimum length, and both before allocation. The switch can therefore read its payload
// without further length checks.
void* xtrc_diag_pkt_handler(void* request, uint16_t length) {
  if (!request) return nullptr;
  if (length < 4) {
    CommitError(DIAG_BAD_LEN_F, request, length);
    return nullptr;
  }
  const auto* req = static_cast<const uint8_t*>(request);
  uint16_t code = GetU16(req + 2);
  const TraceCommand* cmd = nullptr;
  for (const auto& c : kTraceCommands)
    if (c.code == (code & 0xFF)) cmd = &c;
  if (!cmd) {
    CommitError(DIAG_BAD_CMD_F, request, length);
    return nullptr;
  }
  if (length < cmd->min_length) {
    CommitError(DIAG_BAD_LEN_F, request, length);
    return nullptr;
  }
  // The response carries the full code, not the low byte used for the lookup.
  auto* rsp = static_cast<uint8_t*>(diagpkt_subsys_alloc(kTraceSubsys, code, cmd->rsp_size));
  if (!rsp) return nullptr;
  switch (cmd->code) {
    case kQuery:
      rsp[4] = g_xtrc.curr_sink;
      rsp[5] = g_xtrc.stm_on;
      rsp[6] = g_xtrc.hwevent_on;
      rsp[7] = g_xtrc.atb_on;
      break;
    case kSink: rsp[4] = SelectSink(req[4]); break;
    case kStm:
      rsp[4] = 1;
      if (Stm(req[4] ? '1' : '0')) {
        g_xtrc.stm_on = req[4] ? 1 : 0;
        rsp[4] = 0;
      }
      break;
    case kHwEvent: rsp[4] = HwEvents(req[4] != 0); break;
    case kSetReg: {
      char text[100];
      // Two words of at most 8 hex digits, a space and the terminator need 18 bytes. Values 0x10
      // and 0x2 give "10 2".
      std::snprintf(text, sizeof text, "%x %x", GetU32(req + 4), GetU32(req + 8));
      rsp[4] = static_cast<uint8_t>(xtrc_file_write_str(kHweventSetreg, text));
      break;
    }
    case kTsSync:
      if (!TimestampSync(rsp)) {
        PutU32(rsp + 4, 1);
        // Clears the four 8-byte values, so a failed sync reports only its status.
        std::memset(rsp + 8, 0, 32);
      }
      break;
  }
  diagpkt_commit(rsp);
  return nullptr;
}

void* hw_accel_diag_pkt_handler(void* request, uint16_t length) {
  // Byte 9, the version, is the last one a request must have; the mask after it may be missing.
  if (!request || length <= 9) {
    HW_MSG("diag: %s: Invalid command length to parse the request\n");
    void* e = diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    if (e) {
      diagpkt_commit(e);
    } else {
      HwAccelError(request, length);
    }
    return nullptr;
  }
  const auto* raw = static_cast<const uint8_t*>(request);
  if (GetU16(raw + 2) != kHwAccelCode) {
    HwAccelError(request, length);
    return nullptr;
  }
  // The library reads a whole request; mask bytes the host did not send
  // read as 0.
  uint8_t req[HW_ACCEL_REQ_SIZE] = {};
  std::memcpy(req, raw, std::min<size_t>(length, sizeof req));
  uint8_t type = req[8], version = req[9];
  // The type is judged before the version: type 3 with version 2 gives status 2, not 3.
  uint8_t status = type > 2 ? 2 : version > 1 ? 3 : 0;
  if (req[5] <= 1) {
    HwAccelOperation(request, length, req, status);
  } else {
    HwAccelQuery(request, length, req, status);
  }
  return nullptr;
}
