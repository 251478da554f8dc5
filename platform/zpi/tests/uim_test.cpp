// The simulated modem's UIM service: card status, SIM-access connection
// and its indications, SAP requests answered by the card, scripted faults,
// and indications a test makes the modem send on its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "testkit/device.h"
#include "zpi/client.h"
#include "zpi/uim.h"

namespace {

// The uim block is left open on purpose: each user appends its extra fields and the closing brace.
// Slot 1 starts unconnected with a 19-byte ATR. Slot 2, with card state 2 and error code 9, starts
// connected.
const char kModem[] = R"(
service { name: "uim" id: 11 instance: 0 }
uim {
  slot {
    card_state: 1
    card {
      atr: "\x3b\x9f\x96\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
      apdu { command: "\x00\xa4\x00\x04\x02\x3f\x00" response: "\x61\x1a" }
      apdu { command: "\x00\xb0\x00\x00\x02" response: "\x12\x34\x90\x00" }
    }
  }
  slot { card_state: 2 error_code: 9 card { atr: "\x3b\x00" } }
)";

constexpr size_t kStatusLen = 10616;
// 16 bytes of header plus room for an APDU of 1024 bytes.
constexpr size_t kSapReqLen = 1040;
constexpr size_t kSapRespLen = 1564;

// Does no bounds check, unlike the modem's own reader; off + 4 must lie within the string.
uint32_t U32(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}

void Put(std::string* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[off + i] = static_cast<char>(v >> (8 * i));
}

// The connect flag is at 0 and the slot at 4. A connect of 0 asks for the disconnection.
std::string Connection(uint32_t connect, uint32_t slot) {
  std::string r(24, '\0');
  Put(&r, 0, connect);
  Put(&r, 4, slot);
  return r;
}

// Builds the full-size record whatever the APDU. A 5-byte APDU sets the flag at 8, puts 5 at
// offset 12 and the bytes from 16 on. Without an APDU the flag stays 0, as for the ATR and
// power-on requests.
std::string SapRequest(uint32_t type, uint32_t slot, const std::string& apdu = "") {
  std::string r(kSapReqLen, '\0');
  Put(&r, 0, type);
  Put(&r, 4, slot);
  if (!apdu.empty()) {
    r[8] = 1;
    Put(&r, 12, static_cast<uint32_t>(apdu.size()));
    r.replace(16, apdu.size(), apdu);
  }
  return r;
}

// Everything the callbacks see, in order: "resp 0x3c err=0", "ind 2 3 1".
struct Events {
  // Guards seen and last_resp, which the callbacks fill on the library's thread while the test
  // reads them on its own.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> seen;
  std::string last_resp;
  bool Next(std::string* out, double timeout_s = 10) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate also finds an event that came before the wait began. On a time-out the result
    // is false and *out is untouched.
    if (!cv.wait_for(l, std::chrono::duration<double>(timeout_s), [&] { return !seen.empty(); })) return false;
    *out = seen.front();
    seen.pop_front();
    return true;
  }
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(e);
    cv.notify_all();
  }
};

// The callbacks reach the running test's queue through this pointer. It must be set before the
// client exists and stay set until the client is released, since a callback may come at any moment
// in between.
Events* g_events = nullptr;

void OnInd(zpi_client_type h, unsigned msg, void* buf, unsigned len, void*) {
  char rec[12];
  // The record is decoded into its 12 bytes first; valid, state and slot are then read at 0, 4 and
  // 8. A failed decode shows up as the event "bad", so the comparison in the test fails instead of
  // waiting for its time-out.
  if (zpi_client_message_decode(h, ZPI_IDL_INDICATION, msg, buf, len, rec, sizeof rec) != 0)
    return g_events->Add("bad");
  std::string r(rec, sizeof rec);
  g_events->Add("ind " + std::to_string(static_cast<uint8_t>(r[0])) + " " + std::to_string(U32(r, 4)) + " " +
                std::to_string(U32(r, 8)));
}

void OnResp(zpi_client_type, unsigned msg, void* resp, unsigned len, void*, int err) {
  {
    // The record is stored before the event is added, so whoever sees the event finds its record.
    // The lock must end before Add, which takes the same mutex.
    std::lock_guard<std::mutex> l(g_events->mu);
    g_events->last_resp.assign(static_cast<char*>(resp), len);
  }
  char b[64];
  std::snprintf(b, sizeof b, "resp 0x%x err=%d", msg, err);
  g_events->Add(b);
}

