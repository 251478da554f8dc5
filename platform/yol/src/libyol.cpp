#include "libyol/yol.h"

#include <deque>
#include <mutex>
#include <thread>

#include "hub.h"

namespace {

// Both objects run their callbacks on a thread of their own, fed by a hub
// of their own; client id 1 is the object itself.
constexpr uint64_t kSelf = 1;

// True when called on t itself (from a callback): t is detached and must
// free the object's state when its loop ends, since the loop still uses it.
bool Join(std::thread* t) {
  if (!t->joinable()) return false;
  if (t->get_id() != std::this_thread::get_id()) {
    t->join();
    return false;
  }
  t->detach();
  return true;
}

}  // namespace

class suid_lookup::Impl {
 public:
  std::unique_ptr<yolsim::Hub> hub;
  std::thread thread;
  suid_event_function cb;
  bool orphaned = false;  // see Join
};

suid_lookup::suid_lookup(suid_event_function cb) : impl_(new Impl) {
  impl_->cb = std::move(cb);
  if (yolsim::Hub::Open(&impl_->hub) != 0) return;  // no hub: lookups get no answer
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] {
    yolsim::Delivery d;
    while (impl->hub->Next(&d)) {
      sns_client_event_msg msg;
      if (d.kind != yolsim::Delivery::kEvent || !msg.ParseFromString(d.bytes)) continue;
      for (const auto& e : msg.events()) {
        sns_suid_event ev;
        if (e.msg_id() != SNS_SUID_MSGID_EVENT || !ev.ParseFromString(e.payload())) continue;
        std::vector<sensor_uid> uids;
        for (const auto& s : ev.suid()) uids.push_back(sensor_uid{s.suid_low(), s.suid_high()});
        if (impl->cb) impl->cb(ev.data_type(), uids);
      }
    }
    if (impl->orphaned) delete impl;
  });
}

suid_lookup::~suid_lookup() {
  if (impl_->hub) impl_->hub->Stop();
  if (Join(&impl_->thread)) impl_.release()->orphaned = true;
}

void suid_lookup::request_suid(std::string datatype, bool default_only) {
  if (!impl_->hub) return;
  sns_client_request_msg req;
  req.mutable_suid()->set_suid_low(yolsim::kSuidSensorLow);
  req.mutable_suid()->set_suid_high(yolsim::kSuidSensorHigh);
  req.set_msg_id(SNS_SUID_MSGID_REQ);
  req.mutable_susp_config()->set_client_proc_type(SNS_CLIENT_TYPE_SENSOR_HUB);
  req.mutable_susp_config()->set_delivery_type(SNS_CLIENT_DELIVERY_NO_WAKEUP);
  sns_suid_req q;
  q.set_data_type(datatype);
  q.set_default_only(default_only);
  req.mutable_request()->set_payload(q.SerializeAsString());
  impl_->hub->Submit(kSelf, req.SerializeAsString());
}

class yol_connection::Impl {
 public:
  std::unique_ptr<yolsim::Hub> hub;
  std::thread thread;
  event_function cb;
  bool orphaned = false;  // see Join
};

yol_connection::yol_connection(event_function cb) : impl_(new Impl) {
  impl_->cb = std::move(cb);
  if (yolsim::Hub::Open(&impl_->hub) != 0) return;  // refused: requests go nowhere
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] {
    yolsim::Delivery d;
    while (impl->hub->Next(&d)) {
      if (d.kind != yolsim::Delivery::kEvent) continue;
      if (impl->cb) impl->cb(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size());
      impl->hub->Delivered();
    }
    if (impl->orphaned) delete impl;
  });
}

yol_connection::~yol_connection() {
  if (impl_->hub) impl_->hub->Stop();
  if (Join(&impl_->thread)) impl_.release()->orphaned = true;
}

void yol_connection::send_request(const std::string& request, bool batched) {
  (void)batched;
  if (impl_->hub) impl_->hub->Submit(kSelf, request);
}
