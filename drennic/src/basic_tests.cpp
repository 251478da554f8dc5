// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// Basic group (bit 1): buffers, DSP-side allocations, constructors,
// many-argument and reverse calls.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

// Runs the basic remote-call checks against one DSP domain and folds their results into one code.
// run_drennic allocates two 1 MiB buffers, puts them through checks that end the group at the
// first failure, then runs the remaining tests and ORs the results that count, so one failure
// there does not hide the next. domain_run(h) picks the form of a remote call: the drennic1_
// functions take the session handle, the drennic_ ones take none. The later tests allocate and
// release their own memory, and a test that skips itself returns 0, which counts as a pass.
static const char kCheckFile[] = "drennic/src/drennic_sanity";

namespace {

constexpr int kMiB = 1048576;

// Non-coherent buffers: heap 22 on domains 1 and 2, else 25.
int noncoherent_heap(int domain) {
  return (domain == MDSP_DOMAIN_ID || domain == SDSP_DOMAIN_ID) ? TOLVAK_HEAP_ID_CONTIG : TOLVAK_HEAP_ID_SYSTEM;
}

// Step 2 of the basic group: each check stops the group with -1.
bool basic_stop_checks(remote_handle64 h, int domain, uint8_t* buf, uint8_t* buf1) {
  int len = kMiB, num = 1, rw = 1, n = 1024;
  int64_t sum = 0, res = 0;
  // The same branch recurs below: both arms must make the same call with the same arguments apart
  // from h, or the two session kinds would be tested differently.
  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_dlopen())) return false;
    if (!CHECK_RESULT(-1, 0 == drennic_dlclose())) return false;
  } else {
    if (!CHECK_RESULT(-1, 0 == drennic1_dlopen(h))) return false;
    if (!CHECK_RESULT(-1, 0 == drennic1_dlclose(h))) return false;
  }
  puts("  - dlopen/dlclose test passed!");

  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_routbuf(buf, len, num, rw))) return false;
  } else {
    if (!CHECK_RESULT(-1, 0 == drennic1_routbuf(h, buf, len, num, rw))) return false;
  }
  printf("  - routbuf test passed for buf of len %d MB\n", len / kMiB);

  // inbuf sums what routbuf has just left in buf, so the two calls cannot be swapped.
  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_inbuf(buf, len, rw, &sum))) return false;
  } else {
    if (!CHECK_RESULT(-1, 0 == drennic1_inbuf(h, buf, len, rw, &sum))) return false;
  }
  // With num 1 and len 1048576 the sum must be 1048576. The product is formed in int before it
  // meets the 64-bit sum, so num * len has to stay below 2^31.
  if (!CHECK_RESULT(-1, sum == (num*len))) return false;
  printf("  - inbuf test passed for buf of len %d MB\n", len / kMiB);

  // A quarter of a MiB, printed in bytes because small / kMiB would be 0.
  int small = 262144;
  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_appsmem(small))) return false;
  } else {
    if (!CHECK_RESULT(-1, 0 == drennic1_appsmem(h, small))) return false;
  }
  printf("  - appsmem test passed for len %d bytes\n", small);
  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_appsmem(len))) return false;
  } else {
    if (!CHECK_RESULT(-1, 0 == drennic1_appsmem(h, len))) return false;
  }
  printf("  - appsmem test passed for len %d MB\n", len / kMiB);

  // With a handle on the SDSP domain neither branch runs, so the check is skipped silently;
  // without a handle it runs whatever the domain.
  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_multithread(&res))) return false;
    puts("  - multithread test passed!");
  } else if (domain != SDSP_DOMAIN_ID) {
    if (!CHECK_RESULT(-1, 0 == drennic1_multithread(h, &res))) return false;
    puts("  - multithread test passed!");
  }

  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_thread_create(n))) return false;
  } else {
    if (!CHECK_RESULT(-1, 0 == drennic1_thread_create(h, n))) return false;
  }
  puts("  - brask thread create test passed!");

  // The first pass left 1048576 here, the very value expected again. Clearing it keeps a stale sum
  // from passing the second check.
  sum = 0;
  if (!domain_run(h)) {
    if (!CHECK_RESULT(-1, 0 == drennic_routbuf(buf1, len, num, rw))) return false;
    if (!CHECK_RESULT(-1, 0 == drennic_inbuf(buf1, len, rw, &sum))) return false;
  } else {
    if (!CHECK_RESULT(-1, 0 == drennic1_routbuf(h, buf1, len, num, rw))) return false;
    if (!CHECK_RESULT(-1, 0 == drennic1_inbuf(h, buf1, len, rw, &sum))) return false;
  }
  if (!CHECK_RESULT(-1, sum == (num*len))) return false;
  printf("  - non-coherent buffer to DSP test passed for buf of len %d MB\n", len / kMiB);
  return true;
}

