// The emulated DSP: one protection domain per domain, sessions of loaded
// skeletons, the call boundary on the DSP side and the session requests.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "devroot/sim.h"
#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

namespace {
// Read on every call from many threads: created once under the lock.
std::atomic<Dsp*> g_dsp{nullptr};
// Guards creating and deleting the instance; once it exists, Get() no longer takes this lock.
std::mutex g_dsp_mu;

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}
}  // namespace

// The pointer is tested again under the lock, so two threads that both found it null still build
// one Dsp. The release store pairs with the acquire load: a thread that sees the pointer also sees
// the finished object.
Dsp& Dsp::Get() {
  Dsp* dsp = g_dsp.load(std::memory_order_acquire);
  if (dsp) return *dsp;
  std::lock_guard<std::mutex> lock(g_dsp_mu);
  if (!g_dsp.load()) g_dsp.store(new Dsp(), std::memory_order_release);
  return *g_dsp.load();
}

// A reference obtained from Get() dangles after this, so no call may be running on another thread.
void ResetForTests() {
  std::lock_guard<std::mutex> lock(g_dsp_mu);
  delete g_dsp.exchange(nullptr);
}

Dsp::Dsp() {
  std::string err;
  // A failed load that gives no error text is passed over without a note; only a load with an
  // error text is reported and cleared.
  if (!devroot::sim::LoadTextProto("/sim/dsp.textproto", &desc_, &err) && !err.empty()) {
    Note("description unreadable: " + err);
    desc_.Clear();
    desc_.clear_domain();
  }
}

std::string Dsp::DomainName(int domain) const {
  for (auto& d : desc_.domain())
    if (d.id() == domain) return d.name();
  return "";
}

// Gives -1 for an unknown name, which callers test as a negative domain. If a name is listed
// twice, the first entry wins.
int Dsp::DomainByName(const std::string& name) const {
  for (auto& d : desc_.domain())
    if (d.name() == name) return d.id();
  return -1;
}

// Nothing is used up when an entry matches: only the call counter moves, and it moves whether or
// not an entry fits. The first fitting entry in the description's order wins.
bool Dsp::TakeFault(const std::string& interface, const std::string& method, Fault* out) {
  if (desc_.fault_size() == 0) return false;  // nothing to count for
  std::lock_guard<std::mutex> lock(mu_);
  int n = ++fault_calls_[interface + "/" + method];
  for (auto& f : desc_.fault()) {
    if (f.method() != method) continue;
    if (!f.interface().empty() && f.interface() != interface) continue;
    // Calls count from 1 and 0 fits every call. Counters are kept per interface, so an entry with
    // call 2 and no interface fires on the second call of the method on each interface separately.
    if (f.call() != 0 && f.call() != n) continue;
    *out = f;
    return true;
  }
  return false;
}

int Dsp::OpenSession(int domain, const std::string& module, const std::string& interface, uint64_t* session) {
  (void)module;
  if (DomainName(domain).empty()) return RZT_EFAILED;
  std::lock_guard<std::mutex> lock(mu_);
  // The domain's handle table is finite: a caller that leaks runs out.
  int held = 0;
  for (auto& kv : sessions_)
    if (kv.second.domain == domain) ++held;
  // With a limit of 2, the first two opens on a domain succeed and the third gets RZT_ENOMEMORY
  // until a session is closed.
  if (held >= desc_.max_handles_per_domain()) return RZT_ENOMEMORY;
  Pd& pd = pds_[domain];
  // The first open on a domain marks it for good: closing the sessions or failing the process does
  // not clear the mark, and SessionControl consults it before changing parameters.
  if (!pd.opened) {
    pd.opened = true;
    pd.migrate_busy_left = desc_.migrate_busy_replies();
  }
  *session = next_session_++;
  // The session remembers the process generation it was opened in; DeadResult compares the two to
  // tell whether that process is still there.
  sessions_[*session] = Session{domain, interface, pd.generation};
  return 0;
}

int Dsp::DeadResult(uint64_t session) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  // An unknown session counts as alive here, so that Invoke can report it as an invalid handle.
  if (it == sessions_.end()) return 0;
  return it->second.generation == pds_[it->second.domain].generation ? 0 : desc_.pd_failure().dead_result();
}

