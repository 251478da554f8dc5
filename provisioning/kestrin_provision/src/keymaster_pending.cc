// The keymaster steps are not part of this build yet: each one says so and
// fails, so no run can report a provisioning it did not do.
#include <iostream>

#include "keymaster_steps.h"

namespace kestrin_provision {
namespace {

bool NotBuilt(const char* step) {
  std::cerr << step << ": not built in this version" << std::endl;
  return false;
}

}  // namespace

bool IsKestrinPSKSet(zyb::TamberClientInterface&) { return NotBuilt("IsKestrinPSKSet"); }

bool SyncPresharedSecret(zyb::TamberClientInterface&) { return NotBuilt("SyncPresharedSecret"); }

bool ProvisionKeymaster(zyb::TamberClientInterface&, const DeviceId&, tamber::app::keymaster::ChipFusing*, bool*,
                        bool) {
  return NotBuilt("ProvisionKeymaster");
}

bool ValidateKeymasterAttestation(const tamber::app::keymaster::ChipFusing*, const bool*) {
  return NotBuilt("ValidateKeymasterAttestation");
}

bool MaybeProvisionKeymasterCertificates(zyb::TamberClientInterface&, const tamber::app::keymaster::ChipFusing*,
                                         const bool*, const std::string&) {
  return NotBuilt("MaybeProvisionKeymasterCertificates");
}

}  // namespace kestrin_provision
