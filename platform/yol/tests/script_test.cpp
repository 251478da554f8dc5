// Scripted replies of the description: matching, delay, drop, raw bytes.
#include <chrono>

#include "yol_test_util.h"

using namespace std::chrono_literals;
using yoltest::Als;
using yoltest::HubTest;
using yoltest::Recorder;

namespace {

const yol::SensorUid kAls(yoltest::kAlsLow, yoltest::kAlsHigh);

// Sends one request with message id `id` and an optional payload; waits
// for one event message.
int Ask(Recorder* r, uint32_t id, std::chrono::milliseconds wait, const std::string& payload = "") {
  sns_client_request_msg req = r->MakeRequest(kAls);
  req.set_msg_id(id);
  if (!payload.empty()) req.mutable_request()->set_payload(payload);
  r->wake_after = r->msgs.size() + 1;
  return r->SendRequestsAndWait({req.SerializeAsString()}, wait);
}

const char* kReplies =
    "  reply { msg_id: 600 event { msg_id: 999 }\n"
    "          event { msg_id: 1101 payload_type: \"sns_std_error_event\" payload_text: \"error: SNS_STD_ERROR_FAILED\" } }\n"
    "  reply { msg_id: 601 nth: 2 event { msg_id: 1102 payload_hex: \"ff ff\" } }\n"
    "  reply { msg_id: 602 delay_ms: 1000 event { msg_id: 1103 } }\n"
    "  reply { msg_id: 603 delay_ms: 5000 event { msg_id: 1104 } }\n"
    "  reply { msg_id: 1 drop: true }\n";

TEST_F(HubTest, ScriptedRepliesMatchByMessageIdAndOccurrence) {
  Connect(Als(kReplies));
  Recorder r(conn_.get());
  ASSERT_EQ(Ask(&r, 600, 3s), 0);
  ASSERT_EQ(r.msgs.size(), 1u);
  const auto& m = r.msgs[0];
  EXPECT_EQ(yol::SensorUid(m.suid()), kAls);
  ASSERT_EQ(m.events_size(), 2);  // the unexpected event first, same envelope
  EXPECT_EQ(m.events(0).msg_id(), 999u);
  EXPECT_EQ(m.events(1).msg_id(), 1101u);
  sns_std_error_event err;
  ASSERT_TRUE(err.ParseFromString(m.events(1).payload()));
  EXPECT_EQ(err.error(), SNS_STD_ERROR_FAILED);

  // nth: only the second 601 is answered, with bytes that are no message.
  EXPECT_EQ(Ask(&r, 601, 3s), -110);
  ASSERT_EQ(Ask(&r, 601, 3s), 0);
  EXPECT_EQ(r.msgs.back().events(0).payload(), "\xff\xff");
  EXPECT_FALSE(err.ParseFromString(r.msgs.back().events(0).payload()));
  EXPECT_EQ(Ask(&r, 601, 3s), -110);
}

TEST_F(HubTest, ScriptedDelayAndDrop) {
  Connect(Als(kReplies));
  Recorder r(conn_.get());
  EXPECT_EQ(Ask(&r, 602, 3s), 0);     // 1 s delay inside a 3 s wait
  EXPECT_EQ(Ask(&r, 603, 3s), -110);  // 5 s delay: the wait times out first
  // A dropped attribute request leaves the utility without an answer.
  yol::AttrUtil attrs(conn_.get());
  sns_std_attr_event a;
  EXPECT_EQ(attrs.LoadAttributes(kAls, &a), -110);
  EXPECT_TRUE(Journalled("request suid=" + kAls.str() + " type=ambient_light msg=603 payload={}"));
}

TEST_F(HubTest, MalformedSamplePayload) {
  Connect(Als("  script { sample { value: [1] } sample { payload_hex: \"0a05\" } }\n"));
  Recorder r(conn_.get());
  r.wake_after = 1;
  ASSERT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 3s), 0);
  ASSERT_EQ(r.msgs[0].events_size(), 2);
  sns_std_sensor_event ev;
  EXPECT_TRUE(ev.ParseFromString(r.msgs[0].events(0).payload()));
  EXPECT_FALSE(ev.ParseFromString(r.msgs[0].events(1).payload()));
  EXPECT_EQ(r.msgs[0].events(1).msg_id(), 1025u);
}

TEST_F(HubTest, UnknownPayloadIsJournalledInHex) {
  Connect(Als(""));
  Recorder r(conn_.get());
  Ask(&r, 777, 10ms, std::string("\x01\x02", 2));
  EXPECT_TRUE(Journalled("request suid=" + kAls.str() + " type=ambient_light msg=777 payload={hex:0102}"));
}

}  // namespace

namespace {

// The first sample value of the next stream of the sensor.
float FirstValue(Recorder* r) {
  size_t first = r->msgs.size();
  r->wake_after = first + 1;
  EXPECT_EQ(r->SendRequestsAndWait({r->MakeConfigRequest(kAls, 10.0f, false)}, 3s), 0);
  r->SendRequest(r->MakeDisableRequest(kAls));
  std::lock_guard<std::mutex> lock(r->mutex);
  sns_std_sensor_event ev;
  EXPECT_TRUE(ev.ParseFromString(r->msgs.at(first).events(0).payload()));
  return ev.data(0);
}

// Each request of the step id starts the next step's script from its start;
// before the first one the sensor's own script plays.
TEST_F(HubTest, ScanStepsStartWithTheirRequest) {
  Connect(
      Als("  script { sample { value: [1] } }\n"
          "  step_msg_id: 7804\n"
          "  step { script { sample { value: [10] } } }\n"
          "  step { script { sample { value: [20] } } }\n"));
  Recorder r(conn_.get());
  EXPECT_EQ(FirstValue(&r), 1.0f);
  Ask(&r, 7804, 10ms);
  EXPECT_EQ(FirstValue(&r), 10.0f);
  Ask(&r, 7804, 10ms);
  EXPECT_EQ(FirstValue(&r), 20.0f);
  Ask(&r, 7804, 10ms);  // the steps start over
  EXPECT_EQ(FirstValue(&r), 10.0f);
}

}  // namespace
