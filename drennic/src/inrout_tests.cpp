// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// In/out matrix group (bit 2): two buffers that travel both ways through
// every pairing of eight source and eight destination lengths.
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

static const char kCheckFile[] = "drennic/src/drennic_sanity";

namespace {

typedef uint8_t uint8;
#define STD_MIN(a, b) ((a) < (b) ? (a) : (b))

constexpr int kMiB = 1048576;

int powerboost(remote_handle64 h, int on) {
  return domain_run(h) ? drennic1_powerboost(h, on) : drennic_powerboost(on);
}

// Every combination in turn; the first that fails stops with -1 and
// leaves its lengths and count in *dlen, *slen, *failed_count.
int inrout_matrix(remote_handle64 h, uint8* sbuf, uint8* dbuf, int* dlen, int* slen, int* failed_count) {
  const int soff = 0, doff = 0, rw = 1;
  for (int i = kMiB; i <= 15 * kMiB; i += 2 * kMiB) {
    for (int count = 0; count < 8; ++count) {
      int j = kMiB + count * 2 * kMiB;
      memset(sbuf + soff, count, j);
      bool ok;
      if (!domain_run(h))
        ok = CHECK_RESULT(-1, 0 == drennic_inroutbuf(sbuf + soff, j, dbuf + doff, i, rw));
      else
        ok = CHECK_RESULT(-1, 0 == drennic1_inroutbuf(h, sbuf + soff, j, dbuf + doff, i, rw));
      if (ok) ok = CHECK_RESULT(-1, 0 == memcmp(sbuf + soff, dbuf + doff, STD_MIN(i, j)));
      if (!ok) {
        *dlen = i;
        *slen = j;
        *failed_count = count;
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace

int run_hopcall_inrout_tests(remote_handle64 h, int domain) {
  int nErr = 0;
  const int slen = 16 * kMiB, dlen = 16 * kMiB;
  int fail_dlen = 0, fail_slen = 0, fail_count = 0;
  uint8* sbuf = nullptr;
  uint8* dbuf = nullptr;
  int heap = 0;
  uint32_t flags = 0;
  standard_buffer_heap(domain, &heap, &flags);

  puts("\nRunning hopcall inrout tests...");
  powerboost(h, 1);  // a DSP that cannot boost still runs the tests

  bool allocated;
  if (!domain_run(h))
    allocated = CHECK_ALLOC(104, 0 != (sbuf = (uint8*)tolvak_alloc(0, TOLVAK_HEAP_DEFAULT, slen + 0x2000))) &&
                CHECK_ALLOC(104, 0 != (dbuf = (uint8*)tolvak_alloc(0, TOLVAK_HEAP_DEFAULT, dlen + 0x2000)));
  else
    allocated = CHECK_ALLOC(104, 0 != (sbuf = (uint8*)tolvak_alloc(heap, flags, slen + 0x2000))) &&
                CHECK_ALLOC(104, 0 != (dbuf = (uint8*)tolvak_alloc(heap, flags, dlen + 0x2000)));
  if (!allocated) {
    nErr = 104;
  } else {
    puts("- DSP power boost on..");
    printf("- Running inroutbuf tests for dlen (%d bytes to %d MB) and slen (%d bytes to %d MB)... \n", kMiB, 16,
           kMiB, 16);
    nErr = inrout_matrix(h, sbuf, dbuf, &fail_dlen, &fail_slen, &fail_count);
    if (nErr == 0) puts("  - InRoutbuf tests for all combinations of slen/dlen passed!");
  }

  powerboost(h, 0);
  puts("- DSP power boost off..");
  if (nErr)
    printf("  - ERROR for: srcLen = %u bytes, dstLen = %u bytes, count = %d\n", static_cast<unsigned>(fail_slen),
           static_cast<unsigned>(fail_dlen), fail_count);
  tolvak_free(sbuf);
  tolvak_free(dbuf);
  if (nErr == 0)
    puts("\n- All hopcall inrout tests passed !");
  else
    printf("\n- hopcall inrout tests failed, returned 0x%x\n", nErr);
  return nErr;
}
// clang-format on
