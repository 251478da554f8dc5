#pragma once
// Sandbox set-up: confines the calling process with a seccomp policy file.
#include <string>

namespace android {

// ext_policy_path may be empty. Ends the process when the base policy
// cannot be applied.
void SetUpMinijail(const std::string& base_policy_path, const std::string& ext_policy_path);

}  // namespace android
