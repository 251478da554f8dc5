// The class face: envelopes, threads, waits, faults, simulated time.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "yol_test_util.h"

using namespace std::chrono_literals;
using yoltest::Als;
using yoltest::HubTest;
using yoltest::Recorder;

namespace {

const yol::SensorUid kAls(yoltest::kAlsLow, yoltest::kAlsHigh);

// Three script steps with four samples, as the middle step holds two. A full run therefore gives 3
// messages but 4 values, and the tests count one or the other.
const char* kFiveSamples =
    "  script { sample { value: [10] } }\n"
    "  script { sample { value: [20] } sample { value: [21] status: 1 } }\n"
    "  script { sample { value: [30] } }\n";

TEST_F(HubTest, ConfigStreamsScriptOnTheLibraryThread) {
  Connect(Als(kFiveSamples));
  Recorder r(conn_.get());
  // Counts messages, not samples: the third message brings the fourth value.
  r.wake_after = 3;
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 3s), 0);
  ASSERT_EQ(r.msgs.size(), 3u);
  EXPECT_EQ(r.Values(), (std::vector<float>{10, 20, 21, 30}));
  // Two events in the second envelope, with their own status, from the ALS.
  const auto& two = r.msgs[1];
  EXPECT_EQ(yol::SensorUid(two.suid()), kAls);
  ASSERT_EQ(two.events_size(), 2);
  sns_std_sensor_event ev;
  ASSERT_TRUE(ev.ParseFromString(two.events(1).payload()));
  // The script's "status: 1" arrives as this enum value, and for the second sample of the step
  // alone.
  EXPECT_EQ(ev.status(), SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_LOW);
  // Timestamps follow the requested period (0.1 s = 1920000 ticks).
  EXPECT_EQ(r.msgs[2].events(0).timestamp() - r.msgs[0].events(0).timestamp(), 2u * 1920000u);
  // One thread delivers the whole stream, and the next check shows that it is not the thread that
  // sent the request.
  EXPECT_EQ(r.threads.size(), 1u);
  EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 0u);
  EXPECT_TRUE(
      Journalled("request suid=" + kAls.str() + " type=ambient_light msg=513 rate=10 payload={sample_rate: 10}"));
}

TEST_F(HubTest, EventThreadKeepsTheCreatorsSignalMask) {
  // The description is written by hand here because Create has to be called below while SIGHUP is
  // blocked.
  dev_.Write("/sim/hub.textproto", Als("  script { sample { value: [1] } }\n"));
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  // A new thread inherits the signal mask of the thread that creates it, so blocking SIGHUP around
  // Create is enough for the event thread to have it blocked.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ASSERT_EQ(yol::Connection::Create(&conn_), 0);
  // Restored before the first request: an event thread started later than Create would inherit the
  // old mask and fail the check. It also keeps the change from leaking into other tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  struct MaskProbe : Recorder {
    using Recorder::Recorder;
    void OnEvent(const sns_client_event_msg& msg) override {
      sigset_t now;
      // With a null new set the call just reads the current mask, and the first argument is
      // ignored.
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      // Set before the base class handles the event, since that is what wakes the waiting test,
      // which then reads the flag.
      hup_blocked = sigismember(&now, SIGHUP) == 1;
      Recorder::OnEvent(msg);
    }
    bool hup_blocked = false;
  } r(conn_.get());
  r.wake_after = 1;
  ASSERT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 3s), 0);
  EXPECT_TRUE(r.hup_blocked);
}

