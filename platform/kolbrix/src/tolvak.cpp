// Shared buffers are memfd regions mapped shared, so the DSP model can map
// the same pages through its own mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "kolbrix/tolvak.h"

namespace kolbrix {
namespace {

// Hands out page-rounded shared buffers and keeps a table of them by base address, so a pointer or
// descriptor can be traced back to its allocation. tolvak_alloc enters a buffer and tolvak_free
// takes it out; FindAllocation, AllocationByFd and tolvak_to_fd only look it up. A Mapping is
// either a second view of a descriptor's pages or a private copy of carried bytes. g_mu guards the
// table and must be held whenever Allocations() is used.
std::mutex g_mu;
std::map<uintptr_t, Allocation>& Allocations() {
  static auto* m = new std::map<uintptr_t, Allocation>();
  return *m;
}

size_t PageSize() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

}  // namespace

int NewMemfd(const char* name, size_t size, bool poison) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
  size_t rounded = (size + PageSize() - 1) / PageSize() * PageSize();
  if (rounded == 0) rounded = PageSize();
  if (ftruncate(fd, static_cast<off_t>(rounded)) != 0) {
    close(fd);
    return -1;
  }
  if (!poison) return fd;
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return -1;
  }
  std::memset(p, kPoison, rounded);
  munmap(p, rounded);
  return fd;
}

// Copies out the allocation only when all len bytes at p lie in the requested size. inside is also
// set when p falls in the mapped pages but the range runs too far, which lets a caller tell an
// overlong range from plain memory.
bool FindAllocation(const void* p, size_t len, Allocation* out, bool* inside) {
  if (inside) *inside = false;
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> lock(g_mu);
  auto& m = Allocations();
  // upper_bound finds the first base above a, so the entry before it is the only one that can
  // contain a.
  auto it = m.upper_bound(a);
  if (it == m.begin()) return false;
  --it;
  const Allocation& al = it->second;
  if (a < al.base || a >= al.base + al.mapped) return false;
  if (inside) *inside = true;
  // Subtracting instead of adding a and len avoids overflow: with 200 bytes requested, offset 150
  // admits 50 bytes but not 51.
  if (a - al.base > al.requested || len > al.requested - (a - al.base)) return false;
  *out = al;
  return true;
}

bool AllocationByFd(int fd, Allocation* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& kv : Allocations())
    if (kv.second.fd == fd) {
      *out = kv.second;
      return true;
    }
  return false;
}

Mapping::Mapping(int fd, uint64_t offset, uint64_t length) {
  uint64_t page = PageSize();
  // mmap takes only page-aligned offsets: with 4096-byte pages, offset 5000 maps from 4096 and
  // data_ points 904 bytes in.
  uint64_t start = offset / page * page;
  size_t len = static_cast<size_t>(offset - start + length);
  if (len == 0) len = 1;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
  if (p == MAP_FAILED) return;
  base_ = p;
  base_len_ = len;
  data_ = static_cast<uint8_t*>(p) + (offset - start);
  length_ = length;
  ok_ = true;
}

Mapping::Mapping(const std::string& bytes, uint64_t length) : carried_(true), owned_(bytes) {
  // Outputs arrive empty; fresh memory holds the poison, as a bounce region would.
  if (owned_.size() < length) owned_.resize(static_cast<size_t>(length), static_cast<char>(kPoison));
  data_ = reinterpret_cast<uint8_t*>(&owned_[0]);
  length_ = length;
  ok_ = true;
}

Mapping::~Mapping() { Reset(); }

void Mapping::Reset() {
  if (base_) munmap(base_, base_len_);
  base_ = nullptr;
  data_ = nullptr;
  ok_ = false;
  owned_.clear();
}

Mapping::Mapping(Mapping&& o) noexcept { *this = std::move(o); }

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    Reset();
    base_ = o.base_;
    base_len_ = o.base_len_;
    length_ = o.length_;
    ok_ = o.ok_;
    carried_ = o.carried_;
    owned_ = std::move(o.owned_);
    // A short string can keep its characters inside the object itself, so the carried pointer must
    // be taken anew from this owned_.
    data_ = carried_ ? reinterpret_cast<uint8_t*>(&owned_[0]) : o.data_;
    o.base_ = nullptr;
    o.data_ = nullptr;
    o.ok_ = false;
  }
  return *this;
}

}  // namespace kolbrix

using kolbrix::Allocation;

extern "C" void* tolvak_alloc(int heapid, uint32_t flags, int size) {
  kolbrix::Fault fault;
  if (kolbrix::Dsp::Get().TakeFault("", "tolvak_alloc", &fault)) {
    kolbrix::Note("tolvak_alloc heap=" + std::to_string(heapid) + " size=" + std::to_string(size) + " -> fault");
    return nullptr;
  }
  bool known_heap = heapid == TOLVAK_DEFAULT_HEAP || heapid == 0 || heapid == TOLVAK_HEAP_ID_SECURE ||
                    heapid == TOLVAK_HEAP_ID_CONTIG || heapid == TOLVAK_HEAP_ID_SYSTEM;
  int fd = size > 0 && known_heap ? kolbrix::NewMemfd("tolvak", static_cast<size_t>(size)) : -1;
  char what[96];
  std::snprintf(what, sizeof what, "tolvak_alloc heap=%d flags=0x%x size=%d -> %s", heapid, flags, size,
                fd < 0 ? "refused" : "ok");
  kolbrix::Note(what);
  if (fd < 0) return nullptr;
  size_t req = static_cast<size_t>(size);
  size_t page = kolbrix::PageSize();
  size_t mapped = (req + page - 1) / page * page;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  Allocation al;
  al.base = reinterpret_cast<uintptr_t>(p);
  al.requested = req;
  al.mapped = mapped;
  al.fd = fd;
  al.heap = heapid;
  al.flags = flags;
  al.secure = heapid == TOLVAK_HEAP_ID_SECURE;
  std::lock_guard<std::mutex> lock(kolbrix::g_mu);
  kolbrix::Allocations()[al.base] = al;
  return p;
}

extern "C" void tolvak_free(void* po) {
  if (!po) return;
  Allocation al;
  {
    std::lock_guard<std::mutex> lock(kolbrix::g_mu);
    auto& m = kolbrix::Allocations();
    auto it = m.find(reinterpret_cast<uintptr_t>(po));
    if (it == m.end()) return;  // not ours: ignore rather than corrupt
    // The entry is copied and erased under the lock, so of two racing frees of one pointer only
    // the first goes on to unmap and close.
    al = it->second;
    m.erase(it);
  }
  // Must come before close, after which the kernel may give the same descriptor number to another
  // file.
  kolbrix::DropDmaRegistration(al.fd);
  munmap(reinterpret_cast<void*>(al.base), al.mapped);
  close(al.fd);
}

extern "C" int tolvak_to_fd(void* po) {
  kolbrix::Fault fault;
  if (kolbrix::Dsp::Get().TakeFault("", "tolvak_to_fd", &fault)) return -1;
  std::lock_guard<std::mutex> lock(kolbrix::g_mu);
  auto& m = kolbrix::Allocations();
  // Matches base addresses only, so a pointer into the middle of a buffer gives -1. The table
  // still owns the returned descriptor.
  auto it = m.find(reinterpret_cast<uintptr_t>(po));
  return it == m.end() ? -1 : it->second.fd;
}
