// The check lines quote this file's expressions as written: no reformatting.
// clang-format off
// Remote-handle conformance group (bit 512): which URIs open, distinct and
// plentiful handles, refusal of closed handles, and the results of control
// and call operations given bad arguments. The expected codes are the
// library's contract.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "check.h"
#include "drennic_groups.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"

static const char kCheckFile[] = "drennic/src/remotehandle64_tests_sanity";

namespace {

constexpr int kCount = 50;
constexpr int kLen = kCount * 4;  // 200 bytes
// 50 * 51 / 2, the sum of the values alloc_ints writes; it changes with kCount.
constexpr int kSumOf1To50 = 1275;
// As the messages in the invoke tests spell out, the second byte is the number of input buffers
// and the third the number of output buffers: 02 and 01 here, matching the three arguments
// sum_call builds. The top byte selects the method.
constexpr uint32_t kSumSc = 0x08020100;
constexpr int kHandles = 100;

struct Uris {
  char full[120];
  char invalid[120];
  // Borrowed from domain_name and not freed here.
  const char* name;
};

const char* get_domainname_fromID(int domain) {
  const char* name = domain_name(domain);
  if (!name) printf("- ERROR:: %s: unsupported domain %d\n", "get_domainname_fromID", domain);
  return name;
}

// Fills both URIs for the domain and returns false, with the buffers left unset, when the domain
// has no name. The fixed part of full is 73 characters, which leaves room for a name of 46 before
// snprintf cuts it short. The invalid URI names the same library but leaves out the entry point
// and version after the question mark.
bool make_uris(int domain, Uris* u) {
  u->name = get_domainname_fromID(domain);
  if (!u->name) return false;
  snprintf(u->full, sizeof u->full, "%s&_dom=%s",
           "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0", u->name);
  snprintf(u->invalid, sizeof u->invalid, "%s&_dom=%s", "file:///libdrennic1_skel.so?", u->name);
  return true;
}

// Without an SMMU to map scattered pages, a buffer has to be physically contiguous. That choice is
// made for these two domains alone; any other domain gives false even when smmu is 0.
bool contig_heap(int domain, int smmu) { return (domain == MDSP_DOMAIN_ID || domain == SDSP_DOMAIN_ID) && smmu == 0; }

// A 200-byte integer buffer, or null after its check line.
int* alloc_ints(int domain, int smmu) {
  // The check lines quote the allocation expression, so this local and its name are part of the
  // printed text; using kLen directly would change the output.
  int len = kLen;
  int* vec = nullptr;
  if (contig_heap(domain, smmu)) {
    if (!CHECK_ALLOC(104, 0 != (vec = (int *)tolvak_alloc(TOLVAK_HEAP_ID_CONTIG, TOLVAK_DEFAULT_FLAGS, len)))) return nullptr;
  } else {
    if (!CHECK_ALLOC(104, 0 != (vec = (int *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, len)))) return nullptr;
  }
  // Writes 1 to 50, which is what makes kSumOf1To50 the expected result. The caller owns the
  // buffer and releases it with tolvak_free.
  for (int i = 0; i < kCount; ++i) vec[i] = i + 1;
  return vec;
}

// Wraps a pointer and length without copying the data, so the storage must stay alive until the
// call returns. Clearing the argument first keeps bytes outside buf from being left uninitialized.
call_arg buf_arg(void* p, uint64_t len) {
  call_arg a;
  memset(&a, 0, sizeof a);
  a.buf.pv = p;
  a.buf.nLen = len;
  return a;
}

// drennic1 sum over vec: {count}, vec, 64-bit sum.
int sum_call(remote_handle64 h, int* vec, uint64_t* sum) {
  int32_t count = kCount;
  // The order matters: inputs come first, then outputs, as kSumSc announces two and one. *sum is
  // meaningful only when the return value is 0.
  call_arg l[3] = {buf_arg(&count, 4), buf_arg(vec, kLen), buf_arg(sum, 8)};
  return remote_handle64_invoke(h, kSumSc, l);
}

// Returns 0 when all checks hold, 1 when one fails and 104 when the buffer cannot be allocated. A
// failed check sets nErr and the run goes on, so one pass reports as many problems as it can.
int remotehandle64open_tests(int domain, int smmu) {
  const char* me = "remotehandle64open_tests";
  Uris u;
  if (!make_uris(domain, &u)) return 1;
  printf("  - Running remote_handle64_open tests for %s\n", u.name);
  int* vec = alloc_ints(domain, smmu);
  if (!vec) return 104;
  int nErr = 0;
  // Zero stands for not opened; the cleanup further down relies on it to skip handles that were
  // never obtained.
  remote_handle64 empty = 0, invalid = 0, valid = 0, h1 = 0, h2 = 0;
  uint64_t sum = 0, sum2 = 0;

  if (remote_handle64_open("", &empty) != RZT_EBADPARM) {
    printf("    - ERROR: %s: test for uri = '' expected to fail but passed.\n", me);
    nErr = 1;
  }
  if (remote_handle64_open(u.invalid, &invalid) == 0) {
    printf("    - ERROR: %s: invalid uri test expected to fail but passed for uri %s on %s\n", me, u.invalid, u.name);
    nErr = 1;
  }
  // A zero handle counts as a failure even when the open call reports success. The sum that
  // follows proves that the handle reaches the service, not just that a value was returned.
  if (remote_handle64_open(u.full, &valid) != 0 || valid == 0) {
    printf("    - ERROR: %s test for valid handle failed for uri %s on %s\n", me, u.full, u.name);
    nErr = 1;
  } else {
    int rc = sum_call(valid, vec, &sum);
    if (rc != 0 || sum != kSumOf1To50) {
      printf("    - ERROR: %s for valid handle failed! remote_handle64_invoke() returned error 0x%x for uri %s on %s\n",
             me, rc, u.full, u.name);
      nErr = 1;
    }
  }
  // Both opens happen while valid is still held, so up to three handles to the same URI exist at
  // once. Closing one earlier would weaken the comparison of h1 and h2.
  int o1 = remote_handle64_open(u.full, &h1);
  int o2 = remote_handle64_open(u.full, &h2);
  if (o1 != 0 || o2 != 0 || h1 == 0 || h2 == 0) {
    printf("    - ERROR: %s: different handles test failed; remote_handle64_open() failed for uri %s on %s\n", me,
           u.full, u.name);
    nErr = 1;
  } else {
    sum = sum2 = 0;
    // The bitwise OR makes both calls run and is nonzero if either fails. When both fail with
    // different codes, the printed value is a mix of the two.
    int rc = sum_call(h1, vec, &sum) | sum_call(h2, vec, &sum2);
    if (rc != 0 || sum != kSumOf1To50 || sum2 != kSumOf1To50) {
      printf("    - ERROR: %s: different handles test failed; remote_handle64_invoke() returned error 0x%x for uri %s "
             "on %s\n",
             me, rc, u.full, u.name);
      nErr = 1;
    }
    if (h1 == h2) {
      printf("    - ERROR: %s: different handles test failed; same handle values are returned for 2 different "
             "remote_handle64_open() calls with uri %s on %s\n",
             me, u.full, u.name);
      nErr = 1;
    }
  }
  // Close every handle that opened; a repeated value is closed once.
  remote_handle64 opened[] = {empty, invalid, valid, h1, h2};
  for (int i = 0; i < 5; ++i) {
    bool seen = false;
    // If h1 and h2 are both 7, the entry for h2 finds the earlier 7 and is skipped, which avoids
    // closing one handle twice.
    for (int k = 0; k < i; ++k) seen = seen || opened[k] == opened[i];
    if (opened[i] && !seen) remote_handle64_close(opened[i]);
  }

  // Many handles held at once.
  remote_handle64 handles[kHandles];
  int held = 0;
  for (int k = 1; k <= kHandles; ++k) {
    remote_handle64 hk = 0;
    int rc = remote_handle64_open(u.full, &hk);
    if (rc != 0) {
      printf("    - ERROR: %s: remote_handle64_open() failed for iteration %d, uri %s on %s with error 0x%x\n", me, k,
             u.full, u.name, rc);
      printf("    - ERROR 0x%x: %s: test for sufficient number of handles in a single process failed for %s on %s\n",
             rc, me, u.full, u.name);
      nErr = 1;
      break;
    }
    handles[held++] = hk;
  }
  int closed = 0;
  // Close results are checked only when all 100 opens succeeded. Otherwise closed stays 0 and the
  // final loop releases whatever was opened.
  if (held == kHandles) {
    for (; closed < held; ++closed) {
      int rc = remote_handle64_close(handles[closed]);
      if (rc != 0) {
        printf("    - ERROR: %s: test for sufficient number of handles in a single process failed; "
               "remote_handle64_close() failed for iteration %d for uri %s on %s with error 0x%x\n",
               me, closed + 1, u.full, u.name, rc);
        nErr = 1;
        break;
      }
    }
  }
  tolvak_free(vec);
  // Releases what the checked loop did not get through, ignoring the results. If the 41st close
  // fails, closed is 40, so this loop tries indexes 40 to 99, the failed one included. After a
  // full success it has nothing to do.
  for (int k = closed; k < held; ++k) remote_handle64_close(handles[k]);
  if (nErr == 0)
    printf("    - All remote_handle64_open tests passed on %s!\n", u.name);
  else
    printf("    - Some remote_handle64_open tests FAILED on %s.\n", u.name);
  return nErr;
}

int remotehandle64close_tests(int domain, int smmu) {
  const char* me = "remotehandle64close_tests";
  Uris u;
  if (!make_uris(domain, &u)) return 1;
  int* vec = alloc_ints(domain, smmu);
  if (!vec) return 104;
  printf("  - Running remote_handle64_close tests for %s\n", u.name);
  int nErr = 0;
  // Any nonzero code is accepted for a zero handle; the exact error is not part of this check.
  if (remote_handle64_close(0) == 0) {
    printf("    - ERROR: %s: test for NULL handle expected to fail but passed for uri %s on %s\n", me, u.full, u.name);
    nErr = 1;
  }
  remote_handle64 h = 0;
  int rc = remote_handle64_open(u.full, &h);
  if (rc != 0) {
    printf("    - ERROR: %s: handle close test failed; remote_handle64_open() returned error 0x%x for uri %s on %s\n",
           me, rc, u.full, u.name);
    nErr = 1;
  } else {
    rc = remote_handle64_close(h);
    if (rc != 0) {
      printf("    - ERROR: %s: remote_handle64_close() test failed with error 0x%x for uri %s on %s\n", me, rc, u.full,
             u.name);
      nErr = 1;
    }
    uint64_t sum = 0;
    // Uses the closed handle deliberately, with arguments that are otherwise valid, so that the
    // refusal can be put down to the handle. Only RZT_EINVHANDLE passes, and the full value is
    // compared.
    rc = sum_call(h, vec, &sum);
    if (rc != RZT_EINVHANDLE) {
      printf("    - ERROR: %s: remote_handle64_close() test failed; remote_handle64_invoke() expected to return "
             "'RZT_EINVHANDLE' but returned error 0x%x for uri %s on %s\n",
             me, rc, u.full, u.name);
      nErr = 1;
    }
  }
  tolvak_free(vec);
  if (nErr == 0)
    printf("    - All remote_handle64_close() tests passed on %s!\n", u.name);
  else
    printf("    - Some remote_handle64_close() tests failed on %s.\n", u.name);
  return nErr;
}

// A library without the control operation answers like one that knows no
// request at all (calling the missing operation would crash).
int control(remote_handle64 h, uint32_t req, void* data, uint32_t len) {
  // Testing the function's own address makes sense only for a weak symbol, which is null when the
  // library does not provide it. In that case the invalid-request check below passes, while the
  // checks that want RZT_EBADPARM fail.
  return remote_handle64_control ? remote_handle64_control(h, req, data, len) : RZT_EUNSUPPORTEDAPI;
}

int remotehandle64control_tests(remote_handle64 h, int domain) {
  const char* me = "remotehandle64control_tests";
  const char* name = get_domainname_fromID(domain);
  if (!name) return 1;
  printf("  - Running remote_handle64_control tests for %s\n", name);
  int nErr = 0;
  int32_t request[2] = {2, 0};
  if (control(0, 1, request, sizeof request) == 0) {
    printf("    - ERROR: %s: test for NULL handle expected to fail but passed for %s\n", me, name);
    nErr = 1;
  }
  // The cast turns -1 into request number 0xFFFFFFFF; the data and length are valid, so just the
  // request is wrong.
  int rc = control(h, static_cast<uint32_t>(-1), request, sizeof request);
  if (rc != RZT_EUNSUPPORTEDAPI) {
    printf("    - ERROR: %s: test for invalid request is expected to return 'RZT_EUNSUPPORTEDAPI' (0x%x) but returned "
           "error 0x%x for %s\n",
           me, RZT_EUNSUPPORTEDAPI, rc, name);
    nErr = 1;
  }
  rc = control(h, 1, nullptr, sizeof request);
  if (rc != RZT_EBADPARM) {
    printf("    - ERROR: %s: test for NULL data pointer expected to return 'RZT_EBADPARM' (0x%x) but returned error "
           "0x%x for %s\n",
           me, RZT_EBADPARM, rc, name);
    nErr = 1;
  }
  // The real size of request is 8 bytes, so both lengths must be refused before any data is read.
  // The message prints the larger one as -1.
  const uint32_t lengths[] = {0, 0xFFFFFFFFu};
  for (uint32_t len : lengths) {
    rc = control(h, 1, request, len);
    if (rc != RZT_EBADPARM) {
      printf("    - ERROR: %s: test for invalid length %d is expected to return 'RZT_EBADPARM' (0x%x) but returned "
             "error 0x%x for %s\n",
             me, static_cast<int>(len), RZT_EBADPARM, rc, name);
      nErr = 1;
    }
  }
  if (nErr == 0)
    printf("    - All remote_handle64_control() tests passed on %s!\n", name);
  else
    printf("    - Some remote_handle64_control() tests failed on %s.\n", name);
  return nErr;
}

// Borrows h, which must be open on the domain, and does not close it. Returns 0, 1 or 104 in the
// same sense as the open tests.
int remotehandle64invoke_tests(remote_handle64 h, int domain, int smmu) {
  const char* me = "remotehandle64invoke_tests";
  const char* name = get_domainname_fromID(domain);
  if (!name) return 1;
  printf("  - Running remote_handle64_invoke tests for %s\n", name);
  int* arr[3] = {nullptr, nullptr, nullptr};
  int* vec = nullptr;
  int len = kLen;
  bool contig = contig_heap(domain, smmu);
  for (int i = 0; i < 3; ++i) {
    bool ok = contig ? CHECK_ALLOC(104, 0 != (arr[i] = (int *)tolvak_alloc(TOLVAK_HEAP_ID_CONTIG, TOLVAK_DEFAULT_FLAGS, len)))
                     : CHECK_ALLOC(104, 0 != (arr[i] = (int *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, len)));
    if (!ok) {
      // Entry i is null at this point, so freeing the entries before it is enough.
      for (int k = 0; k < i; ++k) tolvak_free(arr[k]);
      return 104;
    }
    // arr[0] adds up to 0 and arr[2] to 2550, so neither can be mistaken for vec with its 1275.
    for (int k = 0; k < kCount; ++k) arr[i][k] = i * (k + 1);  // zeros, 1..50, 2..100
  }
  vec = alloc_ints(domain, smmu);
  if (!vec) {
    for (int* a : arr) tolvak_free(a);
    return 104;
  }

  int nErr = 0;
  int32_t count = kCount;
  uint64_t sum = 0;
  // The arguments point at count, vec and sum themselves, so a later change to count is seen
  // without rebuilding. Calling base() again matters after an entry was edited, since it restores
  // the three original buffers.
  auto base = [&]() {
    return std::vector<call_arg>{buf_arg(&count, 4), buf_arg(vec, kLen), buf_arg(&sum, 8)};
  };
  std::vector<call_arg> l = base();
  if (remote_handle64_invoke(0, kSumSc, l.data()) == 0) {
    printf("    - ERROR: %s: test for NULL handle expected to fail but passed on %s\n", me, name);
    nErr = 1;
  }
  l = base();
  int rc = remote_handle64_invoke(h, 0x1F020100, l.data());
  // Only the low byte is compared, so an error with extra bits set above it still matches. The
  // later checks on kSumSc compare the whole value.
  if ((rc & 0xff) != RZT_EUNSUPPORTED) {
    printf("    - ERROR: %s: test for invalid sc 0x%x (invalid method ID %d) expected to return 'RZT_EUNSUPPORTED' "
           "(0x%x) but returned error 0x%x on %s\n",
           me, 0x1F020100, -1, RZT_EUNSUPPORTED, rc, name);
    nErr = 1;
  }
  l = base();
  rc = remote_handle64_invoke(h, 0x08000000, l.data());
  if ((rc & 0xff) != RZT_EBADPARM) {
    printf("    - ERROR: %s: test for invalid sc 0x%x (inbufs = outbufs = 0) expected to return 'RZT_EBADPARM' (0x%x) "
           "but returned error 0x%x on %s\n",
           me, 0x08000000, RZT_EBADPARM, rc, name);
    nErr = 1;
  }
  // The same call again without an argument array; with both buffer counts at zero the answer has
  // to be the same.
  rc = remote_handle64_invoke(h, 0x08000000, nullptr);
  if ((rc & 0xff) != RZT_EBADPARM) {
    printf("    - ERROR: %s: test for invalid sc 0x%x (inbufs = outbufs = 0) and NULL pra expected to return "
           "'RZT_EBADPARM' (0x%x) but returned error 0x%x on %s\n",
           me, 0x08000000, RZT_EBADPARM, rc, name);
    nErr = 1;
  }
  count = 11;
  l = base();
  rc = remote_handle64_invoke(h, kSumSc, l.data());
  if (rc != 0) {
    printf("    - ERROR: %s: test for invalid num of input buffers i.e 1 instead of 2 (inbufs = 1, outbufs = 1) failed "
           "with error 0x%x on %s\n",
           me, rc, name);
    nErr = 1;
  }
  {
    int32_t counts[4] = {kCount, kCount, kCount, kCount};
    sum = 0;
    // Inputs precede outputs, so with five inputs the result moves from index 2 to index 5. The
    // call must succeed and still add up vec alone, leaving the additional inputs without effect.
    call_arg five[6] = {buf_arg(counts, 16), buf_arg(vec, kLen), buf_arg(arr[0], kLen),
                        buf_arg(arr[1], kLen), buf_arg(arr[2], kLen), buf_arg(&sum, 8)};
    rc = remote_handle64_invoke(h, 0x08050100, five);
    if (rc != 0 || sum != kSumOf1To50) {
      printf("    - ERROR: %s: test for invalid num of input buffers (inbufs = 5, outbufs = 1) failed with error 0x%x, "
             "result = %lufor %s\n",
             me, rc, static_cast<unsigned long>(sum), name);
      nErr = 1;
    }
  }
  {
    // An earlier step left count at 11, for which the sum would be 66, so it is restored before
    // the call.
    count = kCount;
    sum = 0;
    call_arg four[6] = {buf_arg(&count, 4), buf_arg(vec, kLen), buf_arg(arr[0], kLen),
                        buf_arg(arr[1], kLen), buf_arg(arr[2], kLen), buf_arg(&sum, 8)};
    // With two inputs and four outputs, the three arr buffers now count as outputs and may be
    // overwritten. Nothing reads them afterwards; they are just freed.
    rc = remote_handle64_invoke(h, 0x08020400, four);
    if (rc != 0 || sum != kSumOf1To50) {
      printf("    - ERROR: %s: test for invalid num of output buffers (inbufs = 2, outbufs = 4) failed with error 0x%x, "
             "result = %lufor %s\n",
             me, rc, static_cast<unsigned long>(sum), name);
      nErr = 1;
    }
  }
  count = 0;
  l = base();
  l[1] = buf_arg(nullptr, 0);
  rc = remote_handle64_invoke(h, kSumSc, l.data());
  if (rc == 0) {
    printf("    - ERROR: %s: test for invalid _pra expected to fail and return -2 but passed on %s\n", me, name);
    nErr = 1;
  } else if (rc != -2 && rc != -1) {
    printf("    - ERROR: %s: test for invalid _pra expected to return -2 but returned error 0x%x on %s\n", me, rc, name);
    nErr = 1;
  }
  // The claim lies within the buffer's page but beyond what was allocated.
  count = 100;
  l = base();
  // 100 integers of 4 bytes make 400, so count and length agree with each other. Only the true
  // allocation size of 200 bytes shows that the claim is too large.
  l[1].buf.nLen = 400;
  rc = remote_handle64_invoke(h, kSumSc, l.data());
  if (rc != RZT_EBADPARM) {
    printf("    - ERROR: %s: test for invalid _pra expected to return 'RZT_EBADPARM' (0x%x) but returned error 0x%x on "
           "%s\n",
           me, RZT_EBADPARM, rc, name);
    nErr = 1;
  }
  rc = remote_handle64_invoke(h, kSumSc, nullptr);
  if (rc != RZT_EBADPARM) {
    printf("    - ERROR: %s: test for invalid NULL _pra expected to return 'RZT_EBADPARM' (0x%x) but returned error "
           "0x%x for %s\n",
           me, RZT_EBADPARM, rc, name);
    nErr = 1;
  }
  for (int* a : arr) tolvak_free(a);
  tolvak_free(vec);
  if (nErr == 0)
    printf("    - All remote_handle64_invoke() tests passed on %s!\n", name);
  else
    printf("    - Some remote_handle64_invoke() tests failed on %s.\n", name);
  return nErr;
}

}  // namespace

// Runs the four groups in turn; a failure in one does not stop the next. h is used by the control
// and invoke groups, while the open and close groups work on handles of their own. Domain -1
// returns 0 before anything is printed or run.
int run_remotehandle64_tests(remote_handle64 h, int domain, int smmu) {
  if (domain == -1) return 0;
  puts("\nRunning remote handle tests...");
  int nErr = remotehandle64open_tests(domain, smmu);
  // The results are combined bit by bit, so a nonzero value means failure but is not always one
  // group's code: 1 and 104 together give 105.
  nErr |= remotehandle64close_tests(domain, smmu);
  nErr |= remotehandle64control_tests(h, domain);
  nErr |= remotehandle64invoke_tests(h, domain, smmu);
  if (nErr == 0)
    puts("\n- All remote_handle64 tests PASSED!");
  else
    puts("\n- Some remote_handle64 tests FAILED.");
  return nErr;
}
// clang-format on
