// Every stub is the same pattern: scalar inputs and sequence counts packed
// into the primary input, one argument entry per sequence, DMA handles
// registered before the call, scalar outputs copied back only on success.
#include "remote_stubs.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Ids 0 to 30 fit the descriptor's method field directly. From 31 up, the field holds 31 and the
// real id goes in the data: 30 gives method 30 and no extra word, 31 gives method 31 and the word
// 31, 37 gives method 31 and the word 37.
constexpr uint32_t kExtendedMethod = 31;

// Builds one remote call and sends it once. The stub adds its arguments, then Invoke or Invoke64
// runs Prepare, the remote invoke and Finish. Prepare appends to args_ and stores addresses into
// in_ and out_, so a second invoke on the same object would send a longer, repeated argument list;
// use a new object per call. Caller buffers are referenced by pointer, not copied, and must stay
// valid until the invoke returns.
class RemoteCall {
 public:
  // Ids above 30 travel as the extended method with the id as first word.
  explicit RemoteCall(uint32_t id) : method_(id < kExtendedMethod ? id : kExtendedMethod) {
    // Must run before any other argument is added, because the id has to be the first word of the
    // primary input. It also sets has_in_, so even a method without arguments then sends a
    // four-byte input block.
    if (id >= kExtendedMethod) In32(static_cast<int32_t>(id));
  }

  // The order of the In calls is the layout the DSP reads, so a stub must add its scalars and
  // sequences in parameter order.
  void In32(int32_t v) {
    Append(&in_, &v, 4, 4);
    has_in_ = true;
  }
  // A byte takes no padding itself; the next wider value, or the final rounding in Prepare, fills
  // the gap after it.
  void In8(uint8_t v) {
    Append(&in_, &v, 1, 1);
    has_in_ = true;
  }
  // Aligned to 8 from the start of the block. In RevSum the count takes bytes 0 to 3, zeros fill 4
  // to 7 and the value lands at 8 to 15.
  void In64(uint64_t v) {
    Append(&in_, &v, 8, 8);
    has_in_ = true;
  }

  // Puts the element count in the primary input and the data in an entry of its own. The count is
  // sent as given, even when negative, while Entry turns a negative count into a length of 0. The
  // const is cast away because call_arg serves both directions with one pointer type.
  void InSeq(const void* p, int32_t count, uint32_t elem) {
    In32(count);
    in_bufs_.push_back(Entry(const_cast<void*>(p), count, elem));
  }
  // The count includes the terminating zero: "abc" is sent as 4 bytes and an empty string as 1. A
  // null pointer is sent as a null entry with count 0, so the two stay distinguishable.
  void InStr(const char* s) { InSeq(s, s ? static_cast<int32_t>(std::strlen(s) + 1) : 0, 1); }
  // The capacity of an output buffer is itself an input: its count goes into the primary input so
  // that the remote side knows how much room it has.
  void OutSeq(void* p, int32_t count, uint32_t elem) {
    In32(count);
    out_bufs_.push_back(Entry(p, count, elem));
  }
  // Lists the same buffer twice, once among the inputs and once among the outputs, and sends two
  // counts, input first. Both words are needed even where the stubs pass equal counts.
  void InOutSeq(void* p, int32_t in_count, int32_t out_count, uint32_t elem) {
    In32(in_count);
    In32(out_count);
    in_bufs_.push_back(Entry(p, in_count, elem));
    out_bufs_.push_back(Entry(p, out_count, elem));
  }

  // Scalar outputs, in parameter order.
  void Out32(void* to) { AddOut(to, 4, 4); }
  // Reserves an aligned slot in the output block. An Out32 followed by an Out64 would use offsets
  // 0 and 8, with four zero bytes between them, for a 16-byte block.
  void Out64(void* to) { AddOut(to, 8, 8); }
  // For a whole struct returned as raw bytes; it starts on an 8-byte boundary so that 64-bit
  // members inside it would be aligned.
  void OutBytes(void* to, size_t len) { AddOut(to, len, 8); }

  // Just records the handle. Registration and placement wait for Prepare, so a handle may be added
  // before or after the scalars without changing the layout.
  void InHandle(int fd, uint32_t offset, uint32_t len) { in_handles_.push_back({fd, offset, len}); }
  void OutHandle(int fd, uint32_t offset, uint32_t len) { out_handles_.push_back({fd, offset, len}); }

  // A nonzero result from Prepare is returned at once, and the remote side is not called. An id
  // below 31 without arguments leaves args_ empty, and a null pointer is passed for the array.
  int Invoke(remote_handle h) {
    int rc = Prepare();
    return rc ? rc : Finish(remote_handle_invoke(h, sc_, args_.empty() ? nullptr : args_.data()));
  }
  // The same sequence as Invoke, for a handle that came from remote_handle64_open.
  int Invoke64(remote_handle64 h) {
    int rc = Prepare();
    return rc ? rc : Finish(remote_handle64_invoke(h, sc_, args_.empty() ? nullptr : args_.data()));
  }

 private:
  // Here len serves the registration step alone; fd and offset are what goes into the argument
  // entry.
  struct Handle {
    int fd;
    uint32_t offset;
    uint32_t len;
  };
  // Remembers where a scalar result goes. The slot is kept as an offset rather than a pointer
  // because out_ may move in memory while later outputs are added.
  struct Output {
    void* to;
    size_t at;
    size_t len;
  };

  // Makes a buffer entry from an element count and an element size. The product is formed in 64
  // bits, so 0x40000000 elements of 4 bytes give 4294967296 instead of wrapping to 0.
  static call_arg Entry(void* p, int32_t count, uint32_t elem) {
    call_arg a;
    // Clears the fields that are not set below, so no leftover stack bytes go along with the
    // entry.
    std::memset(&a, 0, sizeof a);
    a.buf.pv = p;
    a.buf.nLen = count > 0 ? static_cast<uint64_t>(count) * elem : 0;
    return a;
  }
  // Pads with zeros until the size is a multiple of align, then copies the value in the host's
  // byte order. With 5 bytes present and align 4, three zeros are added and the value starts at
  // offset 8.
  static void Append(std::vector<uint8_t>* b, const void* v, size_t len, size_t align) {
    while (b->size() % align) b->push_back(0);
    const uint8_t* p = static_cast<const uint8_t*>(v);
    b->insert(b->end(), p, p + len);
  }
  // The slot is reserved even when the destination is null, so the offsets of later outputs and
  // the size of the block do not depend on what the caller wants back.
  void AddOut(void* to, size_t len, size_t align) {
    while (out_.size() % align) out_.push_back(0);
    outputs_.push_back({to, out_.size(), len});
    out_.resize(out_.size() + len, 0);
  }

