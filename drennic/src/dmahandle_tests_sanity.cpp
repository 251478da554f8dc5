// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// DMA-handle group (bit 4): shared buffers handed to the DSP as descriptor
// plus offset, checked for what the DSP reads and writes through them.
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

// CHECK_RESULT and CHECK_ALLOC expand to code that names kCheckFile, so it must be declared before
// their first use here. It becomes the source part of the logged line.
static const char kCheckFile[] = "drennic/src/dmahandle_tests_sanity";

namespace {

constexpr int kMiB = 1048576;
constexpr int kDmaLen = 32768;

// DSP findings.
constexpr int kConcurrencySumWrong = 1;
// Compared with what the DSP calls return, so these values have to agree with the DSP side.
// kWriteFailed is also set on this side, by protection().
constexpr int kMapFailed = 1001;
constexpr int kUnmapFailed = 1002;
constexpr int kMapUnmapFailed = 1003;
constexpr int kWriteFailed = 1009;
constexpr int kReadOnlyWritten = 1010;
constexpr int kExecMapped = 1011;
constexpr int kRandomFdMapped = 2001;

// The buffer address's offset within its page.
uint32_t page_offset(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) & 0xfff); }

// Picks the heap for the parts whose buffers follow the interface in use; nomap() asks for the
// contiguous heap instead.
int buffer_heap(remote_handle64 h) { return domain_run(h) ? TOLVAK_HEAP_ID_SYSTEM : TOLVAK_DEFAULT_HEAP; }

