// The simulated diag port as a host sees it: table announcements, routing
// by command code, subsystem id and code range, and the allocators.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "diag/diag.h"
#include "diag_host/link.h"
#include "subsystem_control/subsystem_control.h"
#include "testkit/device.h"

using diag_host::Bytes;
using diag_host::Frame;

namespace {

uint16_t U16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }

// Sends the request back unchanged; the response takes its command code from the first request
// byte, and returning it hands it over for sending.
void* EchoPlain(void* req, uint16_t len) {
  auto* rsp = static_cast<uint8_t*>(diagpkt_alloc(static_cast<uint8_t*>(req)[0], len));
  if (rsp) std::memcpy(rsp, req, len);
  return rsp;
}

// Request byte 4 picks what the handler does with its response.
void* Subsys(void* req, uint16_t len) {
  const auto* r = static_cast<const uint8_t*>(req);
  uint16_t code = static_cast<uint16_t>(r[2] | r[3] << 8);
  // A four-byte request is only the subsystem header, so it has no selector and takes case 0.
  switch (len > 4 ? r[4] : 0) {
    case 0: return diagpkt_subsys_alloc(50, code, 6);
    // The error response is committed here, so the handler returns null and leaves nothing more to
    // send.
    case 1: diagpkt_commit(diagpkt_err_rsp(DIAG_BAD_CMD_F, req, len)); return nullptr;
    case 2:
      diagpkt_subsys_alloc(50, code, 6);  // never sent
      return nullptr;
    // Seven bytes rather than six, so that the journal entry differs in length from the leaked
    // packet of case 2.
    case 3: diagpkt_free(diagpkt_subsys_alloc(50, code, 7)); return nullptr;
    default: return nullptr;
  }
}

// Answers twice: an immediate 12-byte packet that is all header, then a delayed one of 16 bytes
// whose payload starts at offset 12. Both carry the same id, which is how a host pairs them.
void* Version2(void*, uint16_t) {
  void* now = diagpkt_subsys_alloc_v2(99, 0, 12);
  // The id has to be read before the commit, while the handler still owns the packet.
  uint16_t id = diagpkt_subsys_get_delayed_rsp_id(now);
  diagpkt_commit(now);
  auto* later = static_cast<uint8_t*>(diagpkt_subsys_alloc_v2_delay(99, 0, id, 16));
  diagpkt_subsys_set_rsp_cnt(later, 1);
  later[12] = 0xAB;
  diagpkt_delay_commit(later);
  return nullptr;
}

// Ranges include both ends: codes 10, 11 and 12 reach the handler, 13 does not.
const diagpkt_dispatch_entry kPlain[] = {{10, 12, EchoPlain}};
const diagpkt_dispatch_entry kSubsys[] = {{0x100, 0x110, Subsys}, {7, 7, EchoPlain}};
const diagpkt_dispatch_entry kV2[] = {{0, 0, Version2}};
// The fourth field must equal the length of the entry array. The order matters too, since the
// announcement test expects these tables as t[0], t[1] and t[2]. They have static storage, so the
// pointers given to diagpkt_tbl_reg stay valid for the whole run.
const diagpkt_dispatch_table kTables[] = {
    {0, 0xFF, 0xFF, 1, 0, kPlain},
    {0, 0xFF, 50, 2, 0, kSubsys},
    {1, 128, 99, 1, 0, kV2},
};

// Not an owner: DiagPort holds the device, and this is usable only between its SetUp and TearDown.
testkit::Device* testing_device = nullptr;

// One diag port per process, so one device root for the whole run.
class DiagPort : public ::testing::Environment {
 public:
  void SetUp() override {
    dev_ = std::make_unique<testkit::Device>();
    testing_device = dev_.get();
    ASSERT_TRUE(Diag_LSM_Init(nullptr));
    for (const auto& t : kTables) diagpkt_tbl_reg(&t);
  }
  void TearDown() override { dev_.reset(); }
  std::unique_ptr<testkit::Device> dev_;
};

// EXPECT_TRUE is used because gtest's fatal assertions need a function returning void. After a
// failed exchange the result holds whatever frames came before the failure.
std::vector<Frame> Ask(diag_host::Link& link, const Bytes& req) {
  std::vector<Frame> frames;
  EXPECT_TRUE(link.Exchange(req, &frames, 10));
  return frames;
}

// Condenses a reply into one letter per frame, such as "RDF" for an immediate response, a delayed
// one and the end mark. Table announcements never show up, as Exchange drops them.
std::string Kinds(const std::vector<Frame>& frames) {
  std::string s;
  for (const auto& f : frames) s += f.kind;
  return s;
}

}  // namespace

TEST(DiagPort, AnnouncesRegisteredTablesOnConnect) {
  diag_host::Link link;
  ASSERT_TRUE(link.Connect(5));
  // Announcements arrive asynchronously after the connect, so tables() must not be indexed before
  // all three are in.
  ASSERT_TRUE(link.WaitTables(3, 5));
  const auto& t = link.tables();
  EXPECT_EQ(t[0].cmd_code, 0xFF);
  EXPECT_EQ(t[0].subsys_id, 0xFF);
  ASSERT_EQ(t[1].ranges.size(), 2u);
  EXPECT_EQ(t[1].ranges[0], (std::pair<uint16_t, uint16_t>(0x100, 0x110)));
  EXPECT_EQ(t[1].ranges[1], (std::pair<uint16_t, uint16_t>(7, 7)));
  EXPECT_EQ(t[2].delay_flag, 1);
  EXPECT_EQ(t[2].cmd_code, 128);
  EXPECT_EQ(t[2].subsys_id, 99);
}