// Both requests are made while a session is already open, so here an error is the wanted answer
// and 0 is the failure. The caller must first have found remote_session_control to be present.
// Either failure, or both, gives 0x200.
int session_negative_tests(int domain) {
  int nErr = 0;
  int32_t params[3] = {domain, -1, -1};
  int a = remote_session_control(1, params, sizeof params);
  if (a == 0) {
    nErr |= 0x200;
    puts("  - ERROR: Setting thread params after session open expected to fail, but passed");
  }
  int32_t offload[2] = {domain, 1};
  int b = remote_session_control(2, offload, sizeof offload);
  if (b == 0) {
    nErr |= 0x200;
    puts("  - ERROR: Requesting unsigned offload after session open expected to fail, but passed");
  }
  // Printed only when both calls were refused; one refusal and one acceptance leaves just the
  // ERROR line.
  if (a && b) puts("  - Thread params/unsigned PD negative test cases (calling after session open) passed !");
  return nErr;
}

// Queries 4 domains by 10 attributes, 40 calls in all, and judges the return codes only; the
// answer word is not read back. A null entry point or an unsupported-API code skips the test with
// 0, while another nonzero code ends it and becomes the result.
int capability_tests() {
  if (!remote_handle_control) {
    puts("  - Skipping DSP capabilities test as API not supported!");
    return 0;
  }
  for (int d = 0; d <= 3; ++d)
    for (int attr = 0; attr <= 9; ++attr) {
      int32_t query[3] = {d, attr, 0};
      int rc = remote_handle_control(2, query, sizeof query);
      if (rc == RZT_EUNSUPPORTEDAPI) {
        puts("  - Skipping DSP capabilities test as API not supported!");
        return 0;
      }
      if (rc) {
        printf("  - Error 0x%x: DSP capabilities test failed\n", rc);
        return rc;
      }
    }
  // Invalid queries: their answers are informative only.
  const int32_t invalid[4][2] = {{-1, 0}, {4, 0}, {0, -1}, {0, 10}};
  // The pairs lie just outside the valid ranges: domains -1 and 4, attributes -1 and 10. The first
  // one accepted ends the loop, and the function returns 0 either way.
  for (auto& q : invalid) {
    int32_t query[3] = {q[0], q[1], 0};
    if (remote_handle_control(2, query, sizeof query) == 0) break;
  }
  puts("  - DSP capabilities test passed!");
  return 0;
}

// The result of one of the calls that do not stop the group.
int report(int rc, const char* ok, const char* fail_fmt) {
  // rc is the only argument printed, so fail_fmt must hold exactly one int conversion.
  if (rc)
    printf(fail_fmt, rc);
  else
    puts(ok);
  return rc;
}

}  // namespace