namespace {
// Set on the thread whose call brought its process down.
thread_local bool t_failed_process = false;
}  // namespace

bool Dsp::FailProcess(uint64_t session) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  Pd& pd = pds_[it->second.domain];
  // The session belongs to a process that is already gone, so the current one must not be brought
  // down a second time.
  if (it->second.generation != pd.generation) return false;
  // One step makes the sessions opened in the old process stale, without touching their entries.
  ++pd.generation;
  // The process restarts empty.
  pd.persistent.reset();
  pd.persistent_offset = 0;
  pd.remote_maps.clear();
  // Where handles outlive the failure, the domain's sessions are moved to the new generation, so
  // DeadResult keeps answering 0 for them.
  if (desc_.pd_failure().handles_survive())
    for (auto& kv : sessions_)
      if (kv.second.domain == it->second.domain) kv.second.generation = pd.generation;
  // Invoke reads this after the method returns, on the same thread, to let the failing call keep
  // its own result.
  t_failed_process = true;
  return true;
}

uint64_t Dsp::Generation(int domain) {
  std::lock_guard<std::mutex> lock(mu_);
  return pds_[domain].generation;
}

uint64_t Dsp::CallCostUs(int domain, uint64_t mapped, uint64_t copied) {
  const CallCost& c = desc_.call_cost();
  int64_t base = c.base_us();
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Pd& pd = pds_[domain];
    if (pd.pm_qos) base -= c.pm_qos_saving_us();
    if (pd.adaptive_qos) base -= c.adaptive_qos_saving_us();
  }
  // The savings can exceed the base: 100 us less 30 and 90 gives -20, which must become 0 before
  // the cast to unsigned.
  if (base < 0) base = 0;
  const uint64_t kMiB = 1u << 20;
  // Each share is rounded down on its own: 65536 bytes at 100 us per MiB is 6553600 / 1048576, so
  // 6 us.
  return static_cast<uint64_t>(base) + mapped * c.map_us_per_mib() / kMiB + copied * c.copy_us_per_mib() / kMiB;
}

int Dsp::Attach(int domain) {
  // Only the sensors DSP keeps a user PD that others attach to.
  return DomainName(domain) == "sdsp" ? 0 : RZT_EUNSUPPORTED;
}

int Dsp::CloseSession(uint64_t session) {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.erase(session) ? 0 : RZT_EINVHANDLE;
}

bool Dsp::SessionDomain(uint64_t session, int* domain, std::string* interface) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  *domain = it->second.domain;
  *interface = it->second.interface;
  return true;
}

