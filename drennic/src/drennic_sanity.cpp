// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// Suite driver: settings, session requests, the domain handle and the
// groups in bit order. Each group lives in its own source beside this one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

// Checks of the driver and of the groups built with it log under the
// suite's one source name, which station log parsers match.
static const char kCheckFile[] = "drennic/src/drennic_sanity";

// Overwritten from -m at the start of call_sanity_tests, before a group can ask
// standard_buffer_heap for its heap.
int g_smmu_enabled = 1;

// The two formats differ in more than the number base: the hex one says "Error", the decimal one
// "error". Code 104 is logged as 68 by the first and as 104 by the second.
void drennic_log_check(const char* file, int line, bool hex, int code, const char* expr) {
  if (hex)
    __android_log_print(ANDROID_LOG_ERROR, __progname, "%s:%d::Error: %x: %s\n", file, line,
                        static_cast<unsigned>(code), expr);
  else
    __android_log_print(ANDROID_LOG_ERROR, __progname, "%s:%d::error: %d: %s\n", file, line, code, expr);
}

namespace {

const char* const kDomainNames[] = {"adsp", "mdsp", "sdsp", "cdsp"};
// Indexed by domain number, like kDomainNames, so the order must follow the *_DOMAIN_ID values:
// entry 3 is cdsp.
const char* const kDrennicUris[] = {
    "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=adsp",
    "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=mdsp",
    "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=sdsp",
    "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=cdsp",
};
const char kSensorsAttachUri[] = "'\":;./\\attachuserpd&_dom=sdsp";

}  // namespace

// Negative numbers give null too, including -1 for the default domain, so test the result before
// printing it.
const char* domain_name(int domain) {
  return (domain >= 0 && domain <= 3) ? kDomainNames[domain] : nullptr;
}

// Depends on g_smmu_enabled being set first. With -m 0, domain 2 gets the contiguous heap, while
// domains 0 and 3 stay on the system heap because the setting is consulted for domains 1 and 2
// only.
void standard_buffer_heap(int domain, int* heap, uint32_t* flags) {
  if (domain == -1) {
    *heap = 0;
    *flags = TOLVAK_HEAP_DEFAULT;
  } else if ((domain == MDSP_DOMAIN_ID || domain == SDSP_DOMAIN_ID) && g_smmu_enabled == 0) {
    *heap = TOLVAK_HEAP_ID_CONTIG;
    *flags = TOLVAK_DEFAULT_FLAGS;
  } else {
    *heap = TOLVAK_HEAP_ID_SYSTEM;
    *flags = TOLVAK_DEFAULT_FLAGS;
  }
}

void attach_sensors_pd(void) {
  static bool attached = false;
  static remote_handle64 attach_handle = 0;
  if (attached) return;
  // Set before the open, so a failed attempt is not repeated either.
  attached = true;
  // The result does not matter: without it the groups still run.
  remote_handle64_open(kSensorsAttachUri, &attach_handle);
}

// ---------------------------------------------------------------- driver

int set_thread_params(int domain, int stack_size, int prio, int flags) {
  (void)flags;
  // 16384 and 192 both count as "leave unchanged"; only when the two coincide is there nothing to
  // send.
  if (stack_size == 16384 && prio == 192) return 0;
  if (domain == -1)
    puts("\nSetting DSP user PD thread parameters for all domains");
  else
    printf("\nSetting DSP user PD thread parameters for domain %d\n", domain);
  // Slot order is domain, priority, stack size, with -1 left in a slot that is not being changed.
  // The command-line defaults send {-1, 96, 20480}.
  int32_t req[3] = {domain, -1, -1};
  if (stack_size != -1 && stack_size != 16384) {
    req[2] = stack_size;
    printf("  - Updating DSP user PD thread stack size to %d\n", stack_size);
  }
  if (prio != -1 && prio != 192) {
    req[1] = prio;
    printf("  - Updating DSP user PD thread priority to %d\n", prio);
  }
  int nErr = remote_session_control(1, req, sizeof req);
  if (nErr) {
    printf("ERROR 0x%x: remote_session_control failed to set thread params\n", nErr);
    return nErr;
  }
  puts("  - Successfully set remote user PD thread parameter(s)");
  return 0;
}

int request_unsigned_offload(int domain, int unsigned_pd, int flags) {
  (void)flags;
  if (!unsigned_pd) return 0;
  if (domain == -1)
    puts("\nRequesting unsigned offload for all domains");
  else
    printf("\nRequesting unsigned offload for domain %d\n", domain);
  int32_t req[2] = {domain, 1};
  int nErr = remote_session_control(2, req, sizeof req);
  if (nErr) {
    printf("ERROR 0x%x: remote_session_control failed to set unsigned module request\n", nErr);
    return nErr;
  }
  puts("  - Successfully request unsigned module offload");
  return 0;
}

remote_handle64 open_drennic_handle(int domain) {
  printf("\nRunning hopcall domains tests on domain %d\n", domain);
  // Guards the index into kDrennicUris. The default handle doubles as the failure value, which is
  // unambiguous because the driver calls this only when a domain was given.
  if (domain > 3 || domain < 0) {
    printf("  - ERROR: %s: unsupported domain %d\n", "open_drennic_handle", domain);
    return DEFAULT_DOMAIN_HANDLE;
  }
  // Has to precede the open below, so that the sensors PD attachment is attempted before the test
  // handle is requested.
  if (domain == SDSP_DOMAIN_ID) attach_sensors_pd();
  remote_handle64 h = DEFAULT_DOMAIN_HANDLE;
  int nErr = drennic1_open(kDrennicUris[domain], &h);
  if (nErr) {
    printf("  - ERROR 0x%x: Failed to open hopcall tests handle for domain %d\n", nErr, domain);
    return DEFAULT_DOMAIN_HANDLE;
  }
  printf("  - Successfully opened hopcall tests handle 0x%x to domain %d, uri %s\n", static_cast<unsigned>(h),
         domain, kDrennicUris[domain]);
  return h;
}

