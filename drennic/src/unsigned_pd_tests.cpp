// Unsigned-PD group (bit 2048): run only on an unsigned user PD.
#include <stdio.h>

#include "drennic_groups.h"
#include "remote_stubs.h"

// Returns 0 at once when unsigned_pd is 0. Otherwise both calls are made even if the first fails,
// and their codes are joined with a bitwise OR: 1 and 2 give 3, and 0 means both passed.
int run_unsigned_pd_tests(int unsigned_pd) {
  if (!unsigned_pd) return 0;
  puts("\nRunning Unsigned PD tests...");
  int a = unsigned_pd_test_voh_access();
  if (a)
    printf("  - ERROR: VOH access test failed, err = 0x%x\n", a);
  else
    puts("  - VOH access test passed");
  int b = unsigned_pd_test_driver_whitelist();
  if (b)
    printf("  - ERROR: Whitelisted driver test failed, err = 0x%x\n", b);
  else
    puts("  - Whitelisted driver test passed");
  if (a | b)
    printf("\n- Some unsigned PD tests failed, returned 0x%x !!\n", a | b);
  else
    puts("\n- All Unsigned PD tests passed !");
  return a | b;
}
