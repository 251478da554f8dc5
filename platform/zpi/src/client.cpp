// ZPI client library over the in-process modem model. Requests are
// encoded into frames and queued to the modem thread, which runs the
// service model and sends the response frames back. A receiver thread
// takes every frame from the modem: it completes synchronous requests
// itself and never runs a program's callback; asynchronous responses and
// indications go on to one callback thread, which runs them in order and
// never holds the library lock while it does.
#include "zpi/client.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "devroot/sim.h"
#include "items.h"
#include "proto/zpi_modem.pb.h"
#include "trigger.h"
#include "zpi/sim_modem.h"

// Moves requests to the modem model and brings its answers and indications back through three
// queues that share one library lock. A send looks up the handle, checks and encodes the message,
// lets a scripted fault override the result, then queues a job under a fresh transaction number.
// That number later leads the response to the waiting synchronous call or to the stored
// asynchronous one. The address of this struct is the handle the program gets, and queued items
// share its ownership, so releasing a client cannot free it under a thread still working on one of
// its frames.
struct zpi_client_struct {
  zpi_idl_service_object_type service = nullptr;
  uint32_t service_id = 0;
  uint32_t instance = 0;
  std::string name;
  zpi_client_ind_cb ind_cb = nullptr;
  void* ind_cb_data = nullptr;
  // Loaded anew for each client at init, so a changed file affects later clients. ModemContext
  // keeps a reference to it, which the job's ClientPtr keeps valid while a model runs.
  zpi_sim::ModemDescription desc;
  // Needed besides the purge in Remove: an item that a thread has already taken off its queue can
  // no longer be erased, so the receiver and callback threads test this flag before going on.
  bool released = false;  // guarded by the library lock
};