  // Registers the handles, computes the descriptor and lays out the argument array. The array
  // order is fixed: primary input, input buffers, primary output, output buffers, input handles,
  // output handles. The descriptor carries only counts, so position alone tells the two sides what
  // an entry is.
  int Prepare() {
    // The DSP maps a DMA handle by the length registered for it; the
    // length itself never travels in the call.
    for (auto* list : {&in_handles_, &out_handles_})
      for (auto& h : *list)
        if (remote_register_dma_handle(h.fd, h.len) != 0) return RZT_EBADPARM;
    while (in_.size() % 4) in_.push_back(0);
    // The primary block counts as one more input or output, but just when it exists.
    // DmaConcurrency has one of each plus an input handle, so it sends three entries.
    uint32_t nin = static_cast<uint32_t>(in_bufs_.size()) + (has_in_ ? 1 : 0);
    uint32_t nout = static_cast<uint32_t>(out_bufs_.size()) + (outputs_.empty() ? 0 : 1);
    // The two counts have eight bits each in the descriptor, so 256 entries on one side cannot be
    // expressed and the call is refused before it is sent.
    if (nin > 0xff || nout > 0xff) return RZT_EBADPARM;
    sc_ = call_descriptor(method_, nin, nout, static_cast<uint32_t>(in_handles_.size()),
                          static_cast<uint32_t>(out_handles_.size()));
    // The address of in_ is taken here, after the last value and the final padding, because any
    // later growth could move the vector and leave the entry pointing at freed memory.
    if (has_in_) args_.push_back(Entry(in_.data(), static_cast<int32_t>(in_.size()), 1));
    args_.insert(args_.end(), in_bufs_.begin(), in_bufs_.end());
    // Points the entry at the library's own copy of the scalar outputs; Finish moves the values to
    // the caller afterwards.
    if (!outputs_.empty()) args_.push_back(Entry(out_.data(), static_cast<int32_t>(out_.size()), 1));
    args_.insert(args_.end(), out_bufs_.begin(), out_bufs_.end());
    for (auto* list : {&in_handles_, &out_handles_})
      for (auto& h : *list) {
        // A handle entry uses the dma member instead of buf, and the clearing below covers
        // whatever the two assignments leave unset.
        call_arg a;
        std::memset(&a, 0, sizeof a);
        a.dma.fd = h.fd;
        a.dma.offset = h.offset;
        args_.push_back(a);
      }
    return 0;
  }
  // Distributes the output block after a successful call and passes the result code through. On
  // failure the caller's scalar variables keep their old values. Sequence buffers are different:
  // the call works on the caller's memory directly, so they get no such protection. A null
  // destination is skipped.
  int Finish(int rc) {
    if (rc == 0)
      for (auto& o : outputs_)
        if (o.to) std::memcpy(o.to, out_.data() + o.at, o.len);
    return rc;
  }

  uint32_t method_;
  // Holds 0 until Prepare fills it; the descriptor cannot be computed sooner because it depends on
  // the final number of arguments.
  uint32_t sc_ = 0;
  // Tracks whether a primary input block must be sent, since a call with no scalars and no
  // sequences leaves that entry out altogether.
  bool has_in_ = false;
  // Neither vector may grow once Prepare has stored its address in args_.
  std::vector<uint8_t> in_, out_;
  // Input and output buffers are collected apart because stubs add them in parameter order, while
  // the final array needs the inputs first.
  std::vector<call_arg> in_bufs_, out_bufs_, args_;
  std::vector<Output> outputs_;
  std::vector<Handle> in_handles_, out_handles_;
};

// An interface opened by name: opened on first use and kept; when threads
// race to open it, one compare-and-swap decides and the losers close theirs.
class NamedInterface {
 public:
  // Keeps the pointer without copying the text, so the name must outlive the object; the globals
  // below pass string literals. Nothing is opened here.
  explicit NamedInterface(const char* name) : name_(name) {}
  // Takes no lock. If the open fails, handle_ stays NAMED_HANDLE_UNSET, that value is returned,
  // and the next call tries again.
  remote_handle Get() {
    if (handle_.load() == NAMED_HANDLE_UNSET) {
      remote_handle local = NAMED_HANDLE_UNSET;
      if (remote_handle_open(name_, &local) == 0) {
        remote_handle expected = NAMED_HANDLE_UNSET;
        // Suppose threads A and B both saw the unset value and both opened the interface. If A
        // swaps first, B finds a handle already stored, closes its own and goes on with A's. The
        // plain load spares the swap when the race is already lost.
        if (handle_.load() != NAMED_HANDLE_UNSET || !handle_.compare_exchange_strong(expected, local))
          remote_handle_close(local);
      }
    }
    // Reads the shared value again instead of returning the local one, because a thread that lost
    // the race has just closed its own handle.
    return handle_.load();
  }

 private:
  const char* name_;
  // Changes at most once, from unset to an open handle. No method here closes or resets it, so a
  // handle returned by Get stays usable by other threads.
  std::atomic<remote_handle> handle_{NAMED_HANDLE_UNSET};
};

// One object per interface name, shared by the stubs for that name, so they all use the same
// handle. Constructing these globals makes no remote call.
NamedInterface g_drennic("drennic");
NamedInterface g_test_dl("test_dl");
NamedInterface g_test_dl_perf("test_dl_perf");
NamedInterface g_rpcperf("rpcperf");
NamedInterface g_unsigned_pd_test("unsigned_pd_test");

// Where a call goes: a named interface, or a domain handle.
struct Target {
  // A non-null pointer selects the named interface and h is then ignored; a null pointer selects
  // h.
  NamedInterface* named;
  remote_handle64 h;
  // Get runs before the arguments are prepared, so the first call through a named interface opens
  // it even if Prepare then refuses the call.
  int Send(RemoteCall& c) const { return named ? c.Invoke(named->Get()) : c.Invoke64(h); }
};
Target Named(NamedInterface& n) { return Target{&n, 0}; }
Target Domain(remote_handle64 h) { return Target{nullptr, h}; }

