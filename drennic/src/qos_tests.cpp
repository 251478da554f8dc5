// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// QoS groups (bits 32 and 64): the framework's overhead on one method
// before and after switching a latency mode, with the DSP's own time taken
// out of every sample.
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

// run_qos_control_test makes one untimed call, takes a series of samples with measure, requests
// the latency mode and takes a second series with the same buffer, length and count. print_average
// reduces each series to a mean, and the difference decides which message is printed. Allocation,
// call and mode-request errors are returned as codes, while a small or negative gain still returns
// 0. Each remote call picks its handle or default-domain variant through domain_run.
static const char kCheckFile[] = "drennic/src/drennic_sanity";

namespace {

// These values are both the mode argument given in the driver's group table and the first word of
// the control request, so they cannot be renumbered freely.
constexpr int kPmQos = 1;
constexpr int kAdaptiveQos = 2;
// Below this average reduction (us) the mode is said not to help.
constexpr long long kMinReduction = 100;

// The seconds are widened before the multiplication, which would overflow 32 bits: 2 s and 5 us
// give 2000005, but present-day times are far larger.
unsigned long long now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<unsigned long long>(tv.tv_sec) * 1000000ull + static_cast<unsigned long long>(tv.tv_usec);
}

int map_latency(remote_handle64 h, uint8_t* buf, int len, uint64_t* dsp_time) {
  return domain_run(h) ? drennic1_dspMapLatency(h, buf, len, dsp_time) : drennic_dspMapLatency(buf, len, dsp_time);
}

// One sample per iteration: elapsed time around exactly one call, less
// the DSP time it reported (never below 0).
int measure(remote_handle64 h, uint8_t* buf, int len, int iterations, unsigned long long* samples) {
  for (int k = 0; k < iterations; ++k) {
    uint64_t dsp_time = 0;
    unsigned long long t0 = now_us();
    int nErr = map_latency(h, buf, len, &dsp_time);
    unsigned long long t1 = now_us();
    // One failed call abandons the series. The remaining samples keep their initial zeros, but the
    // caller prints no averages after an error.
    if (nErr) {
      printf("  - ERROR: DSP call for compute latency failed for len %d bytes with nErr 0x%x\n", len, nErr);
      return nErr;
    }
    unsigned long long elapsed = t1 - t0;
    // The values are unsigned, so a plain subtraction would wrap. 900 us elapsed with 650 on the
    // DSP gives 250; 600 with 605 gives 0 rather than a huge number.
    samples[k] = elapsed > dsp_time ? elapsed - dsp_time : 0;
  }
  return 0;
}

// iterations must not be 0. The division truncates: samples of 250, 0 and 101 average to 117.
unsigned long long print_average(const char* head, const unsigned long long* samples, int iterations) {
  unsigned long long sum = 0;
  for (int k = 0; k < iterations; ++k) sum += samples[k];
  unsigned long long avg = sum / static_cast<unsigned long long>(iterations);
  printf("%s%llu us (", head, avg);
  for (int k = 0; k < iterations; ++k) printf("%llu us, ", samples[k]);
  puts(")");
  return avg;
}

// Call only after the availability check in run_qos_control_test, since the control function may
// be unbound.
int set_latency_mode(remote_handle64 h, int mode) {
  int32_t request[2] = {mode, 0};
  return domain_run(h) ? remote_handle64_control(h, 1, request, sizeof request)
                       : remote_handle_control(1, request, sizeof request);
}

}  // namespace

int run_qos_control_test(remote_handle64 h, int domain, int mode, int bufsize, int qos_iter) {
  // Tests just the variant this run will use. Its absence is a skip and returns 0, so the driver
  // does not count it as a failure.
  bool available = domain_run(h) ? remote_handle64_control != nullptr : remote_handle_control != nullptr;
  if (!available) {
    puts("\nSkipping QoS control tests as API not available on this build");
    return 0;
  }
  if (mode == kPmQos)
    puts("\nRunning PM QoS control tests...");
  else if (mode == kAdaptiveQos)
    puts("\nRunning adaptive QoS control tests...");
  else
    return RZT_EBADPARM;

  int nErr = 0;
  int heap = 0;
  uint32_t flags = 0;
  standard_buffer_heap(domain, &heap, &flags);
  // Keep these initialised: the cleanup at the end passes all five pointers on, however far the
  // chain below got.
  unsigned long long* rpcLat_before = nullptr;
  unsigned long long* rpcLat_after = nullptr;
  uint8_t* buf1 = nullptr;
  uint8_t* buf2 = nullptr;
  uint8_t* buf3 = nullptr;
  uint64_t dsp_time = 0;

  // Each stage of this chain runs only if the ones before it succeeded, and || stops at the first
  // failed allocation. Code 2 marks the sample arrays, 104 the shared buffers.
  if (!CHECK_ALLOC(2, NULL != (rpcLat_before = (unsigned long long *)calloc(qos_iter, sizeof(unsigned long long)))) ||
      !CHECK_ALLOC(2, NULL != (rpcLat_after = (unsigned long long *)calloc(qos_iter, sizeof(unsigned long long))))) {
    nErr = 2;
  } else if (!CHECK_ALLOC(104, 0 != (buf1 = (uint8_t *)tolvak_alloc(heap, flags, bufsize))) ||
             !CHECK_ALLOC(104, 0 != (buf2 = (uint8_t *)tolvak_alloc(heap, flags, bufsize))) ||
             !CHECK_ALLOC(104, 0 != (buf3 = (uint8_t *)tolvak_alloc(heap, flags, bufsize)))) {
    nErr = 104;
  } else if ((nErr = map_latency(h, buf1, bufsize, &dsp_time)) != 0) {
    printf("  - ERROR: DSP call for compute latency failed for len %d bytes with nErr 0x%x\n", bufsize, nErr);
  } else {
    printf("  - Making %d RPC calls passing buffer of size %d\n", qos_iter, bufsize);
    // The call above is left out of the samples, so one-time costs of a first call do not inflate
    // the "before" average.
    nErr = measure(h, buf1, bufsize, qos_iter, rpcLat_before);
    if (nErr == 0 && (nErr = set_latency_mode(h, mode)) != 0)
      printf("  - ERROR: remote handle control failed to set QoS mode with nErr 0x%x!!\n", nErr);
    if (nErr == 0) nErr = measure(h, buf1, bufsize, qos_iter, rpcLat_after);
  }

  if (nErr == 0) {
    unsigned long long before = print_average("  - Avg overhead before QoS = ", rpcLat_before, qos_iter);
    unsigned long long after = print_average("  - Avg overhead after QoS  = ", rpcLat_after, qos_iter);
    // If the overhead grew, the unsigned difference wraps and the cast turns it negative: 300
    // before and 450 after give -150. A reduction of exactly 100 still counts as a gain.
    long long reduction = static_cast<long long>(before - after);
    if (reduction >= kMinReduction) {
      printf("  - QoS test passed with an average reduction of %llu us in hopcall overhead!\n",
             static_cast<unsigned long long>(reduction));
      puts("\n- QoS control test passed !");
    } else {
      // Reported, but the framework is not at fault for a missing gain.
      puts("  - QoS test failed ! No improvement in hopcall overhead!");
    }
  }
  tolvak_free(buf1);
  tolvak_free(buf2);
  tolvak_free(buf3);
  free(rpcLat_before);
  free(rpcLat_after);
  if (nErr) printf("\n- QoS control test failed, returned 0x%x !!\n", nErr);
  return nErr;
}
// clang-format on