namespace {

using ClientPtr = std::shared_ptr<zpi_client_struct>;
using Clock = std::chrono::steady_clock;

// A request on its way to the modem.
struct ModemJob {
  ClientPtr client;
  uint64_t txn = 0;
  unsigned msg_id = 0;
  std::string request;
  unsigned resp_len = 0;
  int transport_error = 0;  // scripted: the modem never sees it
};

// A frame from the modem: the response of a transaction or an indication
// for one client.
struct Inbound {
  ClientPtr client;
  bool indication = false;
  uint64_t txn = 0;
  uint64_t seq = 0;  // indications
  unsigned msg_id = 0;
  int err = 0;
  std::string frame;
};

// Copied into the async_ map, because the send returns long before the answer. The response buffer
// stays the program's; it is written just before the callback runs.
struct AsyncCall {
  ClientPtr client;
  void* resp_buf = nullptr;
  unsigned resp_len = 0;
  zpi_client_recv_msg_async_cb resp_cb = nullptr;
  void* resp_cb_data = nullptr;
};

// Lives on the stack of SendSync while the sync_ map holds a bare pointer to it. Whoever sets
// `done` first, the receiver or Remove, decides `rc`.
struct SyncCall {
  ClientPtr client;
  void* resp_buf = nullptr;
  unsigned resp_len = 0;
  bool done = false;
  int rc = 0;
};

// One callback for the callback thread.
struct Delivery {
  ClientPtr client;
  bool indication = false;
  uint64_t seq = 0;
  unsigned msg_id = 0;
  int err = 0;
  std::string bytes;  // the encoded indication, or the response record
  AsyncCall call;
};

void BlockSignals() {
  // Termination signals belong to the program's own threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

std::string HexNum(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

std::string Hex(const std::string& bytes) {
  // The bytes 01 00 02 00 00 are cut to the first three; an all-zero record becomes an empty text.
  size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == '\0') --n;  // trailing zeros say nothing
  return base::HexEncode(bytes.data(), n);
}

void Journal(const std::string& text) { devroot::sim::Journal("zpi", text); }

void CopyRecord(const std::string& rec, void* out, unsigned out_len) {
  if (!out || out_len == 0) return;
  // A 5-byte record in an 8-byte buffer is followed by 3 zero bytes; a 12-byte record is cut to 8.
  // The program thus never reads leftovers of its own buffer behind a short record.
  size_t n = std::min<size_t>(rec.size(), out_len);
  std::memcpy(out, rec.data(), n);
  std::memset(static_cast<char*>(out) + n, 0, out_len - n);
}

// The frame as it crosses to the modem and back.
std::string Encode(uint32_t kind, const zpi_client_struct& c, unsigned msg_id, uint64_t txn, const std::string& rec) {
  zpi_sim::Frame f;
  // 0 request, 1 response, 2 indication: the values of zpi_idl_type_of_message_type, which
  // zpi_client_message_decode relies on when it compares the kind.
  f.set_kind(kind);
  f.set_service_id(c.service_id);
  f.set_instance(c.instance);
  f.set_msg_id(msg_id);
  f.set_txn_id(txn);
  f.set_record(rec);
  return f.SerializeAsString();
}

// One mutex, mu_, guards the state below, and each condition variable waits on it. Methods whose
// names end in Locked expect the caller to hold it; the mutex is not recursive, so they must not
// call the public methods.
class Library {
 public:
  static Library& Get() {
    // Never destroyed: its threads may still be waiting at exit.
    static Library* lib = new Library;
    return *lib;
  }

  // The threads start with the first client. The raw pointer serves as both map key and handle.
  ClientPtr Add(ClientPtr c) {
    std::lock_guard<std::mutex> l(mu_);
    StartLocked();
    clients_[c.get()] = c;
    return c;
  }

  // The handle is compared as a key and not dereferenced, so a null or already released one just
  // gives null. The returned pointer keeps the client alive even if another thread releases it
  // meanwhile.
  ClientPtr Find(zpi_client_type h) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = clients_.find(h);
    return it == clients_.end() ? nullptr : it->second;
  }

  // After this returns no callback of the client runs, unless the caller is
  // the callback thread itself (then the running one is the caller's).
  ClientPtr Remove(zpi_client_type h) {
    std::unique_lock<std::mutex> l(mu_);
    auto it = clients_.find(h);
    if (it == clients_.end()) return nullptr;
    ClientPtr c = it->second;
    // Set under the same lock as the purge below, so a frame the receiver is decoding at this
    // moment is dropped when it retakes the lock.
    c->released = true;
    clients_.erase(it);
    // Nothing queued for this client is delivered any more.
    for (auto j = deliveries_.begin(); j != deliveries_.end();) j = j->client == c ? deliveries_.erase(j) : j + 1;
    for (auto a = async_.begin(); a != async_.end();) a = a->second.client == c ? async_.erase(a) : std::next(a);
    // Wakes synchronous callers at once instead of leaving them to their time-outs. The entries
    // stay in the map, since SendSync erases its own.
    for (auto& kv : sync_)
      if (kv.second->client == c && !kv.second->done) {
        kv.second->done = true;
        kv.second->rc = ZPI_CLIENT_INVALID_HANDLE;
      }
    sync_cv_.notify_all();
    // The wait lets go of mu_, which CallbackLoop needs to clear running_. The callback thread
    // must skip it: it would wait for a change that only it can make.
    if (std::this_thread::get_id() != callback_thread_) idle_cv_.wait(l, [&] { return running_ != c.get(); });
    return c;
  }

  // Hands out shared pointers so the caller can loop without the lock, which PostIndication takes
  // again. Clients without an indication callback are left out, so CallbackLoop can call ind_cb
  // unchecked.
  std::vector<ClientPtr> ClientsOf(uint32_t service_id, uint32_t instance) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<ClientPtr> out;
    for (auto& kv : clients_)
      if (kv.second->service_id == service_id && kv.second->instance == instance && kv.second->ind_cb)
        out.push_back(kv.second);
    return out;
  }

  // Lets an asynchronous send learn its number before the job is queued, for the handle it reports
  // to the program.
  uint64_t NextTxn() {
    std::lock_guard<std::mutex> l(mu_);
    return ++next_txn_;
  }

