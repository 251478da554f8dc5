// The client stubs over a recording fake of the remote-call library: the
// descriptor word, the primary input bytes, every argument entry, the DMA
// registrations and when outputs are copied back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote_stubs.h"

namespace {

// One remote invocation as the fake saw it. Input contents are copied during the call, so a test
// can still compare them after the buffers behind the pointers in args have gone or changed.
struct Recorded {
  // True when the call came through the 32-bit named-handle entry point, false for the 64-bit
  // domain one.
  bool named = false;
  uint64_t handle = 0;
  uint32_t sc = 0;
  std::vector<call_arg> args;
  std::vector<std::vector<uint8_t>> in_bytes;  // contents of input buffers
};

// State shared by the remote-library functions below and the tests. Those functions take the mutex
// because the racing test enters them from several threads; tests read the fields directly once
// their calls have returned or their threads are joined.
struct Fake {
  std::mutex mu;
  std::vector<Recorded> calls;
  std::vector<std::pair<int, uint32_t>> registrations;
  std::map<int, int> refuse_fd;            // fd -> registration result
  std::map<std::string, int> open_result;  // name -> result
  std::vector<std::string> opens;
  std::vector<remote_handle> closes;
  // Reset leaves this alone, so handle values handed out by opens do not repeat between tests in
  // one process.
  remote_handle next = 0x700;
  int result = 0;
  uint8_t out_fill = 0;  // written into every output buffer
  // Open of a name blocks until this many threads are inside it.
  int open_barrier = 0;
  // Counts threads that have entered a barrier open. It is not decremented when they leave, so
  // once the barrier is met, each waiter sees the condition as true whatever order they wake in.
  int in_open = 0;
  std::condition_variable cv;

  // Clears only what the fake holds. A named handle that the stubs kept from an earlier test stays
  // in use, so tests that count opens depend on their interface not having been opened before in
  // the process.
  void Reset() {
    std::lock_guard<std::mutex> l(mu);
    calls.clear();
    registrations.clear();
    refuse_fd.clear();
    open_result.clear();
    opens.clear();
    closes.clear();
    result = 0;
    out_fill = 0;
    open_barrier = 0;
    in_open = 0;
  }
};
Fake g_fake;

// Common body of both invoke functions. It works out the number of entries from the descriptor
// alone, as no count is passed, so a wrong descriptor also shows up as a wrong args size.
int Record(bool named, uint64_t h, uint32_t sc, call_arg* pra) {
  std::lock_guard<std::mutex> l(g_fake.mu);
  Recorded r;
  r.named = named;
  r.handle = h;
  r.sc = sc;
  // Bits 16-23 count inputs, bits 8-15 outputs, bits 4-7 input handles and bits 0-3 output
  // handles. For 0x1D01140F that is 1 input, 20 outputs and 0 + 15 handles, or 36 entries.
  uint32_t nin = (sc >> 16) & 0xff, nout = (sc >> 8) & 0xff, nh = ((sc >> 4) & 0xf) + (sc & 0xf);
  uint32_t n = nin + nout + nh;
  for (uint32_t i = 0; i < n && pra; ++i) r.args.push_back(pra[i]);
  for (uint32_t i = 0; i < nin && pra; ++i) {
    const uint8_t* p = static_cast<const uint8_t*>(pra[i].buf.pv);
    // An input of 4096 bytes or more is recorded as empty, and so is a null one; its entry in args
    // still holds the real length. The in_bytes index therefore stays equal to the input's index.
    size_t len = pra[i].buf.nLen < 4096 ? pra[i].buf.nLen : 0;
    r.in_bytes.emplace_back(p, p + (p ? len : 0));
  }
  // Outputs are filled even when the result is a failure. That lets a test tell a stub that drops
  // outputs on error from one that copies them back.
  for (uint32_t i = nin; i < nin + nout && pra; ++i)
    if (pra[i].buf.pv) std::memset(pra[i].buf.pv, g_fake.out_fill, pra[i].buf.nLen);
  g_fake.calls.push_back(r);
  return g_fake.result;
}

}  // namespace

extern "C" {
int remote_handle_open(const char* name, remote_handle* ph) {
  // A unique_lock is needed because the wait below must release the mutex, or the other threads
  // could not get in to raise the count.
  std::unique_lock<std::mutex> l(g_fake.mu);
  g_fake.opens.push_back(name);
  if (g_fake.open_barrier) {
    ++g_fake.in_open;
    g_fake.cv.notify_all();
    // The time limit keeps a test from hanging when fewer threads arrive than the barrier asks
    // for: after ten seconds the open simply goes on.
    g_fake.cv.wait_for(l, std::chrono::seconds(10), [] { return g_fake.in_open >= g_fake.open_barrier; });
  }
  auto it = g_fake.open_result.find(name);
  // A configured failure returns before the handle is written, so the caller's variable keeps its
  // old value. An entry whose result is 0 counts as success.
  if (it != g_fake.open_result.end() && it->second) return it->second;
  *ph = g_fake.next++;
  return 0;
}
int remote_handle_close(remote_handle h) {
  std::lock_guard<std::mutex> l(g_fake.mu);
  g_fake.closes.push_back(h);
  return 0;
}
int remote_handle_invoke(remote_handle h, uint32_t sc, call_arg* pra) { return Record(true, h, sc, pra); }
int remote_handle64_invoke(remote_handle64 h, uint32_t sc, call_arg* pra) { return Record(false, h, sc, pra); }
// Gives a fixed handle and records nothing; the tests pass H to the domain stubs directly.
int remote_handle64_open(const char*, remote_handle64* h) {
  *h = 77;
  return 0;
}
int remote_handle64_close(remote_handle64) { return 0; }
int remote_register_dma_handle(int fd, uint32_t len) {
  // The attempt is logged before the refusal is looked up, so a refused descriptor still appears
  // in registrations.
  std::lock_guard<std::mutex> l(g_fake.mu);
  g_fake.registrations.push_back({fd, len});
  auto it = g_fake.refuse_fd.find(fd);
  return it == g_fake.refuse_fd.end() ? 0 : it->second;
}
// Drops the attribute and shares the plain path, so expected registrations read the same whichever
// of the two functions a stub uses.
int remote_register_dma_handle_attr(int fd, uint32_t len, uint32_t) { return remote_register_dma_handle(fd, len); }
}