class Uim : public ::testing::Test {
 protected:
  // The extra text lands inside the open uim block of kModem. A failed ASSERT leaves this method
  // but not the test that called it.
  void Start(const std::string& extra = "") {
    dev.Write("/sim/modem.textproto", std::string(kModem) + extra + "}\n");
    g_events = &events;
    ASSERT_EQ(zpi_client_init_instance(uim_get_service_object_internal_v01(1, 0x61, 6), 0xFFFF, OnInd, nullptr, &os, 4,
                                       &h),
              0);
  }
  void TearDown() override {
    // A test that releases the client itself must set h to null or to a new client, otherwise it
    // would be released a second time here.
    if (h) zpi_client_release(h);
    g_events = nullptr;
  }
  // Sends asynchronously and returns the response record.
  std::string Async(unsigned msg, std::string req, unsigned resp_len, std::string* event) {
    // The filler makes bytes that the library leaves unwritten visible to the checks.
    std::string resp(resp_len, '\x55');
    EXPECT_EQ(zpi_client_send_msg_async(h, msg, &req[0], static_cast<unsigned>(req.size()), &resp[0], resp_len, OnResp,
                                        nullptr, nullptr),
              0);
    // Waiting here also keeps req and resp alive until the callback has run. The next event is
    // taken to be the response, so a test must first collect each indication it expects with Next.
    EXPECT_TRUE(events.Next(event));
    std::lock_guard<std::mutex> l(events.mu);
    return events.last_resp;
  }
  std::string Next() {
    std::string e;
    EXPECT_TRUE(events.Next(&e));
    return e;
  }

  testkit::Device dev;
  Events events;
  zpi_client_os_params os{};
  zpi_client_type h = nullptr;
};

TEST_F(Uim, CardStatusPerSlot) {
  Start();
  std::string rec(kStatusLen, '\x55');
  ASSERT_EQ(zpi_client_send_msg_sync(h, ZPI_UIM_GET_CARD_STATUS_REQ_V01, nullptr, 0, &rec[0], kStatusLen, 20000), 0);
  EXPECT_EQ(U32(rec, 0), 0u);
  EXPECT_EQ(rec[8], 1);
  EXPECT_EQ(U32(rec, 24), 1u);
  EXPECT_EQ(U32(rec, 24 + 12), 0u);
  // The second slot's entry starts at 24 + 628 = 652, and its error code is at 664.
  EXPECT_EQ(U32(rec, 24 + 628), 2u);
  EXPECT_EQ(U32(rec, 24 + 628 + 12), 9u);
  uint32_t mask = 3;
  ASSERT_EQ(zpi_client_send_msg_sync(h, ZPI_UIM_EVENT_REG_REQ_V01, &mask, 4, &rec[0], kStatusLen, 20000), 0);
  // The registration's answer is all zeros and must overwrite the card status left in rec by the
  // first call.
  EXPECT_EQ(rec, std::string(kStatusLen, '\0'));
}

TEST_F(Uim, ConnectThenRequestsThenDisconnect) {
  Start();
  std::string e;
  // Not connected yet: the card is not reachable.
  std::string r = Async(ZPI_UIM_SAP_REQUEST_REQ_V01, SapRequest(0, 1), kSapRespLen, &e);
  EXPECT_EQ(e, "resp 0x3d err=0");
  EXPECT_EQ(U32(r, 0), 1u);

  r = Async(ZPI_UIM_SAP_CONNECTION_REQ_V01, Connection(1, 1), 16, &e);
  EXPECT_EQ(e, "resp 0x3c err=0");
  EXPECT_EQ(r, std::string(16, '\0'));
  EXPECT_EQ(Next(), "ind 1 2 1");  // the outcome follows the response

  r = Async(ZPI_UIM_SAP_REQUEST_REQ_V01, SapRequest(0, 1), kSapRespLen, &e);
  EXPECT_EQ(U32(r, 0), 0u);
  EXPECT_EQ(r[8], 1);
  EXPECT_EQ(U32(r, 12), 19u);
  // The length is given because the ATR contains a zero byte, which would end a plain literal.
  EXPECT_EQ(r.substr(16, 4), std::string("\x3b\x9f\x96\x00", 4));

  struct {
    std::string apdu, answer;
  } apdus[] = {
      {std::string("\x00\xa4\x00\x04\x02\x3f\x00", 7), "\x61\x1a"},
      {std::string("\x00\xb0\x00\x00\x02", 5), std::string("\x12\x34\x90\x00", 4)},
      {std::string("\x00\xca\x00\x00", 4), std::string("\x6d\x00", 2)},  // the default answer
  };
  for (const auto& a : apdus) {
    r = Async(ZPI_UIM_SAP_REQUEST_REQ_V01, SapRequest(1, 1, a.apdu), kSapRespLen, &e);
    EXPECT_EQ(U32(r, 0), 0u);
    EXPECT_EQ(r[271], 1);
    EXPECT_EQ(U32(r, 272), a.answer.size());
    EXPECT_EQ(r.substr(276, a.answer.size()), a.answer);
  }
  // Power on, synchronously.
  std::string resp(kSapRespLen, '\x55');
  // The power-on carries no APDU; the card has nothing to add to the result word 0.
  std::string req = SapRequest(4, 1);
  EXPECT_EQ(zpi_client_send_msg_sync(h, ZPI_UIM_SAP_REQUEST_REQ_V01, &req[0], kSapReqLen, &resp[0], kSapRespLen, 20000),
            0);
  EXPECT_EQ(U32(resp, 0), 0u);

  Async(ZPI_UIM_SAP_CONNECTION_REQ_V01, Connection(0, 1), 16, &e);
  // State 5 is the modem's state after a disconnect. It is not the connected state 2, so the next
  // request is refused with result 1.
  EXPECT_EQ(Next(), "ind 1 5 1");
  r = Async(ZPI_UIM_SAP_REQUEST_REQ_V01, SapRequest(0, 1), kSapRespLen, &e);
  EXPECT_EQ(U32(r, 0), 1u);
  // Slot 2 was connected before the process came: its card answers.
  r = Async(ZPI_UIM_SAP_REQUEST_REQ_V01, SapRequest(0, 2), kSapRespLen, &e);
  EXPECT_EQ(U32(r, 0), 0u);
  EXPECT_EQ(U32(r, 12), 2u);
}

