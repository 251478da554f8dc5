/*
 * Retries a condition every 2 ms, testing it before the clock, so even a zero limit tries it once.
 */
#include "testkit/wait.h"

#include <thread>

namespace testkit {

bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testkit
