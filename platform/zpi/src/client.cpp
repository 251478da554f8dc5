// ZPI client library over the in-process modem model. Requests are
// encoded into frames, answered by the service model and decoded back
// into the caller's record. Asynchronous responses and indications are
// delivered by one library thread, which never holds the library lock
// while it runs a callback.
#include "zpi/client.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devroot/sim.h"
#include "zpi/sim_modem.h"
#include "proto/zpi_modem.pb.h"

struct zpi_client_struct {
  zpi_idl_service_object_type service = nullptr;
  uint32_t service_id = 0;
  uint32_t instance = 0;
  std::string name;
  zpi_client_ind_cb ind_cb = nullptr;
  void* ind_cb_data = nullptr;
  zpi_sim::ModemDescription desc;
  bool released = false;  // guarded by the library lock
};

namespace {

using ClientPtr = std::shared_ptr<zpi_client_struct>;

struct Job {
  ClientPtr client;
  bool indication = false;
  unsigned msg_id = 0;
  // Asynchronous request: answered on the library thread.
  std::string request;
  void* resp_buf = nullptr;
  unsigned resp_len = 0;
  zpi_client_recv_msg_async_cb resp_cb = nullptr;
  void* resp_cb_data = nullptr;
  int transport_error = 0;
  // Indication: the encoded frame.
  std::string encoded;
};

class Library {
 public:
  static Library& Get() {
    // Never destroyed: the delivery thread may still be waiting at exit.
    static Library* lib = new Library;
    return *lib;
  }

  ClientPtr Add(ClientPtr c) {
    std::lock_guard<std::mutex> l(mu_);
    clients_[c.get()] = c;
    return c;
  }

  ClientPtr Find(zpi_client_type h) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = clients_.find(h);
    return it == clients_.end() ? nullptr : it->second;
  }

  ClientPtr Remove(zpi_client_type h) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = clients_.find(h);
    if (it == clients_.end()) return nullptr;
    ClientPtr c = it->second;
    c->released = true;
    clients_.erase(it);
    // Pending deliveries of this client are dropped; one already running
    // finishes on its own.
    for (auto j = jobs_.begin(); j != jobs_.end();) j = j->client == c ? jobs_.erase(j) : j + 1;
    return c;
  }

  void Post(Job job) {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

  std::vector<ClientPtr> ClientsOf(uint32_t service_id, uint32_t instance) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<ClientPtr> out;
    for (auto& kv : clients_)
      if (kv.second->service_id == service_id && kv.second->instance == instance && kv.second->ind_cb)
        out.push_back(kv.second);
    return out;
  }

  uint64_t NextTxn() {
    std::lock_guard<std::mutex> l(mu_);
    return ++next_txn_;
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<zpi_client_type, ClientPtr> clients_;
  std::deque<Job> jobs_;
  bool thread_started_ = false;
  uint64_t next_txn_ = 0;
};

std::string Hex(const std::string& bytes) {
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == '\0') --n;  // trailing zeros say nothing
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
    out += b;
  }
  return out;
}

