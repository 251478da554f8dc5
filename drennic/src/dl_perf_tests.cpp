// Loader-timing group (bit 16): the DSP times loading, symbol lookup,
// calls and unloading; one table row per timed operation.
#include <stdio.h>

#include "drennic_groups.h"
#include "remote_stubs.h"

namespace {

// Indexed directly by domain number, 0 to 3, so the order adsp, mdsp, sdsp, cdsp is fixed.
// run_dl_perf_tests checks the range before it indexes.
const char* const kDlPerfUris[] = {
    "file:///libtest_dl_perf1_skel.so?test_dl_perf1_skel_handle_invoke&_modver=1.0&_dom=adsp",
    "file:///libtest_dl_perf1_skel.so?test_dl_perf1_skel_handle_invoke&_modver=1.0&_dom=mdsp",
    "file:///libtest_dl_perf1_skel.so?test_dl_perf1_skel_handle_invoke&_modver=1.0&_dom=sdsp",
    "file:///libtest_dl_perf1_skel.so?test_dl_perf1_skel_handle_invoke&_modver=1.0&_dom=cdsp",
};
// Sent with each timed call and printed by row() as the iteration column, so table and measurement
// stay in step.
const int kIters = 20;
const char kNop[] = "test_elf_nop.so";
const char kNopSymbol[] = "nop";

void row(const char* name, const char* file, const dl_perf_stats& s) {
  printf("%-13s %-21s %2d %6llu %6llu %6llu  %-.7lg \n", name, file, kIters, static_cast<unsigned long long>(s.avg),
         static_cast<unsigned long long>(s.min), static_cast<unsigned long long>(s.max), s.dev);
}

// The timed operations through the non-domain or the domain interface.
struct Perf {
  // Borrowed, not owned: run_dl_perf_tests opens and closes it. Each wrapper asks domains() again
  // and makes exactly one of its two calls.
  remote_handle64 h;
  bool domains() const { return domain_run(h); }
  int power_boost(int on) const { return domains() ? test_dl_perf1_power_boost(h, on) : test_dl_perf_power_boost(on); }
  int testoverhead(dl_perf_stats* s) const {
    return domains() ? test_dl_perf1_testoverhead(h, kIters, s) : test_dl_perf_testoverhead(kIters, s);
  }
  int dlopen(const char* f, dl_perf_stats* s) const {
    return domains() ? test_dl_perf1_dlopen(h, kIters, f, s) : test_dl_perf_dlopen(kIters, f, s);
  }
  int dlsym(dl_perf_stats* s) const {
    return domains() ? test_dl_perf1_dlsym(h, kIters, kNop, kNopSymbol, s)
                     : test_dl_perf_dlsym(kIters, kNop, kNopSymbol, s);
  }
  int callsymstatic(dl_perf_stats* s) const {
    return domains() ? test_dl_perf1_callsymstatic(h, kIters, s) : test_dl_perf_callsymstatic(kIters, s);
  }
  int callsym(dl_perf_stats* s) const {
    return domains() ? test_dl_perf1_callsym(h, kIters, kNop, kNopSymbol, s)
                     : test_dl_perf_callsym(kIters, kNop, kNopSymbol, s);
  }
  int dlclose(dl_perf_stats* s) const {
    return domains() ? test_dl_perf1_dlclose(h, kIters, kNop, s) : test_dl_perf_dlclose(kIters, kNop, s);
  }
};

// The table: the timed operations (a failure is the group's result), then
// loading each size object (a failure only ends the table).
int timings(const Perf& p) {
  // One struct serves all rows. A row is printed only after its call returned 0, so a failed
  // call's numbers never reach the table.
  dl_perf_stats s = {};
  int nErr = p.power_boost(1);  // left on: the timings want the fast clocks
  // From here each step runs only while nErr is 0, so the first failure keeps its code. If dlsym
  // gives 5, callsymstatic, callsym and dlclose are skipped and 5 is returned.
  if (nErr == 0 && (nErr = p.testoverhead(&s)) == 0) row("Overhead", "", s);
  if (nErr == 0 && (nErr = p.dlopen(kNop, &s)) == 0) row("dlopen", kNop, s);
  if (nErr == 0 && (nErr = p.dlsym(&s)) == 0) row("dlsym", kNop, s);
  if (nErr == 0 && (nErr = p.callsymstatic(&s)) == 0) row("callsymstatic", kNop, s);
  if (nErr == 0 && (nErr = p.callsym(&s)) == 0) row("callsym", kNop, s);
  if (nErr == 0 && (nErr = p.dlclose(&s)) == 0) row("dlclose", kNop, s);
  if (nErr) {
    printf("  - DL perf tests failed, returned %d\n", nErr);
    return nErr;
  }
  // The list ends with a null pointer, which stops the loop. Leaving early still returns 0,
  // because only the steps above decide the result.
  for (int i = 0; kDlSizeObjects[i]; ++i) {
    if (p.dlopen(kDlSizeObjects[i], &s) != 0) break;
    row("dlopen", kDlSizeObjects[i], s);
  }
  return 0;
}

void header() {
  puts("\nname          file                iters   avg    min    max    dev   ");
  puts("---------------------------------------------------------------------");
}

}  // namespace

int run_dl_perf_tests(int domain) {
  // -1 selects the non-domain interface, which has no handle to open or close here.
  if (domain == -1) {
    puts("\nRunning DL perf tests...");
    header();
    int nErr = timings(Perf{DEFAULT_DOMAIN_HANDLE});
    if (nErr) return nErr;
    puts("\n- All DL perf tests passed !");
    return 0;
  }

  printf("\nRunning domains DL perf tests on domain %d\n", domain);
  // The default handle doubles as the mark for "not opened". An unsupported domain, a failed open
  // and an open that leaves h unchanged all reach the one check below, which returns 1.
  remote_handle64 h = DEFAULT_DOMAIN_HANDLE;
  if (domain > 3 || domain < 0) {
    printf("  - ERROR: %s: unsupported domain %d\n", "open_test_dl_perf_handle", domain);
  } else {
    // Only the sensor domain needs this step, and it comes before the open.
    if (domain == SDSP_DOMAIN_ID) attach_sensors_pd();
    int rc = test_dl_perf1_open(kDlPerfUris[domain], &h);
    if (rc) {
      printf("  - ERROR 0x%x: Failed to open DL perf test handle for domain %d\n", rc, domain);
      // Puts the mark back in case the failed open changed h, so the check below still catches it.
      h = DEFAULT_DOMAIN_HANDLE;
    } else if (h != DEFAULT_DOMAIN_HANDLE) {
      printf("  - Successfully opened DL test perf handle 0x%x to domain %d, uri %s\n", static_cast<unsigned>(h),
             domain, kDlPerfUris[domain]);
    }
  }
  if (h == DEFAULT_DOMAIN_HANDLE) {
    printf("  - DL perf tests failed, returned %d\n", 1);
    return 1;
  }
  header();
  int nErr = timings(Perf{h});
  // The handle is closed whether or not the timings succeeded, hence nErr is looked at only
  // afterwards.
  int rc = test_dl_perf1_close(h);
  if (rc) {
    printf("ERROR 0x%x: Failed to close DL perf test handle 0x%x to domain %d\n", rc, static_cast<unsigned>(h), domain);
    // The timings' code wins over the close code: 5 and 3 return 5, while 0 and 3 return 3.
    return nErr ? nErr : rc;
  }
  puts("\n- Closed DL perf tests handle !");
  if (nErr) return nErr;
  puts("\n- All DL perf tests passed !");
  return 0;
}