// For an id below 31 this sends no entries at all; from 31 up it sends one, the four bytes holding
// the id.
int NoArgs(const Target& t, uint32_t id) {
  RemoteCall c(id);
  return t.Send(c);
}
int OneWord(const Target& t, uint32_t id, int32_t v) {
  RemoteCall c(id);
  c.In32(v);
  return t.Send(c);
}

// ---- drennic / drennic1 bodies ----
int Multithread(const Target& t, uint32_t id, int64_t* res) {
  // The mirror case of an input-only call: there is no primary input for the ids used here, just
  // an eight-byte output block.
  RemoteCall c(id);
  c.Out64(res);
  return t.Send(c);
}
// The count is in elements: three values are sent as count 3 with a 12-byte buffer.
int Sum(const Target& t, uint32_t id, const int32_t* vec, int count, int64_t* sum) {
  RemoteCall c(id);
  c.InSeq(vec, count, 4);
  c.Out64(sum);
  return t.Send(c);
}
int Inbuf(const Target& t, uint32_t id, const uint8_t* buf, int len, int rw, int64_t* sum) {
  RemoteCall c(id);
  c.InSeq(buf, len, 1);
  c.In32(rw);
  c.Out64(sum);
  return t.Send(c);
}
// The buffer length comes before num and rw in the primary input because OutSeq adds it there.
int Routbuf(const Target& t, uint32_t id, uint8_t* buf, int len, int num, int rw) {
  RemoteCall c(id);
  c.OutSeq(buf, len, 1);
  c.In32(num);
  c.In32(rw);
  return t.Send(c);
}
// Both buffers go in and come back. The primary input is five words, slen, slen, dlen, dlen and
// rw, and the call has five entries: that block, two inputs and two outputs.
int Inroutbuf(const Target& t, uint32_t id, uint8_t* sbuf, int slen, uint8_t* dbuf, int dlen, int rw) {
  RemoteCall c(id);
  c.InOutSeq(sbuf, slen, slen, 1);
  c.InOutSeq(dbuf, dlen, dlen, 1);
  c.In32(rw);
  return t.Send(c);
}
// Both handles are registered with their own lengths before the call; num is the one value in the
// primary input.
int DmaSame(const Target& t, uint32_t id, int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset,
            uint32_t out_len, int num) {
  RemoteCall c(id);
  c.InHandle(fd, offset, len);
  c.OutHandle(out_fd, out_offset, out_len);
  c.In32(num);
  return t.Send(c);
}
int DmaDiff(const Target& t, uint32_t id, int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset,
            uint32_t out_len) {
  RemoteCall c(id);
  c.InHandle(fd, offset, len);
  c.OutHandle(out_fd, out_offset, out_len);
  return t.Send(c);
}
// The handle is added first to follow the parameter order, yet Prepare places it after the buffer.
int DmaPersistent0(const Target& t, uint32_t id, int fd, uint32_t offset, uint32_t len, const uint8_t* buf,
                   int buflen) {
  RemoteCall c(id);
  c.OutHandle(fd, offset, len);
  c.InSeq(buf, buflen, 1);
  return t.Send(c);
}
int DmaPersistent1(const Target& t, uint32_t id, const uint8_t* buf, int len) {
  RemoteCall c(id);
  c.InSeq(buf, len, 1);
  return t.Send(c);
}
int DmaIn(const Target& t, uint32_t id, int fd, uint32_t offset, uint32_t len) {
  RemoteCall c(id);
  c.InHandle(fd, offset, len);
  return t.Send(c);
}
int DmaProt(const Target& t, uint32_t id, int fd, uint32_t offset, uint32_t len, int prot, int value) {
  RemoteCall c(id);
  c.OutHandle(fd, offset, len);
  c.In32(prot);
  c.In32(value);
  return t.Send(c);
}
int DmaConcurrency(const Target& t, uint32_t id, int fd, uint32_t offset, uint32_t len, int count, int64_t* result) {
  RemoteCall c(id);
  c.InHandle(fd, offset, len);
  c.In32(count);
  c.Out64(result);
  return t.Send(c);
}
// value is used in both directions: its current content is sent, and the result replaces it if the
// call succeeds. A null pointer sends 0 and drops the result.
int RevSum(const Target& t, uint32_t id, const int32_t* vec, int count, int64_t* value) {
  RemoteCall c(id);
  c.InSeq(vec, count, 4);
  c.In64(static_cast<uint64_t>(value ? *value : 0));
  c.Out64(value);
  return t.Send(c);
}
// Here fd travels as an ordinary number and not through InHandle, so this stub does no DMA
// registration for it. The address comes back as a 32-bit word, the form RevMunmap takes.
int RevMmap(const Target& t, uint32_t id, int fd, int len, uint32_t* va) {
  RemoteCall c(id);
  c.In32(fd);
  c.In32(len);
  c.Out32(va);
  return t.Send(c);
}
int RevMunmap(const Target& t, uint32_t id, uint32_t va, int len) {
  RemoteCall c(id);
  // The cast changes the type and keeps the bits, so addresses of 0x80000000 and above arrive
  // unchanged.
  c.In32(static_cast<int32_t>(va));
  c.In32(len);
  return t.Send(c);
}
// Also serves rpcperf_routbuf and rpcperf1_routbuf, whose arguments have the same shape: one
// output byte buffer and one 64-bit result.
int MapLatency(const Target& t, uint32_t id, uint8_t* buf, int len, uint64_t* time) {
  RemoteCall c(id);
  c.OutSeq(buf, len, 1);
  c.Out64(time);
  return t.Send(c);
}
int TwoWords(const Target& t, uint32_t id, int32_t a, int32_t b) {
  RemoteCall c(id);
  c.In32(a);
  c.In32(b);
  return t.Send(c);
}
// count is in 32-bit elements and is sent twice, for the way in and the way back. Both ids used
// with it are above 30, so the block is four words; for id 37 they are 37, count, count and value.
int WriteRead(const Target& t, uint32_t id, int32_t* buf, int count, int value) {
  RemoteCall c(id);
  c.InOutSeq(buf, count, count, 4);
  c.In32(value);
  return t.Send(c);
}

}  // namespace