std::string HexNum(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

void Journal(const std::string& text) { devroot::sim::Journal("zpi", text); }

const zpi_sim::Fault* FindFault(const zpi_sim::ModemDescription& d, zpi_sim::Call call, uint32_t service_id,
                                uint32_t instance, uint32_t msg_id) {
  for (const auto& f : d.fault()) {
    if (f.call() != call) continue;
    if (f.has_service_id() && f.service_id() != service_id) continue;
    if (f.has_instance() && f.instance() != instance) continue;
    if (f.has_msg_id() && f.msg_id() != msg_id) continue;
    return &f;
  }
  return nullptr;
}

bool Described(zpi_idl_service_object_type s, zpi_idl_type_of_message_type kind, unsigned msg_id) {
  uint32_t len;
  return zpi_idl_get_message_c_struct_len(s, kind, static_cast<uint16_t>(msg_id), &len) == ZPI_NO_ERR;
}

// The frame as it crosses to the modem and back.
std::string Encode(uint32_t kind, const zpi_client_struct& c, unsigned msg_id, uint64_t txn, const std::string& rec) {
  zpi_sim::Frame f;
  f.set_kind(kind);
  f.set_service_id(c.service_id);
  f.set_instance(c.instance);
  f.set_msg_id(msg_id);
  f.set_txn_id(txn);
  f.set_record(rec);
  return f.SerializeAsString();
}

// Runs one request through the modem: encode, model, encode the response.
// Returns the ZPI result and the response frame.
int Transact(const zpi_client_struct& c, unsigned msg_id, uint64_t txn, const std::string& request,
             unsigned resp_len, zpi_sim::Frame* resp) {
  zpi_sim::Frame req;
  if (!req.ParseFromString(Encode(0, c, msg_id, txn, request))) return ZPI_XPORT_ERR;
  zpi_sim::Request r;
  r.service_id = req.service_id();
  r.instance = req.instance();
  r.msg_id = req.msg_id();
  r.record = req.record();
  r.response_len = resp_len;
  std::string record;
  int rc = ZPI_NO_ERR;
  bool scripted = false;
  for (const auto& s : c.desc.response())
    if (s.service_id() == r.service_id && s.msg_id() == r.msg_id) {
      record = s.record();
      scripted = true;
    }
  if (!scripted) {
    zpi_sim::ModemContext ctx(c.desc);
    if (auto model = zpi_sim::FindServiceModel(r.service_id)) rc = model(ctx, r, &record);
  }
  if (rc != ZPI_NO_ERR) return rc;
  return resp->ParseFromString(Encode(1, c, msg_id, txn, record)) ? ZPI_NO_ERR : ZPI_XPORT_ERR;
}

void CopyRecord(const std::string& rec, void* out, unsigned out_len) {
  if (!out || out_len == 0) return;
  size_t n = std::min<size_t>(rec.size(), out_len);
  std::memcpy(out, rec.data(), n);
  std::memset(static_cast<char*>(out) + n, 0, out_len - n);
}

void Library::Loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    zpi_client_struct* h = job.client.get();
    if (job.indication) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (h->released) continue;
      }
      job.client->ind_cb(h, job.msg_id, job.encoded.data(), static_cast<unsigned>(job.encoded.size()),
                         job.client->ind_cb_data);
      continue;
    }
    zpi_sim::Frame resp;
    int err = job.transport_error;
    if (err == 0) err = Transact(*h, job.msg_id, 0, job.request, job.resp_len, &resp);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (h->released) continue;  // the caller may have freed the response record
      CopyRecord(err == 0 ? resp.record() : std::string(), job.resp_buf, job.resp_len);
    }
    job.resp_cb(h, job.msg_id, job.resp_buf, job.resp_len, job.resp_cb_data, err);
  }
}

}  // namespace

namespace zpi_sim {

ModemDescription LoadDescription() {
  ModemDescription d;
  std::string err;
  if (!devroot::sim::LoadTextProto(kModemDescription, &d, &err) && !err.empty() &&
      err.find("cannot be read") == std::string::npos)
    Journal("bad description " + err);
  return d;
}

void ModemContext::Indicate(uint32_t service_id, uint32_t instance, uint32_t msg_id, const std::string& record) {
  for (auto& c : Library::Get().ClientsOf(service_id, instance)) {
    Journal("indication " + c->name + " msg=" + HexNum(msg_id) + " rec=" + Hex(record));
    Job j;
    j.client = c;
    j.indication = true;
    j.msg_id = msg_id;
    j.encoded = Encode(2, *c, msg_id, 0, record);
    Library::Get().Post(std::move(j));
  }
}

}  // namespace zpi_sim