  int SendSync(const ClientPtr& c, unsigned msg_id, const std::string& req, void* resp, unsigned resp_len,
               unsigned timeout_ms) {
    SyncCall call;
    call.client = c;
    call.resp_buf = resp;
    call.resp_len = resp_len;
    std::unique_lock<std::mutex> l(mu_);
    uint64_t txn = ++next_txn_;
    // Registered and queued under one hold of the lock, so the answer cannot arrive before its
    // entry exists.
    sync_[txn] = &call;
    PostModemLocked(ModemJob{c, txn, msg_id, req, resp_len, 0});
    // The result is the predicate's last value, so an answer completed right at the deadline still
    // counts.
    bool done = sync_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return call.done; });
    // Must happen before returning, with the lock held again: the entry points into this stack
    // frame. A late answer then finds no entry and is dropped.
    sync_.erase(txn);
    return done ? call.rc : ZPI_TIMEOUT_ERR;
  }

  void SendAsync(const ClientPtr& c, unsigned msg_id, const std::string& req, const AsyncCall& call, uint64_t txn,
                 int transport_error) {
    std::lock_guard<std::mutex> l(mu_);
    // Stored before the job is queued; otherwise a quick answer would find no call and be lost.
    async_[txn] = call;
    PostModemLocked(ModemJob{c, txn, msg_id, req, call.resp_len, transport_error});
  }

  uint64_t PostIndication(const ClientPtr& c, unsigned msg_id, std::string frame) {
    std::lock_guard<std::mutex> l(mu_);
    StartLocked();
    Inbound in;
    in.client = c;
    in.indication = true;
    // Numbered and queued under the same lock, so inbound_ holds indications in rising order. The
    // first gets 1, which leaves 0 free to mean that none was sent.
    in.seq = ++next_seq_;
    in.msg_id = msg_id;
    in.frame = std::move(frame);
    inbound_.push_back(std::move(in));
    inbound_cv_.notify_one();
    return next_seq_;
  }

  bool AwaitDelivery(uint64_t seq, unsigned timeout_ms) {
    std::unique_lock<std::mutex> l(mu_);
    // delivered_seq_ is a high-water mark: once it reaches 5, a wait for 3 succeeds too.
    return delivered_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return delivered_seq_ >= seq; });
  }

 private:
  void StartLocked() {
    if (started_) return;
    started_ = true;
    sigset_t all, old;
    sigfillset(&all);
    // New threads inherit the mask, so blocking first leaves no moment in which one of them could
    // take a signal before its own BlockSignals call. The caller's mask is restored at the end.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([this] { ModemLoop(); }).detach();
    std::thread([this] { ReceiverLoop(); }).detach();
    std::thread t([this] { CallbackLoop(); });
    // Read before detach, which empties the thread object's id. The caller holds mu_, and
    // CallbackLoop needs mu_ before it can run a callback, so Remove always compares against a set
    // value.
    callback_thread_ = t.get_id();
    t.detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void PostModemLocked(ModemJob job) {
    modem_q_.push_back(std::move(job));
    modem_cv_.notify_one();
  }

  void ModemLoop();
  void ReceiverLoop();
  void CallbackLoop();

  std::mutex mu_;
  bool started_ = false;
  std::map<zpi_client_type, ClientPtr> clients_;
  std::deque<ModemJob> modem_q_;
  std::condition_variable modem_cv_;
  std::deque<Inbound> inbound_;
  std::condition_variable inbound_cv_;
  std::deque<Delivery> deliveries_;
  std::condition_variable deliveries_cv_;
  std::map<uint64_t, SyncCall*> sync_;
  std::condition_variable sync_cv_;
  std::map<uint64_t, AsyncCall> async_;
  std::thread::id callback_thread_;
  // A single pointer is enough because one thread runs all callbacks.
  zpi_client_struct* running_ = nullptr;  // client whose callback runs now
  std::condition_variable idle_cv_;
  uint64_t next_txn_ = 0;
  uint64_t next_seq_ = 0;
  uint64_t delivered_seq_ = 0;
  std::condition_variable delivered_cv_;
};

