// DSP-side skeletons of the test interfaces. They unpack the call from the
// regions the DSP mapped, following the same wire contract as the client
// stubs, and compute real results.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

namespace {

// Runs one remote call on the DSP side and turns it into a status code plus filled output buffers.
// SkelMethodName maps an interface name and a numeric id to a method name; SkelCall takes such a
// name, picks the handler by interface and applies an optional Fault before and after it. Calls
// outside the loader, rpcperf and benchmark interfaces end in Method, a chain of name tests that
// reads parameters as 32-bit words from the first input buffer and checks sizes before touching
// the data. State that later calls depend on, such as reverse mappings and migration, sits in the
// Pd records reached through WithPd.
struct MethodId {
  const char* name;
  int plain;   // id in the interface opened by name, -1 when absent
  int domain;  // id in the domain interface, -1 when absent
};

// Extended ids are above 30.
const MethodId kDrennic[] = {
    {"dlopen", 0, 2},
    {"dlclose", 2, 4},
    {"appsmem", 3, 5},
    {"multithread", 4, 6},
    {"powerboost", 5, 7},
    {"sum", -1, 8},
    {"thread_create", 7, 9},
    {"inbuf", 8, 10},
    {"routbuf", 9, 11},
    {"inroutbuf", 10, 12},
    {"dmahandle_same", 11, 13},
    {"dmahandle_diff", 12, 14},
    {"dmahandle_persistent_0", 13, 15},
    {"dmahandle_persistent_1", 14, 16},
    {"dmahandle_nomap_test", 15, 17},
    {"dmahandle_randomfd_test", 17, 19},
    {"dmahandle_prot_flag_test", 20, 22},
    {"dmahandle_concurrency_test_DSP", 21, 23},
    {"rev_sum", 22, 24},
    {"rev_mmap", 23, 25},
    {"rev_munmap", 24, 26},
    {"dspMapLatency", 25, 27},
    {"malloc_in_dsp", 26, 28},
    {"variable_no_of_buffers", 27, -1},
    {"KYQ_utils_test", 28, 29},
    {"more_than_32_args_to_dsp", 29, -1},
    {"plm_keld", -1, 31},
    {"pmu", 31, 32},
    {"multithreading_exception", -1, 33},
    {"write_read_test", 37, 34},
    {"migrate_wex", 36, 35},
    {"ctor_global", 39, 36},
    {"ctor_local", 40, 37},
    {"multithreading_memaligned", 41, 38},
};

// Constructors of the skeleton library run when it is loaded.
struct GlobalCtor {
  // Objects with static storage start zeroed, so magic reads 0 until this constructor has run.
  // ctor_global and ctor_local compare it with the same constant to prove that it did.
  GlobalCtor() : magic(0x5eed) {}
  int magic;
};
GlobalCtor g_global_ctor;

// Reads the primary input (always the first input buffer).
class Primary {
 public:
  // A call with no inputs, or with a null first one, leaves m_ null. Has() then answers false for
  // any size, so callers must ask it before reading.
  explicit Primary(const CallContext& c) : m_(c.in.empty() ? nullptr : c.in[0]) {}
  bool Has(size_t bytes) const { return m_ && m_->size() >= bytes; }
  // Does no bounds check: reading word i needs an earlier Has((i + 1) * 4), so Word(2) needs
  // Has(12). The memcpy avoids assuming that the mapped data is aligned.
  uint32_t Word(size_t i) const {
    uint32_t v;
    std::memcpy(&v, m_->data() + i * 4, 4);
    return v;
  }
  int32_t Int(size_t i) const { return static_cast<int32_t>(Word(i)); }
  // Takes a byte offset, unlike Word and Int, which take a word index. rev_sum reads offset 8
  // after checking for 16 bytes.
  uint64_t U64At(size_t byte) const {
    uint64_t v;
    std::memcpy(&v, m_->data() + byte, 8);
    return v;
  }

