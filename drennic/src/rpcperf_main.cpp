// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// Call-overhead group (bit 128, also run by -r): how much time the
// framework adds to an empty call and to calls carrying a buffer either way.
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

// Times empty calls and calls with buffers from 32K to 16M, and prints the average overhead of
// each kind as a table row. run_rpcperf_tests drives it: it opens a handle if a domain is given,
// makes the QoS request, times the empty calls and passes the handle to measure_buffers. That
// allocates two buffers per size and has time_buffer_calls run and print each direction. A handle
// still equal to DEFAULT_DOMAIN_HANDLE goes with the non-domain run, and domain_run(h) picks
// between the rpcperf1_ and rpcperf_ stubs. Error codes travel back up as return values, and the
// handle is closed after the measurements.
static const char kCheckFile[] = "drennic/src/rpcperf_main";

namespace {

// Indexed by domain number, so the order adsp, mdsp, sdsp, cdsp must stay 0 to 3 and match the
// range check in open_rpcperf_handle.
const char* const kRpcperfUris[] = {
    "file:///librpcperf1_skel.so?rpcperf1_skel_handle_invoke&_modver=1.0&_dom=adsp",
    "file:///librpcperf1_skel.so?rpcperf1_skel_handle_invoke&_modver=1.0&_dom=mdsp",
    "file:///librpcperf1_skel.so?rpcperf1_skel_handle_invoke&_modver=1.0&_dom=sdsp",
    "file:///librpcperf1_skel.so?rpcperf1_skel_handle_invoke&_modver=1.0&_dom=cdsp",
};
// Each size is a whole number of K or M, because print_rpc_statistic divides without a remainder.
const int kSizes[] = {32 * 1024, 64 * 1024, 128 * 1024, 1048576, 4 * 1048576, 8 * 1048576, 16 * 1048576};
constexpr int kNoopCalls = 10000;
constexpr int kBufferCalls = 1000;

long long now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000ll + tv.tv_usec;
}

// Every failure is printed here and comes back as DEFAULT_DOMAIN_HANDLE, the one value the caller
// tests for.
remote_handle64 open_rpcperf_handle(int domain) {
  if (domain > 3 || domain < 0) {
    printf("  - ERROR: %s: unsupported domain %d\n", "open_rpcperf_handle", domain);
    return DEFAULT_DOMAIN_HANDLE;
  }
  if (domain == SDSP_DOMAIN_ID) attach_sensors_pd();
  remote_handle64 h = DEFAULT_DOMAIN_HANDLE;
  int nErr = rpcperf1_open(kRpcperfUris[domain], &h);
  if (nErr) {
    printf("  - ERROR 0x%x: Failed to open rpcperf handle for domain %d\n", nErr, domain);
    return DEFAULT_DOMAIN_HANDLE;
  }
  if (h != DEFAULT_DOMAIN_HANDLE)
    printf("  - Successfully opened rpcperf handle 0x%x to domain %d, uri %s\n", static_cast<unsigned>(h), domain,
           kRpcperfUris[domain]);
  return h;
}

// Elapsed time less the DSP's own, never below 0.
long long overhead(long long elapsed, uint64_t dsp_time) {
  // With 50 us elapsed and 20 on the DSP this gives 30; with 60 on the DSP it gives 0. The cast
  // keeps the comparison signed, since an unsigned difference would wrap to a huge number.
  return elapsed > static_cast<long long>(dsp_time) ? elapsed - static_cast<long long>(dsp_time) : 0;
}

// 1000 timed calls carrying the buffer in (inbuf) or back (routbuf), then
// the row; the first failing call ends them with its code.
int time_buffer_calls(remote_handle64 h, bool in, uint8_t* buf, int bufsize) {
  bool domains = domain_run(h);
  long long total = 0;
  for (int iter = 0; iter < kBufferCalls; ++iter) {
    // Reset for each call, so a time from the previous iteration cannot be subtracted again.
    uint64_t dsp_time = 0;
    long long t0 = now_us();
    int nErr = in ? (domains ? rpcperf1_inbuf(h, buf, bufsize, &dsp_time) : rpcperf_inbuf(buf, bufsize, &dsp_time))
                  : (domains ? rpcperf1_routbuf(h, buf, bufsize, &dsp_time) : rpcperf_routbuf(buf, bufsize, &dsp_time));
    long long t1 = now_us();
    if (nErr) {
      printf(in ? "ERROR 0x%x: RPC call for inbuf failed for size %d (iter %d)\n"
                : "ERROR 0x%x: RPC call for outbuf failed for size %d (iter %d)\n",
             nErr, bufsize, iter);
      return nErr;
    }
    total += overhead(t1 - t0, dsp_time);
  }
  // Integer division drops the fraction: a total of 1999 us over 1000 calls prints as 1 us.
  print_rpc_statistic(bufsize, total / kBufferCalls, in ? "inbuf" : "outbuf");
  return 0;
}

