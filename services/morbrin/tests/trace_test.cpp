// Trace commands (subsystem 90) and hardware acceleration (subsystem 18)
// through the diag port of a running morbrin, with the CoreSight nodes as
// files under the device root.
#include "phone.h"

using namespace morbrin_test;

namespace {

// Common start of the node paths. The tables below name a node by what follows it, so "stm/enable"
// stands for /sys/bus/coresight/devices/coresight-stm/enable, and Traced cuts the prefix off again
// before the writes are compared.
const std::string kCs = "/sys/bus/coresight/devices/coresight-";
// TracePhone creates these with content "0", which is why a "0" read back later shows that a
// request left the node alone. The timestamp node is created apart from them, with a count as its
// content.
const char* const kNodes[] = {
    "tmc-etf/curr_sink",        "tmc-etf/enable_sink", "tmc-etr/out_mode", "tmc-etr/curr_sink",
    "tmc-etr/enable_sink",      "tpiu/curr_sink",      "tpiu/out_mode",    "stm/enable",
    "stm/enable_source",        "stm/hwevent_enable",  "hwevent/enable",   "hwevent/setreg",
    "modem-diag/enable_source",
};

// Builds a whole logcat line, priority and tag included, because LogCount and the comparisons with
// Log().back() match complete lines.
std::string E(const std::string& m) { return "E/ZARNSysDaemon: " + m; }
// The bare message as it appears on standard output. Wrapped in E it becomes the log line for the
// same event, so one text serves both checks.
std::string Hw(const std::string& m) { return "diag: hw_accel_diag_pkt_handler: " + m; }

// The case tables fill this by position, so the order of the fields matters: {{"stm/enable"}}
// makes writes to the node fail, while {{}, {"stm/enable"}} removes it. The journal tells the two
// apart: a refused write leaves an entry, a missing node leaves none because it cannot be opened.
struct TraceSetup {
  std::vector<std::string> refused = {};  // nodes whose writes the kernel refuses
  std::vector<std::string> missing = {};  // nodes that do not exist
  std::string hw_accel = "";              // hardware-acceleration description
  std::string diag = "";                  // diag port description
  // Put in front of the entries generated from "refused" in the same file, so it has to use the
  // same syntax. A read fault goes in here, since "refused" produces write faults only.
  std::string extra_sysfs = "";           // more of the kernel node description
};

// Lays out the device, starts the service and waits for its five tables, so a test body can send
// requests at once. The files are written before Start so that the service finds them from its
// first moment. The assertions in Ready return from Ready alone: a phone that does not come up
// marks the test as failed, but the constructor and the test body still run on.
struct TracePhone : Phone {
  explicit TracePhone(const TraceSetup& s = {}) : Phone(Options{"normal", kGood, s.diag}) {
    for (const char* n : kNodes) dev.Write(kCs + n, "0");
    dev.Write(kCs + "swao-csr/timestamp", "1234567890123");
    dev.Write("/sim/arm_timer.textproto", "virtual_count: 23703703703\n");
    // Has to follow the writes above, which would otherwise create the missing node again.
    for (const auto& m : s.missing) dev.Remove(kCs + m);
    std::string desc = s.extra_sysfs;
    // Error 22 is EINVAL, which the log checks further down see as "Invalid argument".
    for (const auto& r : s.refused) desc += "fault { path: \"" + kCs + r + "\" op: WRITE error: 22 }\n";
    dev.Write("/sim/sysfs.textproto", desc);
    if (!s.hw_accel.empty()) dev.Write("/sim/hw_accel.textproto", s.hw_accel);
    Start();
    Ready();
  }
  // Gives each test in this file the leak check without asking for it. It runs before the members
  // of Phone are destroyed, so the journal can still be read, even when the test has already
  // stopped the service.
  ~TracePhone() { ExpectNoLeak(); }