namespace {

// Both halves are non-zero and differ, so a stub that cut the handle to 32 bits would fail the
// handle check.
const remote_handle64 H = 0x1122334455667788ull;

// Expected argument entry.
struct Ent {
  // The kind decides which fields count: kBuf uses p and len, kPrimaryOut only len, kDma fd and
  // offset. kPrimaryIn uses none, since its contents are held in Row::primary.
  enum Kind { kPrimaryIn, kPrimaryOut, kBuf, kDma } kind;
  const void* p = nullptr;
  uint64_t len = 0;
  int fd = 0;
  uint32_t offset = 0;
};
Ent PIn() { return Ent{Ent::kPrimaryIn}; }
// Carries no pointer, because the test cannot know the address the stub uses here; the check asks
// only that it is not null.
Ent POut(uint64_t len) {
  Ent e{Ent::kPrimaryOut};
  e.len = len;
  return e;
}
Ent B(const void* p, uint64_t len) {
  Ent e{Ent::kBuf};
  e.p = p;
  e.len = len;
  return e;
}
// Holds no length: the length of a DMA range is expected in the registration list, not in the
// argument entry.
Ent D(int fd, uint32_t off) {
  Ent e{Ent::kDma};
  e.fd = fd;
  e.offset = off;
  return e;
}

// Spells out 32-bit words as little-endian bytes whatever the host order. W({0x2000}) gives 00 20
// 00 00.
std::vector<uint8_t> W(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

// One stub call with all that it should hand to the remote library. call takes no arguments, so
// each row binds its own and the test body stays the same for all rows.
struct Row {
  std::string name;
  std::function<int()> call;
  bool named;
  uint32_t sc;
  std::vector<uint8_t> primary;  // expected primary input bytes
  std::vector<Ent> entries;
  std::vector<std::pair<int, uint32_t>> regs;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// These have static storage, so lambdas without captures can use them and the addresses stored in
// the expected entries remain valid when the test runs.
uint8_t b1[64], b2[64];
int32_t v1[16];
int64_t s64;
uint32_t u32;
uint64_t t64;
dl_perf_stats stats;
int32_t o1, o2, o3;

// Inverse of the decoding in Record, with the method id from bit 24 up. SC(8, 2, 1) is 0x08020100.
// Fields are not masked, so a count over its width would spill into its neighbour.
uint32_t SC(uint32_t m, uint32_t in, uint32_t out, uint32_t ih = 0, uint32_t oh = 0) {
  return (m << 24) | (in << 16) | (out << 8) | (ih << 4) | oh;
}

std::vector<Row> Rows() {
  std::vector<Row> r;
  // Same method in both drennic interfaces: plain id, domain id.
  auto both = [&](const std::string& n, uint32_t pid, uint32_t did, std::function<int()> pc, std::function<int()> dc,
                  uint32_t in, uint32_t out, uint32_t ih, uint32_t oh, std::vector<uint8_t> prim, std::vector<Ent> ents,
                  std::vector<std::pair<int, uint32_t>> regs = {}) {
    // Ids from 31 up do not go into the descriptor: it carries 31 and the real id becomes the
    // first primary word. For write_read_test with plain id 37, W({16, 16, 2}) becomes W({37, 16,
    // 16, 2}). Id 31 itself is sent this way too.
    auto ext = [&](uint32_t id, std::vector<uint8_t> p) {
      if (id < 31) return p;
      std::vector<uint8_t> x = W({id});
      x.insert(x.end(), p.begin(), p.end());
      return x;
    };
    // A null callable leaves out that interface's row, and the id given for it is then unused.
    // Both rows share the counts and entries, so a method without arguments needs its two ids on
    // the same side of 31: beyond it, the id word alone calls for a primary input.
    if (pc)
      r.push_back({"drennic_" + n, pc, true, SC(pid < 31 ? pid : 31, in, out, ih, oh), ext(pid, prim), ents, regs});
    if (dc)
      r.push_back({"drennic1_" + n, dc, false, SC(did < 31 ? did : 31, in, out, ih, oh), ext(did, prim), ents, regs});
  };
  both(
      "dlopen", 0, 2, [] { return drennic_dlopen(); }, [] { return drennic1_dlopen(H); }, 0, 0, 0, 0, {}, {});
  both(
      "dlclose", 2, 4, [] { return drennic_dlclose(); }, [] { return drennic1_dlclose(H); }, 0, 0, 0, 0, {}, {});
  both(
      "appsmem", 3, 5, [] { return drennic_appsmem(4096); }, [] { return drennic1_appsmem(H, 4096); }, 1, 0, 0, 0,
      W({4096}), {PIn()});
  both(
      "multithread", 4, 6, [] { return drennic_multithread(&s64); }, [] { return drennic1_multithread(H, &s64); }, 0, 1,
      0, 0, {}, {POut(8)});
  both(
      "powerboost", 5, 7, [] { return drennic_powerboost(1); }, [] { return drennic1_powerboost(H, 1); }, 1, 0, 0, 0,
      W({1}), {PIn()});
  // The primary word holds the element count, 16, while the entry holds bytes: 16 int32 values are
  // 64.
  both("sum", 0, 8, nullptr, [] { return drennic1_sum(H, v1, 16, &s64); }, 2, 1, 0, 0, W({16}),
       {PIn(), B(v1, 64), POut(8)});
  both(
      "thread_create", 7, 9, [] { return drennic_thread_create(9); }, [] { return drennic1_thread_create(H, 9); }, 1, 0,
      0, 0, W({9}), {PIn()});
  both(
      "inbuf", 8, 10, [] { return drennic_inbuf(b1, 64, 1, &s64); }, [] { return drennic1_inbuf(H, b1, 64, 1, &s64); },
      2, 1, 0, 0, W({64, 1}), {PIn(), B(b1, 64), POut(8)});
  both(
      "routbuf", 9, 11, [] { return drennic_routbuf(b1, 64, 3, 1); }, [] { return drennic1_routbuf(H, b1, 64, 3, 1); },
      1, 1, 0, 0, W({64, 3, 1}), {PIn(), B(b1, 64)});
  // In/out buffers are listed twice with the same pointer, once among the inputs and once among
  // the outputs. Their lengths are doubled in the primary words as well: 64, 64, 32, 32, then the
  // last argument.
  both(
      "inroutbuf", 10, 12, [] { return drennic_inroutbuf(b1, 64, b2, 32, 1); },
      [] { return drennic1_inroutbuf(H, b1, 64, b2, 32, 1); }, 3, 2, 0, 0, W({64, 64, 32, 32, 1}),
      {PIn(), B(b1, 64), B(b2, 32), B(b1, 64), B(b2, 32)});
  // Offsets travel in the handle entries and lengths only in the registrations. Descriptor 5
  // counts as an input handle and 6 as an output handle, and inputs come first.
  both(
      "dmahandle_same", 11, 13, [] { return drennic_dmahandle_same(5, 16, 4096, 6, 32, 8192, 2); },
      [] { return drennic1_dmahandle_same(H, 5, 16, 4096, 6, 32, 8192, 2); }, 1, 0, 1, 1, W({2}),
      {PIn(), D(5, 16), D(6, 32)}, {{5, 4096}, {6, 8192}});
  both(
      "dmahandle_diff", 12, 14, [] { return drennic_dmahandle_diff(5, 16, 4096, 6, 32, 8192); },
      [] { return drennic1_dmahandle_diff(H, 5, 16, 4096, 6, 32, 8192); }, 0, 0, 1, 1, {}, {D(5, 16), D(6, 32)},
      {{5, 4096}, {6, 8192}});
  // Here the handle is counted as an output one, yet it still follows the buffers, as handle
  // entries come after all inputs and outputs.
  both(
      "dmahandle_persistent_0", 13, 15, [] { return drennic_dmahandle_persistent_0(5, 16, 4096, b1, 64); },
      [] { return drennic1_dmahandle_persistent_0(H, 5, 16, 4096, b1, 64); }, 2, 0, 0, 1, W({64}),
      {PIn(), B(b1, 64), D(5, 16)}, {{5, 4096}});
  both(
      "dmahandle_persistent_1", 14, 16, [] { return drennic_dmahandle_persistent_1(b1, 64); },
      [] { return drennic1_dmahandle_persistent_1(H, b1, 64); }, 2, 0, 0, 0, W({64}), {PIn(), B(b1, 64)});
  both(
      "dmahandle_nomap_test", 15, 17, [] { return drennic_dmahandle_nomap_test(5, 16, 4096); },
      [] { return drennic1_dmahandle_nomap_test(H, 5, 16, 4096); }, 0, 0, 1, 0, {}, {D(5, 16)}, {{5, 4096}});
  both(
      "dmahandle_randomfd_test", 17, 19, [] { return drennic_dmahandle_randomfd_test(5, 0, 4096); },
      [] { return drennic1_dmahandle_randomfd_test(H, 5, 0, 4096); }, 0, 0, 1, 0, {}, {D(5, 0)}, {{5, 4096}});
  both(
      "dmahandle_prot_flag_test", 20, 22, [] { return drennic_dmahandle_prot_flag_test(5, 16, 4096, 3, 2); },
      [] { return drennic1_dmahandle_prot_flag_test(H, 5, 16, 4096, 3, 2); }, 1, 0, 0, 1, W({3, 2}), {PIn(), D(5, 16)},
      {{5, 4096}});
  // With all three groups in use the order is inputs, then outputs, then handles, so the 8-byte
  // result precedes the DMA entry.
  both(
      "dmahandle_concurrency_test_DSP", 21, 23,
      [] { return drennic_dmahandle_concurrency_test_DSP(5, 0, 4096, 1024, &s64); },
      [] { return drennic1_dmahandle_concurrency_test_DSP(H, 5, 0, 4096, 1024, &s64); }, 1, 1, 1, 0, W({1024}),
      {PIn(), POut(8), D(5, 0)}, {{5, 4096}});
  // The 64-bit in/out value sits at byte 8: a zero word pads it.
  both(
      "rev_sum", 22, 24,
      [] {
        // Set inside the lambda because a successful call copies the fake's output over s64. The
        // differing halves check word order: the low word 9 is expected before the high word 7.
        s64 = 0x0000000700000009;
        return drennic_rev_sum(v1, 16, &s64);
      },
      [] {
        s64 = 0x0000000700000009;
        return drennic1_rev_sum(H, v1, 16, &s64);
      },
      2, 1, 0, 0, W({16, 0, 9, 7}), {PIn(), B(v1, 64), POut(8)});
  // The descriptor 5 goes out as an ordinary word, with no handle entry and no registration
  // expected.
  both(
      "rev_mmap", 23, 25, [] { return drennic_rev_mmap(5, 4096, &u32); },
      [] { return drennic1_rev_mmap(H, 5, 4096, &u32); }, 1, 1, 0, 0, W({5, 4096}), {PIn(), POut(4)});
  both(
      "rev_munmap", 24, 26, [] { return drennic_rev_munmap(0x2000, 4096); },
      [] { return drennic1_rev_munmap(H, 0x2000, 4096); }, 1, 0, 0, 0, W({0x2000, 4096}), {PIn()});
  // The scalar result has the primary output to itself and goes ahead of the caller's buffer,
  // although the buffer comes first in the argument list.
  both(
      "dspMapLatency", 25, 27, [] { return drennic_dspMapLatency(b1, 64, &t64); },
      [] { return drennic1_dspMapLatency(H, b1, 64, &t64); }, 1, 2, 0, 0, W({64}), {PIn(), POut(8), B(b1, 64)});
  both(
      "malloc_in_dsp", 26, 28, [] { return drennic_malloc_in_dsp(1048576, 314572800); },
      [] { return drennic1_malloc_in_dsp(H, 1048576, 314572800); }, 1, 0, 0, 0, W({1048576, 314572800}), {PIn()});
  both(
      "KYQ_utils_test", 28, 29, [] { return drennic_KYQ_utils_test(); }, [] { return drennic1_KYQ_utils_test(H); }, 0,
      0, 0, 0, {}, {});
  both("plm_keld", 0, 31, nullptr, [] { return drennic1_plm_keld(H); }, 1, 0, 0, 0, {}, {PIn()});
  // No arguments of its own, but ids 31 and 32 need the extra id word, hence one input and a
  // primary entry with an empty list of words.
  both(
      "pmu", 31, 32, [] { return drennic_pmu(); }, [] { return drennic1_pmu(H); }, 1, 0, 0, 0, {}, {PIn()});
  both("multithreading_exception", 0, 33, nullptr, [] { return drennic1_multithreading_exception(H, 4, 2); }, 1, 0, 0,
       0, W({4, 2}), {PIn()});
  // An in/out array again: the element count appears twice and v1 is both input and output. The
  // domain id is lower than the plain one here, so one cannot be derived from the other by a fixed
  // step.
  both(
      "write_read_test", 37, 34, [] { return drennic_write_read_test(v1, 16, 2); },
      [] { return drennic1_write_read_test(H, v1, 16, 2); }, 2, 1, 0, 0, W({16, 16, 2}), {PIn(), B(v1, 64), B(v1, 64)});
  both(
      "migrate_wex", 36, 35, [] { return drennic_migrate_wex(9); }, [] { return drennic1_migrate_wex(H, 9); }, 1, 0, 0,
      0, W({9}), {PIn()});
  both(
      "ctor_global", 39, 36, [] { return drennic_ctor_global(); }, [] { return drennic1_ctor_global(H); }, 1, 0, 0, 0,
      {}, {PIn()});
  both(
      "ctor_local", 40, 37, [] { return drennic_ctor_local(); }, [] { return drennic1_ctor_local(H); }, 1, 0, 0, 0, {},
      {PIn()});
  both(
      "multithreading_memaligned", 41, 38, [] { return drennic_multithreading_memaligned(); },
      [] { return drennic1_multithreading_memaligned(H); }, 1, 0, 0, 0, {}, {PIn()});

  // Loader checks: every method by id; big carries its name with the NUL.
  struct DlRow {
    const char* name;
    int (*plain)(void);
    int (*domain)(remote_handle64);
  };
  // The position in this array is the method id, so the null row for big must stay to hold its
  // place; without it each later id would be one too low.
  const DlRow dl[] = {
#define DL_ROW(m) {#m, test_dl_##m, test_dl1_##m},
      TEST_DL_METHODS(DL_ROW){"big", nullptr, nullptr}, TEST_DL_METHODS_AFTER_BIG(DL_ROW)
#undef DL_ROW
  };
  for (uint32_t id = 0; id < sizeof dl / sizeof dl[0]; ++id) {
    if (!dl[id].plain) continue;
    // Copied to locals so that the lambdas capture the pointers by value: they run long after this
    // array and the loop are gone.
    auto p = dl[id].plain;
    auto d = dl[id].domain;
    r.push_back({std::string("test_dl_") + dl[id].name, [p] { return p(); }, true, SC(id, 0, 0), {}, {}, {}});
    // Domain ids are the plain ones plus 2, so they reach the limit first. Id 28 gives 30 and
    // still fits; id 29 gives 31, which needs the escape and with it a primary input holding
    // W({31}).
    if (id + 2 < 31)
      r.push_back({std::string("test_dl1_") + dl[id].name, [d] { return d(H); }, false, SC(id + 2, 0, 0), {}, {}, {}});
    else
      r.push_back(
          {std::string("test_dl1_") + dl[id].name, [d] { return d(H); }, false, SC(31, 1, 0), W({id + 2}), {PIn()}, {}});
  }
  // Static, because both the stub call and the pointer comparison use it after Rows() has
  // returned. The terminating NUL is sent too, so the expected length is 21.
  static const char kName[] = "test_elf_size_16k.so";  // 20 characters
  r.push_back(
      {"test_dl_big", [] { return test_dl_big(kName); }, true, SC(14, 2, 0), W({21}), {PIn(), B(kName, 21)}, {}});
  r.push_back(
      {"test_dl1_big", [] { return test_dl1_big(H, kName); }, false, SC(16, 2, 0), W({21}), {PIn(), B(kName, 21)}, {}});

  static const char kFile[] = "test_elf_nop.so", kSym[] = "nop";
  // Adds the plain and the domain row of one timing method, the domain id being 2 higher. The
  // highest id here is 6 + 2 = 8, so no escape is needed.
  auto perf = [&](const std::string& n, uint32_t pid, std::function<int()> pc, std::function<int()> dc, uint32_t in,
                  uint32_t out, std::vector<uint8_t> prim, std::vector<Ent> ents) {
    r.push_back({"test_dl_perf_" + n, pc, true, SC(pid, in, out), prim, ents, {}});
    r.push_back({"test_dl_perf1_" + n, dc, false, SC(pid + 2, in, out), prim, ents, {}});
  };
  perf(
      "testoverhead", 0, [] { return test_dl_perf_testoverhead(20, &stats); },
      [] { return test_dl_perf1_testoverhead(H, 20, &stats); }, 1, 1, W({20}), {PIn(), POut(40)});
  perf(
      "dlopen", 1, [] { return test_dl_perf_dlopen(20, kFile, &stats); },
      [] { return test_dl_perf1_dlopen(H, 20, kFile, &stats); }, 2, 1, W({20, 16}), {PIn(), B(kFile, 16), POut(40)});
  // String lengths follow the first number in argument order and include the NUL: 15 + 1 for the
  // file and 3 + 1 for the symbol. Each string then has an input entry of its own.
  perf(
      "dlsym", 2, [] { return test_dl_perf_dlsym(20, kFile, kSym, &stats); },
      [] { return test_dl_perf1_dlsym(H, 20, kFile, kSym, &stats); }, 3, 1, W({20, 16, 4}),
      {PIn(), B(kFile, 16), B(kSym, 4), POut(40)});
  perf(
      "callsymstatic", 3, [] { return test_dl_perf_callsymstatic(20, &stats); },
      [] { return test_dl_perf1_callsymstatic(H, 20, &stats); }, 1, 1, W({20}), {PIn(), POut(40)});
  perf(
      "callsym", 4, [] { return test_dl_perf_callsym(20, kFile, kSym, &stats); },
      [] { return test_dl_perf1_callsym(H, 20, kFile, kSym, &stats); }, 3, 1, W({20, 16, 4}),
      {PIn(), B(kFile, 16), B(kSym, 4), POut(40)});
  perf(
      "dlclose", 5, [] { return test_dl_perf_dlclose(20, kFile, &stats); },
      [] { return test_dl_perf1_dlclose(H, 20, kFile, &stats); }, 2, 1, W({20, 16}), {PIn(), B(kFile, 16), POut(40)});
  perf(
      "power_boost", 6, [] { return test_dl_perf_power_boost(1); }, [] { return test_dl_perf1_power_boost(H, 1); }, 1,
      0, W({1}), {PIn()});

  r.push_back({"rpcperf_noop", [] { return rpcperf_noop(); }, true, SC(0, 0, 0), {}, {}, {}});
  r.push_back({"rpcperf1_noop", [] { return rpcperf1_noop(H); }, false, SC(2, 0, 0), {}, {}, {}});
  r.push_back({"rpcperf_inbuf",
               [] { return rpcperf_inbuf(b1, 64, &t64); },
               true,
               SC(1, 2, 1),
               W({64}),
               {PIn(), B(b1, 64), POut(8)},
               {}});
  r.push_back({"rpcperf1_inbuf",
               [] { return rpcperf1_inbuf(H, b1, 64, &t64); },
               false,
               SC(3, 2, 1),
               W({64}),
               {PIn(), B(b1, 64), POut(8)},
               {}});
  // As with dspMapLatency, the scalar goes in the primary output, before the caller's buffer.
  r.push_back({"rpcperf_routbuf",
               [] { return rpcperf_routbuf(b1, 64, &t64); },
               true,
               SC(2, 1, 2),
               W({64}),
               {PIn(), POut(8), B(b1, 64)},
               {}});
  r.push_back({"rpcperf1_routbuf",
               [] { return rpcperf1_routbuf(H, b1, 64, &t64); },
               false,
               SC(4, 1, 2),
               W({64}),
               {PIn(), POut(8), B(b1, 64)},
               {}});
  r.push_back(
      {"unsigned_pd_test_voh_access", [] { return unsigned_pd_test_voh_access(); }, true, SC(0, 0, 0), {}, {}, {}});
  r.push_back({"unsigned_pd_test_driver_whitelist",
               [] { return unsigned_pd_test_driver_whitelist(); },
               true,
               SC(1, 0, 0),
               {},
               {},
               {}});

  // Benchmark kernels (small sizes; only the packing matters here).
  static uint8_t src[64], dst[64];
  static int8_t mask[12];
  static int16_t corners[8];
  static uint32_t idst[4];
  static int32_t fdst[4];
  r.push_back({"benchmark_setClocks",
               [] { return benchmark_setClocks(H, 6, 100, 0, 1); },
               false,
               SC(2, 1, 0),
               W({6, 100, 0, 1}),
               {PIn()},
               {}});
  // Adds a row for a kernel with one input and one output buffer. Its two int32 results share one
  // 8-byte primary output, which precedes dst.
  auto k2 = [&](const char* n, uint32_t id, std::function<int()> c, std::vector<uint8_t> prim) {
    r.push_back({n, c, false, SC(id, 2, 2), prim, {PIn(), B(src, 64), POut(8), B(dst, 64)}, {}});
  };
  // Primary words follow the argument order, with each buffer replaced by its length. The
  // neighbouring values 8, 9 and 7 differ, so swapped arguments would be caught.
  k2(
      "benchmark_dilate5x5", 3, [] { return benchmark_dilate5x5(H, src, 64, 8, 9, 7, dst, 64, 10, 1, 0, &o1, &o2); },
      W({64, 8, 9, 7, 64, 10, 1, 0}));
  k2(
      "benchmark_dilate3x3", 4, [] { return benchmark_dilate3x3(H, src, 64, 8, 9, 7, dst, 64, 10, 1, 0, &o1, &o2); },
      W({64, 8, 9, 7, 64, 10, 1, 0}));
  k2(
      "benchmark_sobel3x3", 5, [] { return benchmark_sobel3x3(H, src, 64, 8, 9, 7, dst, 64, 10, 1, 0, &o1, &o2); },
      W({64, 8, 9, 7, 64, 10, 1, 0}));
  // idst is counted in elements in the primary words, 4, and in bytes in its entry, 4 * 4 = 16.
  r.push_back({"benchmark_integrate",
               [] { return benchmark_integrate(H, src, 64, 8, 9, 7, idst, 4, 32, 1, 0, &o1, &o2); },
               false,
               SC(6, 2, 2),
               W({64, 8, 9, 7, 4, 32, 1, 0}),
               {PIn(), B(src, 64), POut(8), B(idst, 16)},
               {}});
  k2(
      "benchmark_epsilon", 7, [] { return benchmark_epsilon(H, src, 64, 8, 9, 7, 16, dst, 64, 1, 0, &o1, &o2); },
      W({64, 8, 9, 7, 16, 64, 1, 0}));
  // Three int32 results make the primary output 12 bytes. The corners buffer holds 8 int16 values,
  // so its entry is 16 bytes.
  r.push_back({"benchmark_fast9",
               [] { return benchmark_fast9(H, src, 64, 8, 9, 7, 50, 3, corners, 8, 5, 1, 0, &o3, &o1, &o2); },
               false,
               SC(8, 2, 2),
               W({64, 8, 9, 7, 50, 3, 8, 5, 1, 0}),
               {PIn(), B(src, 64), POut(12), B(corners, 16)},
               {}});
  r.push_back({"benchmark_conv3x3",
               [] { return benchmark_conv3x3(H, src, 64, 8, 9, 7, mask, 12, 4, dst, 64, 10, 1, 0, &o1, &o2); },
               false,
               SC(9, 3, 2),
               W({64, 8, 9, 7, 12, 4, 64, 10, 1, 0}),
               {PIn(), B(src, 64), B(mask, 12), POut(8), B(dst, 64)},
               {}});
  k2(
      "benchmark_gaussian7x7", 10,
      [] { return benchmark_gaussian7x7(H, src, 64, 8, 7, 9, dst, 64, 10, 1, 0, &o1, &o2); },
      W({64, 8, 7, 9, 64, 10, 1, 0}));
  k2(
      "benchmark_bilateral9x9", 11, [] { return benchmark_bilateral9x9(H, src, 64, 8, 9, 7, dst, 64, 1, 0, &o1, &o2); },
      W({64, 8, 9, 7, 64, 1, 0}));
  r.push_back({"benchmark_fft1024",
               [] { return benchmark_fft1024(H, src, 64, fdst, 4, 1, 0, &o1, &o2); },
               false,
               SC(12, 2, 2),
               W({64, 4, 1, 0}),
               {PIn(), B(src, 64), POut(8), B(fdst, 16)},
               {}});
  k2(
      "benchmark_gather", 13, [] { return benchmark_gather(H, src, 64, dst, 64, 8, 7, 2, 3, 4, 1, 0, &o1, &o2); },
      W({64, 64, 8, 7, 2, 3, 4, 1, 0}));
  // dst is both read and written, so it is a third input as well as an output, and its length
  // follows that of src twice.
  r.push_back({"benchmark_scatter",
               [] { return benchmark_scatter(H, src, 64, dst, 64, 8, 7, 2, 3, 4, 1, 0, &o1, &o2); },
               false,
               SC(14, 3, 2),
               W({64, 64, 64, 8, 7, 2, 3, 4, 1, 0}),
               {PIn(), B(src, 64), B(dst, 64), POut(8), B(dst, 64)},
               {}});
  return r;
}

// Resetting before each row is what allows the test to insist on exactly one recorded call.
class StubTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { g_fake.Reset(); }
};

// Runs one row and compares what the fake recorded with it. The descriptor and entry count are
// checked first, since the loop relies on them to tell inputs, outputs and handles apart by
// position.
TEST_P(StubTable, PacksOneCallAsTheContractSays) {
  const Row& row = GetParam();
  ASSERT_EQ(row.call(), 0);
  ASSERT_EQ(g_fake.calls.size(), 1u);
  const Recorded& c = g_fake.calls[0];
  EXPECT_EQ(c.named, row.named);
  // Only domain rows can name their handle in advance; a named one depends on how many opens came
  // earlier.
  if (!row.named) {
    EXPECT_EQ(c.handle, H);
  }
  EXPECT_EQ(c.sc, row.sc) << std::hex << c.sc << " vs " << row.sc;
  ASSERT_EQ(c.args.size(), row.entries.size());
  // Number of input entries passed so far, used to make sure that the recorded bytes exist before
  // they are read.
  size_t in_index = 0;
  uint32_t nin = (c.sc >> 16) & 0xff, nout = (c.sc >> 8) & 0xff;
  for (size_t i = 0; i < row.entries.size(); ++i) {
    const Ent& e = row.entries[i];
    const call_arg& a = c.args[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    switch (e.kind) {
      case Ent::kPrimaryIn:
        EXPECT_EQ(i, 0u);
        ASSERT_LT(in_index, c.in_bytes.size());
        EXPECT_EQ(c.in_bytes[0], row.primary);
        // The primary input is built from 32-bit words, so its length must be a multiple of 4.
        EXPECT_EQ(a.buf.nLen % 4, 0u);
        break;
      case Ent::kPrimaryOut:
        EXPECT_EQ(i, nin) << "primary output leads the outputs";
        EXPECT_NE(a.buf.pv, nullptr);
        EXPECT_EQ(a.buf.nLen, e.len);
        break;
      case Ent::kBuf:
        EXPECT_LT(i, nin + nout);
        // Comparing addresses proves that the stub passes the caller's memory itself and not a
        // copy.
        EXPECT_EQ(a.buf.pv, e.p);
        EXPECT_EQ(a.buf.nLen, e.len);
        break;
      case Ent::kDma:
        EXPECT_GE(i, nin + nout);
        EXPECT_EQ(a.dma.fd, e.fd);
        EXPECT_EQ(a.dma.offset, e.offset);
        EXPECT_EQ(a.dma.reserved, 0u);
        break;
    }
    if (i < nin) ++in_index;
  }
  // Guards the table itself: a row that lists primary bytes but no primary entry would otherwise
  // never have those bytes compared.
  if (row.entries.empty() || row.entries[0].kind != Ent::kPrimaryIn) {
    EXPECT_TRUE(row.primary.empty());
  }
  // Compares order as well as content, and for rows without DMA it demands that nothing was
  // registered.
  EXPECT_EQ(g_fake.registrations, row.regs);
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, so a
// new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(EveryStub, StubTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

class Stubs : public ::testing::Test {
 protected:
  void SetUp() override { g_fake.Reset(); }
};

// Makes the same calls with a succeeding and a failing result. The fake fills the outputs both
// times, so only the stub's own choice can leave the caller's variables untouched.
TEST_F(Stubs, OutputsReachTheCallerOnlyOnSuccess) {
  g_fake.out_fill = 0x11;
  g_fake.result = 0;
  int64_t sum = -5;
  uint32_t va = 7;
  ASSERT_EQ(drennic1_inbuf(H, b1, 8, 1, &sum), 0);
  // Eight bytes of 0x11 from the fake's fill, so the whole 64-bit value was copied back, not just
  // its low half.
  EXPECT_EQ(sum, 0x1111111111111111);
  ASSERT_EQ(drennic1_rev_mmap(H, 3, 8, &va), 0);
  EXPECT_EQ(va, 0x11111111u);
  g_fake.out_fill = 0x22;
  g_fake.result = 39;
  sum = -5;
  va = 7;
  EXPECT_EQ(drennic1_inbuf(H, b1, 8, 1, &sum), 39);
  EXPECT_EQ(sum, -5);
  EXPECT_EQ(drennic1_rev_mmap(H, 3, 8, &va), 39);
  EXPECT_EQ(va, 7u);
  dl_perf_stats s;
  // A known pattern in each byte, so any partial write to avg would show.
  std::memset(&s, 0x5c, sizeof s);
  EXPECT_EQ(test_dl_perf1_testoverhead(H, 20, &s), 39);
  EXPECT_EQ(s.avg, 0x5c5c5c5c5c5c5c5cull);
}

TEST_F(Stubs, DmaRegistrationFailureStopsBeforeTheCall) {
  g_fake.refuse_fd[5] = 3;
  // The caller gets RZT_EBADPARM, not the 3 that the registration returned.
  EXPECT_EQ(drennic1_dmahandle_same(H, 5, 0, 4096, 6, 0, 4096, 1), RZT_EBADPARM);
  EXPECT_TRUE(g_fake.calls.empty());
  // The second handle is not registered once the first is refused.
  ASSERT_EQ(g_fake.registrations.size(), 1u);
  EXPECT_EQ(g_fake.registrations[0].first, 5);
  g_fake.registrations.clear();
  // With the descriptors swapped, 6 is registered and 5 is then refused. Both attempts are logged,
  // and the call still must not go out.
  EXPECT_EQ(drennic1_dmahandle_same(H, 6, 0, 4096, 5, 0, 4096, 1), RZT_EBADPARM);
  EXPECT_EQ(g_fake.registrations.size(), 2u);
  EXPECT_TRUE(g_fake.calls.empty());
}

// Three different methods share one handle per interface. The expected single open holds only if
// nothing in the process has used test_dl_perf's named interface before.
TEST_F(Stubs, NamedInterfaceOpensOnceAndIsKept) {
  struct dl_perf_stats s;
  ASSERT_EQ(test_dl_perf_power_boost(1), 0);
  ASSERT_EQ(test_dl_perf_testoverhead(20, &s), 0);
  ASSERT_EQ(test_dl_perf_dlopen(20, "x.so", &s), 0);
  ASSERT_EQ(g_fake.opens, std::vector<std::string>({"test_dl_perf"}));
  EXPECT_TRUE(g_fake.closes.empty());
  ASSERT_EQ(g_fake.calls.size(), 3u);
  for (auto& c : g_fake.calls) EXPECT_EQ(c.handle, g_fake.calls[0].handle);
}

// A failed open is not reported by itself: the caller sees the 44 of the call, not the 23 of the
// open. This needs unsigned_pd_test to be still unopened, or no open would be tried.
TEST_F(Stubs, FailedOpenStillCallsWithTheUnsetHandle) {
  g_fake.open_result["unsigned_pd_test"] = 23;
  g_fake.result = 44;
  EXPECT_EQ(unsigned_pd_test_voh_access(), 44);
  ASSERT_EQ(g_fake.calls.size(), 1u);
  EXPECT_EQ(g_fake.calls[0].handle, NAMED_HANDLE_UNSET);
  // The next call tries the open again.
  g_fake.open_result.clear();
  g_fake.result = 0;
  EXPECT_EQ(unsigned_pd_test_driver_whitelist(), 0);
  // One failed and one successful attempt, which shows that a failure is not remembered.
  EXPECT_EQ(g_fake.opens.size(), 2u);
  EXPECT_NE(g_fake.calls[1].handle, NAMED_HANDLE_UNSET);
}

// All six threads are inside the open together, so each receives a handle of its own. One must be
// kept and the other five closed. It relies on rpcperf not having been opened before.
TEST_F(Stubs, RacingFirstCallsLeaveOneHandleAndCloseTheRest) {
  const int kThreads = 6;
  g_fake.open_barrier = kThreads;  // every thread opens before any installs
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      if (rpcperf_noop() != 0) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(g_fake.opens.size(), static_cast<size_t>(kThreads));
  ASSERT_EQ(g_fake.closes.size(), static_cast<size_t>(kThreads - 1));
  ASSERT_EQ(g_fake.calls.size(), static_cast<size_t>(kThreads));
  remote_handle winner = static_cast<remote_handle>(g_fake.calls[0].handle);
  // A thread that lost the race must also make its call with the kept handle, not with the one it
  // opened and gave up.
  for (auto& c : g_fake.calls) EXPECT_EQ(c.handle, winner);
  for (auto h : g_fake.closes) EXPECT_NE(h, winner);
  // Later calls reuse the winner without opening.
  g_fake.open_barrier = 0;
  EXPECT_EQ(rpcperf_noop(), 0);
  EXPECT_EQ(g_fake.opens.size(), static_cast<size_t>(kThreads));
  ASSERT_FALSE(g_fake.calls.empty());
  EXPECT_EQ(g_fake.calls.back().handle, winner);
}

// The number of inputs depends on the data: the primary words, an array of sequence lengths, then
// one buffer per sequence. Two sequences give 2 + 2 = 4 inputs, and sums is the one output.
TEST_F(Stubs, StructArrayCallBuildsItsDescriptorAtRunTime) {
  int32_t a[3] = {1, 2, 3}, b[2] = {4, 5}, sums[2];
  drennic_int_seq seqs[2] = {{a, 3}, {b, 2}};
  ASSERT_EQ(drennic_variable_no_of_buffers(seqs, 2, sums, 2), 0);
  ASSERT_EQ(g_fake.calls.size(), 1u);
  const Recorded& c = g_fake.calls[0];
  EXPECT_EQ(c.sc, SC(27, 4, 1));
  ASSERT_EQ(c.args.size(), 5u);
  // Primary words are the number of sequences and the length of sums. The next input holds the
  // length of each sequence in elements, 3 and 2, while the buffer entries count bytes, 12 and 8.
  EXPECT_EQ(c.in_bytes[0], W({2, 2}));
  EXPECT_EQ(c.in_bytes[1], W({3, 2}));
  EXPECT_EQ(c.args[2].buf.pv, a);
  EXPECT_EQ(c.args[2].buf.nLen, 12u);
  EXPECT_EQ(c.args[3].buf.pv, b);
  EXPECT_EQ(c.args[3].buf.nLen, 8u);
  EXPECT_EQ(c.args[4].buf.pv, sums);
  EXPECT_EQ(c.args[4].buf.nLen, 8u);
}

// The input count has 8 bits and two inputs are taken before the first sequence. 253 sequences
// give 255 and still fit; 254 would give 256 and is refused before any call, as are zero and
// negative counts.
TEST_F(Stubs, StructArrayRefusesCountsTheDescriptorCannotCarry) {
  std::vector<drennic_int_seq> seqs(300, drennic_int_seq{v1, 1});
  int32_t sums[300];
  EXPECT_EQ(drennic_variable_no_of_buffers(seqs.data(), 0, sums, 0), RZT_EBADPARM);
  EXPECT_EQ(drennic_variable_no_of_buffers(seqs.data(), -3, sums, 0), RZT_EBADPARM);
  EXPECT_EQ(drennic_variable_no_of_buffers(seqs.data(), 254, sums, 254), RZT_EBADPARM);
  EXPECT_TRUE(g_fake.calls.empty());
  ASSERT_EQ(drennic_variable_no_of_buffers(seqs.data(), 253, sums, 253), 0);
  ASSERT_EQ(g_fake.calls.size(), 1u);
  EXPECT_EQ(g_fake.calls[0].sc, SC(27, 255, 1));
}

// The largest call, with 1 input, 20 outputs and 15 output handles. The last buffer length, 7, and
// the last DMA length, 8192, differ from the rest, so mixing up the final entries would show.
TEST_F(Stubs, ThirtySixArgumentCall) {
  static uint8_t bufs[20][8];
  int r =
      drennic_more_than_32_args_to_dsp(3, 20, 15, bufs[0], 8, bufs[1], 8, bufs[2], 8, bufs[3], 8, bufs[4], 8, bufs[5],
                                       8, bufs[6], 8, bufs[7], 8, bufs[8], 8, bufs[9], 8, bufs[10], 8, bufs[11], 8,
                                       bufs[12], 8, bufs[13], 8, bufs[14], 8, bufs[15], 8, bufs[16], 8, bufs[17], 8,
                                       bufs[18], 8, bufs[19], 7, 100, 1, 4096, 101, 2, 4096, 102, 3, 4096, 103, 4, 4096,
                                       104, 5, 4096, 105, 6, 4096, 106, 7, 4096, 107, 8, 4096, 108, 9, 4096, 109, 10,
                                       4096, 110, 11, 4096, 111, 12, 4096, 112, 13, 4096, 113, 14, 4096, 114, 15, 8192);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(g_fake.calls.size(), 1u);
  const Recorded& c = g_fake.calls[0];
  EXPECT_EQ(c.sc, 0x1D01140Fu);
  ASSERT_EQ(c.args.size(), 36u);
  std::vector<uint8_t> prim = W({3, 20, 15});
  for (int i = 0; i < 20; ++i) {
    auto w = W({i == 19 ? 7u : 8u});
    prim.insert(prim.end(), w.begin(), w.end());
  }
  ASSERT_FALSE(c.in_bytes.empty());
  // Three leading words and 20 buffer lengths make 23 words, or 92 bytes.
  EXPECT_EQ(c.in_bytes[0].size(), 92u);
  EXPECT_EQ(c.in_bytes[0], prim);
  // Entry 0 is the primary input, so the buffers take 1 to 20 and the handles 21 to 35. No primary
  // output comes between them, as the call returns no scalars.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.args[1 + i].buf.pv, bufs[i]);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(c.args[21 + i].dma.fd, 100 + i);
    EXPECT_EQ(c.args[21 + i].dma.offset, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(g_fake.registrations[static_cast<size_t>(i)], std::make_pair(100 + i, i == 14 ? 8192u : 4096u));
  }
}

}  // namespace
