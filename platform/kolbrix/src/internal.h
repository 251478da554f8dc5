#pragma once
// Inside the stand-in: the application-processor side (handles, shared
// buffers, DMA registrations) and the emulated DSP behind it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/kolbrix_dsp.pb.h"

namespace kolbrix {

// "kolbrix: <text>" in the journal.
void Note(const std::string& text);

// ---- Clock (simulated unless the description asks for real time) ----
bool SimulatedClock();
uint64_t NowUs();
// Framework time: simulated, the clock moves on; real, it is slept.
void Spend(uint64_t us);
// DSP work: runs work and returns its DSP time in us: simulated, model_us
// (the clock moves on by it); real, the measured time.
uint64_t MeasureUs(uint64_t model_us, const std::function<void()>& work);

// A DSP-side library found on the search path the program set; *path is
// its file under the root.
bool FindModulePath(const std::string& module, std::string* path);

// ---- Shared buffers ----
struct Allocation {
  uintptr_t base = 0;
  size_t requested = 0;  // what the caller asked for
  size_t mapped = 0;     // page-rounded
  int fd = -1;
  int heap = 0;
  uint32_t flags = 0;
  bool secure = false;
};

// The allocation holding [p, p + len), or false. *inside is set when p
// lies in an allocation even if the range runs past its requested size.
bool FindAllocation(const void* p, size_t len, Allocation* out, bool* inside);
bool AllocationByFd(int fd, Allocation* out);

// A region of a descriptor mapped into the caller's address space; the
// DSP uses these to reach buffers, never the caller's pointers.
class Mapping {
 public:
  Mapping() = default;
  Mapping(int fd, uint64_t offset, uint64_t length);
  // Bytes that travelled inside the call, held by the DSP side itself.
  Mapping(const std::string& bytes, uint64_t length);
  ~Mapping();
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return ok_; }
  uint8_t* data() const { return data_; }
  uint64_t size() const { return length_; }
  bool carried() const { return carried_; }

 private:
  void Reset();
  bool carried_ = false;
  std::string owned_;
  void* base_ = nullptr;
  size_t base_len_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  bool ok_ = false;
};

// Fresh memory holds this pattern, so a DSP that does nothing never passes.
constexpr uint8_t kPoison = 0xA5;

// A new descriptor-backed region, poisoned unless the caller fills it.
int NewMemfd(const char* name, size_t size, bool poison = true);

// ---- The emulated DSP ----
struct DmaRegistration {
  uint32_t len = 0;
  uint32_t attr = 0;
};
bool FindDmaRegistration(int fd, DmaRegistration* out);
void DropDmaRegistration(int fd);

class Dsp {
 public:
  static Dsp& Get();

  const DspDescription& description() const { return desc_; }
  // Name of a domain the phone has ("cdsp"), or "" when it has none.
  std::string DomainName(int domain) const;
  int DomainByName(const std::string& name) const;

  // Faults: the scripted entry for this call of (interface, method), if any.
  bool TakeFault(const std::string& interface, const std::string& method, Fault* out);

  // Sessions: a loaded skeleton of one interface on one domain.
  int OpenSession(int domain, const std::string& module, const std::string& interface, uint64_t* session);
  int Attach(int domain);
  int CloseSession(uint64_t session);
  bool SessionDomain(uint64_t session, int* domain, std::string* interface);

  // The call itself, serialized both ways.
  std::string Invoke(const std::string& invocation);

  // Session requests (thread parameters, unsigned offload).
  int SessionControl(uint32_t req, const void* data, uint32_t len);
  int Capability(int domain, int attribute, int* value);
  int Latency(int domain, int mode, int latency);
  // Framework cost of one call on the domain, by the bytes it maps
  // (shared buffers) and copies (other memory).
  uint64_t CallCostUs(int domain, uint64_t mapped, uint64_t copied);

  // Protection-domain failure: 0 while the session's process lives, else
  // what calls on it return.
  int DeadResult(uint64_t session);
  // Brings down the process behind the session; false when it was already
  // down (another call got there first).
  bool FailProcess(uint64_t session);
  // Generation of the process behind a session (moves on at each failure).
  uint64_t Generation(int domain);

  // Per protection domain state that the skeletons keep.
  struct Pd {
    bool opened = false;
    bool unsigned_pd = false;
    bool migrated = false;
    int priority = -1;
    int stack_size = -1;
    int latency_mode = 0;
    bool powerboost = false;
    int migrate_busy_left = 0;
    uint64_t heap_used = 0;
    uint32_t next_va = 0x20000000;
    std::map<uint32_t, std::pair<int, uint64_t>> remote_maps;  // va -> (fd, len)
    bool pm_qos = false;
    bool adaptive_qos = false;
    uint64_t generation = 0;  // process restarts after a failure
    // A DMA handle the DSP keeps mapped between calls.
    std::shared_ptr<Mapping> persistent;
    uint64_t persistent_offset = 0;
  };
  // Runs fn with the domain's state under its lock.
  template <typename Fn>
  auto WithPd(int domain, Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(pds_[domain]);
  }

 private:
  Dsp();
  DspDescription desc_;
  std::mutex mu_;
  std::map<int, Pd> pds_;
  struct Session {
    int domain = 0;
    std::string interface;
    uint64_t generation = 0;
  };
  std::map<uint64_t, Session> sessions_;
  uint64_t next_session_ = 1;
  std::map<std::string, int> fault_calls_;
};

// The DSP-side skeletons: run one call of an interface's method id.
struct CallContext {
  int domain = 0;
  uint64_t session = 0;
  std::string interface;
  // A fault's DSP time that the method reports instead of its own (-1: none).
  int64_t forced_dsp_us = -1;
  uint64_t ReportedDspUs(uint64_t own) const { return forced_dsp_us >= 0 ? static_cast<uint64_t>(forced_dsp_us) : own; }
  uint32_t method = 0;
  bool extended = false;                        // id taken from the first word of the primary input
  std::vector<Mapping*> in, out;                // buffers as the DSP mapped them
  std::vector<Mapping*> in_handle, out_handle;  // null when not mapped
  std::vector<Region> in_region, out_region, in_handle_region, out_handle_region;
};
// Name of the method behind an id of an interface ("" when unknown).
std::string SkelMethodName(const std::string& interface, uint32_t id);
int SkelCall(CallContext& ctx, const std::string& method, const Fault* fault);

// Interfaces served beside the drennic one, each in a source of its own:
// the method name of an id ("" when unknown) and the call.
int DmaCall(CallContext& c, const std::string& m);
int StabilityCall(CallContext& c, const std::string& m);
std::string LoaderMethodName(const std::string& interface, uint32_t id);
int LoaderCall(CallContext& c, const std::string& m);
std::string RpcperfMethodName(const std::string& interface, uint32_t id);
std::string BenchmarkMethodName(const std::string& interface, uint32_t id);
int BenchmarkCall(CallContext& c, const std::string& m);
int RpcperfCall(CallContext& c, const std::string& m);
// Scalar output helpers shared by the skeletons.
uint8_t* SkelBuf(const std::vector<Mapping*>& v, size_t i, uint64_t need);
uint32_t SkelWord(const CallContext& c, size_t i);
bool SkelHas(const CallContext& c, size_t bytes);

// Domain of an open 64-bit handle.
bool HandleDomain(uint64_t handle, int* domain);

// Forget every session and reread the description (in-process tests).
void ResetForTests();

// Reverse call into the application processor (serialized both ways).
std::string ReverseInvoke(const std::string& call);

}  // namespace kolbrix
