#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "hub.h"
#include "hub_journal.h"
#include "yol/client.h"

namespace yol {

// The connection's event thread takes deliveries from the hub and calls
// the registered clients; `running` names the client whose callback runs,
// so UnregisterClient can wait for it. Clients are known to the hub by an
// id that is never reused, so nothing meant for a destroyed client reaches
// a new one built at the same address.
class Connection::Impl {
 public:
  std::unique_ptr<yolsim::Hub> hub;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable idle;
  std::map<const IClient*, uint64_t> ids;
  uint64_t next_id = 1;
  std::map<uint64_t, IClient*> clients;  // registered
  std::map<uint64_t, Client*> waiting;
  std::set<Client*> attached;  // every Client built on this connection
  std::set<const IClient*> attached_keys;
  IClient* running = nullptr;
  std::atomic<unsigned> reconnects{0};
  // Set when the connection was destroyed from one of its own callbacks:
  // the event thread then owns this object and frees it when it ends.
  bool orphaned = false;

  uint64_t IdLocked(const IClient* c) {
    auto it = ids.find(c);
    if (it != ids.end()) return it->second;
    return ids[c] = next_id++;
  }
  uint64_t Id(const IClient* c) {
    std::lock_guard<std::mutex> lock(mutex);
    return IdLocked(c);
  }

  // Marks the client as running; null when it is not registered.
  IClient* Enter(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = clients.find(id);
    if (it == clients.end()) return nullptr;
    running = it->second;
    return running;
  }
  Client* EnterWaiter(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = waiting.find(id);
    if (it == waiting.end()) return nullptr;
    running = it->second;
    return it->second;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex);
    running = nullptr;
    idle.notify_all();
  }
  void WaitIdle(std::unique_lock<std::mutex>& lock, const IClient* c) {
    if (thread.get_id() != std::this_thread::get_id()) idle.wait(lock, [&] { return running != c; });
  }

  // A waiter its handler woke no longer holds the hub clock back.
  void SettleWaiter(uint64_t id) {
    Client* waiter = EnterWaiter(id);
    if (!waiter) return;
    {
      std::lock_guard<std::mutex> lock(waiter->mutex);
      if (waiter->woken) hub->RemoveWaiter(id);
    }
    Leave();
  }

  void Loop() {
    yolsim::Delivery d;
    while (hub->Next(&d)) {
      if (d.kind == yolsim::Delivery::kTimeout) {
        if (Client* waiter = EnterWaiter(d.client)) {
          MarkTimedOut(waiter);
          Leave();
        }
        continue;
      }
      IClient* client = Enter(d.client);
      if (!client) continue;
      sns_client_event_msg msg;
      if (msg.ParseFromString(d.bytes)) client->OnEvent(msg);
      Leave();
      SettleWaiter(d.client);
      if (!hub->Delivered()) continue;
      unsigned n = ++reconnects;
      yolsim::JournalReconnect(n);
      std::vector<uint64_t> registered;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : clients) registered.push_back(c.first);
      }
      for (uint64_t id : registered) {
        if (IClient* c = Enter(id)) {
          c->OnReconnect();
          Leave();
        }
      }
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int Connection::Create(std::unique_ptr<Connection>* out) {
  auto impl = std::make_unique<Impl>();
  int rc = yolsim::Hub::Open(&impl->hub);
  if (rc != 0) return rc;
  Impl* raw = impl.get();
  // Started here, so the thread inherits the caller's signal mask.
  raw->thread = std::thread([raw] {
    raw->Loop();
    if (raw->orphaned) delete raw;
  });
  out->reset(new Connection(std::move(impl)));
  return 0;
}

Connection::~Connection() {
  impl_->hub->Stop();
  bool own_thread = impl_->thread.get_id() == std::this_thread::get_id();
  if (impl_->thread.joinable()) {
    if (own_thread)
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (Client* c : impl_->attached) c->connection = nullptr;
    impl_->clients.clear();  // no callback after the connection is gone
  }
  // Destroyed from a callback: the running loop still uses its state.
  if (own_thread) {
    impl_->orphaned = true;
    impl_.release();
  }
}

void Connection::Attach(Client* client) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->attached.insert(client);
  impl_->attached_keys.insert(client);
  impl_->IdLocked(client);
}

int Connection::RegisterClient(IClient* client) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->clients[impl_->IdLocked(client)] = client;
  return 0;
}

int Connection::UnregisterClient(IClient* client) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->clients.erase(impl_->IdLocked(client));
  impl_->WaitIdle(lock, client);
  // A bare IClient gets a fresh id when it registers again.
  if (!impl_->attached_keys.count(client)) impl_->ids.erase(client);
  return 0;
}

int Connection::SendRequest(IClient* client, const std::string& request) {
  return impl_->hub->Submit(impl_->Id(client), request);
}

unsigned Connection::ReconnectCount() const { return impl_->reconnects.load(); }

bool Connection::RealTime() const { return impl_->hub->real_time(); }

void Connection::BeginWait(Client* client, int64_t duration_ns) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    id = impl_->IdLocked(client);
    impl_->waiting[id] = client;
  }
  impl_->hub->AddWaiter(id, duration_ns);
}

void Connection::ArmWait(Client* client) { impl_->hub->ArmWaiter(impl_->Id(client)); }

void Connection::EndWait(Client* client) {
  uint64_t id = impl_->Id(client);
  impl_->hub->RemoveWaiter(id);
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->waiting.erase(id);
  impl_->WaitIdle(lock, client);
}

void Connection::MarkTimedOut(Client* client) {
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    client->timed_out_ = true;
  }
  client->condition.notify_all();
}

void Connection::Forget(Client* client) {
  UnregisterClient(client);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    id = impl_->IdLocked(client);
    impl_->waiting.erase(id);
    impl_->attached.erase(client);
    impl_->attached_keys.erase(client);
    impl_->ids.erase(client);
  }
  impl_->hub->DropClient(id);
}

}  // namespace yol