TEST_F(HubTest, SensorUidTextAndOrder) {
  yol::SensorUid uid(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  // The constructor takes the low half first, but the text starts with the high half.
  EXPECT_EQ(uid.str(), "fedcba98-7654-3210-0123-456789abcdef");
  // The high half decides: 1 < 2, although the low halves are 9 and 0. The next line has equal
  // high halves, so the low ones decide.
  EXPECT_LT(yol::SensorUid(9, 1), yol::SensorUid(0, 2));
  EXPECT_LT(yol::SensorUid(1, 2), yol::SensorUid(2, 2));
}

// A client may be destroyed once UnregisterClient has returned, so that call must not return while
// the client's callback is still running. The test holds a callback open and watches the call
// wait.
TEST_F(HubTest, UnregisterWaitsForRunningCallback) {
  Connect(Als("  script { sample { value: [1] } }\n  script { sample { value: [2] } }\n"));
  struct Blocking : Recorder {
    using Recorder::Recorder;
    void OnEvent(const sns_client_event_msg& msg) override {
      // A promise can be fulfilled once; a second event reaching this client would throw here.
      entered.set_value();
      release.wait();
      Recorder::OnEvent(msg);
    }
    std::promise<void> entered;
    std::shared_future<void> release;
  } r(conn_.get());
  std::promise<void> release;
  r.release = release.get_future().share();
  // The client is registered by hand because the request goes out with SendRequest and not through
  // SendRequestsAndWait.
  conn_->RegisterClient(&r);
  ASSERT_EQ(r.SendRequest(r.MakeConfigRequest(kAls, 10.0f, false)), 0);
  // From here the callback is known to be running, so the unregistering below is certain to
  // overlap with it.
  r.entered.get_future().wait();
  std::atomic<bool> returned{false};
  // Runs on its own thread because the call blocks until release is set, which the test thread
  // does further down.
  std::thread t([&] {
    conn_->UnregisterClient(&r);
    returned = true;
  });
  // Gives the other thread time to reach the call and return too early. On a slow machine the
  // check may see less, but it does not fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  release.set_value();
  t.join();
  EXPECT_TRUE(returned.load());
  // Leaves time for a second sample to show up, should it still be delivered.
  std::this_thread::sleep_for(20ms);
  std::lock_guard<std::mutex> lock(r.mutex);
  EXPECT_EQ(r.msgs.size(), 1u);  // the second sample came after unregistering
}

// A connection destroyed from a callback: the callback returns into a
// loop that stops, and no client hears from it again.
TEST_F(HubTest, ConnectionDestroyedFromItsOwnCallback) {
  Connect(Als(std::string("  loop: true\n") + kFiveSamples));
  struct Owner : Recorder {
    using Recorder::Recorder;
    void OnEvent(const sns_client_event_msg& msg) override {
      // Destroys the connection whose thread is running this very callback. The pointer is then
      // cleared so that a further event would not try it again.
      if (owner) owner->reset();
      owner = nullptr;
      // Runs after the connection is gone. It works on the recorder, which belongs to the test and
      // is still alive, and wakes the test.
      Recorder::OnEvent(msg);
    }
    std::unique_ptr<yol::Connection>* owner = nullptr;
  } r(conn_.get()), other(conn_.get());
  r.owner = &conn_;
  r.wake_after = 1;
  conn_->RegisterClient(&r);
  conn_->RegisterClient(&other);
  {
    // Held from before the sends until wait_for releases it, so woken cannot change between the
    // sends and the wait.
    std::unique_lock<std::mutex> lock(r.mutex);
    ASSERT_EQ(other.SendRequest(other.MakeConfigRequest(kAls, 10.0f, false)), 0);
    ASSERT_EQ(r.SendRequest(r.MakeConfigRequest(kAls, 10.0f, false)), 0);
    ASSERT_TRUE(r.condition.wait_for(lock, 3s, [&] { return r.woken; }));
  }
  // Taken after the connection was destroyed, so a higher count 20 ms later would mean that the
  // other client was still being called.
  size_t heard = other.Values().size();
  std::this_thread::sleep_for(20ms);  // the loop ends on its own
  EXPECT_EQ(conn_, nullptr);
  EXPECT_EQ(r.connection, nullptr);
  EXPECT_EQ(other.Values().size(), heard);
}

TEST_F(HubTest, ConnectionRefusedWithCode) {
  dev_.Write("/sim/hub.textproto", "faults { connect_error: -111 }\n");
  std::unique_ptr<yol::Connection> c;
  EXPECT_EQ(yol::Connection::Create(&c), -111);
  // On failure the caller's pointer stays empty, so the return code and the pointer agree.
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(Journalled("connect-refused code=-111"));
}

TEST_F(HubTest, BadDescriptionRefusesConnection) {
  for (const char* text :
       {"sensor { nonsense: 1 }", "sensor { reply { msg_id: 1 event { msg_id: 2 payload_type: \"no_such\" } } }",
        "sensor { reply { msg_id: 1 event { payload_type: \"sns_std_error_event\" payload_text: \"x\" } } }",
        "sensor { reply { msg_id: 1 event { payload_hex: \"zz\" } } }",
        "sensor { script { sample { value: 1 status: 4 } } }", "sensor { model: \"none\" }"}) {
    dev_.Write("/sim/hub.textproto", text);
    std::unique_ptr<yol::Connection> c;
    // The description is judged when connecting, not at the first request that would touch the bad
    // part. The code is the same throughout, so the text is printed to tell which one was let
    // through.
    EXPECT_EQ(yol::Connection::Create(&c), -5) << text;
  }
}

TEST_F(HubTest, SendFailureCode) {
  // The fault hits the second request with message id 513 and no other. The first config passes,
  // the one after the disable request fails, and the third passes again.
  Connect(Als(kFiveSamples) + "faults { send { code: -19 msg_id: 513 nth: 2 } }\n");
  Recorder r(conn_.get());
  std::string config = r.MakeConfigRequest(kAls, 10.0f, false);
  EXPECT_EQ(r.SendRequest(config), 0);
  // The failed send ends the call with its own code, -19, and not with the -110 of a wait that ran
  // out.
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeDisableRequest(kAls), config}, 3s), -19);
  EXPECT_EQ(r.SendRequest(config), 0);
  EXPECT_TRUE(Journalled("send-failed suid=" + kAls.str() + " msg=513 code=-19"));
}