  // The node writes of one request, as "node value" with " !" when refused.
  Bytes Traced(const Bytes& req, std::vector<std::string>* writes) {
    // Drops what start-up and earlier requests left behind, so the entries read after the exchange
    // belong to this request.
    dev.ClearJournal();
    Bytes rsp = Answer(req);
    writes->clear();
    for (const auto& j : dev.JournalOf("sysfs")) {
      std::string w = j.substr(std::string("write ").size());
      // With the leading "write " gone, a path under kCs is shortened and a refusal is reduced to
      // a mark: "write " + kCs + "stm/enable 1 refused: ..." becomes "stm/enable 1 !". A path
      // elsewhere stays whole, so an unexpected write shows up in the comparison.
      if (w.compare(0, kCs.size(), kCs) == 0) w = w.substr(kCs.size());
      auto refused = w.find(" refused: ");
      if (refused != std::string::npos) w = w.substr(0, refused) + " !";
      writes->push_back(w);
    }
    return rsp;
  }
  // Current sink, STM on, hardware events on, ATB on.
  Bytes State() {
    // Code 0x00 is the query. Its answer is the four header bytes followed by the four state
    // bytes; an answer of another length yields an empty result, which then fails the caller's
    // comparison.
    Bytes rsp = Answer({75, 90, 0x00, 0x01});
    return rsp.size() == 8 ? Bytes(rsp.begin() + 4, rsp.end()) : Bytes{};
  }
};

// The command code is 16 bits wide, low byte first, so the fixed 0x01 puts the codes at 0x100 and
// up: Trace(0x60) asks for 0x160, the last code of the table registered for subsystem 90.
Bytes Trace(uint8_t code, Bytes operands = {}) {
  Bytes r{75, 90, code, 0x01};
  r.insert(r.end(), operands.begin(), operands.end());
  return r;
}
// The five-byte answer of the switching and writing commands: the request's header, then 0 for
// success or 1 for failure.
Bytes Status(uint8_t code, uint8_t status) { return {75, 90, code, 0x01, status}; }
// An error response is the error code followed by the whole request, so it is one byte longer than
// what was sent. The tests expect 19 for a request that is not served or could not be carried out,
// and 21 for one that is too short.
Bytes Error(uint8_t code, const Bytes& req) {
  Bytes r(req.size() + 1, code);
  std::copy(req.begin(), req.end(), r.begin() + 1);
  return r;
}

// ---------------------------------------------------------------------------
// Sink selection.

struct SinkCase {
  const char* name;
  uint8_t sink;
  TraceSetup setup;
  uint8_t status;
  // Compared in order and in full, so an additional, absent or swapped write fails the case.
  std::vector<std::string> writes;
  uint8_t current;  // reported by the query afterwards
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SinkCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const SinkCase& c, std::ostream* os) { *os << c.name; }

class SelectSink : public ::testing::TestWithParam<SinkCase> {};

TEST_P(SelectSink, WritesTheChainWithItsFallbacks) {
  const SinkCase& c = GetParam();
  TracePhone p(c.setup);
  std::vector<std::string> writes;
  EXPECT_EQ(Hex(p.Traced(Trace(0x01, {c.sink}), &writes)), Hex(Status(0x01, c.status)));
  EXPECT_EQ(writes, c.writes);
  // Each case has a fresh phone whose current sink is 0, so a 0 after a failure does not tell
  // "kept" from "reset"; CurrentSinkAcrossSelections covers that difference.
  EXPECT_EQ(Hex(p.State()), Hex({c.current, 0, 0, 0}));
}

// Sink 0 is the ETF, 1, 3 and 8 are the ETR in modes mem, usb and pcie, and 2 and 6 are the TPIU
// in modes mictor and sdc; the other numbers tried fail without a write. The order differs by
// device: the ETR gets its mode before it is enabled, the TPIU after. ETF and ETR fall back from
// curr_sink to enable_sink, and a failure with no fallback left ends the chain. What was written
// before it stays, as in TpiuOutModeMissing.
INSTANTIATE_TEST_SUITE_P(
    Trace, SelectSink,
    ::testing::Values(SinkCase{"Etf", 0, {}, 0, {"tmc-etf/curr_sink 1"}, 0},
                      SinkCase{"EtfWithoutCurrSink", 0, {{}, {"tmc-etf/curr_sink"}}, 0, {"tmc-etf/enable_sink 1"}, 0},
                      SinkCase{"EtfRefused",
                               0,
                               {{"tmc-etf/curr_sink", "tmc-etf/enable_sink"}},
                               1,
                               {"tmc-etf/curr_sink 1 !", "tmc-etf/enable_sink 1 !"},
                               0},
                      SinkCase{"EtrMemory", 1, {}, 0, {"tmc-etr/out_mode mem", "tmc-etr/curr_sink 1"}, 1},
                      SinkCase{"EtrUsbFallsBackToEnableSink",
                               3,
                               {{"tmc-etr/curr_sink"}},
                               0,
                               {"tmc-etr/out_mode usb", "tmc-etr/curr_sink 1 !", "tmc-etr/enable_sink 1"},
                               3},
                      SinkCase{"EtrPcieOutModeRefused", 8, {{"tmc-etr/out_mode"}}, 1, {"tmc-etr/out_mode pcie !"}, 0},
                      SinkCase{"EtrBothSinkNodesRefused",
                               1,
                               {{"tmc-etr/curr_sink", "tmc-etr/enable_sink"}},
                               1,
                               {"tmc-etr/out_mode mem", "tmc-etr/curr_sink 1 !", "tmc-etr/enable_sink 1 !"},
                               0},
                      SinkCase{"TpiuMictor", 2, {}, 0, {"tpiu/curr_sink 1", "tpiu/out_mode mictor"}, 2},
                      SinkCase{"TpiuSdCard", 6, {}, 0, {"tpiu/curr_sink 1", "tpiu/out_mode sdc"}, 6},
                      SinkCase{"TpiuHasNoFallback", 6, {{"tpiu/curr_sink"}}, 1, {"tpiu/curr_sink 1 !"}, 0},
                      SinkCase{"TpiuOutModeMissing", 2, {{}, {"tpiu/out_mode"}}, 1, {"tpiu/curr_sink 1"}, 0},
                      SinkCase{"Four", 4, {}, 1, {}, 0}, SinkCase{"Five", 5, {}, 1, {}, 0},
                      SinkCase{"Seven", 7, {}, 1, {}, 0}, SinkCase{"Nine", 9, {}, 1, {}, 0},
                      SinkCase{"Last", 255, {}, 1, {}, 0}),
    [](const ::testing::TestParamInfo<SinkCase>& i) { return std::string(i.param.name); });

// A failed selection keeps the current sink; one that does not exist resets
// it. A node holds only the value last stored.
TEST(Trace, CurrentSinkAcrossSelections) {
  // Both ETF nodes refuse, so selecting sink 0 fails after its fallback, while the TPIU sinks 2
  // and 6 still work.
  TracePhone p({{"tmc-etf/curr_sink", "tmc-etf/enable_sink"}});
  std::vector<std::string> writes;
  EXPECT_EQ(Hex(p.Traced(Trace(0x01, {2}), &writes)), Hex(Status(0x01, 0)));
  EXPECT_EQ(p.dev.Read(kCs + "tpiu/out_mode"), "mictor");
  EXPECT_EQ(Hex(p.Traced(Trace(0x01, {6}), &writes)), Hex(Status(0x01, 0)));
  // The shorter value has to replace the longer one completely: "sdc" over "mictor" must not leave
  // "sdctor".
  EXPECT_EQ(p.dev.Read(kCs + "tpiu/out_mode"), "sdc");
  EXPECT_EQ(Hex(p.Traced(Trace(0x01, {0}), &writes)), Hex(Status(0x01, 1)));
  // The refused ETF selection leaves 6 in place, although 0 was the sink asked for.
  EXPECT_EQ(Hex(p.State()), Hex({6, 0, 0, 0}));
  EXPECT_EQ(Hex(p.Traced(Trace(0x01, {5}), &writes)), Hex(Status(0x01, 1)));
  EXPECT_EQ(Hex(p.State()), Hex({0, 0, 0, 0}));
  // One line for each refused node shows that the fallback was tried as well. The later request
  // for sink 5 writes nothing and so does not raise the counts.
  EXPECT_EQ(p.LogCount(E("xtrc write file: " + kCs + "tmc-etf/curr_sink error: Invalid argument")), 1u);
  EXPECT_EQ(p.LogCount(E("xtrc write file: " + kCs + "tmc-etf/enable_sink error: Invalid argument")), 1u);
}

// ---------------------------------------------------------------------------
// STM and hardware events.

struct SourceCase {
  const char* name;
  uint8_t code, operand;
  TraceSetup setup;
  uint8_t status;
  std::vector<std::string> writes;
  // All four state bytes, so a case also shows that switching one source leaves the sink and the
  // other sources alone.
  Bytes state;
};
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class Source : public ::testing::TestWithParam<SourceCase> {};

// Code 0x03 switches the STM and 0x04 the hardware events. State is asked last, because it has to
// report what the request left behind.
TEST_P(Source, SwitchesThroughItsNodes) {
  const SourceCase& c = GetParam();
  TracePhone p(c.setup);
  std::vector<std::string> writes;
  EXPECT_EQ(Hex(p.Traced(Trace(c.code, {c.operand}), &writes)), Hex(Status(c.code, c.status)));
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(Hex(p.State()), Hex(c.state));
}

// Switching on begins with switching off: both nodes get 0 before either gets 1. Switching off is
// the first half of this list.
const std::vector<std::string> kHwOn = {"hwevent/enable 0", "stm/hwevent_enable 0", "hwevent/enable 1",
                                        "stm/hwevent_enable 1"};

// The two sources treat failure differently. The STM has a fallback node, and its flag stays 0 if
// that fails too. In StmRefused the fallback node is missing, so the journal holds just the first
// attempt. Hardware events have no fallback, and HwEventsWithoutNode fails on the very first node,
// so nothing is written at all.
INSTANTIATE_TEST_SUITE_P(
    Trace, Source,
    ::testing::Values(
        SourceCase{"StmOn", 0x03, 1, {}, 0, {"stm/enable 1"}, {0, 1, 0, 0}},
        SourceCase{"StmAnyNonzeroIsOn", 0x03, 0x80, {}, 0, {"stm/enable 1"}, {0, 1, 0, 0}},
        SourceCase{"StmOff", 0x03, 0, {}, 0, {"stm/enable 0"}, {0, 0, 0, 0}},
        SourceCase{"StmThroughEnableSource",
                   0x03,
                   1,
                   {{"stm/enable"}},
                   0,
                   {"stm/enable 1 !", "stm/enable_source 1"},
                   {0, 1, 0, 0}},
        SourceCase{"StmRefused", 0x03, 1, {{"stm/enable"}, {"stm/enable_source"}}, 1, {"stm/enable 1 !"}, {0, 0, 0, 0}},
        SourceCase{"HwEventsOn", 0x04, 1, {}, 0, kHwOn, {0, 0, 1, 0}},
        SourceCase{"HwEventsOff", 0x04, 0, {}, 0, {"hwevent/enable 0", "stm/hwevent_enable 0"}, {0, 0, 0, 0}},
        // The flag follows the request whatever the nodes do; the chain stops
        // at its first failure.
        SourceCase{"HwEventsOnStopsAtFirstFailure",
                   0x04,
                   1,
                   {{"stm/hwevent_enable"}},
                   1,
                   {"hwevent/enable 0", "stm/hwevent_enable 0 !"},
                   {0, 0, 1, 0}},
        SourceCase{"HwEventsWithoutNode", 0x04, 1, {{}, {"hwevent/enable"}}, 1, {}, {0, 0, 1, 0}}),
    [](const ::testing::TestParamInfo<SourceCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Register writes and timestamp synchronisation.

TEST(Trace, RegisterWrite) {
  TracePhone p;
  std::vector<std::string> writes;
  // The operands are two 32-bit values, low byte first: 01 00 00 00 is 1 and EF BE AD DE is
  // 0xDEADBEEF. The node receives both in hexadecimal without prefix or padding.
  EXPECT_EQ(Hex(p.Traced(Trace(0x31, {0x01, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}), &writes)), Hex(Status(0x31, 0)));
  EXPECT_EQ(writes, std::vector<std::string>{"hwevent/setreg 1 deadbeef"});
  EXPECT_EQ(p.dev.Read(kCs + "hwevent/setreg"), "1 deadbeef");
  // Bytes after the two values are not read.
  EXPECT_EQ(Hex(p.Traced(Trace(0x31, {0x00, 0x10, 0, 0x0A, 0, 0, 0, 0, 0xFF}), &writes)), Hex(Status(0x31, 0)));
  // The bytes 00 10 00 0A make 0x0A001000, printed without its leading zero. The second value is
  // 0, and the ninth byte, 0xFF, leaves no trace.
  EXPECT_EQ(p.dev.Read(kCs + "hwevent/setreg"), "a001000 0");
}

// The host gets the same status 1 in both blocks; the log alone tells a refused write ("write
// file") from a node that cannot be opened ("open file"). Each block has its own phone, gone
// before the next one starts.
TEST(Trace, RegisterWriteFailures) {
  {
    TracePhone p({{"hwevent/setreg"}});
    std::vector<std::string> writes;
    EXPECT_EQ(Hex(p.Traced(Trace(0x31, Bytes(8, 1)), &writes)), Hex(Status(0x31, 1)));
    EXPECT_EQ(p.Log().back(), E("xtrc write file: " + kCs + "hwevent/setreg error: Invalid argument"));
  }
  {
    TracePhone p({{}, {"hwevent/setreg"}});
    EXPECT_EQ(Hex(p.Answer(Trace(0x31, Bytes(8, 1)))), Hex(Status(0x31, 1)));
    EXPECT_EQ(p.Log().back(), E("xtrc open file: " + kCs + "hwevent/setreg error: No such file or directory"));
  }
}

// Low byte first, the order in which the timestamp answer carries its values.
Bytes U64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

TEST(Trace, TimestampSynchronisation) {
  TracePhone p;
  // Status 0 and three zero bytes bring the header to 8 bytes, so that the four 64-bit values make
  // an answer of 40.
  Bytes expected{75, 90, 0x60, 0x01, 0, 0, 0, 0};
  // The first value comes from the timestamp node and the second from the simulated arm timer,
  // both set up by TracePhone. The last two are equal.
  for (uint64_t v : {1234567890123ull, 23703703703ull, 19200000ull, 19200000ull}) {
    Bytes b = U64(v);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(Hex(p.Answer(Trace(0x60))), Hex(expected));
  EXPECT_EQ(p.Log().back(),
            "D/ZARNSysDaemon: In xtrc_soctimer_ts_sync_handler: xtrc_ts_val: 1234567890123 "
            "xtrc_ticks: 1234567890123 soctimer_ticks: 23703703703");
}

TEST(Trace, TimestampFailuresZeroTheValues) {
  // Same 40 bytes as a successful answer, but with status 1 and zeros in all four values,
  // including the last two, which come from neither the node nor the timer.
  Bytes failed{75, 90, 0x60, 0x01, 1, 0, 0, 0};
  failed.resize(40, 0);
  {
    TracePhone p({{}, {"swao-csr/timestamp"}});
    EXPECT_EQ(Hex(p.Answer(Trace(0x60))), Hex(failed));
    EXPECT_EQ(p.Log().back(), E("xtrc open file: " + kCs + "swao-csr/timestamp error: No such file or directory"));
    // The timestamp node is read first, and its failure ends the work before the timer is asked.
    EXPECT_TRUE(p.dev.JournalOf("arm_timer").empty());
  }
  {
    TraceSetup s;
    // Here the node exists and opens, and the read itself fails. Error 5 is EIO, logged as
    // "Input/output error".
    s.extra_sysfs = "fault { path: \"" + kCs + "swao-csr/timestamp\" op: READ error: 5 }\n";
    TracePhone p(s);
    EXPECT_EQ(Hex(p.Answer(Trace(0x60))), Hex(failed));
    EXPECT_EQ(p.Log().back(), E("xtrc read file: " + kCs + "swao-csr/timestamp error: Input/output error"));
  }
}

// Codes the table does not serve, requests too short for their code, and
// requests longer than needed.
TEST(Trace, BadPackets) {
  TracePhone p;
  // These codes lie inside the registered range, so they do reach the service, which turns them
  // down itself. They carry operands where a neighbouring code would need them, so length is not
  // the reason.
  for (Bytes req : {Trace(0x02, {1}), Trace(0x05, {1}), Trace(0x5F), Trace(0x30, Bytes(8, 0))})
    EXPECT_EQ(Hex(p.Answer(req)), Hex(Error(19, req)));
  // Each request is one byte short of the least its code needs: one operand byte for 0x01, 0x03
  // and 0x04, eight for 0x31.
  for (Bytes req : {Trace(0x01), Trace(0x03), Trace(0x04), Trace(0x31, Bytes(7, 1))})
    EXPECT_EQ(Hex(p.Answer(req)), Hex(Error(21, req)));
  // Beyond the table's range the library answers for itself.
  EXPECT_EQ(Kinds(p.Ask({75, 90, 0x61, 0x01})), "RNF");
  EXPECT_EQ(Hex(p.Answer(Trace(0x00, Bytes(200, 0xEE)))), Hex({75, 90, 0x00, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(Hex(p.Answer(Trace(0x01, {1, 0xEE, 0xEE}))), Hex(Status(0x01, 0)));
  EXPECT_EQ(Hex(p.State()), Hex({1, 0, 0, 0}));
  // Nothing was written for the refused requests.
  EXPECT_EQ(p.dev.Read(kCs + "stm/enable"), "0");
}

TEST(Trace, NoResponseWhenNoneCanBeAllocated) {
  TraceSetup s;
  // 5 is the length of a Status answer and 40 that of the timestamp answer, so these entries hit
  // the two requests below.
  s.diag = "alloc_fail_length: 5\nalloc_fail_length: 40\n";
  TracePhone p(s);
  EXPECT_EQ(Kinds(p.Ask(Trace(0x03, {1}))), "F");
  EXPECT_EQ(Kinds(p.Ask(Trace(0x60))), "F");
  // The node still holds "0" although the request was to switch the STM on: the response is
  // allocated before anything is written, and without one the request has no effect.
  EXPECT_EQ(p.dev.Read(kCs + "stm/enable"), "0");
}

// ---------------------------------------------------------------------------
// Hardware acceleration.

Bytes HwReq(uint8_t op, uint8_t type, uint8_t version, uint32_t mask = 0, uint8_t cmd_version = 1) {
  // The bytes 0x24, 0x02 are code 548, low byte first. 0xAA and 0xBB fill two bytes that the
  // regular answers carry as 0, so echoing them by mistake would be noticed; an error response
  // does repeat them. With the mask the request is 14 bytes long.
  Bytes r{75, 18, 0x24, 0x02, cmd_version, op, 0xAA, 0xBB, type, version};
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  return r;
}
Bytes HwOp(uint8_t op, uint8_t status, uint8_t type, uint8_t version, uint32_t mask) {
  // This answer has 15 bytes, the length refused in OpResponseCannotBeAllocated. An error response
  // to a full 14-byte request would be 15 bytes too, which is why that case sends 13. In the cases
  // below the mask comes back only with status 0.
  Bytes r{75, 18, 0x24, 0x02, 1, op, 0, 0, status, type, version};
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  return r;
}

// The doubled backslashes keep the escapes as text in the description file, where they stand for
// eight data bytes per record.
const char kRecords[] =
    "record { type: 1 data: \"\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\" }\n"
    "record { type: 2 data: \"\\x21\\x22\\x23\\x24\\x25\\x26\\x27\\x28\" }\n";
// As the host sees a record: type, version, then the eight data bytes, 10 in all.
const Bytes kStmRecord{1, 1, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const Bytes kAtbRecord{2, 1, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

Bytes HwQuery(uint8_t op, uint8_t status, std::vector<Bytes> records) {
  // Eleven bytes come before the records, so an answer with two of them has 31, the length refused
  // in QueryResponseCannotBeAllocated. A query turned down for its type or version still carries
  // one record, filled with zeros.
  Bytes r{75, 18, 0x24, 0x02, 1, op, 0, 0, status, 2, static_cast<uint8_t>(records.size())};
  for (auto& rec : records) r.insert(r.end(), rec.begin(), rec.end());
  return r;
}

struct HwCase {
  const char* name;
  Bytes req;
  TraceSetup setup;
  Bytes rsp;
  std::vector<std::string> writes;
  std::vector<std::string> library;   // hw_accel journal
  std::vector<std::string> messages;  // logged and printed
  Bytes state;
};
void PrintTo(const HwCase& c, std::ostream* os) { *os << c.name; }

class HwAccel : public ::testing::TestWithParam<HwCase> {};

TEST_P(HwAccel, AnswersWritesAndCallsTheLibrary) {
  const HwCase& c = GetParam();
  TraceSetup s = c.setup;
  // A case that brings its own description replaces the records instead of adding to them.
  if (s.hw_accel.empty()) s.hw_accel = kRecords;
  TracePhone p(s);
  // Counted after start-up, so that LogSince returns only what the request itself causes.
  size_t before = p.Log().size();
  std::vector<std::string> writes;
  EXPECT_EQ(Hex(p.Traced(c.req, &writes)), Hex(c.rsp));
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(p.dev.JournalOf("hw_accel"), c.library);
  std::vector<std::string> logged, printed;
  // Refused node writes add lines of their own to the log; the filter keeps those of the packet
  // handler.
  for (const auto& l : p.LogSince(before))
    if (l.find("hw_accel_diag_pkt_handler") != std::string::npos) logged.push_back(l);
  // Despite its name this holds the expected log lines; the expected standard output is put
  // together in "out" below.
  for (const auto& m : c.messages) printed.push_back(E(Hw(m)));
  EXPECT_EQ(logged, printed);
  EXPECT_EQ(Hex(p.State()), Hex(c.state));
  std::string out;
  for (const auto& m : c.messages) out += Hw(m) + "\n";
  // Stop has to come last, since State needs a running service. The comparison covers all output
  // since the start, so the service must print nothing but these messages.
  EXPECT_EQ(p.Stop().out, out);
}

// Cuts a request off after n bytes. The mask 0xFF563412 travels as 12 34 56 FF, so cut to 13 bytes
// it loses the FF and reads as 0x00563412.
Bytes Short(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Followed by the status number when an on or off request is answered with a status other than 0.
// A query with a bad type or version gets its status without a message.
const char kInvalid[] = "Invalid response status: ";
// Logged in the cases that end in error 19, after the message that names the cause. A request that
// is too short gets error 21 without it.
const char kErrorRsp[] = "Generating error response";

// Status 1 stands for a failed write, 2 for a bad type and 3 for a bad type version. Switching on
// enables the ETR sink before the source; switching off leaves the sink alone. A failed write
// stops neither the remaining nodes nor the library call, and the flag follows the request, so
// StmNodesRefused ends with the STM reported on, unlike code 0x03. The current sink stays 0
// although the ETR was enabled. If the response cannot be allocated, neither nodes nor library are
// touched.
INSTANTIATE_TEST_SUITE_P(
    Trace, HwAccel,
    ::testing::Values(
        HwCase{"StmOn",
               HwReq(1, 1, 1, 0x0F),
               {},
               HwOp(1, 0, 1, 1, 0x0F),
               {"tmc-etr/curr_sink 1", "stm/enable 1"},
               {"op=1 type=1 ver=1 mask=0x0000000f record=none result=0"},
               {},
               {0, 1, 0, 0}},
        HwCase{"StmOff",
               HwReq(0, 1, 1, 0xA5A5A5A5),
               {},
               HwOp(0, 0, 1, 1, 0xA5A5A5A5),
               {"stm/enable 0"},
               {"op=0 type=1 ver=1 mask=0xa5a5a5a5 record=none result=0"},
               {},
               {0, 0, 0, 0}},
        HwCase{"StmOnThroughFallbacks",
               HwReq(1, 1, 0, 3),
               {{"tmc-etr/curr_sink", "stm/enable"}},
               HwOp(1, 0, 1, 0, 3),
               {"tmc-etr/curr_sink 1 !", "tmc-etr/enable_sink 1", "stm/enable 1 !", "stm/enable_source 1"},
               {"op=1 type=1 ver=0 mask=0x00000003 record=none result=0"},
               {},
               {0, 1, 0, 0}},
        HwCase{"StmNodesRefused",
               HwReq(1, 1, 1, 3),
               {{"stm/enable", "stm/enable_source"}},
               HwOp(1, 1, 1, 1, 0),
               {"tmc-etr/curr_sink 1", "stm/enable 1 !", "stm/enable_source 1 !"},
               {"op=1 type=1 ver=1 mask=0x00000003 record=none result=0"},
               {"Failure to write operation on STM node", std::string(kInvalid) + "1"},
               {0, 1, 0, 0}},
        HwCase{"AtbOn",
               HwReq(1, 2, 1, 7),
               {},
               HwOp(1, 0, 2, 1, 7),
               {"tmc-etr/curr_sink 1", "modem-diag/enable_source 1"},
               {"op=1 type=2 ver=1 mask=0x00000007 record=none result=0"},
               {},
               {0, 0, 0, 1}},
        HwCase{"AtbOff",
               HwReq(0, 2, 1, 7),
               {},
               HwOp(0, 0, 2, 1, 7),
               {"modem-diag/enable_source 0"},
               {"op=0 type=2 ver=1 mask=0x00000007 record=none result=0"},
               {},
               {0, 0, 0, 0}},
        HwCase{"AtbSinkRefused",
               HwReq(1, 2, 1, 7),
               {{"tmc-etr/curr_sink", "tmc-etr/enable_sink"}},
               HwOp(1, 1, 2, 1, 0),
               {"tmc-etr/curr_sink 1 !", "tmc-etr/enable_sink 1 !", "modem-diag/enable_source 1"},
               {"op=1 type=2 ver=1 mask=0x00000007 record=none result=0"},
               {std::string(kInvalid) + "1"},
               {0, 0, 0, 1}},
        HwCase{"AtbNodeRefused",
               HwReq(0, 2, 1, 7),
               {{"modem-diag/enable_source"}},
               HwOp(0, 1, 2, 1, 0),
               {"modem-diag/enable_source 0 !"},
               {"op=0 type=2 ver=1 mask=0x00000007 record=none result=0"},
               {"Failure to write operation on ATB node", std::string(kInvalid) + "1"},
               {0, 0, 0, 0}},
        // A bad type version is answered as such, but the nodes are written.
        HwCase{"TypeVersionTwo",
               HwReq(1, 1, 2, 9),
               {},
               HwOp(1, 3, 1, 2, 0),
               {"tmc-etr/curr_sink 1", "stm/enable 1"},
               {"op=1 type=1 ver=2 mask=0x00000009 record=none result=0"},
               {std::string(kInvalid) + "3"},
               {0, 1, 0, 0}},
        HwCase{"TypeZero",
               HwReq(1, 0, 1, 9),
               {},
               HwOp(1, 2, 0, 1, 0),
               {},
               {"op=1 type=0 ver=1 mask=0x00000009 record=none result=0"},
               {std::string(kInvalid) + "2"},
               {0, 0, 0, 0}},
        HwCase{"TypeThree",
               HwReq(0, 3, 1, 9),
               {},
               HwOp(0, 2, 3, 1, 0),
               {},
               {"op=0 type=3 ver=1 mask=0x00000009 record=none result=0"},
               {std::string(kInvalid) + "2"},
               {0, 0, 0, 0}},
        // The library's failure turns the answer into an error response; the
        // nodes are still written.
        HwCase{"LibraryFails",
               HwReq(1, 1, 1, 1),
               {{}, {}, "failure { operation: 1 type: 1 result: -5 error: 16 }\n"},
               Error(19, HwReq(1, 1, 1, 1)),
               {"tmc-etr/curr_sink 1", "stm/enable 1"},
               {"op=1 type=1 ver=1 mask=0x00000001 record=none result=-5"},
               {"Failure in hw accelartion operation, err: -5, errno: 16", kErrorRsp},
               {0, 1, 0, 0}},
        HwCase{"QueryAtb",
               HwReq(2, 2, 1),
               {},
               HwQuery(2, 0, {kAtbRecord}),
               {},
               {"op=2 type=2 ver=1 record type=2 ver=1 result=0"},
               {},
               {0, 0, 0, 0}},
        HwCase{"QueryStm",
               HwReq(2, 1, 0),
               {},
               HwQuery(2, 0, {kStmRecord}),
               {},
               {"op=2 type=1 ver=0 record type=1 ver=1 result=0"},
               {},
               {0, 0, 0, 0}},
        HwCase{"QueryBoth",
               HwReq(2, 0, 0),
               {},
               HwQuery(2, 0, {kStmRecord, kAtbRecord}),
               {},
               {"op=2 type=0 ver=0 record type=1 ver=1 result=0", "op=2 type=0 ver=0 record type=2 ver=1 result=0"},
               {},
               {0, 0, 0, 0}},
        HwCase{"QueryBadType", HwReq(2, 3, 1), {}, HwQuery(2, 2, {Bytes(10, 0)}), {}, {}, {}, {0, 0, 0, 0}},
        HwCase{"QueryBadTypeVersion", HwReq(2, 0, 2), {}, HwQuery(2, 3, {Bytes(10, 0)}), {}, {}, {}, {0, 0, 0, 0}},
        HwCase{"QueryFails",
               HwReq(2, 0, 1),
               {{}, {}, "failure { operation: 2 type: 2 }\n"},
               Error(19, HwReq(2, 0, 1)),
               {},
               {"op=2 type=0 ver=1 record type=1 ver=1 result=0", "op=2 type=0 ver=1 record type=2 ver=1 result=-1"},
               {"Failure in handling query operation for type: 2, ver: 1, err: -1, errno: 5", kErrorRsp},
               {0, 0, 0, 0}},
        // Operations above 2 get a query-shaped answer, one empty slot.
        HwCase{"OperationThree", HwReq(3, 0, 0), {}, HwQuery(3, 1, {Bytes(10, 0)}), {}, {}, {}, {0, 0, 0, 0}},
        HwCase{"NineBytes",
               Short(HwReq(1, 1, 1), 9),
               {},
               Error(21, Short(HwReq(1, 1, 1), 9)),
               {},
               {},
               {"Invalid command length to parse the request"},
               {0, 0, 0, 0}},
        // Mask bytes the host did not send read as 0.
        HwCase{"TenBytes",
               Short(HwReq(1, 1, 1, 0xFFFFFFFF), 10),
               {},
               HwOp(1, 0, 1, 1, 0),
               {"tmc-etr/curr_sink 1", "stm/enable 1"},
               {"op=1 type=1 ver=1 mask=0x00000000 record=none result=0"},
               {},
               {0, 1, 0, 0}},
        HwCase{"ThirteenBytes",
               Short(HwReq(0, 2, 1, 0xFF563412), 13),
               {},
               HwOp(0, 0, 2, 1, 0x563412),
               {"modem-diag/enable_source 0"},
               {"op=0 type=2 ver=1 mask=0x00563412 record=none result=0"},
               {},
               {0, 0, 0, 0}},
        // The error response of a 13-byte request has room to be allocated.
        HwCase{"OpResponseCannotBeAllocated",
               Short(HwReq(1, 1, 1), 13),
               {{}, {}, "", "alloc_fail_length: 15\n"},
               Error(19, Short(HwReq(1, 1, 1), 13)),
               {},
               {},
               {"Unable to allocate op packet response", kErrorRsp},
               {0, 0, 0, 0}},
        HwCase{"QueryResponseCannotBeAllocated",
               HwReq(2, 0, 0),
               {{}, {}, "", "alloc_fail_length: 31\n"},
               Error(19, HwReq(2, 0, 0)),
               {},
               {},
               {"Unable to allocate query packet response", kErrorRsp},
               {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<HwCase>& i) { return std::string(i.param.name); });

TEST(HwAccelConsole, SwitchedOffKeepsMessagesInTheLogOnly) {
  TraceSetup s;
  s.diag = "disable_console: 1\n";
  TracePhone p(s);
  // Six bytes end right after the operation, too short to be parsed, which is a cheap way to make
  // the handler report a message.
  Bytes req = Short(HwReq(1, 1, 1), 6);
  EXPECT_EQ(Hex(p.Answer(req)), Hex(Error(21, req)));
  EXPECT_EQ(p.LogCount(E(Hw("Invalid command length to parse the request"))), 1u);
  EXPECT_EQ(p.Stop().out, "");
}

}  // namespace
