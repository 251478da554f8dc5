#pragma once
#include <chrono>
#include <string>

namespace android {
namespace base {

std::string GetProperty(const std::string& key, const std::string& default_value);
bool SetProperty(const std::string& key, const std::string& value);

// True once the property holds expected_value; false after the time-out.
bool WaitForProperty(const std::string& key, const std::string& expected_value,
                     std::chrono::milliseconds relative_timeout = std::chrono::milliseconds::max());

}  // namespace base
}  // namespace android
