/*
 * Drives the client library against the simulated modem: service lookup, synchronous and
 * asynchronous requests, scripted faults, indications and the release of a client. Each test
 * writes a modem description into its own device root, opens clients on it and checks return
 * codes, record bytes and sometimes the journal. Callbacks run on the library's thread, so they
 * hand their findings to the test through a mutex-guarded Waiter or through atomics. Tests that
 * expect nothing to arrive send a later indication as a marker, because a mere pause would prove
 * nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "testkit/device.h"
#include "testkit/wait.h"
#include "zpi/client.h"
#include "zpi/common.h"
#include "zpi/dms.h"
#include "zpi/sim_modem.h"
#include "zpi/uim.h"

namespace {

// Complete as it stands, so a test can append further top-level entries such as faults or scripted
// responses. The UIM service has two instances, which the delivery test needs to tell them apart.
const char kModem[] = R"(
service { name: "dms" id: 2 instance: 0 }
service { name: "uim" id: 11 instance: 0 instance: 1 }
imei: "358240051111110"
meid: "A0000012345678"
)";

// Releases its handle at the end of the scope. A test that releases it earlier must set h to null,
// or the destructor would release it again.
struct Client {
  zpi_client_os_params os{};
  zpi_client_type h = nullptr;
  int Init(zpi_idl_service_object_type s, unsigned instance = ZPI_CLIENT_INSTANCE_ANY, zpi_client_ind_cb cb = nullptr,
           void* data = nullptr) {
    return zpi_client_init_instance(s, instance, cb, data, &os, 5000, &h);
  }
  ~Client() {
    if (h) zpi_client_release(h);
  }
};

// Reads up to the first zero byte, so the field at off must be terminated.
std::string Text(const char* rec, size_t off) { return std::string(rec + off); }

}  // namespace

TEST(ZpiDms, SerialNumbersArriveAtTheirOffsets) {
  testkit::Device dev;
  dev.Write("/sim/modem.textproto", kModem);
  auto* dms = dms_get_service_object_internal_v01(1, 0x53, 6);
  ASSERT_NE(dms, nullptr);
  Client c;
  ASSERT_EQ(c.Init(dms), 0);
  char resp[DMS_SERIAL_NUMBERS_RESP_LEN];
  // A filler other than zero, so that the check of the last byte can tell a written zero from an
  // untouched one.
  std::memset(resp, 0x55, sizeof resp);
  ASSERT_EQ(zpi_client_send_msg_sync(c.h, 0x25, nullptr, 0, resp, sizeof resp, 5000), 0);
  EXPECT_EQ(Text(resp, 43), "358240051111110");
  EXPECT_EQ(Text(resp, 77), "A0000012345678");
  EXPECT_EQ(resp[sizeof resp - 1], 0);  // the whole record is written
  // Released by hand so that the release is already in the journal when it is read below.
  EXPECT_EQ(zpi_client_release(c.h), 0);
  c.h = nullptr;
  auto j = dev.JournalOf("zpi");
  ASSERT_EQ(j.size(), 3u);
  // 0xffff is the instance value passed when the caller names none.
  EXPECT_EQ(j[0], "init dms instance=0xffff timeout=5000 result=0");
  EXPECT_EQ(j[1], "send_sync dms msg=0x25 req= resp_len=368 timeout=5000 result=0");
  EXPECT_EQ(j[2], "release dms");
}

TEST(ZpiDms, AccessorsAndFaults) {
  testkit::Device dev;
  // Versions must match; a service the phone lacks has no description.
  dev.Write("/sim/modem.textproto", kModem);
  // One less than the minor version 0x53 that the other calls pass, so there is no match.
  EXPECT_EQ(dms_get_service_object_internal_v01(1, 0x52, 6), nullptr);
  EXPECT_NE(uim_get_service_object_internal_v01(1, 0x61, 6), nullptr);
  dev.Write("/sim/modem.textproto", "service { name: \"uim\" id: 11 instance: 0 }");
  EXPECT_EQ(dms_get_service_object_internal_v01(1, 0x53, 6), nullptr);
  dev.Remove("/sim/modem.textproto");
  EXPECT_EQ(uim_get_service_object_internal_v01(1, 0x61, 6), nullptr);

  // The description text to append, and the codes then expected from init and from the send.
  struct Case {
    const char* extra;
    int init, send;
  } cases[] = {
      {"", 0, 0},
      {"fault { call: INIT service_id: 2 result: -3 }", -3, 0},
      {"fault { call: INIT result: -1 }", -1, 0},
      {"fault { call: SEND_SYNC msg_id: 0x25 result: -4 }", 0, -4},
      {"fault { call: SEND_SYNC msg_id: 0x26 result: -4 }", 0, 0},
      {"fault { call: INIT service_id: 11 result: -1 }", 0, 0},
  };
  // A fault acts when each filter it names fits. Without a service_id the INIT fault hits the DMS
  // client; one for message 0x26 or service 11 leaves the DMS request 0x25 alone.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.extra);
    dev.Write("/sim/modem.textproto", std::string(kModem) + k.extra);
    Client c;
    EXPECT_EQ(c.Init(dms_get_service_object_internal_v01(1, 0x53, 6)), k.init);
    if (k.init != 0) {
      // A failed init must leave the handle null, which also keeps the destructor from releasing
      // anything.
      EXPECT_EQ(c.h, nullptr);
      continue;
    }
    char resp[DMS_SERIAL_NUMBERS_RESP_LEN] = {};
    EXPECT_EQ(zpi_client_send_msg_sync(c.h, 0x25, nullptr, 0, resp, sizeof resp, 5000), k.send);
  }
}

TEST(ZpiClient, InstancesAndScriptedRecords) {
  testkit::Device dev;
  dev.Write("/sim/modem.textproto",
            std::string(kModem) + "response { service_id: 2 msg_id: 0x25 record: \"\\001\\002\" }");
  auto* uim = uim_get_service_object_internal_v01(1, 0x61, 6);
  Client one, nine;
  EXPECT_EQ(one.Init(uim, 1), 0);
  // The description lists instances 0 and 1 for this service, so waiting for instance 9 runs out
  // of time.
  EXPECT_EQ(nine.Init(uim, 9), ZPI_TIMEOUT_ERR);
  // A message the service does not describe is refused.
  char buf[16];
  EXPECT_EQ(zpi_client_send_msg_sync(one.h, 0x99, nullptr, 0, buf, sizeof buf, 100), ZPI_CLIENT_PARAM_ERR);

  Client dms;
  ASSERT_EQ(dms.Init(dms_get_service_object_internal_v01(1, 0x53, 6)), 0);
  char resp[8];
  std::memset(resp, 0x7f, sizeof resp);
  ASSERT_EQ(zpi_client_send_msg_sync(dms.h, 0x25, nullptr, 0, resp, sizeof resp, 5000), 0);
  // The scripted record has two bytes. The other six must be zeros, not the 0x7f filler, so the
  // rest of the caller's buffer was cleared.
  EXPECT_EQ(std::string(resp, 8), std::string("\1\2\0\0\0\0\0\0", 8));

  // Starts at a value that neither call gives: the known message must change it to 12 and the
  // unknown one to 0.
  uint32_t len = 99;
  EXPECT_EQ(zpi_idl_get_message_c_struct_len(uim, ZPI_IDL_INDICATION, 0x3E, &len), 0);
  EXPECT_EQ(len, 12u);
  EXPECT_NE(zpi_idl_get_message_c_struct_len(uim, ZPI_IDL_INDICATION, 0x3F, &len), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(common_zpi_idl_type_table_object_v01.types[0].c_struct_len, 8u);
  // A released handle is no longer a client.
  EXPECT_EQ(zpi_client_release(one.h), 0);
  EXPECT_EQ(zpi_client_send_msg_sync(one.h, 0x2F, nullptr, 0, buf, sizeof buf, 100), ZPI_CLIENT_INVALID_HANDLE);
  one.h = nullptr;
}

namespace {

// Filled by a callback on the library's thread and read by the test. It must outlive any callback
// that can still reach it, so tests declare it before the client whose indications it takes.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int err = 0;
  std::thread::id thread;
  unsigned msg = 0;
  std::string bytes;
  zpi_client_type handle = nullptr;
  // Counts calls since the Waiter was made, not since the last wait: after one indication,
  // WaitFor(2) waits for one more.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return calls >= n; });
  }
};

void OnResponse(zpi_client_type h, unsigned msg, void* resp, unsigned len, void* data, int err) {
  auto* w = static_cast<Waiter*>(data);
  std::lock_guard<std::mutex> l(w->mu);
  ++w->calls;
  w->err = err;
  w->thread = std::this_thread::get_id();
  w->msg = msg;
  w->handle = h;
  // Copied because the test compares the bytes after the callback has returned.
  w->bytes.assign(static_cast<char*>(resp), len);
  w->cv.notify_all();
}

void OnIndication(zpi_client_type h, unsigned msg, void* buf, unsigned len, void* data) {
  auto* w = static_cast<Waiter*>(data);
  auto* uim = uim_get_service_object_internal_v01(1, 0x61, 6);
  uint32_t size = 0;
  // The size comes from the message's description. For an undescribed message it is 0 and the
  // record stays empty; the call is still counted and the decode result is kept in err.
  zpi_idl_get_message_c_struct_len(uim, ZPI_IDL_INDICATION, static_cast<uint16_t>(msg), &size);
  std::string rec(size, 'x');
  int rc = zpi_client_message_decode(h, ZPI_IDL_INDICATION, msg, buf, len, &rec[0], size);
  std::lock_guard<std::mutex> l(w->mu);
  ++w->calls;
  w->err = rc;
  w->msg = msg;
  w->thread = std::this_thread::get_id();
  w->bytes = rec;
  w->cv.notify_all();
}

}  // namespace

TEST(ZpiClient, AsyncResponsesAndIndicationsArriveOnTheLibraryThread) {
  testkit::Device dev;
  // The first line scripts a normal answer for 0x3C, the second a transport error for 0x3D, so one
  // client sees both outcomes.
  dev.Write("/sim/modem.textproto", std::string(kModem) + "response { service_id: 11 msg_id: 0x3C record: \"ok\" }\n" +
                                        "fault { call: SEND_ASYNC msg_id: 0x3D transport_error: -4 }");
  auto* uim = uim_get_service_object_internal_v01(1, 0x61, 6);
  Waiter ind;
  Client c;
  ASSERT_EQ(c.Init(uim, ZPI_CLIENT_INSTANCE_ANY, OnIndication, &ind), 0);

  Waiter w;
  char req[24] = {1, 0, 0, 0, 2};
  char resp[16];
  zpi_txn_handle txn = 0;
  ASSERT_EQ(zpi_client_send_msg_async(c.h, 0x3C, req, sizeof req, resp, sizeof resp, OnResponse, &w, &txn), 0);
  ASSERT_TRUE(w.WaitFor(1));
  EXPECT_NE(txn, 0u);
  EXPECT_NE(w.thread, std::this_thread::get_id());
  EXPECT_EQ(w.handle, c.h);
  EXPECT_EQ(w.msg, 0x3Cu);
  EXPECT_EQ(w.err, 0);
  // The two scripted bytes plus 14 zeros fill the 16 bytes asked for.
  EXPECT_EQ(w.bytes, std::string("ok") + std::string(14, '\0'));
  // The journal leaves out the trailing zeros of the request: of its 24 bytes the first five are
  // shown.
  EXPECT_EQ(dev.JournalOf("zpi").back(), "send_async uim msg=0x3c req=0100000002 resp_len=16 result=0");

  // A transport error reaches the callback with a zeroed record.
  Waiter t;
  char big[1564];
  // Filled with ones, so the zeros the callback reports must come from the library.
  std::memset(big, 1, sizeof big);
  ASSERT_EQ(zpi_client_send_msg_async(c.h, 0x3D, req, sizeof req, big, sizeof big, OnResponse, &t, nullptr), 0);
  ASSERT_TRUE(t.WaitFor(1));
  EXPECT_EQ(t.err, -4);
  EXPECT_EQ(t.bytes, std::string(sizeof big, '\0'));

  // Indications reach the clients of that instance only, and decode to
  // the described record size.
  zpi_sim::ModemDescription d;
  // An empty description is enough for sending indications by hand; the service and instance are
  // named in each call.
  zpi_sim::ModemContext ctx(d);
  // The client asked for any instance and is served by instance 0, so this one must not reach it.
  ctx.Indicate(zpi_sim::kUimServiceId, 1, 0x3E, "other instance");
  ctx.Indicate(zpi_sim::kUimServiceId, 0, 0x3E, std::string("\1\0\0\0\2\0\0\0\1\0\0\0", 12));
  ASSERT_TRUE(ind.WaitFor(1));
  EXPECT_EQ(ind.err, 0);
  EXPECT_EQ(ind.msg, 0x3Eu);
  EXPECT_NE(ind.thread, std::this_thread::get_id());
  EXPECT_EQ(ind.bytes, std::string("\1\0\0\0\2\0\0\0\1\0\0\0", 12));
  // The other instance's indication came first: had it been delivered, it
  // would stand before this later one.
  ctx.Indicate(zpi_sim::kUimServiceId, 0, 0x3F, std::string("later"));
  ASSERT_TRUE(ind.WaitFor(2));
  EXPECT_EQ(ind.calls, 2);
  EXPECT_EQ(ind.msg, 0x3Fu);
}

namespace {

std::mutex g_app_lock;  // plays a program's process-wide mutex
// Raised before the callback asks for the lock, while g_finished is raised once it has it. Entered
// 1 with finished 0 therefore means that a callback is blocked.
std::atomic<int> g_entered{0};
std::atomic<int> g_finished{0};

void LockingIndication(zpi_client_type, unsigned, void*, unsigned, void*) {
  ++g_entered;
  std::lock_guard<std::mutex> l(g_app_lock);
  ++g_finished;
}

zpi_client_type g_self = nullptr;
// The start value is not a code the test expects, so any change shows that the release has
// returned.
std::atomic<int> g_self_release{-99};

void ReleasingIndication(zpi_client_type h, unsigned, void*, unsigned, void*) {
  ++g_entered;
  // Here the library is asked to release a client on the very thread that is running its callback.
  g_self_release = zpi_client_release(h);
}

using testkit::Eventually;

// Sends message 0x3E to the UIM clients of instance 0. The lock and release tests do not decode
// the record, so there it can be any text.
void Indicate(const std::string& rec) {
  zpi_sim::ModemDescription d;
  zpi_sim::ModemContext ctx(d);
  ctx.Indicate(zpi_sim::kUimServiceId, 0, 0x3E, rec);
}

}  // namespace

TEST(ZpiClient, ReleaseWaitsForTheRunningCallbackAndDropsThePendingOnes) {
  testkit::Device dev;
  dev.Write("/sim/modem.textproto", kModem);
  auto* uim = uim_get_service_object_internal_v01(1, 0x61, 6);
  zpi_client_os_params os{};
  zpi_client_type h = nullptr;
  ASSERT_EQ(zpi_client_init_instance(uim, 0, LockingIndication, nullptr, &os, 4, &h), 0);
  g_entered = g_finished = 0;
  std::atomic<int> finished_at_return{-1};
  std::thread releaser;
  {
    std::unique_lock<std::mutex> app(g_app_lock);
    // The first one gets stuck in the callback; the second is then still waiting behind it when
    // the release begins.
    Indicate("first");
    Indicate("second");
    ASSERT_TRUE(Eventually([] { return g_entered == 1; }));
    // The callback is blocked on our lock: release must wait for it, so it
    // runs on another thread while this one still holds the lock.
    releaser = std::thread([&] {
      EXPECT_EQ(zpi_client_release(h), 0);
      // Taken right after the release returns. A 0 here would mean that it came back while the
      // callback was still running.
      finished_at_return = g_finished.load();
    });
    // Once the handle is no longer known, release is inside, waiting.
    char rec[12];
    // The decode is just a probe: its result tells whether the handle is still known. Without this
    // wait the lock could be dropped before the release had begun, and the test would show
    // nothing.
    ASSERT_TRUE(Eventually([&] {
      return zpi_client_message_decode(h, ZPI_IDL_INDICATION, 0x3E, "", 0, rec, sizeof rec) ==
             ZPI_CLIENT_INVALID_HANDLE;
    }));
  }
  // Must come after the lock is dropped. The release waits for the callback and the callback for
  // the lock, so joining inside the block would never end.
  releaser.join();
  EXPECT_EQ(finished_at_return, 1);
  // A later client's indication arrives after anything queued before it:
  // once it is in, the second one of the released client is known dropped.
  Waiter later;
  Client c;
  ASSERT_EQ(c.Init(uim, 0, OnIndication, &later), 0);
  Indicate(std::string(12, '\0'));
  ASSERT_TRUE(later.WaitFor(1));
  // Still 1: the callback ran for "first" and never for "second".
  EXPECT_EQ(g_entered, 1);
}

// If the release waited for the running callback here, it would wait for itself and the test would
// hang.
TEST(ZpiClient, ReleaseFromItsOwnCallbackDoesNotWait) {
  testkit::Device dev;
  dev.Write("/sim/modem.textproto", kModem);
  auto* uim = uim_get_service_object_internal_v01(1, 0x61, 6);
  zpi_client_os_params os{};
  g_entered = 0;
  g_self_release = -99;
  ASSERT_EQ(zpi_client_init_instance(uim, 0, ReleasingIndication, nullptr, &os, 4, &g_self), 0);
  Indicate("one");
  // Queued behind the indication whose callback releases the client, so it must be dropped.
  Indicate("two");
  ASSERT_TRUE(Eventually([] { return g_self_release != -99; }));
  EXPECT_EQ(g_self_release, 0);
  Waiter later;
  Client c;
  ASSERT_EQ(c.Init(uim, 0, OnIndication, &later), 0);
  Indicate(std::string(12, '\0'));
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(g_entered, 1);
}

TEST(ZpiClient, SyncRequestsCompleteWhileACallbackIsBlocked) {
  testkit::Device dev;
  dev.Write("/sim/modem.textproto", kModem);
  auto* uim = uim_get_service_object_internal_v01(1, 0x61, 6);
  Client c;
  ASSERT_EQ(c.Init(uim, 0, LockingIndication), 0);
  g_entered = g_finished = 0;
  {
    std::unique_lock<std::mutex> app(g_app_lock);
    Indicate("blocked");
    ASSERT_TRUE(Eventually([] { return g_entered == 1; }));
    char resp[10616];
    EXPECT_EQ(zpi_client_send_msg_sync(c.h, 0x2F, nullptr, 0, resp, sizeof resp, 5000), 0);
    // Still 0, so the request was completed while the callback stood blocked, not after it.
    EXPECT_EQ(g_finished, 0);
  }
  // With the lock gone the callback can end. Waiting for that keeps it from raising the shared
  // counters during a later test.
  ASSERT_TRUE(Eventually([] { return g_finished == 1; }));
}