// Covers both edges of the ranges. Subsystem codes are little-endian in bytes 2 and 3, so 0x10,
// 0x01 is 0x110 and still matches, while 0x11, 0x01 is one past the end.
TEST(DiagPort, RoutesByCommandSubsystemAndRange) {
  diag_host::Link link;
  ASSERT_TRUE(link.Connect(5));
  struct Case {
    Bytes req;
    std::string kinds;
  } cases[] = {
      {{10}, "RF"},                   // plain code, lower bound
      {{12, 1, 2}, "RF"},             // plain code, upper bound
      {{13}, "RNF"},                  // outside the plain range
      {{75, 50, 0x00, 0x01}, "RF"},   // subsystem code 0x100
      {{75, 50, 0x10, 0x01}, "RF"},   // 0x110
      {{75, 50, 0x11, 0x01}, "RNF"},  // 0x111
      {{75, 50, 7, 0}, "RF"},         // second entry of the table
      {{75, 51, 0x00, 0x01}, "RNF"},  // other subsystem
      {{75, 50, 0x00}, "RNF"},        // too short for a subsystem header
      {{128, 99, 0, 0}, "RDF"},       // version-2 table
      {{75, 99, 0, 0}, "RNF"},        // subsystem 99 only as version 2
      {{}, "RNF"},
  };
  for (const auto& c : cases) {
    auto frames = Ask(link, c.req);
    EXPECT_EQ(Kinds(frames), c.kinds) << diag_host::Hex(c.req);
    // An unmatched request yields an 'R' frame with byte 19 in front of the request, then an 'N'
    // frame with the bare request. For the empty request these are {19} and an empty payload.
    if (c.kinds == "RNF") {
      // Braces make this a single byte of value 19; parentheses would make 19 zero bytes.
      Bytes bad{19};
      bad.insert(bad.end(), c.req.begin(), c.req.end());
      EXPECT_EQ(frames[0].payload, bad);
      EXPECT_EQ(frames[1].payload, c.req);
    }
  }
}

TEST(DiagPort, AllocatorsFillHeadersAndZeroTheRest) {
  diag_host::Link link;
  ASSERT_TRUE(link.Connect(5));

  auto frames = Ask(link, {75, 50, 0x05, 0x01, 0});
  ASSERT_EQ(Kinds(frames), "RF");
  EXPECT_EQ(frames[0].payload, (Bytes{75, 50, 0x05, 0x01, 0, 0}));

  frames = Ask(link, {75, 50, 0x05, 0x01, 1});
  ASSERT_EQ(Kinds(frames), "RF");
  EXPECT_EQ(frames[0].payload, (Bytes{19, 75, 50, 0x05, 0x01, 1}));

  // Allocated but neither returned nor committed: nothing goes out, and the
  // journal shows the leak; a freed one goes out neither but is no leak.
  auto& dev = *testing_device;
  // The journal is compared as a whole below, so entries from earlier requests have to go first.
  dev.ClearJournal();
  EXPECT_EQ(Kinds(Ask(link, {75, 50, 0x05, 0x01, 2})), "F");
  EXPECT_EQ(Kinds(Ask(link, {75, 50, 0x05, 0x01, 3})), "F");
  auto journal = dev.JournalOf("diag");
  EXPECT_EQ(journal, (std::vector<std::string>{"request 4b32050102", "neither committed nor freed 4b3205010000",
                                               "request 4b32050103", "free 4b320501000000"}));

  frames = Ask(link, {128, 99, 0, 0});
  ASSERT_EQ(Kinds(frames), "RDF");
  // These references point into frames, which is why the second request below gets its own vector
  // instead of reusing this one.
  const Bytes& now = frames[0].payload;
  const Bytes& later = frames[1].payload;
  // Fatal checks, because the fixed offsets read below would otherwise run past a short payload.
  ASSERT_EQ(now.size(), 12u);
  ASSERT_EQ(later.size(), 16u);
  EXPECT_EQ(Bytes(now.begin(), now.begin() + 4), (Bytes{128, 99, 0, 0}));
  // Offset 8 holds the delayed-response id and offset 10 the response count, which is 0 in the
  // immediate packet and 1 in the delayed one.
  EXPECT_NE(U16(now, 8), 0);
  EXPECT_EQ(U16(now, 10), 0);
  EXPECT_EQ(U16(later, 8), U16(now, 8));
  EXPECT_EQ(U16(later, 10), 1);
  EXPECT_EQ(later[12], 0xAB);
  // A fresh immediate response gets a fresh delayed-response id.
  auto again = Ask(link, {128, 99, 0, 0});
  ASSERT_EQ(Kinds(again), "RDF");
  EXPECT_NE(U16(again[0].payload, 8), U16(now, 8));
}

TEST(DiagPort, OversizedPacketDropsTheHostAndTheNextOneIsServed) {
  {
    // The inner scope closes this link before the second one connects.
    diag_host::Link link;
    ASSERT_TRUE(link.Connect(5));
    std::vector<Frame> frames;
    // Parentheses give 9000 bytes of value 10. Code 10 is registered, so it is the size that makes
    // the exchange fail.
    EXPECT_FALSE(link.Exchange(Bytes(9000, 10), &frames, 5));
  }
  diag_host::Link link;
  ASSERT_TRUE(link.Connect(5));
  EXPECT_EQ(Kinds(Ask(link, {10})), "RF");
}

TEST(SubsystemControl, ShutdownIsJournalled) {
  testkit::Device dev;
  EXPECT_EQ(subsystem_control_shutdown(0, nullptr), 0);
  EXPECT_EQ(dev.JournalOf("subsystem_control"), std::vector<std::string>{"shutdown proc=0 name=(none)"});
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new DiagPort);
  // Runs DiagPort::SetUp before the first test and TearDown after the last. gtest owns the
  // registered environment and deletes it.
  return RUN_ALL_TESTS();
}