// Shorthand for the target of the stubs below. The number in each stub is the method id the remote
// side dispatches on, so it must not be changed or renumbered to close gaps; the order of the
// functions here has no effect.
#define T_D Named(g_drennic)
int drennic_dlopen(void) { return NoArgs(T_D, 0); }
int drennic_dlclose(void) { return NoArgs(T_D, 2); }
int drennic_appsmem(int len) { return OneWord(T_D, 3, len); }
int drennic_multithread(int64_t* res) { return Multithread(T_D, 4, res); }
int drennic_powerboost(int on) { return OneWord(T_D, 5, on); }
int drennic_thread_create(int n) { return OneWord(T_D, 7, n); }
int drennic_inbuf(const uint8_t* buf, int len, int rw, int64_t* sum) { return Inbuf(T_D, 8, buf, len, rw, sum); }
int drennic_routbuf(uint8_t* buf, int len, int num, int rw) { return Routbuf(T_D, 9, buf, len, num, rw); }
int drennic_inroutbuf(uint8_t* sbuf, int slen, uint8_t* dbuf, int dlen, int rw) {
  return Inroutbuf(T_D, 10, sbuf, slen, dbuf, dlen, rw);
}
int drennic_dmahandle_same(int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset, uint32_t out_len,
                           int num) {
  return DmaSame(T_D, 11, fd, offset, len, out_fd, out_offset, out_len, num);
}
int drennic_dmahandle_diff(int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset, uint32_t out_len) {
  return DmaDiff(T_D, 12, fd, offset, len, out_fd, out_offset, out_len);
}
int drennic_dmahandle_persistent_0(int fd, uint32_t offset, uint32_t len, const uint8_t* buf, int buflen) {
  return DmaPersistent0(T_D, 13, fd, offset, len, buf, buflen);
}
int drennic_dmahandle_persistent_1(const uint8_t* buf, int len) { return DmaPersistent1(T_D, 14, buf, len); }
int drennic_dmahandle_nomap_test(int fd, uint32_t offset, uint32_t len) { return DmaIn(T_D, 15, fd, offset, len); }
int drennic_dmahandle_randomfd_test(int fd, uint32_t offset, uint32_t len) { return DmaIn(T_D, 17, fd, offset, len); }
int drennic_dmahandle_prot_flag_test(int fd, uint32_t offset, uint32_t len, int prot, int value) {
  return DmaProt(T_D, 20, fd, offset, len, prot, value);
}
int drennic_dmahandle_concurrency_test_DSP(int fd, uint32_t offset, uint32_t len, int count, int64_t* result) {
  return DmaConcurrency(T_D, 21, fd, offset, len, count, result);
}
int drennic_rev_sum(const int32_t* vec, int count, int64_t* value) { return RevSum(T_D, 22, vec, count, value); }
int drennic_rev_mmap(int fd, int len, uint32_t* va) { return RevMmap(T_D, 23, fd, len, va); }
int drennic_rev_munmap(uint32_t va, int len) { return RevMunmap(T_D, 24, va, len); }
int drennic_dspMapLatency(uint8_t* buf, int len, uint64_t* time) { return MapLatency(T_D, 25, buf, len, time); }
int drennic_malloc_in_dsp(int size, int limit) { return TwoWords(T_D, 26, size, limit); }
int drennic_KYQ_utils_test(void) { return NoArgs(T_D, 28); }
// The lowest id that takes the extended path, so this call carries one input word although the
// method has no parameters.
int drennic_pmu(void) { return NoArgs(T_D, 31); }
int drennic_write_read_test(int32_t* buf, int count, int value) { return WriteRead(T_D, 37, buf, count, value); }
int drennic_migrate_wex(int arg) { return OneWord(T_D, 36, arg); }
int drennic_ctor_global(void) { return NoArgs(T_D, 39); }
int drennic_ctor_local(void) { return NoArgs(T_D, 40); }
int drennic_multithreading_memaligned(void) { return NoArgs(T_D, 41); }

// Fills the argument array by hand because the counts travel in an entry of their own, not in the
// primary input. For n = 2 there are five entries: the head {2, nsums}, the two counts, the two
// data buffers and sums. That makes four inputs and one output.
int drennic_variable_no_of_buffers(const struct drennic_int_seq* bufs, int n, int32_t* sums, int nsums) {
  // Folds negative values into the empty case, so the check below rejects both.
  if (n < 0) n = 0;
  // Nothing to send, or more buffers than the descriptor's 8-bit input
  // count can carry (the two primary blocks take two of its 255).
  if (n == 0 || n > 0xff - 2) return RZT_EBADPARM;
  std::vector<call_arg> args(static_cast<size_t>(n) + 3);
  int32_t head[2] = {n, nsums};
  std::memset(args.data(), 0, args.size() * sizeof(call_arg));
  args[0].buf.pv = head;
  args[0].buf.nLen = sizeof head;
  std::vector<int32_t> counts(static_cast<size_t>(n));
  // Storing the address before the counts are filled in is fine because the vector already has its
  // final size and is not resized afterwards.
  args[1].buf.pv = counts.data();
  args[1].buf.nLen = static_cast<uint64_t>(n) * 4;
  for (int i = 0; i < n; ++i) {
    counts[static_cast<size_t>(i)] = bufs[i].dataLen;
    args[static_cast<size_t>(i) + 2].buf.pv = bufs[i].data;
    // The length is in bytes at four per element. A negative dataLen goes into counts unchanged
    // but gives a buffer length of 0.
    args[static_cast<size_t>(i) + 2].buf.nLen = bufs[i].dataLen > 0 ? static_cast<uint64_t>(bufs[i].dataLen) * 4 : 0;
  }
  args[static_cast<size_t>(n) + 2].buf.pv = sums;
  args[static_cast<size_t>(n) + 2].buf.nLen = nsums > 0 ? static_cast<uint64_t>(nsums) * 4 : 0;
  // Since n is at most 253, n + 2 is at most 255 and the mask drops nothing. The id is below 31,
  // so no extra id word is needed.
  uint32_t sc = call_descriptor(27, static_cast<uint32_t>(n + 2) & 0xff, 1, 0, 0);
  // No copying step follows: sums is handed over as the output buffer itself, not through an
  // intermediate block.
  return remote_handle_invoke(g_drennic.Get(), sc, args.data());
}