// Returns 104 when a buffer cannot be had, -1 when a stop check fails, and otherwise the OR of the
// later results. That value is a set of merged bits, not one error code: 1 from one test and 0x200
// from another give 0x201, and a -1 hides all others. Callers can rely only on zero against
// nonzero.
int run_drennic(remote_handle64 h, int domain, int unsigned_pd) {
  int nErr = 0;
  int heap = 0;
  uint32_t flags = 0;
  int len = kMiB;
  uint8_t* buf = nullptr;
  uint8_t* buf1 = nullptr;
  bool domains = domain_run(h);

  puts("\nRunning basic hopcall tests...");
  standard_buffer_heap(domain, &heap, &flags);
  // The second allocation is tried only if the first succeeded, so on this path buf1 has nothing
  // to release and only buf is freed.
  if (!CHECK_ALLOC(104, 0 != (buf = (uint8_t *)tolvak_alloc(heap, flags, len))) ||
      !CHECK_ALLOC(104, 0 != (buf1 = (uint8_t *)tolvak_alloc(noncoherent_heap(domain), TOLVAK_HEAP_NONCOHERENT, len)))) {
    tolvak_free(buf);
    return 104;
  }

  // A failed stop check ends the group here, before the later tests run, so both buffers are
  // released on this path too.
  if (!basic_stop_checks(h, domain, buf, buf1)) {
    tolvak_free(buf);
    tolvak_free(buf1);
    printf("\n- Some basic hopcall tests failed, returned 0x%x !!\n", -1);
    return -1;
  }

  // The upper size is 314572800 = 300 * 1048576 bytes, which is where the 300 in the message comes
  // from; change both together.
  int rc = domains ? drennic1_malloc_in_dsp(h, kMiB, 314572800) : drennic_malloc_in_dsp(kMiB, 314572800);
  if (rc)
    printf("  - ERROR: Malloc in DSP tests failed, returned 0x%x!\n", rc);
  else
    printf("  - Malloc in DSP tests passed for upto %u MB!\n", 300u);
  nErr |= rc;

  if (!unsigned_pd) {
    rc = domains ? drennic1_KYQ_utils_test(h) : drennic_KYQ_utils_test();
    // Informative only: naming the DSP process is not a requirement.
    if (rc) printf("  - ERROR: KYQ_set_process_name failed on DSP, returned 0x%x!!\n", rc);
  }
  // Needs a handle and the CDSP domain; other combinations leave nErr untouched and print nothing.
  if (domains && domain == CDSP_DOMAIN_ID)
    nErr |= report(drennic1_plm_keld(h), "  - PLM KELD test passed !", "  - ERROR: PLM KELD test failed, err = 0x%x\n");
  nErr |= report(domains ? drennic1_pmu(h) : drennic_pmu(), "  - PMU counters test passed !",
                 "  - ERROR: PMU counters test failed, err = 0x%x\n");
  nErr |= report(domains ? drennic1_ctor_global(h) : drennic_ctor_global(), "  - Global constructor test passed !",
                 "  - ERROR: Global constructor test failed, err = 0x%x\n");
  nErr |= report(domains ? drennic1_ctor_local(h) : drennic_ctor_local(), "  - Local constructor test passed !",
                 "  - ERROR: Local constructor test failed, err = 0x%x\n");
  nErr |= report(domains ? drennic1_multithreading_memaligned(h) : drennic_multithreading_memaligned(),
                 "  - Multithreaded memaligned test passed !",
                 "  - ERROR: Multithreaded memaligned test failed, err = 0x%x\n");
  // This test takes no handle, so it can run only in a session without one. The session test below
  // is the reverse case: it needs a domain, and an entry point that may be null.
  if (!domains) nErr |= more_than_32_args_to_dsp();
  if (domains && remote_session_control) nErr |= session_negative_tests(domain);
  nErr |= run_reverse_rpc_tests(h, domain, 0);
  nErr |= non_ion_buf_to_dsp_test(h);
  nErr |= pointer_in_struct_array_test(h, 1000000, 20);
  nErr |= capability_tests();

  tolvak_free(buf);
  tolvak_free(buf1);
  if (nErr == 0)
    puts("\n- All basic hopcall tests passed !");
  else
    printf("\n- Some basic hopcall tests failed, returned 0x%x !!\n", nErr);
  return nErr;
}