// Each stage (parse, map, find the method, run it) starts only while rc is 0, but the note and the
// reply are produced in any case, so the caller gets a result even for bytes that do not parse.
std::string Dsp::Invoke(const std::string& bytes) {
  InvocationReply reply;
  Invocation inv;
  CallContext ctx;
  std::string method = "?";
  int rc = 0;
  if (!inv.ParseFromString(bytes)) {
    rc = RZT_EBADPARM;
  } else if (!SessionDomain(inv.session(), &ctx.domain, &ctx.interface)) {
    rc = RZT_EINVHANDLE;
  }
  std::vector<Mapping> maps;
  // The context keeps pointers into maps, so the vector must not grow past this reservation. Each
  // region adds at most one mapping, which makes the total number of regions enough.
  maps.reserve(static_cast<size_t>(inv.in_size() + inv.out_size() + inv.in_handle_size() + inv.out_handle_size()));
  bool migrated = rc == 0 && WithPd(ctx.domain, [](Pd& pd) { return pd.migrated; });
  // The DSP reaches every buffer through a mapping of its own.
  auto map_all = [&](const google::protobuf::RepeatedPtrField<Region>& regions, bool handles, std::vector<Mapping*>* to,
                     std::vector<Region>* regs) {
    // A bad region sets rc but does not end the loop, so the pointer and region lists stay equally
    // long and index i keeps meaning argument i.
    for (auto& r : regions) {
      regs->push_back(r);
      if (r.secure() && !migrated) rc = RZT_EBADPARM;
      if (!handles && r.carried() && r.length() > 0) {
        maps.emplace_back(r.bytes(), r.length());
        to->push_back(&maps.back());
        continue;
      }
      // Empty buffers and handles registered as unmapped get a null entry to hold their place;
      // methods must check for it. The region itself is still passed on.
      if (r.fd() < 0 || r.length() == 0 || (handles && !r.map())) {
        to->push_back(nullptr);
        continue;
      }
      // A handle is mapped from the start of its descriptor over the registered length, and its
      // offset stays in the region for the method to apply. A buffer is mapped at its offset.
      maps.emplace_back(r.fd(), handles ? 0 : r.offset(), r.length());
      if (!maps.back().ok()) rc = RZT_EBADPARM;
      to->push_back(&maps.back());
    }
  };
  if (rc == 0) {
    map_all(inv.in(), false, &ctx.in, &ctx.in_region);
    map_all(inv.out(), false, &ctx.out, &ctx.out_region);
    map_all(inv.in_handle(), true, &ctx.in_handle, &ctx.in_handle_region);
    map_all(inv.out_handle(), true, &ctx.out_handle, &ctx.out_handle_region);
  }
  if (rc == 0) {
    // Method number 31 is an escape: the real id then travels in the first four bytes of the first
    // input, which must be present and long enough to read.
    uint32_t id = call_descriptor_method(inv.sc());
    if (id == 31) {
      ctx.extended = true;
      // Extended method: the real id is the first word of the primary input.
      if (ctx.in.empty() || !ctx.in[0] || ctx.in[0]->size() < 4) {
        rc = RZT_EBADPARM;
      } else {
        std::memcpy(&id, ctx.in[0]->data(), 4);
      }
    }
    if (rc == 0) {
      ctx.method = id;
      method = SkelMethodName(ctx.interface, id);
      if (method.empty()) {
        // An id without a name is looked up as, for example, "#40", so the description can script
        // an answer for it.
        method = "#" + std::to_string(id);
        Fault fault;
        rc = TakeFault(ctx.interface, method, &fault) ? fault.result() : RZT_EUNSUPPORTED;
      }
    }
  }
  if (rc == 0) {
    ctx.session = inv.session();
    Fault fault;
    bool faulty = TakeFault(ctx.interface, method, &fault);
    // Taken before the call and compared after it: if another thread brought the process down
    // meanwhile, this call returns -1 whatever its method returned, unless handles survive. The
    // thread's flag is cleared first because an earlier call may have left it set.
    uint64_t generation = Generation(ctx.domain);
    t_failed_process = false;
    // A fault that carries just a result replaces the method. One with further details is handed
    // to SkelCall along with the call.
    if (faulty && !fault.skip_work() && !fault.corrupt() && !fault.has_dsp_time_us() && !fault.has_flip_byte())
      rc = fault.result();
    else
      rc = SkelCall(ctx, method, faulty ? &fault : nullptr);
    // The process went down under a call that did not bring it down.
    if (!t_failed_process && Generation(ctx.domain) != generation && !desc_.pd_failure().handles_survive()) rc = -1;
  }
  Note("invoke domain=" + DomainName(ctx.domain) + " interface=" + ctx.interface + " method=" + method +
       " sc=" + Hex32(inv.sc()) + " -> " + std::to_string(rc));
  reply.set_result(rc);
  // Carried outputs go back inside the reply.
  if (rc == 0)
    for (size_t i = 0; i < ctx.out.size(); ++i) {
      const Mapping* m = ctx.out[i];
      // There is one entry per output, empty for those that were not carried, so the library can
      // find its bytes by output index.
      reply.add_out_bytes(m && m->carried() ? std::string(reinterpret_cast<const char*>(m->data()), m->size())
                                            : std::string());
    }
  return reply.SerializeAsString();
}