int drennic_more_than_32_args_to_dsp(
    int value, int nbufs, int nhandles, uint8_t* b0, int l0, uint8_t* b1, int l1, uint8_t* b2, int l2, uint8_t* b3,
    int l3, uint8_t* b4, int l4, uint8_t* b5, int l5, uint8_t* b6, int l6, uint8_t* b7, int l7, uint8_t* b8, int l8,
    uint8_t* b9, int l9, uint8_t* b10, int l10, uint8_t* b11, int l11, uint8_t* b12, int l12, uint8_t* b13, int l13,
    uint8_t* b14, int l14, uint8_t* b15, int l15, uint8_t* b16, int l16, uint8_t* b17, int l17, uint8_t* b18, int l18,
    uint8_t* b19, int l19, int f0, uint32_t o0, uint32_t n0, int f1, uint32_t o1, uint32_t n1, int f2, uint32_t o2,
    uint32_t n2, int f3, uint32_t o3, uint32_t n3, int f4, uint32_t o4, uint32_t n4, int f5, uint32_t o5, uint32_t n5,
    int f6, uint32_t o6, uint32_t n6, int f7, uint32_t o7, uint32_t n7, int f8, uint32_t o8, uint32_t n8, int f9,
    uint32_t o9, uint32_t n9, int f10, uint32_t o10, uint32_t n10, int f11, uint32_t o11, uint32_t n11, int f12,
    uint32_t o12, uint32_t n12, int f13, uint32_t o13, uint32_t n13, int f14, uint32_t o14, uint32_t n14) {
  // Gathers the numbered parameters into arrays so that the loops below can add them in order;
  // position i must match across the buffer and length arrays, and across the three handle arrays.
  uint8_t* bufs[DRENNIC_MANY_BUFS] = {b0,  b1,  b2,  b3,  b4,  b5,  b6,  b7,  b8,  b9,
                                      b10, b11, b12, b13, b14, b15, b16, b17, b18, b19};
  int lens[DRENNIC_MANY_BUFS] = {l0,  l1,  l2,  l3,  l4,  l5,  l6,  l7,  l8,  l9,
                                 l10, l11, l12, l13, l14, l15, l16, l17, l18, l19};
  int fds[DRENNIC_MANY_HANDLES] = {f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14};
  uint32_t offs[DRENNIC_MANY_HANDLES] = {o0, o1, o2, o3, o4, o5, o6, o7, o8, o9, o10, o11, o12, o13, o14};
  uint32_t hlens[DRENNIC_MANY_HANDLES] = {n0, n1, n2, n3, n4, n5, n6, n7, n8, n9, n10, n11, n12, n13, n14};
  RemoteCall c(29);
  c.In32(value);
  c.In32(nbufs);
  // nbufs and nhandles are plain values for the remote method. They do not limit the loops below,
  // which send the full set of buffers and handles.
  c.In32(nhandles);
  // Adds one count word per buffer after the three scalars. For 20 buffers the primary input is 23
  // words, or 92 bytes.
  for (int i = 0; i < DRENNIC_MANY_BUFS; ++i) c.OutSeq(bufs[i], lens[i], 1);
  // Handles add nothing to the primary input. With 20 output buffers and 15 handles the call has
  // 36 entries: one block, 20 buffers and 15 handles.
  for (int i = 0; i < DRENNIC_MANY_HANDLES; ++i) c.OutHandle(fds[i], offs[i], hlens[i]);
  return Named(g_drennic).Send(c);
}
#undef T_D

// Unlike the named interface, nothing is cached: the caller holds the handle, passes it to the
// calls below and ends it with drennic1_close.
int drennic1_open(const char* uri, remote_handle64* h) { return remote_handle64_open(uri, h); }
int drennic1_close(remote_handle64 h) { return remote_handle64_close(h); }
// This interface has its own numbering, so ids cannot be derived from the drennic ones. Many are
// two higher, such as dlopen with 0 and 2, but pmu is 31 and 32, and write_read_test is 37 and 34.
int drennic1_dlopen(remote_handle64 h) { return NoArgs(Domain(h), 2); }
int drennic1_dlclose(remote_handle64 h) { return NoArgs(Domain(h), 4); }
int drennic1_appsmem(remote_handle64 h, int len) { return OneWord(Domain(h), 5, len); }
int drennic1_multithread(remote_handle64 h, int64_t* res) { return Multithread(Domain(h), 6, res); }
int drennic1_powerboost(remote_handle64 h, int on) { return OneWord(Domain(h), 7, on); }
int drennic1_sum(remote_handle64 h, const int32_t* vec, int count, int64_t* sum) {
  return Sum(Domain(h), 8, vec, count, sum);
}
int drennic1_thread_create(remote_handle64 h, int n) { return OneWord(Domain(h), 9, n); }
int drennic1_inbuf(remote_handle64 h, const uint8_t* buf, int len, int rw, int64_t* sum) {
  return Inbuf(Domain(h), 10, buf, len, rw, sum);
}
int drennic1_routbuf(remote_handle64 h, uint8_t* buf, int len, int num, int rw) {
  return Routbuf(Domain(h), 11, buf, len, num, rw);
}
int drennic1_inroutbuf(remote_handle64 h, uint8_t* sbuf, int slen, uint8_t* dbuf, int dlen, int rw) {
  return Inroutbuf(Domain(h), 12, sbuf, slen, dbuf, dlen, rw);
}
int drennic1_dmahandle_same(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset,
                            uint32_t out_len, int num) {
  return DmaSame(Domain(h), 13, fd, offset, len, out_fd, out_offset, out_len, num);
}
int drennic1_dmahandle_diff(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int out_fd, uint32_t out_offset,
                            uint32_t out_len) {
  return DmaDiff(Domain(h), 14, fd, offset, len, out_fd, out_offset, out_len);
}
int drennic1_dmahandle_persistent_0(remote_handle64 h, int fd, uint32_t offset, uint32_t len, const uint8_t* buf,
                                    int buflen) {
  return DmaPersistent0(Domain(h), 15, fd, offset, len, buf, buflen);
}
int drennic1_dmahandle_persistent_1(remote_handle64 h, const uint8_t* buf, int len) {
  return DmaPersistent1(Domain(h), 16, buf, len);
}
int drennic1_dmahandle_nomap_test(remote_handle64 h, int fd, uint32_t offset, uint32_t len) {
  return DmaIn(Domain(h), 17, fd, offset, len);
}
int drennic1_dmahandle_randomfd_test(remote_handle64 h, int fd, uint32_t offset, uint32_t len) {
  return DmaIn(Domain(h), 19, fd, offset, len);
}
int drennic1_dmahandle_prot_flag_test(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int prot, int value) {
  return DmaProt(Domain(h), 22, fd, offset, len, prot, value);
}
int drennic1_dmahandle_concurrency_test_DSP(remote_handle64 h, int fd, uint32_t offset, uint32_t len, int count,
                                            int64_t* result) {
  return DmaConcurrency(Domain(h), 23, fd, offset, len, count, result);
}
int drennic1_rev_sum(remote_handle64 h, const int32_t* vec, int count, int64_t* value) {
  return RevSum(Domain(h), 24, vec, count, value);
}
int drennic1_rev_mmap(remote_handle64 h, int fd, int len, uint32_t* va) { return RevMmap(Domain(h), 25, fd, len, va); }
int drennic1_rev_munmap(remote_handle64 h, uint32_t va, int len) { return RevMunmap(Domain(h), 26, va, len); }
int drennic1_dspMapLatency(remote_handle64 h, uint8_t* buf, int len, uint64_t* time) {
  return MapLatency(Domain(h), 27, buf, len, time);
}
int drennic1_malloc_in_dsp(remote_handle64 h, int size, int limit) { return TwoWords(Domain(h), 28, size, limit); }
int drennic1_KYQ_utils_test(remote_handle64 h) { return NoArgs(Domain(h), 29); }
int drennic1_plm_keld(remote_handle64 h) { return NoArgs(Domain(h), 31); }
int drennic1_pmu(remote_handle64 h) { return NoArgs(Domain(h), 32); }
// With id 33 the primary input is three words: the id, iteration and thread.
int drennic1_multithreading_exception(remote_handle64 h, int iteration, int thread) {
  return TwoWords(Domain(h), 33, iteration, thread);
}
int drennic1_write_read_test(remote_handle64 h, int32_t* buf, int count, int value) {
  return WriteRead(Domain(h), 34, buf, count, value);
}
int drennic1_migrate_wex(remote_handle64 h, int arg) { return OneWord(Domain(h), 35, arg); }
int drennic1_ctor_global(remote_handle64 h) { return NoArgs(Domain(h), 36); }
int drennic1_ctor_local(remote_handle64 h) { return NoArgs(Domain(h), 37); }
int drennic1_multithreading_memaligned(remote_handle64 h) { return NoArgs(Domain(h), 38); }