TEST_F(HubTest, ReconnectAfterKthEventDropsStreamsUntilResent) {
  // The stream is lost after the 2nd and the 4th event. The recorder sends its config again each
  // time, so six messages still arrive: two before the first loss, two between and two after.
  Connect(Als(std::string("  loop: true\n") + kFiveSamples) + "faults { reconnect_after_event: [2, 4] }\n");
  {
    Recorder r(conn_.get());
    r.config = r.MakeConfigRequest(kAls, 10.0f, false);
    r.resend_on_reconnect = true;
    r.wake_after = 6;
    EXPECT_EQ(r.SendRequestsAndWait({r.config}, 10s), 0);
    EXPECT_EQ(r.reconnects, 2);
    EXPECT_EQ(conn_->ReconnectCount(), 2u);
    EXPECT_TRUE(Journalled("reconnect count=2"));
  }

  // Without a resend nothing more arrives after the reconnect.
  Connect(Als(std::string("  loop: true\n") + kFiveSamples) + "faults { reconnect_after_event: [1] }\n");
  Recorder quiet(conn_.get());
  // Asks for one message more than can come, so the wait has to run out with -110.
  quiet.wake_after = 2;
  EXPECT_EQ(quiet.SendRequestsAndWait({quiet.MakeConfigRequest(kAls, 10.0f, false)}, 3s), -110);
  EXPECT_EQ(quiet.msgs.size(), 1u);
  EXPECT_EQ(quiet.reconnects, 1);
}

TEST_F(HubTest, SimulatedTimeEndsWaitOnceNothingMoreCanArrive) {
  Connect(Als(kFiveSamples));
  Recorder r(conn_.get());
  r.wake_after = 10;  // more than the script holds
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 3s), -110);
  EXPECT_EQ(r.msgs.size(), 3u);
  // The script is used up: even an hour's wait ends at once (a real one
  // would outlast the test's time limit).
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 3600s), -110);
  // Still 3: a new config request goes on where the script stands and does not play it again from
  // the start.
  EXPECT_EQ(r.msgs.size(), 3u);
  // A wait of zero times out at once, after sending.
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeDisableRequest(kAls)}, 0ms), -110);
}

