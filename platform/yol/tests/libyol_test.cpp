// The callback face: the lookup and the connection call back on two
// different library threads.
#include <condition_variable>
#include <mutex>

#include "libyol/yol.h"
#include "yol_test_util.h"

using yoltest::Als;
using yoltest::HubTest;

namespace {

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
      std::unique_lock<std::mutex> lock(rm);
      sns_client_request_msg req;
      req.mutable_suid()->set_suid_low(uids.at(0).low);
      req.mutable_suid()->set_suid_high(uids.at(0).high);
      req.set_msg_id(515);
      req.mutable_request()->set_payload("");
      conn.send_request(req.SerializeAsString(), true);
      rcv.wait(lock, [&] { return replied; });
    }
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  lookup.request_suid("ambient_light", false);
  cv.wait(lock, [&] { return done; });

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].low, yoltest::kAlsLow);
  EXPECT_EQ(found[0].high, yoltest::kAlsHigh);
  ASSERT_EQ(reply.events_size(), 1);
  EXPECT_EQ(reply.events(0).msg_id(), 1026u);
  EXPECT_NE(lookup_thread, std::this_thread::get_id());
  EXPECT_NE(event_thread, std::this_thread::get_id());
  EXPECT_NE(event_thread, lookup_thread);
}

TEST_F(HubTest, CallbackFaceLookupOfUnknownTypeGivesNoUids) {
  dev_.Write("/sim/hub.textproto", Als(""));
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  size_t count = 99;
  suid_lookup lookup([&](const std::string&, const std::vector<sensor_uid>& uids) {
    std::lock_guard<std::mutex> lock(m);
    count = uids.size();
    done = true;
    cv.notify_all();
  });
  lookup.request_suid("generic_bus_access");
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(count, 0u);
}

}  // namespace