// ---- test_dl / test_dl1 ----
namespace {
// The ids start at 0 and follow the order of the two macro lists, with big between them. Inserting
// or moving an entry renumbers the methods after it, which then no longer match the remote side.
enum TestDlId {
#define TEST_DL_ID(m) kTestDl_##m,
  // big stands outside the lists because it takes a string, while the stubs generated from the
  // lists take no arguments.
  TEST_DL_METHODS(TEST_DL_ID) kTestDl_big,
  TEST_DL_METHODS_AFTER_BIG(TEST_DL_ID)
#undef TEST_DL_ID
};
int Big(const Target& t, uint32_t id, const char* name) {
  RemoteCall c(id);
  c.InStr(name);
  return t.Send(c);
}
}  // namespace

// Generates the named and the domain stub for one method. The domain id is two higher than the
// enum value; likewise, the other domain interfaces here send no id below 2.
#define DEFINE_TEST_DL(m)                                                 \
  int test_dl_##m(void) { return NoArgs(Named(g_test_dl), kTestDl_##m); } \
  int test_dl1_##m(remote_handle64 h) { return NoArgs(Domain(h), kTestDl_##m + 2); }
TEST_DL_METHODS(DEFINE_TEST_DL)
TEST_DL_METHODS_AFTER_BIG(DEFINE_TEST_DL)
#undef DEFINE_TEST_DL
int test_dl_big(const char* name) { return Big(Named(g_test_dl), kTestDl_big, name); }
// Written by hand, so it has to apply the same offset of two as the generated domain stubs.
int test_dl1_big(remote_handle64 h, const char* name) { return Big(Domain(h), kTestDl_big + 2, name); }
int test_dl1_open(const char* uri, remote_handle64* h) { return remote_handle64_open(uri, h); }
int test_dl1_close(remote_handle64 h) { return remote_handle64_close(h); }

// ---- test_dl_perf / test_dl_perf1 ----
namespace {
// The results come back as one raw block and reach stats if the call succeeds. A null stats is
// allowed: sizeof does not evaluate the pointer, and Finish skips the copy.
int PerfIters(const Target& t, uint32_t id, int iters, dl_perf_stats* stats) {
  RemoteCall c(id);
  c.In32(iters);
  c.OutBytes(stats, sizeof *stats);
  return t.Send(c);
}
int PerfFile(const Target& t, uint32_t id, int iters, const char* file, dl_perf_stats* stats) {
  RemoteCall c(id);
  c.In32(iters);
  c.InStr(file);
  c.OutBytes(stats, sizeof *stats);
  return t.Send(c);
}
// The primary input is three words: iters and the two string lengths, terminators included. The
// call has four entries: that block, file, symbol and the statistics.
int PerfSym(const Target& t, uint32_t id, int iters, const char* file, const char* symbol, dl_perf_stats* stats) {
  RemoteCall c(id);
  c.In32(iters);
  c.InStr(file);
  c.InStr(symbol);
  c.OutBytes(stats, sizeof *stats);
  return t.Send(c);
}
}  // namespace
// OutBytes copies the struct as it lies in memory, so a changed member or different padding would
// alter the block exchanged with the DSP. This stops the build if the size moves; it does not
// notice members that swap places.
static_assert(sizeof(dl_perf_stats) == 40, "stats travel as 40 bytes");