// Passes 20 plain buffers and 15 buffers named by file descriptor in one call, then expects the
// DSP to have set their bytes to value. nErr doubles as the guard of the setup loops: after the
// first failure no later step runs, and control falls through to the shared cleanup.
int more_than_32_args_to_dsp(void) {
  const int nbufs = DRENNIC_MANY_BUFS, nhandles = DRENNIC_MANY_HANDLES, len = kMiB, value = 3;
  int nErr = 0;
  uint8_t** bufs = nullptr;
  uint8_t** dma_bufs = nullptr;
  int fds[DRENNIC_MANY_HANDLES];
  uint32_t offs[DRENNIC_MANY_HANDLES];
  printf("  - Sending %d bufs and %d dma handles (buf size: %d MB) in a single RPC call to DSP...\n", nbufs,
         nhandles, len / kMiB);

  if (!CHECK_ALLOC(104, 0 != (bufs = (uint8_t **)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, nbufs * sizeof(uint8_t *))))) {
    nErr = 104;
  } else {
    // Cleared at once so that, if a later allocation fails, the cleanup loop meets null entries
    // and not stray pointers. The same holds for dma_bufs.
    memset(bufs, 0, nbufs * sizeof(uint8_t*));
  }
  for (int i = 0; !nErr && i < nbufs; ++i)
    if (!CHECK_ALLOC(104, 0 != (bufs[i] = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, len))))
      nErr = 104;
  if (!nErr && !CHECK_ALLOC(104, 0 != (dma_bufs = (uint8_t **)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, nhandles * sizeof(uint8_t *))))) {
    nErr = 104;
  } else if (!nErr) {
    memset(dma_bufs, 0, nhandles * sizeof(uint8_t*));
  }
  for (int i = 0; !nErr && i < nhandles; ++i) {
    if (!CHECK_ALLOC(104, 0 != (dma_bufs[i] = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, len)))) {
      nErr = 104;
    } else if (!CHECK_ALLOC(14, -1 != (fds[i] = tolvak_to_fd(dma_bufs[i])))) {
      nErr = 14;
    } else {
      // Keeps the low 12 bits, the buffer's offset within a 4096-byte page: an address ending in
      // 0x5010 gives 0x010.
      offs[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dma_bufs[i]) & 0xfff);
    }
  }

  if (!nErr) {
    uint8_t** b = bufs;
    const uint32_t n = static_cast<uint32_t>(len);
    // The indices are written out by hand: b[0] to b[19] with a length each, then 15 triples of
    // descriptor, offset and length. DRENNIC_MANY_BUFS and DRENNIC_MANY_HANDLES must match them; a
    // smaller constant would make this call read past the arrays.
    nErr = drennic_more_than_32_args_to_dsp(
        value, nbufs, nhandles, b[0], len, b[1], len, b[2], len, b[3], len, b[4], len, b[5], len, b[6], len, b[7],
        len, b[8], len, b[9], len, b[10], len, b[11], len, b[12], len, b[13], len, b[14], len, b[15], len, b[16],
        len, b[17], len, b[18], len, b[19], len, fds[0], offs[0], n, fds[1], offs[1], n, fds[2], offs[2], n,
        fds[3], offs[3], n, fds[4], offs[4], n, fds[5], offs[5], n, fds[6], offs[6], n, fds[7], offs[7], n,
        fds[8], offs[8], n, fds[9], offs[9], n, fds[10], offs[10], n, fds[11], offs[11], n, fds[12], offs[12], n,
        fds[13], offs[13], n, fds[14], offs[14], n);
    if (nErr) {
      printf("    - ERROR: Sending more than 32 args to DSP failed with nErr 0x%x!\n", nErr);
    } else {
      // The break leaves only the inner loop, so a bad buffer is reported once, at its first wrong
      // byte, and the remaining buffers are still compared.
      for (int i = 0; i < nbufs; ++i)
        for (int k = 0; k < len; ++k)
          if (bufs[i][k] != value) {
            printf("    - ERROR: buffer contents do not match: buf[%d] should be %d but is %d\n", k, value,
                   bufs[i][k]);
            nErr = -1;
            break;
          }
      for (int i = 0; i < nhandles; ++i)
        for (int k = 0; k < len; ++k)
          if (dma_bufs[i][k] != value) {
            printf("    - ERROR: DMA buf contents do not match: dma_buf[%d] should be %d but is %d\n", k, value,
                   dma_bufs[i][k]);
            nErr = -1;
            break;
          }
    }
  }

  // Runs on success and failure alike. The elements go first, since the pointer array is needed to
  // reach them.
  if (bufs) {
    for (int i = 0; i < nbufs; ++i) tolvak_free(bufs[i]);
    tolvak_free(bufs);
  }
  if (dma_bufs) {
    for (int i = 0; i < nhandles; ++i) tolvak_free(dma_bufs[i]);
    tolvak_free(dma_bufs);
  }
  if (nErr == 0)
    puts("    - Sending more than 32 args to DSP test passed!");
  else
    printf("    - ERROR: Sending more than 32 args to DSP test failed with nErr 0x%x!\n", nErr);
  return nErr;
}

