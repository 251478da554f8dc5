// DSP side of the DMA-handle methods of drennic and drennic1: handles reach
// the DSP as descriptor plus offset and are read and written only through
// the DSP's own mapping of them.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

namespace {

// Result codes of the DSP-side checks.
constexpr int kMapFailed = 1001;
constexpr int kRandomFdMapped = 2001;

constexpr int kProtWrite = 2;
constexpr int kProtExec = 4;

struct View {
  uint8_t* p = nullptr;
  uint64_t len = 0;
};

// The handle's bytes from its offset on, or false when it was not mapped.
bool HandleView(const std::vector<Mapping*>& maps, const std::vector<Region>& regs, size_t i, View* v) {
  if (i >= maps.size() || !maps[i]) return false;
  uint64_t off = regs[i].offset();
  if (off >= maps[i]->size()) return false;
  v->p = maps[i]->data() + off;
  v->len = maps[i]->size() - off;
  return true;
}

}  // namespace

int DmaCall(CallContext& c, const std::string& m) {
  Dsp& dsp = Dsp::Get();
  View in, out;
  bool have_in = HandleView(c.in_handle, c.in_handle_region, 0, &in);
  bool have_out = HandleView(c.out_handle, c.out_handle_region, 0, &out);

  if (m == "dmahandle_same") {
    // One buffer as input and output: every byte must be num; it becomes num + 1.
    if (!SkelHas(c, 4)) return RZT_EBADPARM;
    if (!have_in || !have_out) return kMapFailed;
    uint8_t num = static_cast<uint8_t>(SkelWord(c, 0));
    uint64_t n = in.len < out.len ? in.len : out.len;
    for (uint64_t i = 0; i < n; ++i)
      if (in.p[i] != num) return RZT_EFAILED;
    for (uint64_t i = 0; i < n; ++i) out.p[i] = static_cast<uint8_t>(num + 1);
    return 0;
  }
  if (m == "dmahandle_diff") {
    if (!have_in || !have_out) return kMapFailed;
    std::memmove(out.p, in.p, in.len < out.len ? in.len : out.len);
    return 0;
  }
  if (m == "dmahandle_persistent_0") {
    // Writes the input buffer into the handle and keeps the handle mapped
    // for the next call.
    if (!SkelHas(c, 4)) return RZT_EBADPARM;
    uint64_t len = SkelWord(c, 0);
    uint8_t* buf = SkelBuf(c.in, 1, len);
    if (len && !buf) return RZT_EBADPARM;
    if (!have_out) return kMapFailed;
    const Region& r = c.out_handle_region[0];
    auto kept = std::make_shared<Mapping>(r.fd(), 0, r.length());
    if (!kept->ok() || r.offset() + len > kept->size()) return kMapFailed;
    std::memcpy(kept->data() + r.offset(), buf, len);
    dsp.WithPd(c.domain, [&](Dsp::Pd& pd) {
      pd.persistent = kept;
      pd.persistent_offset = r.offset();
    });
    return 0;
  }
  if (m == "dmahandle_persistent_1") {
    // Compares the input buffer with what the kept mapping holds, then
    // lets the mapping go.
    if (!SkelHas(c, 4)) return RZT_EBADPARM;
    uint64_t len = SkelWord(c, 0);
    uint8_t* buf = SkelBuf(c.in, 1, len);
    if (len && !buf) return RZT_EBADPARM;
    std::shared_ptr<Mapping> kept;
    uint64_t off = 0;
    dsp.WithPd(c.domain, [&](Dsp::Pd& pd) {
      kept = pd.persistent;
      off = pd.persistent_offset;
      pd.persistent.reset();
      pd.persistent_offset = 0;
    });
    if (!kept) return RZT_EBADSTATE;
    if (off + len > kept->size()) return RZT_EBADPARM;
    return std::memcmp(kept->data() + off, buf, len) == 0 ? 0 : RZT_EFAILED;
  }
  if (m == "dmahandle_nomap_test") {
    // Registered not to be mapped: the DSP must get the handle unmapped.
    if (c.in_handle_region.empty() || c.in_handle_region[0].fd() < 0) return RZT_EBADPARM;
    return have_in ? RZT_EFAILED : 0;
  }
  if (m == "dmahandle_randomfd_test") return have_in ? kRandomFdMapped : 0;
  if (m == "dmahandle_prot_flag_test") {
    // The DSP maps the handle with the access asked for: never executable,
    // written only with the write right.
    if (!SkelHas(c, 8)) return RZT_EBADPARM;
    int prot = static_cast<int>(SkelWord(c, 0));
    uint8_t value = static_cast<uint8_t>(SkelWord(c, 1));
    if (prot & kProtExec) return 0;
    if (!have_out) return kMapFailed;
    if (prot & kProtWrite) std::memset(out.p, value, out.len);
    return 0;
  }
  if (m == "dmahandle_concurrency_test_DSP") {
    // Several DSP threads add up parts of one handle's 32-bit integers.
    if (!SkelHas(c, 4)) return RZT_EBADPARM;
    uint64_t count = SkelWord(c, 0);
    uint8_t* res = SkelBuf(c.out, 0, 8);
    if (!res) return RZT_EBADPARM;
    if (!have_in || count * 4 > in.len) return kMapFailed;
    const int kThreads = 4;
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        uint64_t from = count * t / kThreads, to = count * (t + 1) / kThreads, s = 0;
        for (uint64_t i = from; i < to; ++i) {
          uint32_t v;
          std::memcpy(&v, in.p + i * 4, 4);
          s += v;
        }
        total += s;
      });
    for (auto& t : ts) t.join();
    uint64_t sum = total.load();
    std::memcpy(res, &sum, 8);
    return 0;
  }
  return RZT_EUNSUPPORTED;
}

}  // namespace kolbrix
