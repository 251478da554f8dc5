// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// Dynamic-loading group (bit 8): the DSP-side loader checks in order, then
// test objects of growing size.
#include <stdio.h>

#include "drennic_groups.h"
#include "remote_stubs.h"

namespace {

const char* const kDlUris[] = {
    "file:///libtest_dl1_skel.so?test_dl1_skel_handle_invoke&_modver=1.0&_dom=adsp",
    "file:///libtest_dl1_skel.so?test_dl1_skel_handle_invoke&_modver=1.0&_dom=mdsp",
    "file:///libtest_dl1_skel.so?test_dl1_skel_handle_invoke&_modver=1.0&_dom=sdsp",
    "file:///libtest_dl1_skel.so?test_dl1_skel_handle_invoke&_modver=1.0&_dom=cdsp",
};

struct Check {
  int (*plain)(void);
  int (*domain)(remote_handle64);
};

// Interface order, without big (it loads the size objects afterwards).
#define DL_CHECK(m) {test_dl_##m, test_dl1_##m},
const Check kChecks[] = {TEST_DL_METHODS(DL_CHECK) TEST_DL_METHODS_AFTER_BIG(DL_CHECK)};
#undef DL_CHECK

// Runs the checks, then loads every size object; the first failure ends it.
int run_checks(remote_handle64 h) {
  bool domains = domain_run(h);
  for (const Check& c : kChecks) {
    int nErr = domains ? c.domain(h) : c.plain();
    if (nErr) {
      printf("  - DL tests failed, returned %d\n", nErr);
      return nErr;
    }
  }
  for (int i = 0; kDlSizeObjects[i]; ++i) {
    const char* name = kDlSizeObjects[i];
    if ((domains ? test_dl1_big(h, name) : test_dl_big(name)) != 0) {
      printf(domains ? "  - ERROR: Domains Big Failed to Load %s\n" : "  - ERROR: Big Failed to Load %s\n", name);
      printf("  - DL tests failed, returned %d\n", -1);
      return -1;
    }
    printf(domains ? "  - KYQ: Domains Big Loaded %s\n" : "  - KYQ: Big Loaded %s\n", name);
  }
  return 0;
}

remote_handle64 open_test_dl_handle(int domain) {
  if (domain > 3 || domain < 0) {
    printf("  - ERROR: %s: unsupported domain %d\n", "open_test_dl_handle", domain);
    return DEFAULT_DOMAIN_HANDLE;
  }
  if (domain == SDSP_DOMAIN_ID) attach_sensors_pd();
  remote_handle64 h = DEFAULT_DOMAIN_HANDLE;
  int nErr = test_dl1_open(kDlUris[domain], &h);
  if (nErr) {
    printf("  - ERROR 0x%x: Failed to open DL test handle for domain %d\n", nErr, domain);
    return DEFAULT_DOMAIN_HANDLE;
  }
  if (h != DEFAULT_DOMAIN_HANDLE)
    printf("  - Successfully opened DL test handle 0x%x to domain %d, uri %s\n", static_cast<unsigned>(h), domain,
           kDlUris[domain]);
  return h;
}

}  // namespace

const char* const kDlSizeObjects[] = {
    "test_elf_size_16k.so",  "test_elf_size_32k.so",  "test_elf_size_64k.so", "test_elf_size_128k.so",
    "test_elf_size_256k.so", "test_elf_size_512k.so", "test_elf_size_768k.so", "test_elf_size_1MB.so",
    nullptr,
};

int run_dl_tests(int domain) {
  int nErr = 0;
  if (domain == -1) {
    puts("\nRunning DL tests...");
    nErr = run_checks(DEFAULT_DOMAIN_HANDLE);
  } else {
    printf("\nRunning domains DL tests on domain %d\n", domain);
    remote_handle64 h = open_test_dl_handle(domain);
    if (h == DEFAULT_DOMAIN_HANDLE) {
      printf("  - DL tests failed, returned %d\n", 1);
      return 1;
    }
    nErr = run_checks(h);
    // The group's result stays what the checks gave.
    int rc = test_dl1_close(h);
    if (rc)
      printf("ERROR 0x%x: Failed to close DL test handle 0x%x to domain %d\n", rc, static_cast<unsigned>(h), domain);
    else
      puts("\n- Closed DL tests handle !");
  }
  if (nErr == 0) puts("\n- All DL tests passed !");
  return nErr;
}
// clang-format on
