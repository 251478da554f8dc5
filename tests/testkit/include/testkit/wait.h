#pragma once
#include <chrono>
#include <functional>

namespace testkit {

// Polls `predicate` until it holds or `limit` has passed; whether it held.
// For what must happen: a test that shows something did not happen waits
// for a later event that must come after it instead of sleeping.
bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testkit
