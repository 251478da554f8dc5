/*
 * Forwards serialized keymaster requests to the simulated instance fixed at construction:
 * "strongbox" for the StrongBox level, "default" for every other level.
 */
#include "keymaster/keymaster_utils.h"

#include "keymaster/sim_keymaster.h"

namespace keymasterutils {

KeymasterUtils::KeymasterUtils(keymaster_security_level_t level)
    : level_(level), instance_(level == KM_SECURITY_LEVEL_STRONGBOX ? "strongbox" : "default") {}

bool KeymasterUtils::Transact(const std::string& request, std::string* response) const {
  return keymaster_sim::Transact(instance_, request, response);
}

}  // namespace keymasterutils