// The modem: one request at a time, as the model answers it.
void Library::ModemLoop() {
  BlockSignals();
  for (;;) {
    ModemJob job;
    {
      std::unique_lock<std::mutex> l(mu_);
      modem_cv_.wait(l, [this] { return !modem_q_.empty(); });
      job = std::move(modem_q_.front());
      modem_q_.pop_front();
    }
    // The lock is free from here on: a model may send indications or await their delivery through
    // its context, and both take mu_.
    const zpi_client_struct& c = *job.client;
    Inbound out;
    out.client = job.client;
    out.txn = job.txn;
    out.msg_id = job.msg_id;
    out.err = job.transport_error;
    // A scripted transport error skips the model and goes straight to the receiver as the result
    // of the transaction.
    if (out.err == 0) {
      zpi_sim::Frame req;
      if (!req.ParseFromString(Encode(0, c, job.msg_id, job.txn, job.request))) {
        out.err = ZPI_XPORT_ERR;
      } else {
        zpi_sim::Request r;
        r.service_id = req.service_id();
        r.instance = req.instance();
        r.msg_id = req.msg_id();
        r.record = req.record();
        r.response_len = job.resp_len;
        std::string record;
        bool scripted = false;
        // The loop runs to the end, so the last matching entry wins: of two for the same service
        // and message, the second one's record is used. A scripted response also keeps the model
        // from running.
        for (const auto& s : c.desc.response())
          if (s.service_id() == r.service_id && s.msg_id() == r.msg_id) {
            record = s.record();
            scripted = true;
          }
        // Made anew for each request, so a delay or refusal to answer does not carry over to the
        // next one.
        zpi_sim::ModemContext ctx(c.desc);
        if (!scripted)
          if (auto model = zpi_sim::FindServiceModel(r.service_id)) out.err = model(ctx, r, &record);
        // Nothing reaches the receiver, so a synchronous caller runs into its time-out.
        // Indications held for after the answer are discarded with the context.
        if (ctx.no_answer()) continue;
        // Holds up the requests of all clients, as there is one modem thread. With a delay of 200
        // ms and a time-out of 100 ms, the caller gets ZPI_TIMEOUT_ERR and the later frame is
        // dropped.
        if (ctx.delay_ms()) std::this_thread::sleep_for(std::chrono::milliseconds(ctx.delay_ms()));
        if (out.err == 0) out.frame = Encode(1, c, job.msg_id, job.txn, record);
        {
          // The inner scope matters twice: the answer is queued ahead of the indications that
          // SendAfterAnswer posts, and the lock is released before that call takes it again.
          std::lock_guard<std::mutex> l(mu_);
          inbound_.push_back(std::move(out));
          inbound_cv_.notify_one();
        }
        ctx.SendAfterAnswer();
        continue;
      }
    }
    // Reached when the model did not run, after a transport error or an unreadable frame, so there
    // are no held indications to send.
    std::lock_guard<std::mutex> l(mu_);
    inbound_.push_back(std::move(out));
    inbound_cv_.notify_one();
  }
}

