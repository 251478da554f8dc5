#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sns_client.pb.h"
#include "yol/sensor_uid.h"

// Per-request response record of the transport; the programs pass none.
struct sns_client_resp_msg_v01 {
  int32_t result = 0;
  uint64_t client_id = 0;
};

namespace yol {

class Connection;

// What the connection calls, on its own thread.
class IClient {
 public:
  virtual void OnEvent(const sns_client_event_msg& msg) = 0;
  // The connection was lost and re-established; streams were dropped and
  // the client may resend its configuration.
  virtual void OnReconnect() = 0;
  virtual void OnDisconnect() = 0;
  virtual ~IClient() = default;
};

// Base class of every hub client. A client that outlives its connection
// is left with a null `connection` and its sends fail with -107.
//
// Waking a waiter: SendRequestsAndWait waits on `condition` with `woken` as
// its predicate, so a spurious wake-up never ends it early. A handler that
// ends the wait holds `mutex`, sets `result` and `woken` (Wake does both)
// and then notifies `condition`. Once `woken` is set, later handlers (a
// reconnect, say) should leave `result` alone: the waiter returns `result`
// as it stands when it wakes.
class Client : public IClient {
 public:
  explicit Client(Connection* connection);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void OnEvent(const sns_client_event_msg& msg) override;
  void OnReconnect() override;
  void OnDisconnect() override;

  // Serialized configuration request: sample rate in Hz for streaming
  // sensors (message 513), -1.0 for on-change and single-output sensors
  // (message 514).
  std::string MakeConfigRequest(const SensorUid& uid, float rate_hz, bool passive);
  // Serialized request that stops the sensor for this client (message 10).
  std::string MakeDisableRequest(const SensorUid& uid);
  // Serialized factory test (message 515, factory type); the sensor reloads
  // its calibration from the registry. No answer is awaited.
  std::string MakeFactoryTestRequest(const SensorUid& uid);
  // Envelope addressed to uid, with everything filled but the message id
  // and the standard request's payload.
  sns_client_request_msg MakeRequest(const SensorUid& uid);

  // 0 when sent (the events answering it reach this client while it is
  // registered), else the connection's error code.
  int SendRequest(const std::string& request, sns_client_resp_msg_v01* response = nullptr);
  // 0 when every request was sent; stops at the first failure.
  int SendRequests(const std::vector<std::string>& requests, std::vector<sns_client_resp_msg_v01>* responses = nullptr);

  // RegisterClient(this); lock mutex; SendRequests; on 0 wait once on
  // condition until woken or the duration has passed (0 or less times out at
  // once): time-out -110, woken `result`; unlock; UnregisterClient(this).
  // A send failure returns its code without waiting. On a hub in simulated
  // time the wait also times out as soon as nothing more can reach this
  // client before the deadline.
  int SendRequestsAndWait(const std::vector<std::string>& requests, std::chrono::seconds duration,
                          std::vector<sns_client_resp_msg_v01>* responses = nullptr);
  int SendRequestsAndWait(const std::vector<std::string>& requests, std::chrono::milliseconds duration,
                          std::vector<sns_client_resp_msg_v01>* responses = nullptr);

  // Sets result and woken and notifies all waiters; call with mutex held.
  void Wake(int new_result);

  std::mutex mutex;
  std::condition_variable condition;
  Connection* connection;
  int result = 0;
  bool woken = false;  // guarded by mutex; cleared by SendRequestsAndWait before it sends

 private:
  friend class Connection;
  bool timed_out_ = false;  // simulated-time deadline passed (guarded by mutex)
};

// One connection to the hub. Create starts the library's event thread, so
// it inherits the caller's signal mask.
class Connection {
 public:
  // 0: connected and *out owns the connection; else the hub's error code.
  static int Create(std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Between the two calls the events answering the client's requests reach
  // its OnEvent on the connection's thread. UnregisterClient returns only
  // when no callback of that client is running; none follows. Both return 0.
  int RegisterClient(IClient* client);
  int UnregisterClient(IClient* client);

  // Sends one serialized sns_client_request_msg on behalf of client.
  int SendRequest(IClient* client, const std::string& request);

  // Times the connection was lost and re-established.
  unsigned ReconnectCount() const;

  class Impl;

 private:
  friend class Client;
  explicit Connection(std::unique_ptr<Impl> impl);
  // Simulated time: a waiter's deadline, duration_ns from now on the hub
  // clock; the clock holds still until the wait is armed.
  void BeginWait(Client* client, int64_t duration_ns);
  void ArmWait(Client* client);
  void EndWait(Client* client);
  static void MarkTimedOut(Client* client);
  void Attach(Client* client);
  // A client going away: unregistered, its streams and pending events dropped.
  void Forget(Client* client);
  bool RealTime() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yol
