// One-shot hub request shared by the register, self-test and bus tools:
// look up one datatype, open a fresh connection, send one request, wait for
// the reply event, end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libyol/yol.h"
#include "sns_client.pb.h"

// A hub that never answers must not hold a factory script forever.
constexpr std::chrono::seconds oneshot_wait_limit(5);

using oneshot_event = sns_client_event_msg_sns_client_event;

// What a tool asks; every callback runs on a library thread, one at a time.
struct oneshot_request {
  std::string datatype;
  uint32_t msg_id = 0;
  // The event that answers the request; it ends the wait.
  uint32_t reply_msg_id = 0;

  // Before the empty-list check: the tool prints what it wants to say
  // about the lookup result.
  void (*on_lookup)(const std::string& datatype, const std::vector<sensor_uid>& uids) = nullptr;
  // The tool's request message, serialized.
  std::string (*build_payload)() = nullptr;
  // Before the envelope is parsed.
  void (*on_envelope)(size_t size) = nullptr;
  // Each event in list order, before it is handled.
  void (*on_each_event)(int index, const oneshot_event& event) = nullptr;
  // The reply's payload.
  void (*on_reply)(const std::string& payload) = nullptr;
  // The hub's error event (130), which ends the wait too: its error code.
  void (*on_error)(int error) = nullptr;
  // Any other event; the wait goes on.
  void (*on_unexpected)(uint32_t msg_id) = nullptr;
};

// Runs the lookup, the request and both waits; 0 when the wait ended
// (also when no sensor was found), -1 when it gave up.
int oneshot_run(const oneshot_request& req);

// What a tool's main does, in order.
struct oneshot_tool {
  // Reads the command line, throwing what is wrong with it; false when
  // there is nothing to run (help printed).
  bool (*parse)(int argc, char** argv) = nullptr;
  // Printed before the message of a refused command line.
  const char* parse_error_prefix = "";
  // Prints the usage after a refused command line; null for none.
  void (*usage)(const char* argv0) = nullptr;
  // The work: announce, request, report; its result is the exit status.
  int (*run)() = nullptr;
  // Printed before the message of a std::exception from run; null: such
  // an exception reads "unknown error" like any other.
  const char* run_error_prefix = nullptr;
};

// The tools' main: a refused command line prints its message (and the
// usage) on standard error and gives -1; anything else thrown gives
// "unknown error" and -1; no run gives 0.
int oneshot_main(int argc, char** argv, const oneshot_tool& tool);

// The request envelope around a tool message for the sensor `uid`.
std::string oneshot_envelope(const sensor_uid& uid, uint32_t msg_id, const std::string& payload);

// The lookup lines of the register and self-test tools, for on_lookup.
void oneshot_print_lookup(const std::string& datatype, const std::vector<sensor_uid>& uids);

// High half as 16 hexadecimal digits, then the low half without leading zeros.
std::string oneshot_uid_text(const sensor_uid& uid);
