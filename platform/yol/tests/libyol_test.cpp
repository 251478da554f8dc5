// The callback face: the lookup and the connection call back on two
// different library threads.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "libyol/yol.h"
#include "yol_test_util.h"

using yoltest::Als;
using yoltest::HubTest;

namespace {

// The two callbacks are nested: the lookup's callback opens a connection, sends a request and
// blocks until the connection's callback has parsed the reply. With one library thread serving
// both, the inner wait would never end.
TEST_F(HubTest, CallbackFaceLookupThenOneShotRequest) {
  dev_.Write("/sim/hub.textproto",
             Als("  reply { msg_id: 515 event { msg_id: 1026 payload_type: \"sns_physical_sensor_test_event\"\n"
                 "                                payload_text: \"test_passed: true\" } }\n"));
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread::id lookup_thread, event_thread;
  std::vector<sensor_uid> found;
  sns_client_event_msg reply;

  suid_lookup lookup([&](const std::string& datatype, const std::vector<sensor_uid>& uids) {
    EXPECT_EQ(datatype, "ambient_light");
    lookup_thread = std::this_thread::get_id();
    found = uids;
    // These locals stand outside the block that holds the connection, so they outlive it and its
    // callback can still use them while the connection is being destroyed.
    std::mutex rm;
    std::condition_variable rcv;
    bool replied = false;
    {
      // The lookup callback may block while the connection answers.
      yol_connection conn([&](const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(rm);
        event_thread = std::this_thread::get_id();
        reply.ParseFromArray(data, static_cast<int>(size));
        replied = true;
        rcv.notify_all();
      });
      // Taken before the send, so the connection's callback has to wait at its own lock until
      // rcv.wait releases rm.
      std::unique_lock<std::mutex> lock(rm);
      sns_client_request_msg req;
      // at() throws on an empty list, where operator[] would read past its end.
      req.mutable_suid()->set_suid_low(uids.at(0).low);
      req.mutable_suid()->set_suid_high(uids.at(0).high);
      req.set_msg_id(515);
      req.mutable_request()->set_payload("");
      conn.send_request(req.SerializeAsString(), true);
      rcv.wait(lock, [&] { return replied; });
    }
    // reply and event_thread were written under rm before replied was set, so they are complete
    // here. Setting done under m hands them on to the test thread.
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  // The test thread holds m while it sends the request. The lookup's callback locks m too, so a
  // call back on this same thread would deadlock.
  std::unique_lock<std::mutex> lock(m);
  lookup.request_suid("ambient_light", false);
  cv.wait(lock, [&] { return done; });

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].low, yoltest::kAlsLow);
  EXPECT_EQ(found[0].high, yoltest::kAlsHigh);
  ASSERT_EQ(reply.events_size(), 1);
  EXPECT_EQ(reply.events(0).msg_id(), 1026u);
  // Three inequalities are needed: the first two alone would also hold if one library thread
  // served both callbacks.
  EXPECT_NE(lookup_thread, std::this_thread::get_id());
  EXPECT_NE(event_thread, std::this_thread::get_id());
  EXPECT_NE(event_thread, lookup_thread);
}

// An unknown type must still lead to a callback, with an empty list. The wait has no time limit
// and would otherwise hang.
TEST_F(HubTest, CallbackFaceLookupOfUnknownTypeGivesNoUids) {
  dev_.Write("/sim/hub.textproto", Als(""));
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Starts at a value the test does not expect, so the 0 checked below has to come from the
  // callback.
  size_t count = 99;
  suid_lookup lookup([&](const std::string&, const std::vector<sensor_uid>& uids) {
    std::lock_guard<std::mutex> lock(m);
    count = uids.size();
    done = true;
    cv.notify_all();
  });
  // The callback may run before the lock below is taken. That loses nothing, since the wait tests
  // done before it sleeps.
  lookup.request_suid("generic_bus_access");
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(count, 0u);
}

// Both objects may be destroyed from their own callback; their thread then
// ends by itself and frees their state (the token held by the callback).
TEST_F(HubTest, CallbackFaceObjectsDestroyedFromTheirOwnCallback) {
  dev_.Write("/sim/hub.textproto", Als("  loop: true script { sample { value: [1] } }\n"));
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  auto token = std::make_shared<int>(0);
  // Both weak pointers watch the same token, so they expire together, once the copies in both
  // callbacks are gone.
  std::weak_ptr<int> conn_state = token, lookup_state = token;

  std::unique_ptr<yol_connection> conn;
  conn.reset(new yol_connection([&, token](const uint8_t*, size_t) {
    // The lines after the reset still go through the closure's captures, so the callback object
    // has to live until it returns, although its connection is gone.
    conn.reset();
    std::lock_guard<std::mutex> lock(m);
    ++done;
    cv.notify_all();
  }));
  std::unique_ptr<suid_lookup> lookup;
  lookup.reset(new suid_lookup([&, token](const std::string&, const std::vector<sensor_uid>&) {
    lookup.reset();
    std::lock_guard<std::mutex> lock(m);
    ++done;
    cv.notify_all();
  }));
  // Drops the test's own reference; from here the copies held by the callbacks keep the token
  // alive.
  token.reset();
  {
    std::unique_lock<std::mutex> lock(m);
    sns_client_request_msg req;
    req.mutable_suid()->set_suid_low(yoltest::kAlsLow);
    req.mutable_suid()->set_suid_high(yoltest::kAlsHigh);
    req.set_msg_id(513);
    req.mutable_request();
    conn->send_request(req.SerializeAsString(), true);
    lookup->request_suid("ambient_light");
    cv.wait(lock, [&] { return done == 2; });
  }
  // done is counted inside the callbacks, before their threads have ended, so the release of the
  // state is polled for about two seconds at 1 ms steps.
  for (int i = 0; i < 2000 && !(conn_state.expired() && lookup_state.expired()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(conn_state.expired());
  EXPECT_TRUE(lookup_state.expired());
}

}  // namespace