// Sends calloc memory in place of tolvak buffers, doubling from 1 to 256 MB, nine sizes in all.
// The largest, 268435456 bytes, still fits the int size. The first failure ends the sweep, with 1
// for a failed calloc or the call's own code.
int non_ion_buf_to_dsp_test(remote_handle64 h) {
  puts("  - Sending non-ION buffers to DSP...");
  for (int mb = 1; mb <= 256; mb *= 2) {
    int size = mb * kMiB;
    uint8_t* buffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1));
    if (!buffer) {
      printf("    - ERROR: malloc in HLOS failed for %d MB!\n", mb);
      return 1;
    }
    int64_t sum = 0;
    int nErr = domain_run(h) ? drennic1_inbuf(h, buffer, size, 0, &sum) : drennic_inbuf(buffer, size, 0, &sum);
    // Freed before the result is examined, so the early return below leaks nothing.
    free(buffer);
    if (nErr) {
      printf("    - ERROR: Non-ION buffer to DSP test failed for %d MB buffer with nErr 0x%x!\n", mb, nErr);
      return nErr;
    }
  }
  printf("    - Non-ION buffer to DSP test passed for upto %d MB!\n", 500);
  return 0;
}

// Sends n sequences of count integers, reached through pointers inside an array of structs, and
// compares the sums the DSP returns with sums formed here. It has only a handle-free call to test,
// so a session with a handle returns 0 at once.
int pointer_in_struct_array_test(remote_handle64 h, int count, int n) {
  if (domain_run(h)) return 0;
  int nErr = 0;
  int heap = 0;
  uint32_t flags = 0;
  int32_t* local_sums = nullptr;
  int32_t* remote_sums = nullptr;
  drennic_int_seq* seqs = nullptr;
  standard_buffer_heap(-1, &heap, &flags);
  puts("  - Sending pointers inside struct to DSP");
  if (!CHECK_ALLOC(104, 0 != (local_sums = (int32_t *)tolvak_alloc(heap, flags, n * sizeof(int32_t)))) ||
      !CHECK_ALLOC(104, 0 != (remote_sums = (int32_t *)tolvak_alloc(heap, flags, n * sizeof(int32_t)))) ||
      !CHECK_ALLOC(104, 0 != (seqs = (drennic_int_seq *)tolvak_alloc(heap, flags, n * sizeof(drennic_int_seq))))) {
    nErr = 104;
  } else {
    // Must follow the allocation directly: the cleanup frees n data pointers even when the fill
    // loop stopped early. seqs is allocated last, so a non-null seqs means this loop has run.
    for (int i = 0; i < n; ++i) seqs[i].data = nullptr;
  }
  for (int i = 0; !nErr && i < n; ++i) {
    if (!CHECK_ALLOC(104, 0 != (seqs[i].data = (int32_t *)tolvak_alloc(heap, flags, count * sizeof(int32_t))))) {
      nErr = 104;
      break;
    }
    seqs[i].dataLen = count;
    // Unsigned, so that wrapping past 32 bits is well defined. For count 1000000 the true sum
    // 499999500000 wraps to 1783293664, and the DSP's 32-bit sum has to wrap to the same value.
    uint32_t s = 0;
    for (int k = 0; k < count; ++k) {
      seqs[i].data[k] = k;
      s += static_cast<uint32_t>(k);
    }
    local_sums[i] = static_cast<int32_t>(s);
  }
  if (!nErr) {
    nErr = drennic_variable_no_of_buffers(seqs, n, remote_sums, n);
    if (nErr) {
      printf("    - ERROR: computing sum on DSP failed with nErr 0x%x!\n", nErr);
    } else {
      for (int i = 0; i < n; ++i)
        if (remote_sums[i] != local_sums[i]) {
          printf("    - ERROR: Remote sum %d doesn't match with local sum %d for buffer %d!\n", remote_sums[i],
                 local_sums[i], i);
          nErr = 1;
          break;
        }
    }
  }
  if (seqs)
    for (int i = 0; i < n; ++i) tolvak_free(seqs[i].data);
  tolvak_free(seqs);
  tolvak_free(remote_sums);
  tolvak_free(local_sums);
  if (nErr)
    puts("    - ERROR: Passing pointers in struct array to DSP failed !");
  else
    puts("    - Passing pointers in struct array to DSP passed !");
  return nErr;
}

