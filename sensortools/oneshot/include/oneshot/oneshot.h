// One-shot hub request shared by the register, self-test and bus tools:
// look up one datatype, open a fresh connection, send one request, wait for
// the reply event, end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "libyol/yol.h"
#include "sns_client.pb.h"

// A hub that never answers must not hold a factory script forever.
constexpr std::chrono::seconds oneshot_wait_limit(5);

using oneshot_event = sns_client_event_msg_sns_client_event;

struct oneshot_request {
  std::string datatype;
  uint32_t msg_id = 0;

  // Lookup thread, under lookup_mutex, before the empty-list check: the
  // tool prints what it wants to say about the lookup result.
  void (*on_lookup)(const std::string& datatype, const std::vector<sensor_uid>& uids) = nullptr;
  // Lookup thread: the tool's request message, serialized.
  std::string (*build_payload)() = nullptr;
  // Connection thread, under reply_mutex, before the envelope is parsed.
  void (*on_envelope)(size_t size) = nullptr;
  // Connection thread, under reply_mutex, per event in list order; true
  // when the event ends the wait.
  bool (*on_event)(int index, const oneshot_event& event) = nullptr;

  std::mutex lookup_mutex;
  std::condition_variable lookup_cv;
  bool lookup_done = false;
  std::mutex reply_mutex;
  std::condition_variable reply_cv;
  bool reply_done = false;
  bool reply_abandoned = false;  // the wait gave up; late events are ignored
  bool timed_out = false;        // under lookup_mutex
};

// Runs the lookup, the request and both waits; 0 when the wait ended
// (also when no sensor was found), -1 when it gave up.
int oneshot_run(oneshot_request* req);

// The request envelope around a tool message for the sensor `uid`.
std::string oneshot_envelope(const sensor_uid& uid, uint32_t msg_id, const std::string& payload);

// The lookup lines of the register and self-test tools, for on_lookup.
void oneshot_print_lookup(const std::string& datatype, const std::vector<sensor_uid>& uids);

// High half as 16 hexadecimal digits, then the low half without leading zeros.
std::string oneshot_uid_text(const sensor_uid& uid);
