// drennic: remote-call framework tests against one DSP domain.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "drennic_groups.h"

namespace {

// Turns the command line into a Settings record, hands it to call_sanity_tests and converts the
// combined error code into an exit status. parse checks each option as getopt delivers it, and a
// refusal ends the run with the usage text before the environment or a DSP is touched. The library
// path goes into the environment ahead of the first remote call. The stability group, if asked
// for, runs after the driver has returned, and its code is or-ed into the same result.
const char* const kUsage[] = {
    "usage:",
    "",
    "  Recommended:",
    "      ./drennic      (Run full sanity test suite on CDSP)",
    "      ./drennic -d 0 (On ADSP)",
    "      ./drennic -d 2 (On KOVA)",
    "      ./drennic -u   (Run full unsigned PD sanity tests on CDSP)",
    "",
    "  Options:",
    "",
    "  -d domain: Specifies which domain to run tests on (Optional argument)",
    "       0  : ADSP",
    "       1  : MDSP (unsupported)",
    "       2  : KOVA",
    "       3  : CDSP",
    "       Not passing any domain will run non-domains tests",
    "",
    "  -l white-list option : disable particular test-case ",
    "       1    : run_drennic",
    "       2    : run_hopcall_inrout_tests",
    "       4    : run_dmahandle_tests",
    "       8    : run_dl_tests",
    "       16   : run_dl_perf_tests",
    "       32   : run_qos_control_test [PM QoS]",
    "       64   : run_qos_control_test [Adaptive QoS]",
    "       128  : run_rpcperf_tests ",
    "       256  : run_benchmark_tests ",
    "       512  : run_remotehandle64_tests ",
    "       1024 : run_kyq_power_tests ",
    "       2048 : run_unsigned_pd_tests ",
    "       4096 : run_migrate_to_wex ",
    "",
    "  -u: Run tests on unsigned PD",
    "        (Signed PD by default)",
    "",
    "  -r: Run only Hopcall/PLM performance tests",
    "",
    "  -s: Run stability tests also (OFF by default)",
    "        Runs on domain 3 (CDSP) by default",
    "",
    "  -z: Run migrate to WEX PD test",
    "",
    "  -t stack_size: DSP user PD thread stack size",
    "        (4 MB by default)",
    "",
    "  -p priority: DSP user PD thread priority",
    "        (96 by default)",
    "",
    "  -m 0/1: is there SMMU stage 1 for KOVA ? ",
    "        (1 by default)",
    "",
    "  -b bufsize: Buffer size for QoS test",
    "        (512k by default)",
    "",
    "  -q n_iter: Number of iterations to run the QoS test",
    "        (10 by default)",
    "",
    "  Example:",
    "  ./drennic -d 3 -t 32768 -p 150",
};

void print_usage() {
  for (const char* line : kUsage) printf("%s\n", line);
  printf("\n");
}

// Lowest -t value accepted, inclusive. set_thread_params takes exactly 16384 to mean "no change",
// so -t 16384 passes the check here but puts no stack size into the request.
constexpr int kMinStackSize = 16384;
const char kLibraryPath[] = "/vendor/lib/trobe/adsp/tests;/vendor/lib/trobe/adsp;/vendor/dsp";

// These initial values hold for every option that is absent. A domain of -1 cannot be given with
// -d; it stands for the default domain, for which call_sanity_tests opens no handle.
struct Settings {
  int domain = -1;
  int smmu = 1;
  int stack_size = 20480;
  int priority = 96;
  int qos_bufsize = 0x80000;
  int qos_iterations = 10;
  int unsigned_pd = 0;
  int perf_only = 0;
  int skip_mask = 0;
  int migrate = 0;
  int stability = 0;
};

// False after printing why the command line is refused.
bool parse(int argc, char** argv, Settings* s) {
  int opt;
  // A colon after a letter makes getopt demand an argument and leave it in optarg, so a new option
  // with a value needs its colon here as well as a case below. An unknown letter or a missing
  // argument ends in the default case.
  while ((opt = getopt(argc, argv, "zsurd:b:q:m:t:p:l:")) != -1) {
    switch (opt) {
      case 'd': {
        int d = atoi(optarg);
        if (d != ADSP_DOMAIN_ID && d != SDSP_DOMAIN_ID && d != CDSP_DOMAIN_ID) {
          printf("\nERROR: Invalid domain ID passed %d (valid options are 0, 2 and 3)\n\n", d);
          return false;
        }
        s->domain = d;
        break;
      }
      case 'l': {
        int v = atoi(optarg);
        if (v <= 0) {
          printf("\nERROR: Invalid test whitelist option %d passed, see usage!\n\n", v);
          return false;
        }
        // A sum of the group bits listed in the usage text: 96 skips both QoS groups (32 + 64). A
        // second -l replaces the first mask instead of adding to it.
        s->skip_mask = v;
        break;
      }
      case 'u':
        // Sees only the domain read so far, so the order of options matters: "-d 3 -u" is
        // accepted, while "-u -d 3" is refused because the domain is still -1 here.
        if (s->domain != CDSP_DOMAIN_ID) {
          printf("\nERROR: Unsigned PD supported only on CDSP (domain %d). Invalid domain %d passed\n\n",
                 CDSP_DOMAIN_ID, s->domain);
          return false;
        }
        s->unsigned_pd = 1;
        break;
      case 'r': s->perf_only = 1; break;
      case 's': s->stability = 1; break;
      case 'z': s->migrate = 1; break;
      case 't': {
        int v = atoi(optarg);
        if (v < kMinStackSize) {
          printf("\nERROR: Invalid stack size %d, should be at least %d\n\n", v, kMinStackSize);
          return false;
        }
        s->stack_size = v;
        break;
      }
      case 'p': {
        int v = atoi(optarg);
        if (v < 1 || v > 255) {
          printf("\nERROR: Invalid thread priority %d, should be between 1 and 255\n\n", v);
          return false;
        }
        s->priority = v;
        break;
      }
      case 'm': {
        int v = atoi(optarg);
        if (v != 0 && v != 1) {
          printf("\nERROR: KOVA SMMU enabled option -m should be 0 or 1\n\n");
          return false;
        }
        s->smmu = v;
        break;
      }
      case 'b': {
        int v = atoi(optarg);
        if (v <= 0) {
          printf("\nERROR: Invalid buffer size %d for QoS tests\n\n", v);
          return false;
        }
        s->qos_bufsize = v;
        break;
      }
      case 'q': {
        int v = atoi(optarg);
        // At least two iterations, so the averages in the QoS test never divide by zero.
        if (v <= 1) {
          printf("\nERROR: Invalid number of iterations %d for QoS test\n\n", v);
          return false;
        }
        s->qos_iterations = v;
        break;
      }
      default:  // getopt has said what was wrong
        return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, &s)) {
    print_usage();
    // The shell sees the low eight bits of 12345678, which is 78.
    return INVALID_COMMAND_LINE;
  }

  errno = 0;
  // The last argument makes setenv replace a value inherited from the shell.
  if (setenv("ADSP_LIBRARY_PATH", kLibraryPath, 1) != 0) {
    // Copied at once, because printf may itself change errno.
    int err = errno;
    printf("Error setting env! errno: %d (%s)\n", err, strerror(err));
    return err;
  }

  int nErr = call_sanity_tests(s.domain, s.smmu, s.stack_size, s.priority, s.qos_bufsize, s.qos_iterations,
                               s.unsigned_pd, s.perf_only, s.skip_mask, s.migrate);
  // The group is a weak reference, whose address is null when its source is not linked in, so it
  // is tested before the call. The driver has closed its own handle by now.
  if (s.stability && call_stability_tests) nErr |= call_stability_tests(s.domain);

  if (nErr == 0) {
    puts("\nAll tests successful!\n");
    return 0;
  }
  printf("\nSome tests failed, err 0x%x!\n\n", nErr);
  if (nErr == INVALID_COMMAND_LINE) print_usage();
  // The shell sees only the low eight bits: never let a failure read as 0.
  return (nErr & 0xff) == 0 ? 1 : nErr;
}