#define T_P Named(g_test_dl_perf)
int test_dl_perf_testoverhead(int iters, dl_perf_stats* s) { return PerfIters(T_P, 0, iters, s); }
int test_dl_perf_dlopen(int iters, const char* f, dl_perf_stats* s) { return PerfFile(T_P, 1, iters, f, s); }
int test_dl_perf_dlsym(int iters, const char* f, const char* y, dl_perf_stats* s) {
  return PerfSym(T_P, 2, iters, f, y, s);
}
int test_dl_perf_callsymstatic(int iters, dl_perf_stats* s) { return PerfIters(T_P, 3, iters, s); }
int test_dl_perf_callsym(int iters, const char* f, const char* y, dl_perf_stats* s) {
  return PerfSym(T_P, 4, iters, f, y, s);
}
int test_dl_perf_dlclose(int iters, const char* f, dl_perf_stats* s) { return PerfFile(T_P, 5, iters, f, s); }
int test_dl_perf_power_boost(int on) { return OneWord(T_P, 6, on); }
#undef T_P
int test_dl_perf1_open(const char* uri, remote_handle64* h) { return remote_handle64_open(uri, h); }
int test_dl_perf1_close(remote_handle64 h) { return remote_handle64_close(h); }
// In this interface the ids are exactly two above those of the named stubs, from 0 and 2 here up
// to 6 and 8 for power_boost.
int test_dl_perf1_testoverhead(remote_handle64 h, int iters, dl_perf_stats* s) {
  return PerfIters(Domain(h), 2, iters, s);
}
int test_dl_perf1_dlopen(remote_handle64 h, int iters, const char* f, dl_perf_stats* s) {
  return PerfFile(Domain(h), 3, iters, f, s);
}
int test_dl_perf1_dlsym(remote_handle64 h, int iters, const char* f, const char* y, dl_perf_stats* s) {
  return PerfSym(Domain(h), 4, iters, f, y, s);
}
int test_dl_perf1_callsymstatic(remote_handle64 h, int iters, dl_perf_stats* s) {
  return PerfIters(Domain(h), 5, iters, s);
}
int test_dl_perf1_callsym(remote_handle64 h, int iters, const char* f, const char* y, dl_perf_stats* s) {
  return PerfSym(Domain(h), 6, iters, f, y, s);
}
int test_dl_perf1_dlclose(remote_handle64 h, int iters, const char* f, dl_perf_stats* s) {
  return PerfFile(Domain(h), 7, iters, f, s);
}
int test_dl_perf1_power_boost(remote_handle64 h, int on) { return OneWord(Domain(h), 8, on); }

// ---- rpcperf / rpcperf1 ----
namespace {
// The input counterpart of MapLatency: the buffer travels to the DSP, and a 64-bit result comes
// back.
int PerfIn(const Target& t, uint32_t id, const uint8_t* buf, int len, uint64_t* time) {
  RemoteCall c(id);
  c.InSeq(buf, len, 1);
  c.Out64(time);
  return t.Send(c);
}
}  // namespace
int rpcperf_noop(void) { return NoArgs(Named(g_rpcperf), 0); }
int rpcperf_inbuf(const uint8_t* buf, int len, uint64_t* time) { return PerfIn(Named(g_rpcperf), 1, buf, len, time); }
int rpcperf_routbuf(uint8_t* buf, int len, uint64_t* time) { return MapLatency(Named(g_rpcperf), 2, buf, len, time); }
int rpcperf1_open(const char* uri, remote_handle64* h) { return remote_handle64_open(uri, h); }
int rpcperf1_close(remote_handle64 h) { return remote_handle64_close(h); }
int rpcperf1_noop(remote_handle64 h) { return NoArgs(Domain(h), 2); }
int rpcperf1_inbuf(remote_handle64 h, const uint8_t* buf, int len, uint64_t* time) {
  return PerfIn(Domain(h), 3, buf, len, time);
}
int rpcperf1_routbuf(remote_handle64 h, uint8_t* buf, int len, uint64_t* time) {
  return MapLatency(Domain(h), 4, buf, len, time);
}

// ---- unsigned_pd_test ----
int unsigned_pd_test_voh_access(void) { return NoArgs(Named(g_unsigned_pd_test), 0); }
int unsigned_pd_test_driver_whitelist(void) { return NoArgs(Named(g_unsigned_pd_test), 1); }

