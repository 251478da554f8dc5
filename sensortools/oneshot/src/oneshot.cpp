/*
 * Turns the callback-driven hub library into one blocking call by nesting two timed waits.
 * oneshot_run waits for the lookup, whose callback suid_cb sends the request and itself waits
 * until event_cb has seen the reply or an error. The shared run_state carries the flags between
 * them: where both mutexes are held, lookup_mutex is taken first, and event_cb takes only
 * reply_mutex, which keeps them from blocking each other. oneshot_main wraps a tool's parse and
 * run and turns exceptions into messages and a status.
 */
#include "oneshot/oneshot.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

#include "sns_std.pb.h"

namespace {

constexpr uint32_t kMsgIdError = 130;

// The waits of one run. Shared with the library's callbacks, so a callback
// that comes late still finds it.
struct run_state {
  explicit run_state(const oneshot_request& r) : req(r) {}
  // A copy, because a late callback may read it after the caller's request is gone.
  const oneshot_request req;
  std::mutex lookup_mutex;
  std::condition_variable lookup_cv;
  bool lookup_done = false;
  std::mutex reply_mutex;
  std::condition_variable reply_cv;
  bool reply_done = false;
  bool reply_abandoned = false;  // the wait gave up; late events are ignored
  bool timed_out = false;        // under lookup_mutex
};

// True when the event ends the wait.
bool handle_event(const oneshot_request& req, int index, const oneshot_event& e) {
  if (req.on_each_event) req.on_each_event(index, e);
  // Tested before the error id, so a tool that asks for 130 as its reply gets it through on_reply.
  if (e.msg_id() == req.reply_msg_id) {
    if (req.on_reply) req.on_reply(e.payload());
    return true;
  }
  if (e.msg_id() == kMsgIdError) {
    sns_std_error_event err;
    err.ParseFromString(e.payload());
    if (req.on_error) req.on_error(static_cast<int>(err.error()));
    return true;
  }
  if (req.on_unexpected) req.on_unexpected(e.msg_id());
  return false;
}

void event_cb(run_state* s, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(s->reply_mutex);
  if (s->reply_done || s->reply_abandoned) return;
  if (s->req.on_envelope) s->req.on_envelope(size);
  sns_client_event_msg msg;
  // An envelope that cannot be parsed is dropped and the wait goes on.
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return;
  // Does not stop at the reply: later events in the same envelope still reach the tool, while
  // later envelopes are turned away by the check at the top.
  for (int i = 0; i < msg.events_size(); ++i) {
    if (handle_event(s->req, i, msg.events(i))) {
      s->reply_done = true;
      s->reply_cv.notify_all();
    }
  }
}

void suid_cb(const std::shared_ptr<run_state>& s, const std::string& datatype, const std::vector<sensor_uid>& uids) {
  std::lock_guard<std::mutex> lookup_lock(s->lookup_mutex);
  // Also ends a callback that comes after oneshot_run gave up, since that sets the same flag.
  if (s->lookup_done) return;
  if (s->req.on_lookup) s->req.on_lookup(datatype, uids);
  if (uids.empty()) {
    std::cerr << "no matching sensor running on YOL" << std::endl;
    // An empty list counts as a finished lookup, so oneshot_run still gives 0.
    s->lookup_done = true;
    s->lookup_cv.notify_all();
    return;
  }
  const sensor_uid& uid = uids[0];
  auto conn =
      std::make_unique<yol_connection>([s](const uint8_t* data, size_t size) { event_cb(s.get(), data, size); });
  {
    // Taken before sending, so an early reply blocks in event_cb until wait_for releases the mutex
    // and cannot be missed.
    std::unique_lock<std::mutex> reply_lock(s->reply_mutex);
    conn->send_request(oneshot_envelope(uid, s->req.msg_id, s->req.build_payload()), true);
    if (!s->reply_cv.wait_for(reply_lock, oneshot_wait_limit, [&s] { return s->reply_done; })) {
      // Set while reply_mutex is held, so an event arriving later returns before it calls into the
      // tool.
      s->reply_abandoned = true;
      s->timed_out = true;
      std::cerr << "no reply from the " << datatype << " sensor within " << oneshot_wait_limit.count() << " s"
                << std::endl;
    }
  }
  s->lookup_done = true;
  s->lookup_cv.notify_all();
  // reply_mutex is free again by now, so an event_cb still in progress can finish while the
  // connection closes.
  conn.reset();
}

}  // namespace

