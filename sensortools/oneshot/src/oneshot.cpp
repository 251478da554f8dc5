#include "oneshot/oneshot.h"

#include <cstdio>
#include <iostream>
#include <memory>

namespace {

void event_cb(oneshot_request* req, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(req->reply_mutex);
  if (req->reply_done || req->reply_abandoned) return;
  if (req->on_envelope) req->on_envelope(size);
  sns_client_event_msg msg;
  if (!msg.ParseFromArray(data, static_cast<int>(size))) return;
  for (int i = 0; i < msg.events_size(); ++i) {
    if (req->on_event(i, msg.events(i))) {
      req->reply_done = true;
      req->reply_cv.notify_all();
    }
  }
}

void suid_cb(oneshot_request* req, const std::string& datatype, const std::vector<sensor_uid>& uids) {
  std::lock_guard<std::mutex> lookup_lock(req->lookup_mutex);
  if (req->lookup_done) return;
  if (req->on_lookup) req->on_lookup(datatype, uids);
  if (uids.empty()) {
    std::cerr << "no matching sensor running on YOL" << std::endl;
    req->lookup_done = true;
    req->lookup_cv.notify_all();
    return;
  }
  const sensor_uid& uid = uids[0];
  auto conn = std::make_unique<yol_connection>([req](const uint8_t* data, size_t size) { event_cb(req, data, size); });
  {
    std::unique_lock<std::mutex> reply_lock(req->reply_mutex);
    conn->send_request(oneshot_envelope(uid, req->msg_id, req->build_payload()), true);
    if (!req->reply_cv.wait_for(reply_lock, oneshot_wait_limit, [req] { return req->reply_done; })) {
      req->reply_abandoned = true;
      req->timed_out = true;
      std::cerr << "no reply from the " << datatype << " sensor within " << oneshot_wait_limit.count() << " s"
                << std::endl;
    }
  }
  req->lookup_done = true;
  req->lookup_cv.notify_all();
  conn.reset();
}

}  // namespace

int oneshot_run(oneshot_request* req) {
  auto lookup = std::make_unique<suid_lookup>(
      [req](const std::string& datatype, const std::vector<sensor_uid>& uids) { suid_cb(req, datatype, uids); });
  bool answered;
  {
    std::unique_lock<std::mutex> lock(req->lookup_mutex);
    lookup->request_suid(req->datatype, false);
    // The lookup callback holds lookup_mutex while it waits for the reply,
    // so this limit only ends a lookup that never started.
    answered = req->lookup_cv.wait_for(lock, oneshot_wait_limit, [req] { return req->lookup_done; });
    if (!answered) {
      req->lookup_done = true;  // a callback that comes after all does nothing
      std::cerr << "no answer from the sensor lookup within " << oneshot_wait_limit.count() << " s" << std::endl;
    }
    answered = answered && !req->timed_out;
  }
  lookup.reset();
  return answered ? 0 : -1;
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
  std::snprintf(buf, sizeof buf, "%016llx%llx", static_cast<unsigned long long>(uid.high),
                static_cast<unsigned long long>(uid.low));
  return buf;
}

void oneshot_print_lookup(const std::string& datatype, const std::vector<sensor_uid>& uids) {
  std::cout << " suid_cb: datatype = " << datatype << ", suids.size() = " << uids.size() << std::endl;
  if (!uids.empty())
    std::cout << " received suid: " << oneshot_uid_text(uids[0]) << " for [" << datatype << "] sensor" << std::endl;
}