// ---- benchmark ----
namespace {
// Kernels end with the DSP time and a second word the caller does not read.
int Kernel(RemoteCall& c, remote_handle64 h, int32_t loops, int32_t flag, int32_t* dspUsec, int32_t* unused) {
  // These two words must be the last inputs, so a stub adds its own arguments first and calls
  // Kernel at the end.
  c.In32(loops);
  c.In32(flag);
  // Any output the stub added earlier comes first in the block. For most kernels dspUsec is at
  // offset 0 and the second word at 4; in fast9, numCorners moves them to 4 and 8.
  c.Out32(dspUsec);
  c.Out32(unused);
  return c.Invoke64(h);
}
// Common form of the filters with byte images on both sides. The primary input is eight words:
// srcLen, width, srcStride, height, dstLen, dstStride, loops and flag. The parameters are
// forwarded by position, so the names describe just the usual order.
int Image2d(remote_handle64 h, uint32_t id, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
            uint32_t height, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
            int32_t* dspUsec, int32_t* unused) {
  RemoteCall c(id);
  c.InSeq(src, srcLen, 1);
  c.In32(static_cast<int32_t>(width));
  c.In32(static_cast<int32_t>(srcStride));
  c.In32(static_cast<int32_t>(height));
  c.OutSeq(dst, dstLen, 1);
  c.In32(static_cast<int32_t>(dstStride));
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
// Shared by gather and scatter, which differ in how dst is passed. That changes the layout too:
// gather sends nine words and scatter ten, because an in-out buffer has two counts.
int Blocks(remote_handle64 h, uint32_t id, bool scatter, const uint8_t* src, int srcLen, uint8_t* dst, int dstLen,
           uint32_t width, uint32_t height, uint32_t blocks, uint32_t hpitch, uint32_t vpitch, int32_t loops,
           int32_t flag, int32_t* dspUsec, int32_t* unused) {
  RemoteCall c(id);
  c.InSeq(src, srcLen, 1);
  // For scatter the present content of dst is sent as input as well; for gather it is output
  // alone.
  if (scatter)
    c.InOutSeq(dst, dstLen, dstLen, 1);
  else
    c.OutSeq(dst, dstLen, 1);
  for (uint32_t v : {width, height, blocks, hpitch, vpitch}) c.In32(static_cast<int32_t>(v));
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
}  // namespace

int benchmark_open(const char* uri, remote_handle64* h) { return remote_handle64_open(uri, h); }
int benchmark_close(remote_handle64 h) { return remote_handle64_close(h); }
// Three words and one byte make 13 bytes, which Prepare pads with zeros to 16. There are no
// outputs, so success is known from the return code alone.
int benchmark_setClocks(remote_handle64 h, int32_t powerLevel, int32_t latency, int32_t dcvsEnable, uint8_t useHvx) {
  RemoteCall c(2);
  c.In32(powerLevel);
  c.In32(latency);
  c.In32(dcvsEnable);
  c.In8(useHvx);
  return c.Invoke64(h);
}
int benchmark_dilate5x5(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                        uint32_t height, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                        int32_t* dspUsec, int32_t* unused) {
  return Image2d(h, 3, src, srcLen, width, srcStride, height, dst, dstLen, dstStride, loops, flag, dspUsec, unused);
}
int benchmark_dilate3x3(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                        uint32_t height, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                        int32_t* dspUsec, int32_t* unused) {
  return Image2d(h, 4, src, srcLen, width, srcStride, height, dst, dstLen, dstStride, loops, flag, dspUsec, unused);
}
int benchmark_sobel3x3(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                       uint32_t height, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                       int32_t* dspUsec, int32_t* unused) {
  return Image2d(h, 5, src, srcLen, width, srcStride, height, dst, dstLen, dstStride, loops, flag, dspUsec, unused);
}
// Does not use Image2d because dst has 32-bit elements: dstCount counts elements, and the buffer
// entry is four times as long in bytes.
int benchmark_integrate(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                        uint32_t height, uint32_t* dst, int dstCount, uint32_t dstStride, int32_t loops, int32_t flag,
                        int32_t* dspUsec, int32_t* unused) {
  RemoteCall c(6);
  c.InSeq(src, srcLen, 1);
  c.In32(static_cast<int32_t>(width));
  c.In32(static_cast<int32_t>(srcStride));
  c.In32(static_cast<int32_t>(height));
  c.OutSeq(dst, dstCount, 4);
  c.In32(static_cast<int32_t>(dstStride));
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
// The threshold goes between height and the output length, and no destination stride is sent, so
// the layout differs from Image2d.
int benchmark_epsilon(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                      uint32_t height, uint32_t threshold, uint8_t* dst, int dstLen, int32_t loops, int32_t flag,
                      int32_t* dspUsec, int32_t* unused) {
  RemoteCall c(7);
  c.InSeq(src, srcLen, 1);
  c.In32(static_cast<int32_t>(width));
  c.In32(static_cast<int32_t>(srcStride));
  c.In32(static_cast<int32_t>(height));
  c.In32(static_cast<int32_t>(threshold));
  c.OutSeq(dst, dstLen, 1);
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
// cornersLen counts 16-bit values, so a length of 100 gives a 200-byte buffer. maxCorners is a
// separate word and is not checked against it here.
int benchmark_fast9(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                    uint32_t height, uint32_t barrier, uint32_t border, int16_t* corners, int cornersLen,
                    uint32_t maxCorners, int32_t loops, int32_t flag, int32_t* numCorners, int32_t* dspUsec,
                    int32_t* unused) {
  RemoteCall c(8);
  c.InSeq(src, srcLen, 1);
  for (uint32_t v : {width, srcStride, height, barrier, border}) c.In32(static_cast<int32_t>(v));
  c.OutSeq(corners, cornersLen, 2);
  c.In32(static_cast<int32_t>(maxCorners));
  // Must be added before Kernel, which appends its two outputs; the count then takes the first
  // slot of the output block.
  c.Out32(numCorners);
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
int benchmark_conv3x3(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                      uint32_t height, const int8_t* mask, int maskLen, int32_t shift, uint8_t* dst, int dstLen,
                      uint32_t dstStride, int32_t loops, int32_t flag, int32_t* dspUsec, int32_t* unused) {
  RemoteCall c(9);
  c.InSeq(src, srcLen, 1);
  c.In32(static_cast<int32_t>(width));
  c.In32(static_cast<int32_t>(srcStride));
  c.In32(static_cast<int32_t>(height));
  // The mask is a second input buffer. Its length lies between height and shift in the block,
  // while its data follows src among the entries.
  c.InSeq(mask, maskLen, 1);
  c.In32(shift);
  c.OutSeq(dst, dstLen, 1);
  c.In32(static_cast<int32_t>(dstStride));
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
// Here height comes before srcStride, in the signature and in the data sent, the reverse of the
// other filters. Both have the same type, so the compiler will not catch a caller that swaps them.
int benchmark_gaussian7x7(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t height,
                          uint32_t srcStride, uint8_t* dst, int dstLen, uint32_t dstStride, int32_t loops, int32_t flag,
                          int32_t* dspUsec, int32_t* unused) {
  return Image2d(h, 10, src, srcLen, width, height, srcStride, dst, dstLen, dstStride, loops, flag, dspUsec, unused);
}
// Sends no dstStride, so its block is one word shorter than that of Image2d, which is why it is
// built separately.
int benchmark_bilateral9x9(remote_handle64 h, const uint8_t* src, int srcLen, uint32_t width, uint32_t srcStride,
                           uint32_t height, uint8_t* dst, int dstLen, int32_t loops, int32_t flag, int32_t* dspUsec,
                           int32_t* unused) {
  RemoteCall c(11);
  c.InSeq(src, srcLen, 1);
  c.In32(static_cast<int32_t>(width));
  c.In32(static_cast<int32_t>(srcStride));
  c.In32(static_cast<int32_t>(height));
  c.OutSeq(dst, dstLen, 1);
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
// No dimensions are sent. The block is four words: srcLen in bytes, dstCount in 32-bit elements,
// loops and flag.
int benchmark_fft1024(remote_handle64 h, const uint8_t* src, int srcLen, int32_t* dst, int dstCount, int32_t loops,
                      int32_t flag, int32_t* dspUsec, int32_t* unused) {
  RemoteCall c(12);
  c.InSeq(src, srcLen, 1);
  c.OutSeq(dst, dstCount, 4);
  return Kernel(c, h, loops, flag, dspUsec, unused);
}
int benchmark_gather(remote_handle64 h, const uint8_t* src, int srcLen, uint8_t* dst, int dstLen, uint32_t width,
                     uint32_t height, uint32_t blocks, uint32_t hpitch, uint32_t vpitch, int32_t loops, int32_t flag,
                     int32_t* dspUsec, int32_t* unused) {
  return Blocks(h, 13, false, src, srcLen, dst, dstLen, width, height, blocks, hpitch, vpitch, loops, flag, dspUsec,
                unused);
}
int benchmark_scatter(remote_handle64 h, const uint8_t* src, int srcLen, uint8_t* dst, int dstLen, uint32_t width,
                      uint32_t height, uint32_t blocks, uint32_t hpitch, uint32_t vpitch, int32_t loops, int32_t flag,
                      int32_t* dspUsec, int32_t* unused) {
  return Blocks(h, 14, true, src, srcLen, dst, dstLen, width, height, blocks, hpitch, vpitch, loops, flag, dspUsec,
                unused);
}