TEST_F(HubTest, SimulatedTimeKeepsTheDeadlineOfALoopingStream) {
  // 10 Hz forever: a 1.05 s wait sees the samples of 1.05 s, no more.
  Connect(Als(std::string("  loop: true\n") + kFiveSamples));
  Recorder r(conn_.get());
  // More than fits into the time, so it is the deadline that ends the wait.
  r.wake_after = 1000;
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 1050ms), -110);
  // The first message is due one period after the request, so ten fall at 0.1 s to 1.0 s, and the
  // eleventh, at 1.1 s, comes after the deadline. A step with two samples counts as one message.
  EXPECT_EQ(r.msgs.size(), 10u);
}

TEST_F(HubTest, SpuriousWakeUpDoesNotEndTheWait) {
  // Real time, nothing streams: only the deadline ends the wait.
  Connect("real_time: true\n" + Als(""));
  Recorder r(conn_.get());
  // Notifies the recorder's condition, and sets a result, without marking it as woken. The wait
  // must check that mark again, sleep on, and return -110 and not the 7.
  std::thread poke([&] {
    std::this_thread::sleep_for(30ms);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.result = 7;
    r.condition.notify_all();
  });
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 200ms), -110);
  poke.join();
}

// Every request is in before the first answer is handled, even when the
// hub answers at once: the waiter holds the mutex from the first send.
TEST_F(HubTest, NoEventHandledBeforeTheLastRequestIsSent) {
  // In real time the hub can answer while requests are still being sent, which is the case the
  // test needs.
  Connect("real_time: true\n" + Als(""));
  struct Counting : Recorder {
    using Recorder::Recorder;
    void OnEvent(const sns_client_event_msg& msg) override {
      {
        // The first callback stops here until the waiter has sent its last request and gives up
        // the mutex by waiting. The inner block frees the mutex again before Recorder::OnEvent
        // runs.
        std::lock_guard<std::mutex> lock(mutex);
        // Records the count at the first event alone; later ones find the list filled.
        if (requests_in.empty()) requests_in.push_back(count());
      }
      Recorder::OnEvent(msg);
    }
    std::function<size_t()> count;
    std::vector<size_t> requests_in;
  } r(conn_.get());
  r.count = [this] {
    size_t n = 0;
    // The space after "msg=1" keeps ids that merely start with 1 out of the count.
    for (const auto& l : HubJournal()) n += l.find(" type=ambient_light msg=1 ") != std::string::npos;
    return n;
  };
  sns_client_request_msg attr = r.MakeRequest(kAls);
  attr.set_msg_id(SNS_STD_MSGID_ATTR_REQ);
  std::vector<std::string> requests(20, attr.SerializeAsString());
  r.wake_after = 20;
  EXPECT_EQ(r.SendRequestsAndWait(requests, 3s), 0);
  // One entry of 20: the journal already held the whole batch when the first answer was handled. A
  // smaller number would mean an answer was handled between two sends.
  EXPECT_EQ(r.requests_in, (std::vector<size_t>{20}));
}

TEST_F(HubTest, RealTimeDeliversAtTheRequestedRate) {
  Connect("real_time: true\n" + Als(kFiveSamples));
  Recorder r(conn_.get());
  // Three messages at 50 Hz are due within about 60 ms, far inside the limit of 3 s. They hold
  // four values.
  r.wake_after = 3;
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 50.0f, false)}, 3s), 0);
  EXPECT_EQ(r.Values().size(), 4u);
}