TEST_F(Uim, ScriptedFaults) {
  Start(R"(
  connect_state: 3
  sap_fault { request_type: 1 apdu: "\x00\xb0\x00\x00\x02" result: 7 }
  sap_fault { request_type: 1 occurrence: 2 no_answer: true }
  sap_fault { request_type: 0 delay_ms: 30 }
  sap_fault { msg_id: 0x3C occurrence: 2 result: 1 }
)");
  std::string e;
  // The last fault counts its first match here but waits for the second, so this request takes the
  // normal path. The modem then reports and keeps connect_state 3.
  Async(ZPI_UIM_SAP_CONNECTION_REQ_V01, Connection(1, 1), 16, &e);
  EXPECT_EQ(Next(), "ind 1 3 1");  // the modem reports a failed connection
  // The second match: result 1, and neither a state change nor an indication.
  std::string r = Async(ZPI_UIM_SAP_CONNECTION_REQ_V01, Connection(1, 1), 16, &e);
  EXPECT_EQ(U32(r, 0), 1u);  // no indication follows a refused request
  zpi_client_release(h);
  h = nullptr;

  // Connected from the card status on; the scripted answers per request.
  dev.Write("/sim/modem.textproto", std::string(kModem) + R"(
  sap_fault { request_type: 1 apdu: "\x00\xb0\x00\x00\x02" result: 7 }
  sap_fault { request_type: 1 occurrence: 2 no_answer: true }
  sap_fault { request_type: 0 delay_ms: 30 }
})");
  ASSERT_EQ(zpi_client_init_instance(uim_get_service_object_internal_v01(1, 0x61, 6), 0xFFFF, OnInd, nullptr, &os, 4,
                                     &h),
            0);
  // Matches the first fault and gets its result 7. The second fault has no APDU filter, so it
  // counts this request too and stands at 1.
  r = Async(ZPI_UIM_SAP_REQUEST_REQ_V01, SapRequest(1, 2, std::string("\x00\xb0\x00\x00\x02", 5)), kSapRespLen, &e);
  EXPECT_EQ(U32(r, 0), 7u);
  // The second APDU is never answered; the late ATR after it still comes,
  // and it is the next thing any callback sees.
  std::string lost(kSapRespLen, '\0'), late(kSapRespLen, '\0');
  // Another APDU, so the first fault does not fit. It is the second request of type 1, which is
  // the occurrence whose answer is withheld.
  std::string apdu = SapRequest(1, 2, std::string("\x00\xca\x00\x00", 4));
  std::string atr = SapRequest(0, 2);
  ASSERT_EQ(zpi_client_send_msg_async(h, 0x3D, &apdu[0], kSapReqLen, &lost[0], kSapRespLen, OnResp, nullptr, nullptr),
            0);
  ASSERT_EQ(zpi_client_send_msg_async(h, 0x3D, &atr[0], kSapReqLen, &late[0], kSapRespLen, OnResp, nullptr, nullptr),
            0);
  // Both requests would give the same event text. The ATR length of 2 in late, checked next, tells
  // which of them was answered. Both buffers must live on while their requests are open.
  EXPECT_EQ(Next(), "resp 0x3d err=0");
  EXPECT_EQ(U32(late, 12), 2u);
  // An unanswered synchronous request ends by its time-out.
  dev.Write("/sim/modem.textproto", std::string(kModem) + "sap_fault { request_type: 4 no_answer: true } }");
  zpi_client_release(h);
  ASSERT_EQ(zpi_client_init_instance(uim_get_service_object_internal_v01(1, 0x61, 6), 0xFFFF, OnInd, nullptr, &os, 4,
                                     &h),
            0);
  std::string on = SapRequest(4, 2);
  // The short time-out of 50 keeps the test quick, as no answer will come.
  EXPECT_EQ(zpi_client_send_msg_sync(h, 0x3D, &on[0], kSapReqLen, &lost[0], kSapRespLen, 50), ZPI_TIMEOUT_ERR);
}