 private:
  const Mapping* m_;
};

// Gives null for a missing index, a null mapping or one smaller than need. Callers that accept
// zero-length buffers therefore test the length before treating null as an error.
uint8_t* Buf(const std::vector<Mapping*>& v, size_t i, uint64_t need) {
  if (i >= v.size() || !v[i] || v[i]->size() < need) return nullptr;
  return v[i]->data();
}

void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Sum of bytes, eight at a time in 16-bit lanes (flushed before they can
// overflow): buffers here run to hundreds of MiB.
uint64_t ByteSum(const uint8_t* p, uint64_t len) {
  const uint64_t kMask = 0x00ff00ff00ff00ffull;
  uint64_t sum = 0, i = 0;
  while (len - i >= 8) {
    uint64_t lanes = 0;
    // One round adds two bytes to each 16-bit lane, at most 2 * 255 = 510. After 128 rounds a lane
    // holds at most 65280, still below 65536; a larger round count could carry into the
    // neighbouring lane.
    for (int k = 0; k < 128 && len - i >= 8; ++k, i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      lanes += (w & kMask) + ((w >> 8) & kMask);
    }
    for (int k = 0; k < 4; ++k) sum += (lanes >> (16 * k)) & 0xffff;
  }
  // Adds the last 0 to 7 bytes, which do not fill a whole word.
  for (; i < len; ++i) sum += p[i];
  return sum;
}

// Calls fn once for each index from 0 to n - 1, each on its own thread; n = 70 runs as batches of
// 32, 32 and 6. All threads are joined before the return, so callers may pass lambdas that capture
// their local counters by reference, but those counters must be atomic.
template <typename Fn>
bool RunThreads(int n, Fn fn) {
  // In batches, as a DSP has only so many hardware threads.
  const int kBatch = 32;
  for (int start = 0; start < n; start += kBatch) {
    std::vector<std::thread> ts;
    for (int i = start; i < n && i < start + kBatch; ++i) ts.emplace_back(fn, i);
    for (auto& t : ts) t.join();
  }
  return true;
}

// Sends the region itself, not the data, so the summing happens on the other side. Every path sets
// *rc, and the returned value means something only when *rc is 0.
int64_t ReverseSum(const Region& r, uint64_t bytes, int* rc) {
  ReverseCall call;
  call.set_method("sum");
  *call.mutable_region() = r;
  // Narrows the length in the message's own copy to the bytes that were asked for; the caller's
  // region stays as it was.
  call.mutable_region()->set_length(bytes);
  ReverseReply reply;
  if (!reply.ParseFromString(ReverseInvoke(call.SerializeAsString()))) {
    *rc = RZT_EFAILED;
    return 0;
  }
  *rc = reply.result();
  return reply.value();
}

int Method(CallContext& c, const std::string& m) {
  Primary p(c);
  // Extended methods carry their id in word 0: their parameters follow it.
  size_t w0 = c.extended ? 1 : 0;
  Dsp& dsp = Dsp::Get();

  // These succeed without looking at their parameters or buffers.
  if (m == "dlopen" || m == "dlclose" || m == "KYQ_utils_test" || m == "plm_keld" || m == "pmu") return 0;
  if (m == "appsmem") {
    if (!p.Has(4) || p.Int(0) <= 0) return RZT_EBADPARM;
    size_t len = static_cast<size_t>(p.Int(0));
    int fd = NewMemfd("appsmem", len);
    if (fd < 0) return RZT_ENOMEMORY;
    Mapping mm(fd, 0, len);
    int rc = 0;
    if (!mm.ok()) rc = RZT_ENOMEMORY;
    // Marks one byte per 4096-byte page with the page number modulo 256, so page 257 gets 1. All
    // pages are written before any is read back, so the second loop also notices a page
    // overwritten by a later one.
    for (size_t i = 0; rc == 0 && i < len; i += 4096) mm.data()[i] = static_cast<uint8_t>(i >> 12);
    for (size_t i = 0; rc == 0 && i < len; i += 4096)
      if (mm.data()[i] != static_cast<uint8_t>(i >> 12)) rc = RZT_EFAILED;
    close(fd);
    return rc;
  }
  if (m == "multithread") {
    uint8_t* out = Buf(c.out, 0, 8);
    if (!out) return RZT_EBADPARM;
    std::atomic<uint64_t> total{0};
    RunThreads(4, [&](int i) { total += static_cast<uint64_t>(i + 1); });
    Put64(out, total.load());
    // The four threads add 1 + 2 + 3 + 4 = 10; any other total means an update was lost or a
    // thread did not run.
    return total == 10 ? 0 : RZT_EFAILED;
  }
  if (m == "powerboost") {
    if (!p.Has(4)) return RZT_EBADPARM;
    bool on = p.Word(0) != 0;
    dsp.WithPd(c.domain, [&](Dsp::Pd& pd) { pd.powerboost = on; });
    return 0;
  }
  if (m == "sum") {
    if (!p.Has(4) || c.in.size() < 2 || c.out.empty()) return RZT_EBADPARM;
    // The result goes to the last output buffer, not the first.
    uint8_t* out = Buf(c.out, c.out.size() - 1, 8);
    if (!out) return RZT_EBADPARM;
    // A null vector has its own code, -2, and gets it even when the count is 0. The output checks
    // come first, so a missing result buffer is reported as RZT_EBADPARM instead.
    if (!c.in[1]) return -2;  // no vector at all
    uint64_t count = p.Word(0);
    // count comes from a 32-bit word but is held in 64 bits, so the multiplication by 4 cannot
    // wrap and slip past this test.
    if (count * 4 > c.in[1]->size()) return RZT_EBADPARM;
    int64_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
      int32_t v;
      std::memcpy(&v, c.in[1]->data() + i * 4, 4);
      sum += v;
    }
    Put64(out, static_cast<uint64_t>(sum));
    return 0;
  }
  if (m == "thread_create") {
    if (!p.Has(4) || p.Int(0) <= 0 || p.Int(0) > 4096) return RZT_EBADPARM;
    int n = p.Int(0);
    std::atomic<int> ran{0};
    RunThreads(n, [&](int) { ++ran; });
    return ran == n ? 0 : RZT_EFAILED;
  }
  if (m == "inbuf") {
    if (!p.Has(8)) return RZT_EBADPARM;
    uint64_t len = p.Word(0);
    uint8_t* in = Buf(c.in, 1, len);
    uint8_t* out = Buf(c.out, 0, 8);
    if ((len && !in) || !out) return RZT_EBADPARM;
    Put64(out, ByteSum(in, len));
    return 0;
  }
  if (m == "routbuf") {
    if (!p.Has(12)) return RZT_EBADPARM;
    uint64_t len = p.Word(0);
    uint8_t* out = Buf(c.out, 0, len);
    if (len && !out) return RZT_EBADPARM;
    // The low byte of word 1 is the fill value. A zero length skips the call because out may be
    // null then.
    if (len) std::memset(out, static_cast<int>(p.Word(1) & 0xff), len);
    return 0;
  }
  if (m == "inroutbuf") {
    if (!p.Has(20)) return RZT_EBADPARM;
    uint64_t slen = p.Word(0), dlen = p.Word(2);
    // Both lengths are sent twice, in words 0 and 1 and in words 2 and 3, and the copies must
    // agree.
    if (p.Word(1) != slen || p.Word(3) != dlen) return RZT_EBADPARM;
    uint8_t* sin = Buf(c.in, 1, slen);
    uint8_t* din = Buf(c.in, 2, dlen);
    uint8_t* sout = Buf(c.out, 0, slen);
    uint8_t* dout = Buf(c.out, 1, dlen);
    if ((slen && (!sin || !sout)) || (dlen && (!din || !dout))) return RZT_EBADPARM;
    if (slen) std::memmove(sout, sin, slen);
    if (dlen) std::memmove(dout, din, dlen);
    uint64_t n = slen < dlen ? slen : dlen;
    // The destination output first receives its own input, then the source overwrites the front of
    // it. With slen 3 and dlen 5 it ends as three source bytes followed by destination bytes 3 and
    // 4. memmove is used because it tolerates buffers that overlap.
    if (n) std::memmove(dout, sin, n);
    return 0;
  }
  if (m == "rev_sum") {
    if (!p.Has(16) || c.in.size() < 2) return RZT_EBADPARM;
    uint64_t count = p.Word(0);
    uint8_t* out = Buf(c.out, 0, 8);
    // Checks the count against the length of the region, since the vector is passed on by region
    // and not read here.
    if (!out || count * 4 > c.in_region[1].length()) return RZT_EBADPARM;
    int rc = 0;
    // The sum is computed by a reverse call into the application processor.
    int64_t sum = ReverseSum(c.in_region[1], count * 4, &rc);
    if (rc) return rc;
    // Adds the sum to the 64-bit start value at byte 8. Unsigned arithmetic handles negative sums
    // too: 100 plus a sum of -30 stores 70.
    Put64(out, p.U64At(8) + static_cast<uint64_t>(sum));
    return 0;
  }
  if (m == "rev_mmap") {
    if (!p.Has(8)) return RZT_EBADPARM;
    uint8_t* out = Buf(c.out, 0, 4);
    if (!out) return RZT_EBADPARM;
    int fd = p.Int(0);
    uint64_t len = p.Word(1);
    ReverseCall call;
    call.set_method("mmap");
    call.mutable_region()->set_fd(fd);
    call.mutable_region()->set_length(len);
    ReverseReply reply;
    // The other side must accept the mapping before an address is reserved, so a refused request
    // leaves next_va and remote_maps untouched.
    if (!reply.ParseFromString(ReverseInvoke(call.SerializeAsString()))) return RZT_EFAILED;
    if (reply.result()) return reply.result();
    uint32_t va = dsp.WithPd(c.domain, [&](Dsp::Pd& pd) {
      uint32_t v = pd.next_va;
      // Advances by whole 4096-byte pages: a length of 5000 moves next_va by 8192. The map keeps
      // the unrounded length, which rev_munmap compares.
      pd.next_va += static_cast<uint32_t>((len + 0xfff) & ~0xfffull);
      pd.remote_maps[v] = {fd, len};
      return v;
    });
    std::memcpy(out, &va, 4);
    return 0;
  }
  if (m == "rev_munmap") {
    if (!p.Has(8)) return RZT_EBADPARM;
    uint32_t va = p.Word(0);
    uint64_t len = p.Word(1);
    return dsp.WithPd(c.domain, [&](Dsp::Pd& pd) {
      auto it = pd.remote_maps.find(va);
      // Both the start address and the exact length given to rev_mmap must match. Part of a
      // mapping cannot be released, and a second release of the same address fails because the
      // entry is gone.
      if (it == pd.remote_maps.end() || it->second.second != len) return RZT_EBADPARM;
      pd.remote_maps.erase(it);
      return RZT_SUCCESS;
    });
  }
  if (m == "dspMapLatency") {
    if (!p.Has(4)) return RZT_EBADPARM;
    uint64_t len = p.Word(0);
    uint8_t* out = Buf(c.out, 0, 8);
    uint8_t* buf = Buf(c.out, 1, len);
    if (!out || (len && !buf)) return RZT_EBADPARM;
    // Multiplies before shifting, so parts of a MiB still count: 512 KiB at 50 us per MiB gives
    // 25.
    uint64_t model = len * dsp.description().call_cost().dsp_us_per_mib() >> 20;
    uint64_t us = MeasureUs(model, [&] {
      // Writes one byte in each 4096-byte page, enough to touch every page of the buffer without
      // filling it.
      for (uint64_t i = 0; i < len; i += 4096) buf[i] = 0;
    });
    Put64(out, c.ReportedDspUs(us));
    return 0;
  }
  if (m == "malloc_in_dsp") {
    if (!p.Has(8)) return RZT_EBADPARM;
    int64_t size = p.Int(0), limit = p.Int(1);
    if (size <= 0 || limit < size) return RZT_EBADPARM;
    uint64_t cap = dsp.description().heap_bytes();
    // Allocate up to the limit in size steps on the PD's heap, then free.
    return dsp.WithPd(c.domain, [&](Dsp::Pd& pd) {
      uint64_t got = 0;
      // Only the heap counter moves; no memory is taken. With size 400 and limit 1000 it takes 400
      // and 800, then stops because 1200 is over the limit.
      while (got + static_cast<uint64_t>(size) <= static_cast<uint64_t>(limit)) {
        if (pd.heap_used + static_cast<uint64_t>(size) > cap) break;
        pd.heap_used += static_cast<uint64_t>(size);
        got += static_cast<uint64_t>(size);
      }
      // Gives everything back before the outcome is decided, so heap_used ends where it began. In
      // the 400 and 1000 example, 800 taken is success, while a cap that stops it at 400 yields
      // RZT_ENOMEMORY because another step was still due.
      pd.heap_used -= got;
      return got + static_cast<uint64_t>(size) > static_cast<uint64_t>(limit) ? RZT_SUCCESS : RZT_ENOMEMORY;
    });
  }
  if (m == "variable_no_of_buffers") {
    if (!p.Has(8)) return RZT_EBADPARM;
    uint64_t n = p.Word(0), nsums = p.Word(1);
    // Expects the primary input, the array of counts and then n vectors, with a single output
    // holding the sums.
    if (c.in.size() != n + 2 || c.out.size() != 1) return RZT_EBADPARM;
    uint8_t* counts = Buf(c.in, 1, n * 4);
    uint8_t* sums = Buf(c.out, 0, nsums * 4);
    if ((n && !counts) || (nsums && !sums)) return RZT_EBADPARM;
    // Stops at the smaller of n and nsums; sums beyond n are left unwritten.
    for (uint64_t i = 0; i < n && i < nsums; ++i) {
      uint32_t cnt;
      std::memcpy(&cnt, counts + i * 4, 4);
      uint8_t* v = Buf(c.in, 2 + i, static_cast<uint64_t>(cnt) * 4);
      if (cnt && !v) return RZT_EBADPARM;
      uint32_t s = 0;
      for (uint32_t k = 0; k < cnt; ++k) {
        uint32_t x;
        std::memcpy(&x, v + k * 4ull, 4);
        s += x;
      }
      std::memcpy(sums + i * 4, &s, 4);
    }
    return 0;
  }
  if (m == "more_than_32_args_to_dsp") {
    if (!p.Has(12)) return RZT_EBADPARM;
    uint32_t value = p.Word(0), nbufs = p.Word(1), ndma = p.Word(2);
    // The words are the fill value, two counts and then one length per buffer. The size_t cast
    // comes before the addition, so a huge nbufs does not wrap in 32 bits.
    if (!p.Has((3 + static_cast<size_t>(nbufs)) * 4) || c.out.size() != nbufs || c.out_handle.size() != ndma)
      return RZT_EBADPARM;
    for (uint32_t i = 0; i < nbufs; ++i) {
      uint64_t len = p.Word(3 + i);
      uint8_t* b = Buf(c.out, i, len);
      if (len && !b) return RZT_EBADPARM;
      if (len) std::memset(b, static_cast<int>(value & 0xff), len);
    }
    for (uint32_t i = 0; i < ndma; ++i) {
      Mapping* h = c.out_handle[i];
      uint64_t off = c.out_handle_region[i].offset();
      // The offset must lie inside the mapping before it is subtracted from the size below, or the
      // unsigned difference would wrap to a huge length.
      if (!h || off >= h->size()) return RZT_EBADPARM;
      std::memset(h->data() + off, static_cast<int>(value & 0xff), h->size() - off);
    }
    return 0;
  }
  if (m == "write_read_test") {
    if (!p.Has((w0 + 3) * 4)) return RZT_EBADPARM;
    uint64_t count = p.Word(w0), count_out = p.Word(w0 + 1);
    int32_t value = p.Int(w0 + 2);
    uint8_t* in = Buf(c.in, 1, count * 4);
    uint8_t* out = Buf(c.out, 0, count_out * 4);
    if (count != count_out || (count && (!in || !out))) return RZT_EBADPARM;
    for (uint64_t i = 0; i < count; ++i) {
      int32_t v;
      std::memcpy(&v, in + i * 4, 4);
      // Adds i * value in unsigned arithmetic, so overflow wraps instead of being undefined. An
      // input of 5 at index 3 with value 10 becomes 35.
      v = static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(i) * static_cast<uint32_t>(value));
      std::memcpy(out + i * 4, &v, 4);
    }
    return 0;
  }
  if (m == "migrate_wex") {
    if (!p.Has(8)) return RZT_EBADPARM;
    if (dsp.DomainName(c.domain) != "cdsp") return RZT_EUNSUPPORTED;
    return dsp.WithPd(c.domain, [&](Dsp::Pd& pd) {
      if (pd.migrated) return RZT_SUCCESS;
      // Each call uses up one pending busy answer, so a count of 2 gives RZT_EWEXBUSY twice and
      // then success. Once migrated is set, later calls succeed at once.
      if (pd.migrate_busy_left > 0) {
        --pd.migrate_busy_left;
        return RZT_EWEXBUSY;
      }
      pd.migrated = true;
      return RZT_SUCCESS;
    });
  }
  if (m == "ctor_global") return g_global_ctor.magic == 0x5eed ? 0 : RZT_EFAILED;
  if (m == "ctor_local") {
    // Constructed when ctor_local first runs, unlike the namespace-level object.
    static GlobalCtor local;
    return local.magic == 0x5eed ? 0 : RZT_EFAILED;
  }
  if (m == "multithreading_memaligned") {
    std::atomic<int> bad{0};
    RunThreads(8, [&](int i) {
      // Threads cycle through alignments of 64, 128, 256 and 512. The requested size is a multiple
      // of the alignment, as aligned_alloc expects.
      size_t align = 64u << (i % 4);
      void* q = std::aligned_alloc(align, align * 4);
      if (!q || reinterpret_cast<uintptr_t>(q) % align) ++bad;
      std::free(q);
    });
    return bad ? RZT_EFAILED : 0;
  }
  if (m.compare(0, 10, "dmahandle_") == 0) return DmaCall(c, m);
  if (m == "multithreading_exception") return StabilityCall(c, m);
  if (m == "voh_access" || m == "driver_whitelist") {
    bool unsigned_pd = dsp.WithPd(c.domain, [](Dsp::Pd& pd) { return pd.unsigned_pd; });
    return unsigned_pd ? 0 : RZT_EBADSTATE;
  }
  // Methods this build of the skeleton does not serve.
  return RZT_EUNSUPPORTED;
}

}  // namespace