TEST_F(HubTest, LookupAndAttributes) {
  Connect(Als("  vendor: \"zarn\" hw_id: 3 ranges { min: 0 max: 6000 } api: [\"a\", \"b\"] rigid_body: 1\n"
              "  selected_range { min: 1 max: 2 } active_current: [5, 6]\n") +
          "sensor { uid_low: 1 uid_high: 9 data_type: \"accel\" name: \"zr_accel\" }\n" +
          "sensor { uid_low: 2 uid_high: 9 data_type: \"ambient_light\" name: \"other_als\" }\n");
  yol::SuidUtil suids(conn_.get());
  std::vector<yol::SensorUid> uids;
  ASSERT_EQ(suids.Lookup("ambient_light", &uids), 0);
  // Two sensors share the type, and both must be found. The vector comparison also fixes their
  // order.
  EXPECT_EQ(uids, (std::vector<yol::SensorUid>{kAls, yol::SensorUid(2, 9)}));
  ASSERT_EQ(suids.Lookup("", &uids), 0);
  EXPECT_EQ(uids.size(), 3u);
  // An unknown type is no error. uids still held three entries from the lookup before, so the call
  // must also clear its output.
  ASSERT_EQ(suids.Lookup("gyro", &uids), 0);
  EXPECT_TRUE(uids.empty());

  yol::AttrUtil attrs(conn_.get());
  sns_std_attr_event a;
  ASSERT_EQ(attrs.LoadAttributes(kAls, &a), 0);
  std::string s;
  EXPECT_EQ(yol::AttrUtil::GetName(a, &s), 0);
  EXPECT_EQ(s, "tcs3701_ambient_light");
  EXPECT_EQ(yol::AttrUtil::GetDatatype(a, &s), 0);
  EXPECT_EQ(s, "ambient_light");
  sns_std_sensor_stream_type st;
  EXPECT_EQ(yol::AttrUtil::GetStreamType(a, &st), 0);
  EXPECT_EQ(st, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  int32_t i = 0;
  // The description's hw_id is what comes back as the sensor index.
  EXPECT_EQ(yol::AttrUtil::GetSensorIndex(a, &i), 0);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(yol::AttrUtil::GetRigidBody(a, &i), 0);
  EXPECT_EQ(i, 1);
  std::vector<std::pair<float, float>> ranges;
  EXPECT_EQ(yol::AttrUtil::GetRanges(a, &ranges), 0);
  EXPECT_EQ(ranges, (std::vector<std::pair<float, float>>{{0.0f, 6000.0f}}));
  std::pair<float, float> sel;
  EXPECT_EQ(yol::AttrUtil::GetSelectedRange(a, &sel), 0);
  EXPECT_EQ(sel, std::make_pair(1.0f, 2.0f));
  std::vector<std::string> api;
  EXPECT_EQ(yol::AttrUtil::GetApi(a, &api), 0);
  EXPECT_EQ(api, (std::vector<std::string>{"a", "b"}));
  std::vector<int64_t> current;
  EXPECT_EQ(yol::AttrUtil::GetActiveCurrent(a, &current), 0);
  EXPECT_EQ(current, (std::vector<int64_t>{5, 6}));
  bool b = false;
  EXPECT_EQ(yol::AttrUtil::GetPhysicalSensor(a, &b), 0);
  EXPECT_TRUE(b);
  // A missing attribute is told by the return code, so callers must check it before they use the
  // output.
  EXPECT_NE(yol::AttrUtil::GetDisplayName(a, &s), 0);  // absent
  // With a null output the call has to give an error without writing through the pointer.
  EXPECT_NE(yol::AttrUtil::GetFifoSize(a, nullptr), 0);
  // A UID nobody has: the hub answers with an error event.
  EXPECT_NE(attrs.LoadAttributes(yol::SensorUid(7, 7), &a), 0);
}

// Lines above the set level are dropped, and log ends a line with one newline whether or not the
// text brought its own. say writes its text as it is, without a newline.
TEST_F(HubTest, LogGoesToStdoutOneLinePerCall) {
  testing::internal::CaptureStdout();
  yol::setLogLevel(yol::LOG_INFO);
  yol::log(yol::LOG_ERROR, "error %d", 1);
  yol::log(yol::LOG_INFO, "info\n");
  yol::log(yol::LOG_DEBUG, "hidden");
  // Errors still pass at this level, while the info line that follows is dropped.
  yol::setLogLevel(yol::LOG_WARNING);
  yol::log(yol::LOG_ERROR, "still shown");
  yol::log(yol::LOG_INFO, "hidden too");
  yol::say("say %s", "x");
  // The level is shared by the process, so it is set back to LOG_INFO before the output is
  // compared.
  yol::setLogLevel(yol::LOG_INFO);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error 1\ninfo\nstill shown\nsay x");
  // The clock runs at 19200000 ticks per second, so three times that number is 3 s.
  EXPECT_DOUBLE_EQ(yol::ticksToSeconds(19200000 * 3ULL), 3.0);
}

}  // namespace