namespace {

struct Group {
  int bit;
  // Null for a row that has a bit but nothing to run.
  int (*run)(remote_handle64 h, int domain, int smmu, int unsigned_pd, int migrate, int qos_bufsize,
             int qos_iterations);
};

// Adapters from the driver's settings to each group's arguments; a group
// not built into this program reports -2 here and is not run.
constexpr int kNotBuilt = -2;
// Testing fn checks whether a weakly bound group was linked in; call is evaluated only if it was.
// The call text uses the lambda's parameter names, so renaming one breaks the rows below. Having
// no captures, the lambda converts to the plain function pointer that Group stores.
#define ADAPT(fn, call) \
  [](remote_handle64 h, int domain, int smmu, int unsigned_pd, int migrate, int qos_bufsize, int qos_iterations) { \
    (void)h, (void)domain, (void)smmu, (void)unsigned_pd, (void)migrate, (void)qos_bufsize, (void)qos_iterations;   \
    return fn ? call : kNotBuilt;                                                                                    \
  }

// Rows run from top to bottom. Migration moves the session to another PD, so it stays last and the
// other groups run before the move.
const Group kGroups[] = {
    {1, ADAPT(run_drennic, run_drennic(h, domain, unsigned_pd))},
    {2, ADAPT(run_hopcall_inrout_tests, run_hopcall_inrout_tests(h, domain))},
    {4, ADAPT(run_dmahandle_tests, run_dmahandle_tests(h, domain, smmu))},
    {8, ADAPT(run_dl_tests, run_dl_tests(domain))},
    {16, ADAPT(run_dl_perf_tests, run_dl_perf_tests(domain))},
    {32, ADAPT(run_qos_control_test, run_qos_control_test(h, domain, 1, qos_bufsize, qos_iterations))},
    {64, ADAPT(run_qos_control_test, run_qos_control_test(h, domain, 2, qos_bufsize, qos_iterations))},
    {128, ADAPT(run_rpcperf_tests, run_rpcperf_tests(domain, smmu))},
    {256, ADAPT(run_benchmark_tests, run_benchmark_tests(domain))},
    {512, ADAPT(run_remotehandle64_tests, run_remotehandle64_tests(h, domain, smmu))},
    {1024, nullptr},  // power tests: the bit only suppresses a flush
    {2048, ADAPT(run_unsigned_pd_tests, run_unsigned_pd_tests(unsigned_pd))},
    {4096, ADAPT(run_migrate_to_wex, run_migrate_to_wex(h, migrate, domain))},
};
#undef ADAPT

}  // namespace

// Applies the session requests, opens the handle if a domain was given, runs the groups and closes
// the handle. A failing group does not stop the later ones. Codes are or-ed, so 104 and 2 come
// back as 106: nonzero means failure, but the value need not be a single group's code.
int call_sanity_tests(int domain, int smmu, int stack_size, int prio, int qos_bufsize, int qos_iterations,
                      int unsigned_pd, int perf_only, int skip_mask, int migrate) {
  int nErr = 0;
  remote_handle64 h = DEFAULT_DOMAIN_HANDLE;
  g_smmu_enabled = smmu;

  // Weakly bound: a library without session control skips both requests.
  if (remote_session_control) {
    // Both requests come before the handle is opened, so a refusal can return directly with
    // nothing to close.
    if (!CHECK_RESULT(nErr, 0 == (nErr = set_thread_params(domain, stack_size, prio, 0)))) return nErr;
    if (!CHECK_RESULT(nErr, 0 == (nErr = request_unsigned_offload(domain, unsigned_pd, 0)))) return nErr;
  }

  if (domain == -1) {
    puts("\nRunning non-domains tests on default domain..");
  } else if (!CHECK_RESULT(-1, DEFAULT_DOMAIN_HANDLE != (h = open_drennic_handle(domain)))) {
    return -1;
  }

  // This path ignores skip_mask; a group that is not linked in counts as 0.
  if (perf_only) {
    int a = run_rpcperf_tests ? run_rpcperf_tests(domain, smmu) : 0;
    int b = run_benchmark_tests ? run_benchmark_tests(domain) : 0;
    nErr = a | b;
  } else {
    for (const Group& g : kGroups) {
      if (skip_mask & g.bit) continue;
      if (g.run) {
        int rc = g.run(h, domain, smmu, unsigned_pd, migrate, qos_bufsize, qos_iterations);
        // Reserves -2: a group must not use it as its own error code, or the result would be
        // dropped here.
        if (rc == kNotBuilt) continue;
        nErr |= rc;
      }
      // Pushes out finished groups' output, so it is not lost in the buffer if a later group
      // crashes. The null 1024 row reaches this line too.
      fflush(stdout);
    }
  }

  // Only a default-domain run still has the default handle here, since a failed open has already
  // returned.
  if (h != DEFAULT_DOMAIN_HANDLE) {
    int rc = drennic1_close(h);
    nErr |= rc;
    if (rc)
      printf("ERROR 0x%x: Failed to close hopcall tests handle 0x%x to domain %d\n", rc, static_cast<unsigned>(h),
             domain);
    else
      puts("\n- Closed hopcall tests handle !");
  }
  if (nErr == 0) puts("\nAll sanity tests passed!");
  return nErr;
}
// clang-format on
