// Stability tests (-s): a domain handle opened and closed many times on
// one thread, then many tests in which five threads share a handle while
// the DSP process behind it fails part-way. The only threads of drennic.
#include <pthread.h>
#include <stdio.h>

#include "drennic_groups.h"
#include "remote_stubs.h"

namespace {

constexpr int kOpenCloseIterations = 15000;
constexpr int kMultiDomainTests = 1000;
constexpr int kThreads = 5;
constexpr int kWorkerIterations = 50;

// What multithreading_exception returns once the DSP process has failed.
constexpr int kProcessGone = -1;
constexpr int kSessionError = 39;
constexpr int kSessionClosed = static_cast<int>(0x8000040D);

struct OpenCloseArg {
  int domain;
  int iterations;
  remote_handle64 handle;
};

struct WorkerArg {
  int iterations;
  int thread;
  remote_handle64 handle;
};

void* handle_open_close(void* argument) {
  OpenCloseArg* a = static_cast<OpenCloseArg*>(argument);
  printf("\n- Running handle open test for %d iterations on domain %d", a->iterations, a->domain);
  for (int i = 1; i <= a->iterations; ++i) {
    a->handle = open_drennic_handle(a->domain);
    if (a->handle == DEFAULT_DOMAIN_HANDLE) {
      printf("\n  - Handle open failed in iteration %d", i);
      break;
    }
    if (i % 500 == 0) printf("\n  - Finished %d handle opens", i);
    if (drennic1_close(a->handle) != 0) {
      printf("\n  - ERROR: Failed to close handle in iteration %d", i);
      break;
    }
    a->handle = DEFAULT_DOMAIN_HANDLE;
  }
  return nullptr;
}

// State 0 until the failure is seen (-1 or 39), 1 after it, -1 once a
// result follows that no failed process gives.
void* test_thread(void* argument) {
  WorkerArg* a = static_cast<WorkerArg*>(argument);
  long state = 0;
  for (int k = 1; k <= a->iterations; ++k) {
    int rc = drennic1_multithreading_exception(a->handle, k, a->thread);
    if (state == -1) continue;  // final: later results are not looked at
    if (state == 0) {
      if (rc == kProcessGone || rc == kSessionError) state = 1;
    } else if (rc != kProcessGone && rc != kSessionError && rc != kSessionClosed) {
      printf("Thread %2d: iteration %d state %d error value 0x%x, received value not equal to 0x%x or 0x%x or 0x%x \n",
             a->thread, k - 1, 1, rc, kProcessGone, kSessionError, kSessionClosed);
      state = -1;
    }
  }
  return reinterpret_cast<void*>(state);
}

// Joins the started workers; false when a join failed. Their exit values
// are added to *sum; a worker that ended in state -1 marks *failed.
bool join_workers(pthread_t* threads, int started, int* sum, bool* failed) {
  bool joined = true;
  for (long t = 0; t < started; ++t) {
    void* value = nullptr;
    int rc = pthread_join(threads[t], &value);
    if (rc) {
      printf("ERROR: return code from thread %ld pthread_join(): 0x%x\n", t + 1, rc);
      joined = false;
      continue;
    }
    long v = reinterpret_cast<long>(value);
    if (v == -1) {
      printf("ERROR: thread %ld returned %d\n", t + 1, -1);
      *failed = true;
    }
    *sum += static_cast<int>(v);
  }
  return joined;
}

}  // namespace

int multidomain_thread_test(int domain, int tests) {
  printf("Number of Test: %d | Number of threads: %d | Number of iterations per test: %d\n", tests, kThreads,
         kWorkerIterations);
  bool failed = false;
  for (int i = 0; i < tests; ++i) {
    remote_handle64 h = open_drennic_handle(domain);
    if (h == DEFAULT_DOMAIN_HANDLE) {
      printf("\n  - Handle open failed on test iteration %d", i);
      return 1;
    }
    printf("Test #%d: Creating %d concurrent threads\n", i, kThreads);
    pthread_t threads[kThreads];
    WorkerArg args[kThreads];
    int started = 0;
    int start_error = 0;
    for (int t = 0; t < kThreads; ++t) {
      args[t] = WorkerArg{kWorkerIterations, t + 1, h};
      start_error = pthread_create(&threads[t], nullptr, test_thread, &args[t]);
      if (start_error) {
        printf("ERROR: return code from thread %d pthread_create(): 0x%x\n", t + 1, start_error);
        break;
      }
      ++started;
    }
    int sum = 0;
    bool joined = join_workers(threads, started, &sum, &failed);
    // Workers still use the handle until they are joined.
    if (start_error || !joined) {
      drennic1_close(h);
      return 1;
    }
    drennic1_close(h);
    if (sum < 1 || sum > kThreads) {
      printf("ERROR: accumulated return value %d\n", sum);
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

int call_stability_tests(int domain) {
  // Anything that is not a DSP domain (the non-domain run's -1) runs on the compute DSP.
  int stability_domain = static_cast<unsigned>(domain) > SDSP_DOMAIN_ID ? CDSP_DOMAIN_ID : domain;
  puts("\nRunning stability tests..");
  pthread_t thread;
  OpenCloseArg arg = {stability_domain, kOpenCloseIterations, DEFAULT_DOMAIN_HANDLE};
  int rc = pthread_create(&thread, nullptr, handle_open_close, &arg);
  if (rc) {
    printf("\n- Failed to create thread for handle open test, returned %d", rc);
    printf("\n- Handle open/close test failed, returned %d !!\n", 1);
    return 1;
  }
  rc = pthread_join(thread, nullptr);
  if (rc) {
    printf("\n- Handle open/close thread failed to join, returned %d !", rc);
    printf("\n- Handle open/close test failed, returned %d !!\n", 1);
    return 1;
  }
  // The open/close thread only reports what went wrong.
  puts("\nStarting multi-domain thread test");
  rc = multidomain_thread_test(stability_domain, kMultiDomainTests);
  if (rc) {
    printf("\n- Multi-domain test failed, returned 0x%x !!\n", rc);
    return rc;
  }
  return 0;
}