int oneshot_run(const oneshot_request& req) {
  auto s = std::make_shared<run_state>(req);
  auto lookup = std::make_unique<suid_lookup>(
      [s](const std::string& datatype, const std::vector<sensor_uid>& uids) { suid_cb(s, datatype, uids); });
  bool answered;
  {
    std::unique_lock<std::mutex> lock(s->lookup_mutex);
    // Asked with the mutex held; a callback on another thread can go on only once the wait below
    // releases it.
    lookup->request_suid(req.datatype, false);
    // The lookup callback holds lookup_mutex while it waits for the reply,
    // so this limit only ends a lookup that never started.
    answered = s->lookup_cv.wait_for(lock, oneshot_wait_limit, [&s] { return s->lookup_done; });
    if (!answered) {
      s->lookup_done = true;  // a callback that comes after all does nothing
      std::cerr << "no answer from the sensor lookup within " << oneshot_wait_limit.count() << " s" << std::endl;
    }
    // lookup_done is also set after a reply timeout, so the flag alone would report success.
    answered = answered && !s->timed_out;
  }
  lookup.reset();
  return answered ? 0 : -1;
}

int oneshot_main(int argc, char** argv, const oneshot_tool& tool) {
  try {
    if (!tool.parse(argc, argv)) return 0;
  } catch (const std::exception& e) {
    std::cerr << tool.parse_error_prefix << e.what() << std::endl;
    if (tool.usage) tool.usage(argv[0]);
    return -1;
  } catch (...) {
    std::cerr << "unknown error" << std::endl;
    return -1;
  }
  try {
    return tool.run();
  } catch (const std::exception& e) {
    if (tool.run_error_prefix)
      std::cerr << tool.run_error_prefix << e.what() << std::endl;
    else
      std::cerr << "unknown error" << std::endl;
    return -1;
  } catch (...) {
    std::cerr << "unknown error" << std::endl;
    return -1;
  }
}

std::string oneshot_envelope(const sensor_uid& uid, uint32_t msg_id, const std::string& payload) {
  sns_client_request_msg req;
  req.mutable_suid()->set_suid_low(uid.low);
  req.mutable_suid()->set_suid_high(uid.high);
  req.set_msg_id(msg_id);
  req.mutable_susp_config()->set_client_proc_type(static_cast<sns_client_client_type>(0));
  req.mutable_susp_config()->set_delivery_type(static_cast<sns_client_delivery>(1));
  req.mutable_request()->set_payload(payload);
  return req.SerializeAsString();
}

std::string oneshot_uid_text(const sensor_uid& uid) {
  char buf[40];
  // At most 32 digits and the terminator, 33 characters, so 40 are enough. High 1 and low 0xab
  // give fifteen zeros followed by 1ab.
  std::snprintf(buf, sizeof buf, "%016llx%llx", static_cast<unsigned long long>(uid.high),
                static_cast<unsigned long long>(uid.low));
  return buf;
}

void oneshot_print_lookup(const std::string& datatype, const std::vector<sensor_uid>& uids) {
  std::cout << " suid_cb: datatype = " << datatype << ", suids.size() = " << uids.size() << std::endl;
  if (!uids.empty())
    std::cout << " received suid: " << oneshot_uid_text(uids[0]) << " for [" << datatype << "] sensor" << std::endl;
}