// Completes synchronous requests here; hands the rest to the callback thread.
void Library::ReceiverLoop() {
  BlockSignals();
  for (;;) {
    Inbound in;
    {
      std::unique_lock<std::mutex> l(mu_);
      inbound_cv_.wait(l, [this] { return !inbound_.empty(); });
      in = std::move(inbound_.front());
      inbound_.pop_front();
    }
    std::string record;
    int err = in.err;
    // Decoding happens before the lock is taken, so it does not hold up senders. Indications pass
    // through still encoded; the program decodes them itself.
    if (err == 0 && !in.indication) {
      zpi_sim::Frame f;
      if (f.ParseFromString(in.frame) && f.kind() == 1) {
        record = f.record();
        err = zpi_sim::DecodeResponse(in.client->service, in.msg_id, &record);
      } else {
        err = ZPI_XPORT_ERR;
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    if (in.client->released) {
      if (in.indication) {
        // A dropped indication still counts as dealt with, so that AwaitDelivery does not sit out
        // its time-out for a client that is gone.
        delivered_seq_ = std::max(delivered_seq_, in.seq);
        delivered_cv_.notify_all();
      }
      continue;
    }
    Delivery d;
    d.client = in.client;
    d.msg_id = in.msg_id;
    if (in.indication) {
      d.indication = true;
      d.seq = in.seq;
      d.bytes = std::move(in.frame);
    } else if (auto s = sync_.find(in.txn); s != sync_.end()) {
      // The caller waits under the library lock: its record is still there.
      SyncCall& call = *s->second;
      if (!call.done) {
        // On an error the caller's buffer is left untouched; an asynchronous call's buffer is
        // zeroed instead, because its record is passed on empty.
        if (err == 0) CopyRecord(record, call.resp_buf, call.resp_len);
        call.rc = err;
        call.done = true;
        // All synchronous callers share this condition variable and each tests its own `done`, so
        // waking just one could pick the wrong thread.
        sync_cv_.notify_all();
      }
      continue;
    } else if (auto a = async_.find(in.txn); a != async_.end()) {
      d.call = a->second;
      d.err = err;
      d.bytes = err == 0 ? record : std::string();
      // Taken out of the map here, so its callback cannot be run a second time.
      async_.erase(a);
    } else {
      continue;  // timed out or released meanwhile
    }
    deliveries_.push_back(std::move(d));
    deliveries_cv_.notify_one();
  }
}

void Library::CallbackLoop() {
  BlockSignals();
  for (;;) {
    Delivery d;
    {
      std::unique_lock<std::mutex> l(mu_);
      deliveries_cv_.wait(l, [this] { return !deliveries_.empty(); });
      d = std::move(deliveries_.front());
      deliveries_.pop_front();
      if (d.indication) {
        // Raised before the callback runs: AwaitDelivery reports that delivery has begun, not that
        // the program has finished with it.
        delivered_seq_ = std::max(delivered_seq_, d.seq);
        delivered_cv_.notify_all();
      }
      if (d.client->released) continue;
      // Set under the same hold of the lock as the test of `released`. Remove therefore either
      // marks the client first, and the callback is skipped, or sees it running and waits.
      running_ = d.client.get();
      // The program may free the record once released; copy while it cannot.
      if (!d.indication) CopyRecord(d.bytes, d.call.resp_buf, d.call.resp_len);
    }
    // The delivery's shared pointer keeps the handle valid even when the callback releases its own
    // client.
    zpi_client_struct* h = d.client.get();
    if (d.indication)
      h->ind_cb(h, d.msg_id, d.bytes.data(), static_cast<unsigned>(d.bytes.size()), h->ind_cb_data);
    else
      d.call.resp_cb(h, d.msg_id, d.call.resp_buf, d.call.resp_len, d.call.resp_cb_data, d.err);
    std::lock_guard<std::mutex> l(mu_);
    running_ = nullptr;
    // Lets a release that waits in Remove go on, now that the callback has returned.
    idle_cv_.notify_all();
  }
}

// The first match wins, and a field left unset matches anything, so narrow faults must be listed
// before broad ones. The result points into the description and lives as long as it does.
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

}  // namespace

namespace zpi_sim {

ModemDescription LoadDescription() {
  ModemDescription d;
  std::string err;
  // A missing file is normal and is recognised only by the words of the error text; if that
  // wording changes, each client without a description would journal a complaint.
  if (!devroot::sim::LoadTextProto(kModemDescription, &d, &err) && !err.empty() &&
      err.find("cannot be read") == std::string::npos)
    Journal("bad description " + err);
  return d;
}

uint64_t ModemContext::Indicate(uint32_t service_id, uint32_t instance, uint32_t msg_id, const std::string& record) {
  // Each client gets its own frame and number, and the last one is returned. If the counter stands
  // at 4 and two clients listen, they get 5 and 6 and the caller receives 6; with no listener it
  // receives 0.
  uint64_t seq = 0;
  for (auto& c : Library::Get().ClientsOf(service_id, instance)) {
    Journal("indication " + c->name + " msg=" + HexNum(msg_id) + " rec=" + Hex(record));
    seq = Library::Get().PostIndication(c, msg_id, Encode(2, *c, msg_id, 0, record));
  }
  return seq;
}

bool ModemContext::AwaitDelivery(uint64_t seq, unsigned timeout_ms) {
  // 0 means that nobody was there to receive the indication, so there is nothing to wait for.
  return seq == 0 || Library::Get().AwaitDelivery(seq, timeout_ms);
}

}  // namespace zpi_sim

extern "C" {

zpi_client_error_type zpi_client_init_instance(zpi_idl_service_object_type service, unsigned int instance,
                                               zpi_client_ind_cb ind_cb, void* ind_cb_data,
                                               zpi_client_os_params* os_params, unsigned int timeout_msecs,
                                               zpi_client_type* user_handle) {
  // Cleared before any check, so a failed init does not leave an old handle behind.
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
  // Without a name in the description the journal shows the id, such as 0x2 for the device
  // management service.
  if (svc && !svc->name().empty()) c->name = svc->name();
  std::string what = "init " + c->name + " instance=" + HexNum(instance) + " timeout=" + std::to_string(timeout_msecs);

  int rc = ZPI_NO_ERR;
  bool found = false;
  if (svc) {
    // The first fit is taken. With instances 3 and 5 listed, ZPI_CLIENT_INSTANCE_ANY binds to 3, a
    // request for 5 binds to 5, and one for 4 finds nothing.
    for (uint32_t i : svc->instance())
      if (instance == ZPI_CLIENT_INSTANCE_ANY || i == instance) {
        c->instance = i;
        found = true;
        break;
      }
  }
  // No server of that instance comes up within the time-out.
  if (!found) rc = ZPI_TIMEOUT_ERR;
  // A fault replaces the result found so far, good or bad. It is matched against the bound
  // instance if there is one, else against the one asked for.
  if (const auto* f = FindFault(c->desc, zpi_sim::INIT, c->service_id, found ? c->instance : instance, 0))
    rc = f->result();
  Journal(what + " result=" + std::to_string(rc));
  // Leaves before the trigger socket is acquired, so a failed init has nothing to give back;
  // zpi_client_release undoes the acquisition for successful ones.
  if (rc != ZPI_NO_ERR) return rc;
  // A client that takes indications can be reached by the modem's own
  // actions, which tests trigger through the modem socket.
  if (ind_cb) zpi_sim::AcquireTriggerSocket();
  *user_handle = Library::Get().Add(c).get();
  return ZPI_NO_ERR;
}

zpi_client_error_type zpi_client_send_msg_sync(zpi_client_type user_handle, unsigned int msg_id, void* req_c_struct,
                                               unsigned int req_c_struct_len, void* resp_c_struct,
                                               unsigned int resp_c_struct_len, unsigned int timeout_msecs) {
  ClientPtr c = Library::Get().Find(user_handle);
  if (!c) return ZPI_CLIENT_INVALID_HANDLE;
  // Null is accepted for either record as long as its length is 0.
  if ((req_c_struct_len && !req_c_struct) || (resp_c_struct_len && !resp_c_struct)) return ZPI_CLIENT_PARAM_ERR;
  std::string req(static_cast<const char*>(req_c_struct ? req_c_struct : ""), req_c_struct_len);
  int rc = Described(c->service, ZPI_IDL_REQUEST, msg_id) ? ZPI_NO_ERR : ZPI_CLIENT_PARAM_ERR;
  if (rc == ZPI_NO_ERR) rc = zpi_sim::EncodeRequest(c->service, msg_id, req_c_struct_len, resp_c_struct_len, &req);
  // Checked last, so a scripted result overrides the outcome of the checks above; any result but 0
  // keeps the request from the modem.
  if (const auto* f = FindFault(c->desc, zpi_sim::SEND_SYNC, c->service_id, c->instance, msg_id)) rc = f->result();
  if (rc == ZPI_NO_ERR) rc = Library::Get().SendSync(c, msg_id, req, resp_c_struct, resp_c_struct_len, timeout_msecs);
  // Written after the exchange because the line carries its final result, time-outs included.
  Journal("send_sync " + c->name + " msg=" + HexNum(msg_id) + " req=" + Hex(req) +
          " resp_len=" + std::to_string(resp_c_struct_len) + " timeout=" + std::to_string(timeout_msecs) +
          " result=" + std::to_string(rc));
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
  std::string req(static_cast<const char*>(req_c_struct ? req_c_struct : ""), req_c_struct_len);
  AsyncCall call{c, resp_c_struct, resp_c_struct_len, resp_cb, resp_cb_data};
  int transport_error = 0;
  int rc = Described(c->service, ZPI_IDL_REQUEST, msg_id) ? ZPI_NO_ERR : ZPI_CLIENT_PARAM_ERR;
  if (rc == ZPI_NO_ERR) rc = zpi_sim::EncodeRequest(c->service, msg_id, req_c_struct_len, resp_c_struct_len, &req);
  if (const auto* f = FindFault(c->desc, zpi_sim::SEND_ASYNC, c->service_id, c->instance, msg_id)) {
    // Two ways to fail: a transport error lets the send return 0 and reaches the callback later,
    // while a plain result is returned at once and the callback never runs. With transport_error
    // -4 the callback gets ZPI_XPORT_ERR.
    if (f->has_transport_error())
      transport_error = f->transport_error();
    else
      rc = f->result();
  }
  uint64_t txn = Library::Get().NextTxn();
  // Journalled before it can be answered, so the journal keeps the order.
  Journal("send_async " + c->name + " msg=" + HexNum(msg_id) + " req=" + Hex(req) +
          " resp_len=" + std::to_string(resp_c_struct_len) + " result=" + std::to_string(rc));
  if (rc != ZPI_NO_ERR) return rc;
  // Filled in before the job is queued, as the callback may run on its own thread before this
  // function returns.
  if (txn_handle) *txn_handle = txn;
  Library::Get().SendAsync(c, msg_id, req, call, txn, transport_error);
  return ZPI_NO_ERR;
}

zpi_client_error_type zpi_client_message_decode(zpi_client_type user_handle, zpi_idl_type_of_message_type kind,
                                                unsigned int msg_id, const void* encoded, unsigned int encoded_len,
                                                void* c_struct, unsigned int c_struct_len) {
  ClientPtr c = Library::Get().Find(user_handle);
  if (!c) return ZPI_CLIENT_INVALID_HANDLE;
  if (!encoded || (c_struct_len && !c_struct)) return ZPI_CLIENT_PARAM_ERR;
  zpi_sim::Frame f;
  // Expects the whole frame as the indication callback received it. Kind, message and service must
  // all agree, so bytes of another message are refused rather than copied into the wrong record.
  if (!f.ParseFromArray(encoded, static_cast<int>(encoded_len)) || f.kind() != static_cast<uint32_t>(kind) ||
      f.msg_id() != msg_id || f.service_id() != c->service_id)
    return ZPI_IDL_DECODE_ERR;
  CopyRecord(f.record(), c_struct, c_struct_len);
  return ZPI_NO_ERR;
}

zpi_client_error_type zpi_client_release(zpi_client_type user_handle) {
  // Remove hands the client to one caller only: of two releases of the same handle the second gets
  // null, and the trigger socket is given back once.
  ClientPtr c = Library::Get().Remove(user_handle);
  if (!c) return ZPI_CLIENT_INVALID_HANDLE;
  if (c->ind_cb) zpi_sim::ReleaseTriggerSocket();
  Journal("release " + c->name);
  return ZPI_NO_ERR;
}

}  // extern "C"