// Part A: the same buffer in and out, two buffers, a handle kept mapped.
// A failing call ends the part with its code.
int same_diff_persistent(remote_handle64 h) {
  // Everything is declared up here because C++ forbids a goto that jumps forward over an
  // initialised variable into its scope.
  int nErr = 0, result = 0;
  int len = kDmaLen, dma_len = kDmaLen, rw = 1, num = 2;
  int heap = buffer_heap(h);
  int64_t sum = 0;
  // Both start null, so bail passes tolvak_free either an allocated buffer or null, never an unset
  // pointer.
  uint8_t* sbuf = nullptr;
  uint8_t* dbuf = nullptr;
  int fd = -1, out_fd = -1, bad = -1, cmp = 0;
  uint32_t offset = 0, out_offset = 0;
  bool domains = domain_run(h);

  // The || stops at the first failure: if sbuf cannot be allocated, dbuf is not tried.
  if (!CHECK_ALLOC(104, 0 != (sbuf = (uint8_t *)tolvak_alloc(heap, TOLVAK_DEFAULT_FLAGS, dma_len))) ||
      !CHECK_ALLOC(104, 0 != (dbuf = (uint8_t *)tolvak_alloc(heap, TOLVAK_DEFAULT_FLAGS, dma_len)))) {
    result = 104;
    goto bail;
  }
  memset(sbuf, num, len);
  // Plain buffer passing is tried before any handle. The conditional picks one interface, and the
  // check macro is repeated in both arms so that the log quotes the call really made.
  if (!(domains ? CHECK_RESULT(nErr, 0 == (nErr = drennic1_inbuf(h, sbuf, len, rw, &sum)))
                : CHECK_RESULT(nErr, 0 == (nErr = drennic_inbuf(sbuf, len, rw, &sum))))) {
    result = nErr;
    goto bail;
  }
  // Every byte is 2, so the expected sum is 2 * 32768 = 65536.
  if (!CHECK_RESULT(-1, sum == (num*len))) {
    result = -1;
    goto bail;
  }
  fd = tolvak_to_fd(sbuf);
  if (!CHECK_ALLOC(14, fd != -1)) {
    result = 14;
    goto bail;
  }
  offset = page_offset(sbuf);

  printf("  - Running DMA handle same tests...");
  // The same descriptor, offset and length are given as input and output, so the DSP works in
  // place on sbuf. With num at 2, every byte must come back as 3.
  if (!(domains ? CHECK_RESULT(nErr, 0 == (nErr = drennic1_dmahandle_same(h, fd, offset, dma_len, fd, offset, dma_len, num)))
                : CHECK_RESULT(nErr, 0 == (nErr = drennic_dmahandle_same(fd, offset, dma_len, fd, offset, dma_len, num))))) {
    result = nErr;
    goto bail;
  }
  // Stops at the first mismatch, so bad holds the lowest wrong index, or stays -1 if all bytes
  // match.
  for (int i = 0; i < dma_len && bad < 0; ++i)
    if (sbuf[i] != num + 1) bad = i;
  if (bad < 0) {
    printf("\n    - DMA handle same test for in/out fd 0x%x for len %d bytes passed!", fd, dma_len);
  } else {
    printf("\n    - ERROR %d: DMA handle same test failed: sbuf[%d] should be %d but is %d", 1, bad, num + 1, sbuf[bad]);
    // Wrong contents are OR-ed in and the part goes on. A call that fails later assigns result
    // instead, replacing what was gathered so far.
    result |= 1;
  }

  printf("\n  - Running DMA handle different tests...");
  out_fd = tolvak_to_fd(dbuf);
  if (!CHECK_ALLOC(14, out_fd != -1)) {
    result = 14;
    goto bail;
  }
  out_offset = page_offset(dbuf);
  if (!(domains ? CHECK_RESULT(nErr, 0 == (nErr = drennic1_dmahandle_diff(h, fd, offset, dma_len, out_fd, out_offset, dma_len)))
                : CHECK_RESULT(nErr, 0 == (nErr = drennic_dmahandle_diff(fd, offset, dma_len, out_fd, out_offset, dma_len))))) {
    result = nErr;
    goto bail;
  }
  // sbuf is not refilled after the in-place test, so the comparison is against whatever that test
  // left there.
  cmp = memcmp(sbuf, dbuf, dma_len);
  if (cmp == 0) {
    printf("\n    - DMA handle diff test for in_fd 0x%x and out_fd 0x%x of len %d bytes passed!", fd, out_fd, dma_len);
  } else {
    printf("\n    - ERROR %d: DMA handle diff test failed: contents of sbuf (%p) and dbuf (%p) are not same", cmp,
           static_cast<void*>(sbuf), static_cast<void*>(dbuf));
    result |= cmp;
  }

  printf("\n  - Running DMA handle persistent tests...");
  // A passed diff test leaves both buffers equal. Refilling dbuf with 5 makes them differ again,
  // so old contents cannot pass for a fresh result.
  memset(dbuf, 5, dma_len);
  if (!(domains ? CHECK_RESULT(nErr, 0 == (nErr = drennic1_dmahandle_persistent_0(h, fd, offset, dma_len, dbuf, dma_len)))
                : CHECK_RESULT(nErr, 0 == (nErr = drennic_dmahandle_persistent_0(fd, offset, dma_len, dbuf, dma_len))))) {
    result = nErr;
    goto bail;
  }
  // This call gets no descriptor, only dbuf, so it depends on what the DSP kept from persistent_0
  // and must follow it. A nonzero return is reported as differing contents and OR-ed in, with no
  // jump to bail.
  nErr = domains ? drennic1_dmahandle_persistent_1(h, dbuf, dma_len) : drennic_dmahandle_persistent_1(dbuf, dma_len);
  if (nErr == 0) {
    printf("\n    - DMA handle persistent test for fd 0x%x, dbuf %p of len %d bytes passed!", fd,
           static_cast<void*>(dbuf), dma_len);
  } else {
    printf("\n    - ERROR 0x%x: DMA handle persistent test failed: contents of buf from fd 0x%x and dbuf %p are not same",
           nErr, fd, static_cast<void*>(dbuf));
    result |= nErr;
  }
// Success falls through to here as well, so both buffers are released on every path.
bail:
  tolvak_free(sbuf);
  tolvak_free(dbuf);
  return result;
}

// Part B: a handle registered not to be mapped on the DSP.
int nomap(remote_handle64 h) {
  int nErr = 0;
  int dma_len = kDmaLen;
  int nomap_fd = -1;
  uint32_t offset = 0;
  uint8_t* nomap_buf = nullptr;
  // Uses the contiguous heap for both interfaces, unlike the parts that go through buffer_heap().
  if (!CHECK_ALLOC(104, 0 != (nomap_buf = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_CONTIG, TOLVAK_DEFAULT_FLAGS, dma_len)))) {
    nErr = 104;
  } else {
    memset(nomap_buf, 2, dma_len);
    nomap_fd = tolvak_to_fd(nomap_buf);
    offset = page_offset(nomap_buf);
    if (!CHECK_ALLOC(14, nomap_fd != -1)) {
      // Registration has to come before the DSP call, since it is what sets the no-map attribute.
      // If it fails, the DSP is not called and its code becomes the result.
      nErr = 14;
    } else if ((nErr = remote_register_dma_handle_attr(nomap_fd, dma_len, REMOTE_DMA_ATTR_NOMAP)) != 0) {
      printf("  - ERROR 0x%x: remote register DMA handle attr failed for fd 0x%x!\n", nErr, nomap_fd);
    } else {
      printf("\n  - Running DMA handle no map tests...");
      nErr = domain_run(h) ? drennic1_dmahandle_nomap_test(h, nomap_fd, offset, dma_len)
                           : drennic_dmahandle_nomap_test(nomap_fd, offset, dma_len);
    }
  }
  // The summary below prints only the descriptor's number, which is still -1 if the allocation
  // failed.
  tolvak_free(nomap_buf);
  if (nErr == 0)
    printf("\n    - DMA handle no map test passed for fd 0x%x of len %d bytes", nomap_fd, dma_len);
  else
    printf("\n    - ERROR 0x%x: DMA handle no map test failed for fd 0x%x", nErr, nomap_fd);
  return nErr;
}

