// The process's wall clock as the emulated phone sees it. In simulated
// time (the default) it moves only by what the emulation charges: the
// framework's cost of each call and the DSP's own time, so what a program
// measures around a call is exact. In real time the charges are slept.
//
// The program reads the wall clock with gettimeofday and paces itself with
// usleep; this library's definitions stand in front of the C library's for
// the whole process.
#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal.h"

namespace kolbrix {

namespace {

uint64_t RealNowUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// 0 until first read; then starts at the real time of that moment.
std::atomic<uint64_t> g_sim_now{0};

uint64_t SimNow() {
  uint64_t now = g_sim_now.load();
  if (now == 0) {
    uint64_t expected = 0;
    g_sim_now.compare_exchange_strong(expected, RealNowUs());
    now = g_sim_now.load();
  }
  return now;
}

}  // namespace

bool SimulatedClock() { return !Dsp::Get().description().real_time(); }

uint64_t NowUs() { return SimulatedClock() ? SimNow() : RealNowUs(); }

void Spend(uint64_t us) {
  if (us == 0) return;
  if (SimulatedClock()) {
    SimNow();
    g_sim_now.fetch_add(us);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

uint64_t MeasureUs(uint64_t model_us, const std::function<void()>& work) {
  if (SimulatedClock()) {
    work();
    Spend(model_us);
    return model_us;
  }
  auto t0 = std::chrono::steady_clock::now();
  work();
  auto d = std::chrono::steady_clock::now() - t0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace kolbrix

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept {
  (void)tz;  // obsolete; never filled
  uint64_t now = kolbrix::NowUs();
  tv->tv_sec = static_cast<time_t>(now / 1000000u);
  tv->tv_usec = static_cast<suseconds_t>(now % 1000000u);
  return 0;
}

// Sleeping is waiting on the same clock: in simulated time it only moves
// the clock on.
extern "C" int usleep(useconds_t us) {
  if (kolbrix::SimulatedClock()) {
    kolbrix::Spend(us);
    return 0;
  }
  timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
  while (nanosleep(&ts, &ts) != 0)
    if (errno != EINTR) return -1;
  return 0;
}
