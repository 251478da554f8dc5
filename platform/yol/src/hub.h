#pragma once
// The in-process simulated sensor hub behind both library faces. Each
// connection (or lookup object) opens its own Hub on the description
// <root>/sim/hub.textproto; the registry lives in files and so is shared.
//
// Requests come in as serialized sns_client_request_msg bytes from a client
// id; answers leave as serialized sns_client_event_msg bytes for that id
// through Next(), which the face's event thread calls in a loop.
//
// Time: in real time, events are due on the steady clock (samples at the
// requested period, the first one period after the configuration). In
// simulated time the hub keeps a virtual clock that jumps to the next due
// event, and a waiter (a client in a library wait) times out as soon as its
// virtual deadline comes before anything else that is due, or when nothing
// more is due at all.
//
// Sample scripts are a timeline per sensor: a new configuration goes on
// from where the last stream of that sensor stopped (with `loop`, the
// script starts again after its last envelope; without, the stream ends).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sns_client.pb.h"
#include "yol_sim.pb.h"

namespace yolsim {

// UID of the lookup sensor (data type "suid"); it is not in descriptions.
constexpr uint64_t kSuidSensorLow = 0xababababababababULL;
constexpr uint64_t kSuidSensorHigh = 0xababababababababULL;

class SensorModel;

struct Delivery {
  enum Kind { kEvent, kTimeout } kind = kEvent;
  uint64_t client = 0;
  std::string bytes;  // kEvent: one serialized sns_client_event_msg
};

class Hub {
 public:
  // Loads the description. 0; the description's connection error; or -5
  // when it does not parse (the reason goes to standard error).
  static int Open(std::unique_ptr<Hub>* out);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  bool real_time() const { return desc_.real_time(); }
  // This process's run number (see RunScript in yol_sim.proto).
  uint64_t run() const { return run_; }

  // One request from client. 0 when accepted; a send fault's code; -22 for
  // bytes that are no request envelope.
  int Submit(uint64_t client, const std::string& request);

  // Blocks until the next delivery is due; false once stopped.
  bool Next(Delivery* out);
  void Stop();

  // Called by the face after it handed one event message to a client. True
  // when the connection was lost and re-established just now (streams are
  // dropped; clients resend their configuration).
  bool Delivered();

  // Hub clock in nanoseconds (virtual in simulated time).
  int64_t NowNs();
  // Simulated time: a client that waits until duration_ns from now. Until
  // it is armed the clock stands still (its requests are still coming in).
  void AddWaiter(uint64_t client, int64_t duration_ns);
  void ArmWaiter(uint64_t client);
  void RemoveWaiter(uint64_t client);
  // Forget streams and pending events of a client that goes away.
  void DropClient(uint64_t client);

  // ---- for sensor models: called from OnRequest with the hub lock held ----
  struct SensorState {
    const Sensor* desc = nullptr;  // null for the lookup sensor
    uint64_t uid_low = 0, uid_high = 0;
    size_t script_pos = 0;
    std::map<uint32_t, uint32_t> request_counts;             // msg id -> requests seen
    std::vector<std::pair<const Calibration*, double>> cal;  // loaded values
    std::unique_ptr<SensorModel> model;
    const RunScript* step = nullptr;  // the scan step playing, if any
  };
  // Queues an envelope from sensor to client, due after delay_ms.
  void Send(uint64_t client, const SensorState& sensor, sns_client_event_msg* msg, uint32_t delay_ms);
  // Appends an event stamped with the hub clock (plus delay_ms).
  void AddEvent(sns_client_event_msg* msg, uint32_t msg_id, const std::string& payload, uint32_t delay_ms = 0);
  void ReloadCalibration(SensorState* sensor);
  uint64_t Ticks(int64_t ns) const;

 private:
  Hub() = default;
  struct Item {
    uint64_t client = 0;
    std::string bytes;    // a ready envelope, or
    uint64_t stream = 0;  // the next tick of this stream
  };
  struct Stream {
    uint64_t client = 0;
    SensorState* sensor = nullptr;
    int64_t period_ns = 0;
    int64_t start_ns = 0;
    uint64_t ticks = 0;
  };
  using Key = std::pair<int64_t, uint64_t>;  // due, sequence

  int Load();
  SensorState* Find(const sns_client_request_msg& req);
  void Handle(uint64_t client, SensorState* sensor, const sns_client_request_msg& req);
  void Builtin(uint64_t client, SensorState* sensor, const sns_client_request_msg& req, bool reply);
  void StartStream(uint64_t client, SensorState* sensor, float rate_hz);
  void StopStream(uint64_t client, SensorState* sensor);
  void Push(int64_t due, Item item);
  bool Produce(const Key& key, Item item, Delivery* out);
  int64_t Now();  // lock held
  int64_t SteadyNs() const;

  Description desc_;
  uint64_t run_ = 0;
  std::map<const Event*, std::string> payloads_;  // compiled at load
  std::vector<std::unique_ptr<SensorState>> sensors_;
  SensorState suid_sensor_;
  std::map<std::string, uint32_t> lookup_counts_;  // data type -> lookups seen

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Item> queue_;
  uint64_t seq_ = 0;
  std::map<uint64_t, Stream> streams_;
  uint64_t next_stream_ = 1;
  struct Waiter {
    int64_t deadline = 0;
    bool armed = false;
  };
  std::map<uint64_t, Waiter> waiters_;  // client -> virtual deadline
  // A timed-out waiter takes no hub time to finish: nothing is delivered
  // until it has removed itself.
  uint64_t hold_ = 0;
  int64_t virtual_ns_ = 0;
  int64_t steady_base_ns_ = 0;
  int64_t boot_base_ns_ = 0;
  bool stopped_ = false;
  uint64_t delivered_ = 0;
  std::vector<uint32_t> fault_counts_;
};

}  // namespace yolsim