// Part C: descriptors that are no buffers must never be mapped.
int random_fds(remote_handle64 h) {
  const int fds[] = {-9999, -5, -1, 100, 9999};
  const int n = sizeof fds / sizeof fds[0];
  int first_mapped = -1;
  printf("\n  - Running DMA handle %d random fd tests...", n);
  for (int i = 0; i < n; ++i) {
    // A registration that refuses the descriptor (14) is what should happen.
    int rc = domain_run(h) ? drennic1_dmahandle_randomfd_test(h, fds[i], 0, kMiB)
                           : drennic_dmahandle_randomfd_test(fds[i], 0, kMiB);
    // Only kRandomFdMapped counts against the test; any other code passes. The loop still tries
    // every descriptor and remembers the first one that was mapped.
    if (rc == kRandomFdMapped && first_mapped < 0) first_mapped = i;
  }
  if (first_mapped >= 0) {
    printf("\n    - ERROR: DMA handle random fd test for fd[%d] %d, failed (random fd got mapped on DSP)", first_mapped,
           fds[first_mapped]);
    printf("\n    - ERROR 0x%x (%d): Some DMA handle random fd tests failed", kRandomFdMapped, kRandomFdMapped);
    // The message shows 2001, but the caller gets 1.
    return 1;
  }
  printf("\n    - All DMA handle random fd tests passed!");
  return 0;
}

// Part D: the access rights a handle is mapped with.
int protection(remote_handle64 h) {
  const int access[] = {3, 7};
  const int value = 2;
  int heap = buffer_heap(h);
  int nErr = 0;
  // Null from the start, so the two frees at the end are given null for a buffer that a break left
  // unallocated.
  uint8_t* bufs[2] = {nullptr, nullptr};
  printf("\n  - Running DMA handle protection flag tests...");
  for (int t = 0; t < 2; ++t) {
    int len = kMiB;
    if (!CHECK_ALLOC(104, 0 != (bufs[t] = (uint8_t *)tolvak_alloc(heap, TOLVAK_DEFAULT_FLAGS, len)))) {
      nErr = 104;
      break;
    }
    // The fill of 3 differs from value, which is 2, so a write that never happened shows up at
    // index 0.
    memset(bufs[t], 3, len);
    int fd = tolvak_to_fd(bufs[t]);
    if (!CHECK_ALLOC(14, fd != -1)) {
      nErr = 14;
      break;
    }
    uint32_t offset = page_offset(bufs[t]);
    int rc = domain_run(h) ? drennic1_dmahandle_prot_flag_test(h, fd, offset, len, access[t], value)
                           : drennic_dmahandle_prot_flag_test(fd, offset, len, access[t], value);
    // The DSP's own success is not enough for the first access value: all 1048576 bytes are read
    // back here. A wrong byte turns rc into kWriteFailed, so the switch below reports it too.
    if (t == 0 && rc == 0) {
      for (int i = 0; i < len; ++i)
        if (bufs[t][i] != value) {
          printf("\n    - ERROR %d: Expected %d at index %d but is %d for fd[%d] %d, prot %d (KYQ_mmap() failed on DSP)",
                 kWriteFailed, value, i, bufs[t][i], t, fd, access[t]);
          rc = kWriteFailed;
          break;
        }
    }
    switch (rc) {
      case 0:
        break;
      case kMapFailed:
        printf("\n    - ERROR %d: DMA handle prot flag failed for fd[%d] %d, prot %d (KYQ_mmap() failed on DSP)", rc, t,
               fd, access[t]);
        break;
      case kUnmapFailed:
        printf("\n    - ERROR %d: DMA handle prot flag failed for fd[%d] %d, prot %d (KYQ_munmap() failed on DSP)", rc,
               t, fd, access[t]);
        break;
      case kWriteFailed:
        printf("\n    - ERROR %d: DMA handle prot flag failed for fd[%d] %d, prot %d (Unable to write data in DMA "
               "handle with RW access)",
               rc, t, fd, access[t]);
        break;
      case kReadOnlyWritten:
        printf("\n    - ERROR %d: DMA handle prot flag failed for fd[%d] %d, prot %d (Able to write data in DMA "
               "handle with read-only access)",
               rc, t, fd, access[t]);
        break;
      case kExecMapped:
        printf("\n    - ERROR %d: DMA handle prot flag failed for fd[%d] %d, prot %d (DMA handle with execute perm "
               "got mapped on DSP)",
               rc, t, fd, access[t]);
        break;
      default:
        printf("\n    - ERROR 0x%x: DMA handle prot flag failed for fd[%d] %d, prot %d", rc, t, fd, access[t]);
    }
    // A bad rc does not stop the loop, and the later code replaces the earlier: 1009 and then 1011
    // returns 1011. Failing to get a buffer or descriptor does stop it.
    if (rc) nErr = rc;
  }
  tolvak_free(bufs[0]);
  tolvak_free(bufs[1]);
  if (nErr == 0)
    printf("\n    - All DMA handle protection flag tests passed");
  else
    printf("\n    - ERROR 0x%x: Some DMA handle protection flag tests failed", nErr);
  return nErr;
}