int measure_buffers(remote_handle64 h, int domain, int smmu) {
  bool domains = domain_run(h);
  int heap = TOLVAK_HEAP_ID_SYSTEM;
  // Domain 2 with smmu 0 takes the contiguous heap, while domain 3 with smmu 0 stays on the system
  // heap.
  if ((domain == MDSP_DOMAIN_ID || domain == SDSP_DOMAIN_ID) && smmu == 0) heap = TOLVAK_HEAP_ID_CONTIG;
  for (int bufsize : kSizes) {
    // Both start null because && stops at a failed inbuf, and the cleanup below then still reads
    // outbuf.
    uint8_t* inbuf = nullptr;
    uint8_t* outbuf = nullptr;
    bool ok;
    if (!domains)
      ok = CHECK_ALLOC(104, 0 != (inbuf = (uint8_t*)tolvak_alloc(0, TOLVAK_HEAP_DEFAULT, bufsize))) &&
           CHECK_ALLOC(104, 0 != (outbuf = (uint8_t*)tolvak_alloc(0, TOLVAK_HEAP_DEFAULT, bufsize)));
    else if (heap == TOLVAK_HEAP_ID_CONTIG)
      ok = CHECK_ALLOC(104, 0 != (inbuf = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_CONTIG, TOLVAK_DEFAULT_FLAGS, bufsize))) &&
           CHECK_ALLOC(104, 0 != (outbuf = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_CONTIG, TOLVAK_DEFAULT_FLAGS, bufsize)));
    else
      ok = CHECK_ALLOC(104, 0 != (inbuf = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, bufsize))) &&
           CHECK_ALLOC(104, 0 != (outbuf = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, bufsize)));
    if (!ok) {
      tolvak_free(inbuf);
      tolvak_free(outbuf);
      return 104;
    }
    memset(inbuf, 0, bufsize);
    int nErr = time_buffer_calls(h, true, inbuf, bufsize);
    if (nErr == 0) {
      memset(outbuf, 0, bufsize);
      nErr = time_buffer_calls(h, false, outbuf, bufsize);
    }
    // Freed before the error is looked at, so a failed call leaves neither buffer behind.
    tolvak_free(inbuf);
    tolvak_free(outbuf);
    if (nErr) return nErr;
  }
  return 0;
}

}  // namespace

void print_rpc_statistic(int size, long long average_us, const char* name) {
  char size_text[20];
  char avg_text[20];
  printf("[%s", name);
  int n = size >= 1048576 ? snprintf(size_text, sizeof size_text, "%dM", size / 1048576)
                          : snprintf(size_text, sizeof size_text, "%dK", size / 1024);
  // snprintf returns the length it wanted to write, so 20 or more means the text was cut off.
  if (n < 0 || n >= static_cast<int>(sizeof size_text)) {
    printf("\nERROR %d in printing RPCperf stat (bufsize %d bytes)\n", n, size);
    return;
  }
  // Name and size share 13 columns: "inbuf" and "32K" take 8, which leaves 5 blanks between them.
  int pad = 13 - static_cast<int>(strlen(name) + strlen(size_text));
  if (pad > 0) printf("%*s", pad, "");
  printf("%s]   |", size_text);
  n = snprintf(avg_text, sizeof avg_text, "%lld us", average_us);
  if (n < 0 || n >= static_cast<int>(sizeof avg_text)) {
    printf("\nERROR %d in printing RPCperf stat (overhead %lld us)\n", n, average_us);
    return;
  }
  if (n < 15) printf("%*s", 15 - n, "");
  printf("%s\n", avg_text);
}

int run_rpcperf_tests(int domain, int smmu) {
  int nErr = 0;
  remote_handle64 h = DEFAULT_DOMAIN_HANDLE;
  int32_t request[2] = {1, 0};  // PM QoS, latency 0
  int qos;
  if (domain == -1) {
    puts("\nGetting rpcperf numbers...");
    // The function's address is tested first, because a library without it would leave a null
    // pointer to call.
    qos = remote_handle_control ? remote_handle_control(1, request, sizeof request) : RZT_EUNSUPPORTEDAPI;
  } else {
    printf("\nGetting rpcperf numbers for domain %d\n", domain);
    if (!CHECK_RESULT(-1, DEFAULT_DOMAIN_HANDLE != (h = open_rpcperf_handle(domain)))) return -1;
    qos = remote_handle64_control ? remote_handle64_control(h, 1, request, sizeof request) : RZT_EUNSUPPORTEDAPI;
  }
  if (qos) {
    printf("  - ERROR: Failed to set QoS mode with nErr 0x%x!!\n", qos);
  } else {
    puts("\nTest              | Avg RPC overhead (usec)");
    puts("-------------------------------------------");
    long long total = 0;
    for (int i = 0; i < kNoopCalls; ++i) {
      long long t0 = now_us();
      if (domain_run(h))
        rpcperf1_noop(h);
      else
        rpcperf_noop();
      total += now_us() - t0;
    }
    print_rpc_statistic(0, total / kNoopCalls, "noop");
    nErr = measure_buffers(h, domain, smmu);
  }
  if (domain_run(h)) {
    int rc = rpcperf1_close(h);
    if (rc)
      printf("ERROR 0x%x: Failed to close rpcperf handle 0x%x to domain %d\n", rc, static_cast<unsigned>(h), domain);
    else
      puts("\n- Closed rpcperf handle !");
    // A close error counts only if nothing failed earlier, so the first error is the one returned.
    if (nErr == 0) nErr = rc;
  }
  if (nErr == 0) printf("\n- Successfully got all rpcperf numbers (averaged over %d RPC calls) !\n", kBufferCalls);
  return nErr;
}
// clang-format on