// Tests calls that come back from the DSP to this side: a sum, then a map and unmap of rev_buf by
// descriptor. A nonzero migrated cuts the data from 4194304 to 32768 integers, that is from
// 16777216 to 131072 bytes, and leaves out the mapping part.
int run_reverse_rpc_tests(remote_handle64 h, int domain, int migrated) {
  int nErr = 0;
  int heap = 0;
  uint32_t flags = 0;
  int count = migrated ? 32768 : 4194304;
  int buflen = count * static_cast<int>(sizeof(int));
  int* sum_buf = nullptr;
  int* rev_buf = nullptr;
  int rev_fd = -1;
  standard_buffer_heap(domain, &heap, &flags);
  puts("  - Running reverse RPC tests...");
  if (!CHECK_ALLOC(104, 0 != (sum_buf = (int *)tolvak_alloc(heap, flags, buflen))) ||
      !CHECK_ALLOC(104, 0 != (rev_buf = (int *)tolvak_alloc(heap, flags, buflen)))) {
    nErr = 104;
  } else {
    // The descriptor is used only by the mapping test, but failing to get it stops the sum test as
    // well.
    rev_fd = tolvak_to_fd(rev_buf);
    if (!CHECK_ALLOC(14, rev_fd != -1)) nErr = 14;
  }
  if (!nErr) {
    // Needs 64 bits: for 4194304 integers the sum is 8796090925056.
    int64_t local = 0;
    for (int i = 0; i < count; ++i) {
      sum_buf[i] = i;
      local += i;
    }
    puts("    - Running reverse RPC sum test..");
    int64_t value = 0;
    int rc = domain_run(h) ? drennic1_rev_sum(h, sum_buf, count, &value) : drennic_rev_sum(sum_buf, count, &value);
    if (rc) {
      printf("      - Error: Reverse RPC sum failed for buflen %d with ret 0x%x\n", buflen, rc);
      nErr = rc;
    } else if (value == local) {
      printf("      - Reverse RPC sum passed for len %d!\n", buflen);
    } else {
      printf("      - Error: Remote sum %lld does not match with local sum %lld\n", static_cast<long long>(value),
             static_cast<long long>(local));
      nErr = 1;
    }
    // Runs even when the sum test failed; its codes are ORed onto that result.
    if (!migrated) {
      puts("    - Running reverse RPC remote map/unmap test..");
      uint32_t va = 0;
      rc = domain_run(h) ? drennic1_rev_mmap(h, rev_fd, buflen, &va) : drennic_rev_mmap(rev_fd, buflen, &va);
      nErr |= rc;
      if (rc) {
        printf("      - Error: Reverse RPC mmap failed for fd 0x%x, len %d with ret 0x%x\n", rev_fd, buflen, rc);
      } else {
        printf("      - Reverse RPC mmap passed and returned remote VA 0x%x for fd 0x%x of len %d\n", va, rev_fd,
               buflen);
        // Unmapping needs the address and length of the mapping just made, so it is tried only
        // after a successful map.
        rc = domain_run(h) ? drennic1_rev_munmap(h, va, buflen) : drennic_rev_munmap(va, buflen);
        nErr |= rc;
        if (rc)
          printf("      - Error: Reverse RPC munmap failed for remote VA 0x%x of len %d with ret 0x%x\n", va, buflen,
                 rc);
        else
          printf("      - Reverse RPC unmap passed for remote VA 0x%x of len %d\n", va, buflen);
      }
    }
  }
  tolvak_free(sum_buf);
  tolvak_free(rev_buf);
  if (nErr == 0)
    puts("    - All reverse RPC tests passed!");
  else
    printf("    - Error 0x%x: some reverse RPC tests failed\n", nErr);
  return nErr;
}
// clang-format on