// Ids mean different things per interface: 8 is inbuf in drennic but sum in drennic1. An unknown
// interface yields an empty name.
std::string SkelMethodName(const std::string& interface, uint32_t id) {
  if (interface == "drennic" || interface == "drennic1") {
    bool domain = interface == "drennic1";
    for (auto& m : kDrennic)
      if ((domain ? m.domain : m.plain) == static_cast<int>(id)) return m.name;
    return "";
  }
  if (interface == "unsigned_pd_test") {
    if (id == 0) return "voh_access";
    if (id == 1) return "driver_whitelist";
  }
  if (interface.compare(0, 7, "test_dl") == 0) return LoaderMethodName(interface, id);
  if (interface.compare(0, 7, "rpcperf") == 0) return RpcperfMethodName(interface, id);
  if (interface == "benchmark") return BenchmarkMethodName(interface, id);
  return "";
}

// These three wrappers give other source files the helpers of the unnamed namespace. SkelWord
// needs a prior SkelHas, just as Word needs Has.
uint8_t* SkelBuf(const std::vector<Mapping*>& v, size_t i, uint64_t need) { return Buf(v, i, need); }
bool SkelHas(const CallContext& c, size_t bytes) { return Primary(c).Has(bytes); }
uint32_t SkelWord(const CallContext& c, size_t i) { return Primary(c).Word(i); }

