// Simulated sandbox set-up: the policy is read and journalled instead of
// being installed as a seccomp filter. A policy that cannot be read is fatal,
// as it is on the phone.
#include "minijail/minijail.h"

#include <cstdlib>

#include "devroot/sim.h"

namespace android {

void SetUpMinijail(const std::string& base_policy_path, const std::string& ext_policy_path) {
  std::string text;
  if (!devroot::sim::ReadFile(base_policy_path, &text)) {
    devroot::sim::Journal("minijail", "cannot read policy " + base_policy_path);
    std::abort();
  }
  if (!ext_policy_path.empty() && !devroot::sim::ReadFile(ext_policy_path, &text)) {
    devroot::sim::Journal("minijail", "cannot read policy " + ext_policy_path);
    std::abort();
  }
  devroot::sim::Journal("minijail", "policy " + base_policy_path + " ext=" + ext_policy_path);
}

}  // namespace android