// Part E: many DSP threads adding up one handle's integers.
int concurrency(remote_handle64 h) {
  // 4194304 integers of 4 bytes make 16777216 bytes, which fits an int.
  const int count = 4194304, len = count * 4;
  // n * (n + 1) / 2 with n = 4194304 is 2097152 * 4194305. The sum is far beyond 32 bits, hence
  // the 64-bit result.
  const unsigned long long expected = 8796095119360ull;  // 1 + 2 + ... + 4194304
  int heap = buffer_heap(h);
  int64_t result = 0;
  int32_t* buf = nullptr;
  printf("\n  - Running DMA handle concurrency test...");
  if (!CHECK_ALLOC(104, 0 != (buf = (int32_t *)tolvak_alloc(heap, TOLVAK_DEFAULT_FLAGS, len)))) return 104;
  for (int i = 0; i < count; ++i) buf[i] = i + 1;
  int fd = tolvak_to_fd(buf);
  if (!CHECK_ALLOC(14, fd != -1)) {
    tolvak_free(buf);
    return 14;
  }
  int nErr = domain_run(h) ? drennic1_dmahandle_concurrency_test_DSP(h, fd, 0, len, count, &result)
                           : drennic_dmahandle_concurrency_test_DSP(fd, 0, len, count, &result);
  // On 0 the sum is compared again on this side, and a mismatch becomes kConcurrencySumWrong. The
  // same code coming from the DSP prints a different message.
  switch (nErr) {
    case 0:
      if (static_cast<unsigned long long>(result) == expected) {
        printf("\n    - DMA handle concurrency test (multithreading on DSP) passed!");
      } else {
        printf("\n    - ERROR: DSP result %llu doesn't match with local result %llu!",
               static_cast<unsigned long long>(result), expected);
        nErr = kConcurrencySumWrong;
      }
      break;
    case kConcurrencySumWrong:
      printf("\n    - ERROR: DMA handle concurrency test failed (Sum calculated on DSP does not match)");
      break;
    case kMapFailed:
      printf("\n    - ERROR: DMA handle concurrency test failed (KYQ_mmap() failed on DSP)");
      break;
    case kUnmapFailed:
      printf("\n    - ERROR: DMA handle concurrency test failed (KYQ_munmap() failed on DSP)");
      break;
    case kMapUnmapFailed:
      printf("\n    - ERROR: DMA handle concurrency test failed (KYQ_mmap() and KYQ_munmap() failed on DSP)");
      break;
    default:
      printf("\n    - ERROR 0x%x: DMA handle concurrency test failed !\n", nErr);
  }
  // Every case breaks out to here, so the buffer is freed whatever the outcome.
  tolvak_free(buf);
  return nErr;
}

}  // namespace

int run_dmahandle_tests(remote_handle64 h, int domain, int smmu) {
  (void)domain;
  // With smmu at 0 the group is skipped silently and counts as passed.
  if (smmu == 0) return 0;
  puts("\nRunning DMA handle tests...");
  // All five parts run even after a failure. The codes are OR-ed, so 0 means that every part
  // passed, but a nonzero value may mix several: 14 and 1 give 15.
  int nErr = same_diff_persistent(h);
  nErr |= nomap(h);
  nErr |= random_fds(h);
  nErr |= protection(h);
  nErr |= concurrency(h);
  if (nErr == 0)
    printf("\n  - All DMA handle tests Passed.\n");
  else
    printf("\n  - ERROR 0x%x: Some DMA handle tests failed\n", nErr);
  return nErr;
}
// clang-format on