int SkelCall(CallContext& ctx, const std::string& method, const Fault* fault) {
  // Returns the fault's result with no handler run, so the outputs stay untouched.
  if (fault && fault->skip_work()) return fault->result();
  // Must be set before the handler runs, because handlers work out their reported time during the
  // call.
  if (fault && fault->has_dsp_time_us()) ctx.forced_dsp_us = fault->dsp_time_us();
  int rc;
  // Uses the same interface tests as SkelMethodName; a new interface family has to be added in
  // both places.
  if (ctx.interface.compare(0, 7, "test_dl") == 0)
    rc = LoaderCall(ctx, method);
  else if (ctx.interface.compare(0, 7, "rpcperf") == 0)
    rc = RpcperfCall(ctx, method);
  else if (ctx.interface == "benchmark")
    rc = BenchmarkCall(ctx, method);
  else
    rc = Method(ctx, method);
  // Flips the lowest bit of the first output byte, and only after success, so the caller sees rc 0
  // with wrong data.
  if (fault && fault->corrupt() && rc == 0 && !ctx.out.empty() && ctx.out[0] && ctx.out[0]->size())
    ctx.out[0]->data()[0] ^= 0x01;
  // One flipped byte of the second output (a kernel's destination).
  if (fault && fault->has_flip_byte() && rc == 0 && ctx.out.size() > 1 && ctx.out[1] &&
      static_cast<uint64_t>(fault->flip_byte()) < ctx.out[1]->size())
    ctx.out[1]->data()[fault->flip_byte()] ^= 0xFF;
  return rc;
}

}  // namespace kolbrix