int Dsp::SessionControl(uint32_t req, const void* data, uint32_t len) {
  int32_t w[3] = {0, 0, 0};
  std::string what = "session_control request=" + std::to_string(req);
  int rc = 0;
  Fault fault;
  if (req != 1 && req != 2) {
    // Request 1 takes three words (domain, priority, stack size), request 2 takes two (domain,
    // enable); any other length is refused.
    rc = RZT_EUNSUPPORTEDAPI;
  } else if (!data || len != (req == 1 ? 12u : 8u)) {
    rc = RZT_EBADPARM;
  } else {
    std::memcpy(w, data, len);
    what += " domain=" + std::to_string(w[0]);
    what += req == 1 ? " priority=" + std::to_string(w[1]) + " stack=" + std::to_string(w[2])
                     : " enable=" + std::to_string(w[1]);
    if (w[0] != -1 && DomainName(w[0]).empty()) rc = RZT_EBADPARM;
  }
  // Requests already refused do not reach the fault counter.
  if (rc == 0 && TakeFault("", "remote_session_control", &fault)) rc = fault.result() ? fault.result() : RZT_EFAILED;
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    // All targets are checked before one is changed, so a request for domain -1, meaning every
    // domain, applies to all of them or to none.
    std::vector<int> targets;
    for (auto& d : desc_.domain())
      if (w[0] == -1 || d.id() == w[0]) targets.push_back(d.id());
    // A session's parameters are fixed once it has been opened.
    for (int d : targets)
      if (pds_[d].opened && !desc_.accept_session_after_open()) rc = RZT_EBADSTATE;
    if (rc == 0)
      for (int d : targets) {
        Pd& pd = pds_[d];
        if (req == 1) {
          // A value of -1 leaves the current setting alone.
          if (w[1] != -1) pd.priority = w[1];
          if (w[2] != -1) pd.stack_size = w[2];
        } else {
          pd.unsigned_pd = w[1] != 0;
        }
      }
  }
  Note(what + " -> " + std::to_string(rc));
  return rc;
}

int Dsp::Capability(int domain, int attribute, int* value) {
  Fault fault;
  if (TakeFault("", "remote_handle_control", &fault)) return fault.result() ? fault.result() : RZT_EFAILED;
  if (domain < 0 || domain > 3 || attribute < 0 || attribute > 9) return RZT_EBADPARM;
  *value = 0;
  // An attribute the description does not list reads as 0 with success; if it is listed twice, the
  // last entry counts.
  for (auto& c : desc_.capability())
    if (c.domain() == domain && c.attribute() == attribute) *value = c.value();
  return 0;
}

// The two modes set the flags that CallCostUs turns into savings, so they change the cost of later
// calls on the domain.
int Dsp::Latency(int domain, int mode, int latency) {
  (void)latency;
  if (mode != 1 && mode != 2) return RZT_EBADPARM;
  std::lock_guard<std::mutex> lock(mu_);
  Pd& pd = pds_[domain];
  pd.latency_mode = mode;
  // A mode stays on once set: the second adds to the first.
  (mode == 1 ? pd.pm_qos : pd.adaptive_qos) = true;
  return 0;
}

// The application-processor end of reverse calls.
std::string ReverseInvoke(const std::string& bytes) {
  ReverseCall call;
  ReverseReply reply;
  // Starts as a failure, so an unparsable message, an unknown method or an unusable region needs
  // no branch of its own.
  reply.set_result(RZT_EBADPARM);
  if (call.ParseFromString(bytes)) {
    const Region& r = call.region();
    Allocation al;
    bool shared = AllocationByFd(r.fd(), &al);
    if (call.method() == "sum") {
      Mapping m(r.fd(), r.offset(), r.length());
      if (m.ok()) {
        int64_t sum = 0;
        // Whole 32-bit words only: with 10 bytes, the words at 0 and 4 are added and the last two
        // bytes are ignored. The 64-bit sum keeps the additions from overflowing 32 bits.
        for (uint64_t i = 0; i + 4 <= m.size(); i += 4) {
          int32_t v;
          std::memcpy(&v, m.data() + i, 4);
          sum += v;
        }
        reply.set_result(0);
        reply.set_value(sum);
      }
    } else if (call.method() == "mmap") {
      // The limit is the size the caller asked for, not the page-rounded one.
      if (shared && r.length() > 0 && r.length() <= al.requested) reply.set_result(0);
    }
  }
  return reply.SerializeAsString();
}

}  // namespace kolbrix