std::mutex g_app_lock;

void BlockedInd(zpi_client_type h, unsigned msg, void* buf, unsigned len, void* data) {
  // The event is recorded before the lock is asked for, so it is queued even while the callback
  // hangs on the lock.
  OnInd(h, msg, buf, len, data);
  std::lock_guard<std::mutex> l(g_app_lock);
}

// The fault holds the power-on's answer back until its indication is delivered, while the callback
// for that indication cannot finish. The request must complete all the same; if it needed the
// callback to return, the two would wait for each other.
TEST_F(Uim, IndicationDuringASynchronousPowerOn) {
  dev.Write("/sim/modem.textproto", std::string(kModem) + R"(
  sap_fault { request_type: 4 indicate { state: 3 slot: 2 } await_delivery: true }
})");
  g_events = &events;
  ASSERT_EQ(zpi_client_init_instance(uim_get_service_object_internal_v01(1, 0x61, 6), 0xFFFF, BlockedInd, nullptr, &os,
                                     4, &h),
            0);
  std::string req = SapRequest(4, 2), resp(kSapRespLen, '\0');
  {
    // Like a program that makes the request under the lock its callback takes.
    std::lock_guard<std::mutex> l(g_app_lock);
    EXPECT_EQ(zpi_client_send_msg_sync(h, 0x3D, &req[0], kSapReqLen, &resp[0], kSapRespLen, 20000), 0);
  }
  std::string e;
  ASSERT_TRUE(events.Next(&e));
  EXPECT_EQ(e, "ind 1 3 2");
  // The indication changed the modem's own state.
  std::string r = Async(0x3D, SapRequest(0, 2), kSapRespLen, &e);
  // The indication set slot 2 to state 3. The power-on had read the old state 2 and succeeded,
  // whereas this request finds 3 and gets result 1.
  EXPECT_EQ(U32(r, 0), 1u);
}

TEST_F(Uim, TriggeredIndications) {
  Start();
  // Sends one datagram from a fresh socket. True means that the datagram was taken whole, not that
  // the modem understood it.
  auto send = [&](const std::string& text) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dev.Path("/sim/modem.sock");
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    return n == static_cast<ssize_t>(text.size());
  };
  // Goes through UimTrigger, which also stores state 2 for slot 1; the ATR request below depends
  // on that.
  ASSERT_TRUE(send("sap { state: 2 slot: 1 }"));
  EXPECT_EQ(Next(), "ind 1 2 1");
  // Text that does not parse is journaled and dropped. That the next event belongs to the trigger
  // after it shows that this one caused none and did not stop the listener.
  ASSERT_TRUE(send("not a trigger {"));
  // Marked invalid, so the client sees it but the modem's state does not change. The slot need not
  // exist in the description.
  ASSERT_TRUE(send("sap { valid: 0 state: 5 slot: 3 }"));
  EXPECT_EQ(Next(), "ind 0 5 3");
  // A raw record is passed on as it is, with no state stored. It has just 5 bytes; the decoded
  // state is 2 and the slot, which the record does not reach, reads as 0.
  ASSERT_TRUE(send(R"(raw { service_id: 11 instance: 0 msg_id: 0x3E record: "\001\000\000\000\002" })"));
  EXPECT_EQ(Next(), "ind 1 2 0");
  // The triggered state is the modem's: the card of slot 1 now answers.
  std::string e;
  std::string r = Async(0x3D, SapRequest(0, 1), kSapRespLen, &e);
  EXPECT_EQ(U32(r, 0), 0u);
  // Released, the modem socket is gone.
  zpi_client_release(h);
  h = nullptr;
  EXPECT_FALSE(dev.Exists("/sim/modem.sock"));
}

}  // namespace
