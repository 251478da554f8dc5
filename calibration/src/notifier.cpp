/*
 * Sends one completion message per sensor and blocks until all have acknowledged or three seconds
 * pass. The set of outstanding sensors links the two halves: the sender fills it, OnEvent strikes
 * out each sensor that answers, and the last one ends the wait with 0. The mutex guards that set.
 */
#include "notifier.h"

#include <chrono>

namespace {
constexpr uint32_t kMsgCalibrationCompleted = 610;
constexpr uint32_t kMsgAcknowledged = 1110;
}  // namespace

Notifier::Notifier(yol::Connection* connection) : yol::Client(connection) {}

Notifier::~Notifier() = default;

int Notifier::NotifyCalibrationCompleted(const std::set<yol::SensorUid>& uids) {
  // With nobody to answer, no event would end the wait early.
  if (uids.empty()) return 0;
  std::vector<std::string> requests;
  for (const yol::SensorUid& uid : uids) {
    sns_client_request_msg request = MakeRequest(uid);
    request.set_msg_id(kMsgCalibrationCompleted);
    // The message carries no payload of its own; mutable_request() still marks the sub-message as
    // present.
    request.mutable_request()->Clear();
    requests.push_back(request.SerializeAsString());
  }
  {
    // Not registered yet, so no handler reads it; locked all the same.
    std::lock_guard<std::mutex> lock(mutex);
    // Must be filled before sending, or a quick acknowledgement would find the set empty and wake
    // the waiter too soon.
    pending = uids;
  }
  return SendRequestsAndWait(requests, std::chrono::seconds(3), nullptr);
}

int Notifier::NotifyCalibrationCompleted(const yol::SensorUid& uid) {
  return NotifyCalibrationCompleted(std::set<yol::SensorUid>{uid});
}

void Notifier::OnEvent(const sns_client_event_msg& msg) {
  static const char kName[] = "virtual void Notifier::OnEvent(const sns_client_event_msg &)";
  yol::logFunc(kName, "-->");
  {
    std::lock_guard<std::mutex> lock(mutex);
    yol::SensorUid uid;
    if (msg.has_suid()) uid = yol::SensorUid(msg.suid());
    for (const auto& ev : msg.events()) {
      if (ev.msg_id() != kMsgAcknowledged) continue;
      // Erasing an absent uid does nothing, so a repeated acknowledgement does not count twice.
      pending.erase(uid);
      if (pending.empty()) {
        Wake(0);
        break;
      }
    }
  }
  yol::logFunc(kName, "<--");
}
