/*
 * Builds serialized sensor requests and turns the hub's asynchronous answers into a blocking call.
 * SendRequestsAndWait registers the client, sends, and sleeps on `condition`; the answer arrives
 * on the connection's thread through a derived class's OnEvent, which stores what it needs and
 * calls Wake. `mutex` guards the flags both threads share, so it is held while they change.
 */
#include "yol/client.h"

#include "sns_client.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"

namespace yol {

Client::Client(Connection* conn) : connection(conn) {
  // Attaching lets the connection's destructor reset `connection` to null if this client outlives
  // it.
  if (connection) connection->Attach(this);
}

Client::~Client() {
  // Forget waits for a running callback of this client, unless it is called on the event thread
  // itself.
  if (connection) connection->Forget(this);
}

void Client::OnEvent(const sns_client_event_msg&) {}
void Client::OnReconnect() {}
void Client::OnDisconnect() {}

sns_client_request_msg Client::MakeRequest(const SensorUid& uid) {
  sns_client_request_msg req;
  uid.ToProto(req.mutable_suid());
  req.mutable_susp_config()->set_client_proc_type(SNS_CLIENT_TYPE_SENSOR_HUB);
  req.mutable_susp_config()->set_delivery_type(SNS_CLIENT_DELIVERY_NO_WAKEUP);
  // Touching the field marks it present, so requests that set no payload, such as disable, still
  // carry it.
  req.mutable_request();
  return req;
}

std::string Client::MakeConfigRequest(const SensorUid& uid, float rate_hz, bool passive) {
  sns_client_request_msg req = MakeRequest(uid);
  // Rate 0 still takes the streaming branch; -1.0 sends no payload, so the rate itself is not
  // transmitted.
  if (rate_hz < 0) {
    req.set_msg_id(SNS_STD_SENSOR_MSGID_ON_CHANGE_CONFIG);
  } else {
    req.set_msg_id(SNS_STD_SENSOR_MSGID_CONFIG);
    sns_std_sensor_config config;
    config.set_sample_rate(rate_hz);
    req.mutable_request()->set_payload(config.SerializeAsString());
  }
  if (passive) req.mutable_request()->set_is_passive(true);
  return req.SerializeAsString();
}

std::string Client::MakeDisableRequest(const SensorUid& uid) {
  sns_client_request_msg req = MakeRequest(uid);
  req.set_msg_id(SNS_CLIENT_MSGID_DISABLE_REQ);
  return req.SerializeAsString();
}

std::string Client::MakeFactoryTestRequest(const SensorUid& uid) {
  sns_client_request_msg req = MakeRequest(uid);
  req.set_msg_id(SNS_PHYSICAL_SENSOR_TEST_MSGID_CONFIG);
  sns_physical_sensor_test_config test;
  test.set_test_type(SNS_PHYSICAL_SENSOR_TEST_TYPE_FACTORY);
  req.mutable_request()->set_payload(test.SerializeAsString());
  return req.SerializeAsString();
}

int Client::SendRequest(const std::string& request, sns_client_resp_msg_v01* response) {
  int rc = connection ? connection->SendRequest(this, request) : -107;
  if (response) {
    response->result = rc;
    // This is the object's address, not the id the connection uses towards the hub.
    response->client_id = reinterpret_cast<uintptr_t>(this);
  }
  return rc;
}

int Client::SendRequests(const std::vector<std::string>& requests, std::vector<sns_client_resp_msg_v01>* responses) {
  if (responses) responses->clear();
  for (const auto& r : requests) {
    sns_client_resp_msg_v01 resp;
    int rc = SendRequest(r, &resp);
    // The failed request is recorded too: if the second of three fails, `responses` holds two
    // entries and the first request stays sent.
    if (responses) responses->push_back(resp);
    if (rc != 0) return rc;
  }
  return 0;
}

int Client::SendRequestsAndWait(const std::vector<std::string>& requests, std::chrono::seconds duration,
                                std::vector<sns_client_resp_msg_v01>* responses) {
  return SendRequestsAndWait(requests, std::chrono::duration_cast<std::chrono::milliseconds>(duration), responses);
}

int Client::SendRequestsAndWait(const std::vector<std::string>& requests, std::chrono::milliseconds duration,
                                std::vector<sns_client_resp_msg_v01>* responses) {
  if (!connection) return -107;
  // Registered before sending, because the connection drops events for clients that are not
  // registered.
  connection->RegisterClient(this);
  int rc;
  bool waited = false;
  {
    // Held from clearing `woken` until the wait releases it, so a handler cannot call Wake in
    // between and have its result wiped or missed.
    std::unique_lock<std::mutex> lock(mutex);
    woken = false;
    timed_out_ = false;
    auto real_deadline = std::chrono::steady_clock::now() + duration;
    // Simulated time: the hub clock stands still from here until the
    // requests are in, then the hub ends the wait as soon as nothing more
    // can arrive before the deadline. The real deadline stays as a bound.
    bool simulated = !connection->RealTime() && duration.count() > 0;
    if (simulated) connection->BeginWait(this, std::chrono::nanoseconds(duration).count());
    rc = SendRequests(requests, responses);
    // With no time to wait the requests still go out, but the call reports a time-out.
    if (rc == 0 && duration.count() <= 0) rc = -110;
    if (simulated) {
      // Set even when sending failed, since BeginWait has already added a waiter that EndWait must
      // remove.
      waited = true;
      if (rc == 0) connection->ArmWait(this);
    }
    if (rc == 0) {
      bool ok = condition.wait_until(lock, real_deadline, [this] { return woken || timed_out_; });
      // An answer beats a time-out when both flags are set by the time the waiter runs.
      rc = (ok && woken) ? result : -110;
    }
  }
  // Unregister first: on simulated time the hub holds still until EndWait,
  // so no event slips in between the deadline and unregistering.
  connection->UnregisterClient(this);
  // Like unregistering, this runs with `mutex` released: both may wait for a callback that itself
  // needs `mutex` to finish.
  if (waited) connection->EndWait(this);
  return rc;
}

void Client::Wake(int new_result) {
  // `woken` is not checked here, so a second call before the waiter resumes replaces the first
  // result.
  result = new_result;
  woken = true;
  condition.notify_all();
}

}  // namespace yol
