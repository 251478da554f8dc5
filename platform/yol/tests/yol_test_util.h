#pragma once
// Shared fixture pieces of the hub library tests.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/device.h"
#include "yol/yol.h"

namespace yoltest {

constexpr uint64_t kAlsLow = 0x11, kAlsHigh = 0x22;
constexpr uint64_t kRegLow = 0x33, kRegHigh = 0x44;

inline std::string RegistrySensor() {
  return "sensor { uid_low: 0x33 uid_high: 0x44 data_type: \"registry\" name: \"registry\" stream_type: 2 }\n";
}

// An ambient light sensor with the given extra description lines.
inline std::string Als(const std::string& extra) {
  return "sensor { uid_low: 0x11 uid_high: 0x22 data_type: \"ambient_light\" name: \"tcs3701_ambient_light\"\n"
         "  stream_type: 0 physical_sensor: true rates: [10]\n" +
         extra + "}\n";
}

// Records every event message and the threads it arrived on; wakes the
// waiter once `wake_after` messages arrived.
class Recorder : public yol::Client {
 public:
  using yol::Client::Client;
  void OnEvent(const sns_client_event_msg& msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    msgs.push_back(msg);
    threads.insert(std::this_thread::get_id());
    if (wake_after && msgs.size() >= wake_after && !woken) Wake(0);
  }
  void OnReconnect() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++reconnects;
    if (resend_on_reconnect) SendRequest(config);
  }
  // First values of every 1025 event received.
  std::vector<float> Values() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<float> out;
    for (const auto& m : msgs)
      for (const auto& e : m.events()) {
        sns_std_sensor_event ev;
        if (e.msg_id() == 1025 && ev.ParseFromString(e.payload()) && ev.data_size() > 0) out.push_back(ev.data(0));
      }
    return out;
  }
  size_t wake_after = 0;
  bool resend_on_reconnect = false;
  std::string config;
  std::vector<sns_client_event_msg> msgs;
  std::set<std::thread::id> threads;
  int reconnects = 0;
};

class HubTest : public ::testing::Test {
 protected:
  // Writes the description and connects; fails the test when refused.
  void Connect(const std::string& description) {
    dev_.Write("/sim/hub.textproto", description);
    ASSERT_EQ(yol::Connection::Create(&conn_), 0);
  }
  std::vector<std::string> HubJournal() const { return dev_.JournalOf("hub"); }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
  }
  bool Journalled(const std::string& line) const {
    for (const auto& l : HubJournal())
      if (l == line) return true;
    return false;
  }

  testkit::Device dev_;
  std::unique_ptr<yol::Connection> conn_;
};

}  // namespace yoltest