extern "C" {

zpi_client_error_type zpi_client_init_instance(zpi_idl_service_object_type service, unsigned int instance,
                                               zpi_client_ind_cb ind_cb, void* ind_cb_data,
                                               zpi_client_os_params* os_params, unsigned int timeout_msecs,
                                               zpi_client_type* user_handle) {
  if (user_handle) *user_handle = nullptr;
  if (!service || !user_handle || !os_params) return ZPI_CLIENT_PARAM_ERR;
  auto c = std::make_shared<zpi_client_struct>();
  c->service = service;
  c->service_id = service->service_id;
  c->ind_cb = ind_cb;
  c->ind_cb_data = ind_cb_data;
  c->desc = zpi_sim::LoadDescription();
  c->name = HexNum(c->service_id);
  const zpi_sim::Service* svc = nullptr;
  for (const auto& s : c->desc.service())
    if (s.id() == c->service_id) svc = &s;
  if (svc && !svc->name().empty()) c->name = svc->name();
  std::string what = "init " + c->name + " instance=" + HexNum(instance) + " timeout=" + std::to_string(timeout_msecs);

  int rc = ZPI_NO_ERR;
  bool found = false;
  if (svc) {
    for (uint32_t i : svc->instance())
      if (instance == ZPI_CLIENT_INSTANCE_ANY || i == instance) {
        c->instance = i;
        found = true;
        break;
      }
  }
  // No server of that instance comes up within the time-out.
  if (!found) rc = ZPI_TIMEOUT_ERR;
  if (const auto* f = FindFault(c->desc, zpi_sim::INIT, c->service_id, found ? c->instance : instance, 0))
    rc = f->result();
  Journal(what + " result=" + std::to_string(rc));
  if (rc != ZPI_NO_ERR) return rc;
  *user_handle = Library::Get().Add(c).get();
  return ZPI_NO_ERR;
}

zpi_client_error_type zpi_client_send_msg_sync(zpi_client_type user_handle, unsigned int msg_id, void* req_c_struct,
                                               unsigned int req_c_struct_len, void* resp_c_struct,
                                               unsigned int resp_c_struct_len, unsigned int timeout_msecs) {
  ClientPtr c = Library::Get().Find(user_handle);
  if (!c) return ZPI_CLIENT_INVALID_HANDLE;
  if ((req_c_struct_len && !req_c_struct) || (resp_c_struct_len && !resp_c_struct)) return ZPI_CLIENT_PARAM_ERR;
  std::string req(static_cast<const char*>(req_c_struct ? req_c_struct : ""), req_c_struct_len);
  int rc = Described(c->service, ZPI_IDL_REQUEST, msg_id) ? ZPI_NO_ERR : ZPI_CLIENT_PARAM_ERR;
  if (const auto* f = FindFault(c->desc, zpi_sim::SEND_SYNC, c->service_id, c->instance, msg_id)) rc = f->result();
  zpi_sim::Frame resp;
  if (rc == ZPI_NO_ERR) rc = Transact(*c, msg_id, 0, req, resp_c_struct_len, &resp);
  Journal("send_sync " + c->name + " msg=" + HexNum(msg_id) + " req=" + Hex(req) + " resp_len=" +
          std::to_string(resp_c_struct_len) + " timeout=" + std::to_string(timeout_msecs) +
          " result=" + std::to_string(rc));
  if (rc == ZPI_NO_ERR) CopyRecord(resp.record(), resp_c_struct, resp_c_struct_len);
  return rc;
}

zpi_client_error_type zpi_client_send_msg_async(zpi_client_type user_handle, unsigned int msg_id, void* req_c_struct,
                                                unsigned int req_c_struct_len, void* resp_c_struct,
                                                unsigned int resp_c_struct_len, zpi_client_recv_msg_async_cb resp_cb,
                                                void* resp_cb_data, zpi_txn_handle* txn_handle) {
  ClientPtr c = Library::Get().Find(user_handle);
  if (!c) return ZPI_CLIENT_INVALID_HANDLE;
  if (!resp_cb || (req_c_struct_len && !req_c_struct) || (resp_c_struct_len && !resp_c_struct))
    return ZPI_CLIENT_PARAM_ERR;
  Job j;
  j.client = c;
  j.msg_id = msg_id;
  j.request.assign(static_cast<const char*>(req_c_struct ? req_c_struct : ""), req_c_struct_len);
  j.resp_buf = resp_c_struct;
  j.resp_len = resp_c_struct_len;
  j.resp_cb = resp_cb;
  j.resp_cb_data = resp_cb_data;
  int rc = Described(c->service, ZPI_IDL_REQUEST, msg_id) ? ZPI_NO_ERR : ZPI_CLIENT_PARAM_ERR;
  if (const auto* f = FindFault(c->desc, zpi_sim::SEND_ASYNC, c->service_id, c->instance, msg_id)) {
    if (f->has_transport_error())
      j.transport_error = f->transport_error();
    else
      rc = f->result();
  }
  uint64_t txn = Library::Get().NextTxn();
  Journal("send_async " + c->name + " msg=" + HexNum(msg_id) + " req=" + Hex(j.request) + " resp_len=" +
          std::to_string(resp_c_struct_len) + " result=" + std::to_string(rc));
  if (rc != ZPI_NO_ERR) return rc;
  if (txn_handle) *txn_handle = txn;
  Library::Get().Post(std::move(j));
  return ZPI_NO_ERR;
}

zpi_client_error_type zpi_client_message_decode(zpi_client_type user_handle, zpi_idl_type_of_message_type kind,
                                                unsigned int msg_id, const void* encoded, unsigned int encoded_len,
                                                void* c_struct, unsigned int c_struct_len) {
  ClientPtr c = Library::Get().Find(user_handle);
  if (!c) return ZPI_CLIENT_INVALID_HANDLE;
  if (!encoded || (c_struct_len && !c_struct)) return ZPI_CLIENT_PARAM_ERR;
  zpi_sim::Frame f;
  if (!f.ParseFromArray(encoded, static_cast<int>(encoded_len)) || f.kind() != static_cast<uint32_t>(kind) ||
      f.msg_id() != msg_id || f.service_id() != c->service_id)
    return ZPI_IDL_DECODE_ERR;
  CopyRecord(f.record(), c_struct, c_struct_len);
  return ZPI_NO_ERR;
}

zpi_client_error_type zpi_client_release(zpi_client_type user_handle) {
  ClientPtr c = Library::Get().Remove(user_handle);
  if (!c) return ZPI_CLIENT_INVALID_HANDLE;
  Journal("release " + c->name);
  return ZPI_NO_ERR;
}

}  // extern "C"
