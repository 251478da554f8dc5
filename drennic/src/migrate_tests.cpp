// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// Migration group (bit 4096): moves the compute DSP session to the WEX PD,
// then repeats the buffer and reverse-call tests there.
#include <stdio.h>
#include <stdlib.h>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

static const char kCheckFile[] = "drennic/src/drennic_sanity";

namespace {

constexpr int kMigrateBusy = 46;
// The DSP is expected to stop answering busy; do not spin forever if not.
constexpr int kMigrateMaxAttempts = 1000;

int migrate_to_wex(remote_handle64 h) {
  int nErr = kMigrateBusy;
  for (int attempt = 0; attempt < kMigrateMaxAttempts && nErr == kMigrateBusy; ++attempt)
    nErr = domain_run(h) ? drennic1_migrate_wex(h, 9) : drennic_migrate_wex(9);
  return nErr;
}

int write_read(remote_handle64 h, int32_t* buf, int count, int value) {
  return domain_run(h) ? drennic1_write_read_test(h, buf, count, value) : drennic_write_read_test(buf, count, value);
}

}  // namespace

int post_migrate_buff_test(remote_handle64 h) {
  const int count = 32768, multiplier = 2;
  int nErr = 0;
  int32_t* buff = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
  if (!CHECK_ALLOC(-1, buff)) {
    nErr = -1;
  } else {
    nErr = write_read(h, buff, count, multiplier);
    if (CHECK_RESULT(nErr, nErr == RZT_SUCCESS)) {
      int64_t originalSum = 0, newSum = 0;
      for (int i = 0; i < count; ++i) {
        originalSum += i;
        newSum += buff[i];
      }
      if (!CHECK_RESULT(-1, (originalSum * multiplier) == newSum)) nErr = -1;
    }
    free(buff);
    buff = nullptr;
  }
  if (!nErr) {
    // The secure buffer is not readable here; only the call's result counts.
    buff = static_cast<int32_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SECURE, TOLVAK_DEFAULT_FLAGS, count * 4));
    if (!CHECK_ALLOC(-1, buff)) {
      nErr = -1;
    } else {
      nErr = write_read(h, buff, count, multiplier);
      CHECK_RESULT(nErr, nErr == RZT_SUCCESS);
      tolvak_free(buff);
    }
  }
  if (nErr)
    printf("  - ERROR: Unsecure/secure buffer test failed with nErr 0x%x\n", nErr);
  else
    puts("  - Unsecure/secure buffer test successful");
  return nErr;
}

int run_migrate_to_wex(remote_handle64 h, int migrate, int domain) {
  int nErr = 0;
  int wex_migration = migrate;
  if (!migrate || domain != CDSP_DOMAIN_ID) return 0;
  puts("\nRunning migrate to wex test ...");
  if (!CHECK_RESULT(nErr, RZT_SUCCESS == (nErr = migrate_to_wex(h)))) {
    printf("  - ERROR: Migrate to wex failed with nErr 0x%x\n", nErr);
  } else {
    puts("  - Migrate to wex successful");
    if (!CHECK_RESULT(nErr, RZT_SUCCESS == (nErr = post_migrate_buff_test(h))) ||
        !CHECK_RESULT(nErr, RZT_SUCCESS == (nErr = run_reverse_rpc_tests(h, domain, wex_migration)))) {
      // nErr holds the first failure
    }
  }
  if (nErr == 0) {
    puts("\n- All migration tests passed!");
    return 0;
  }
  printf("\n- Some migration tests failed! nErr 0x%x\n", nErr);
  return nErr;
}
// clang-format on
