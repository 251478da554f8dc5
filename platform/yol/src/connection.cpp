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
// so UnregisterClient can wait for it.
class Connection::Impl {
 public:
  std::unique_ptr<yolsim::Hub> hub;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable idle;
  std::map<uint64_t, IClient*> clients;
  std::map<uint64_t, Client*> waiting;
  std::set<Client*> attached;  // every Client built on this connection
  IClient* running = nullptr;
  std::atomic<unsigned> reconnects{0};

  static uint64_t Id(const IClient* c) { return reinterpret_cast<uintptr_t>(c); }

  // Marks the client as running; false when it is not registered.
  IClient* Enter(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = clients.find(id);
    if (it == clients.end()) return nullptr;
    running = it->second;
    return running;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex);
    running = nullptr;
    idle.notify_all();
  }

  void Loop() {
    yolsim::Delivery d;
    while (hub->Next(&d)) {
      if (d.kind == yolsim::Delivery::kTimeout) {
        Client* waiter = nullptr;
        {
          std::lock_guard<std::mutex> lock(mutex);
          auto it = waiting.find(d.client);
          if (it == waiting.end()) continue;
          waiter = it->second;
          running = waiter;
        }
        MarkTimedOut(waiter);
        Leave();
        continue;
      }
      IClient* client = Enter(d.client);
      if (!client) continue;
      sns_client_event_msg msg;
      if (msg.ParseFromString(d.bytes)) client->OnEvent(msg);
      Leave();
      if (!hub->Delivered()) continue;
      unsigned n = ++reconnects;
      yolsim::JournalReconnect(n);
      std::vector<uint64_t> ids;
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& c : clients) ids.push_back(c.first);
      }
      for (uint64_t id : ids) {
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
  raw->thread = std::thread([raw] { raw->Loop(); });
  out->reset(new Connection(std::move(impl)));
  return 0;
}

Connection::~Connection() {
  impl_->hub->Stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
    else impl_->thread.join();
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (Client* c : impl_->attached) c->connection = nullptr;
}

void Connection::Attach(Client* client) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->attached.insert(client);
}

int Connection::RegisterClient(IClient* client) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->clients[Impl::Id(client)] = client;
  return 0;
}

int Connection::UnregisterClient(IClient* client) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->clients.erase(Impl::Id(client));
  if (impl_->thread.get_id() != std::this_thread::get_id())
    impl_->idle.wait(lock, [&] { return impl_->running != client; });
  return 0;
}

int Connection::SendRequest(IClient* client, const std::string& request) {
  return impl_->hub->Submit(Impl::Id(client), request);
}

unsigned Connection::ReconnectCount() const { return impl_->reconnects.load(); }

int64_t Connection::HubNowNs() const { return impl_->hub->NowNs(); }

bool Connection::RealTime() const { return impl_->hub->real_time(); }

void Connection::BeginWait(Client* client, int64_t deadline_ns) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->waiting[Impl::Id(client)] = client;
  }
  impl_->hub->AddWaiter(Impl::Id(client), deadline_ns);
}

void Connection::EndWait(Client* client) {
  impl_->hub->RemoveWaiter(Impl::Id(client));
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->waiting.erase(Impl::Id(client));
  if (impl_->thread.get_id() != std::this_thread::get_id())
    impl_->idle.wait(lock, [&] { return impl_->running != client; });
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
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->attached.erase(client);
  }
  impl_->hub->DropClient(Impl::Id(client));
}

}  // namespace yol
