#pragma once
// The simulated keymasters behind the libraries. For stand-ins and tests
// only; programs never include this.
#include <string>

#include "proto/keymaster_sim.pb.h"

namespace keymaster_sim {

// "/sim/keymaster/<instance>.textproto"
std::string DescriptionPath(const std::string& instance);
// "/sim/keymaster/<instance>/state.textproto"
std::string StatePath(const std::string& instance);

// Runs one serialized Request on the keymaster; false when it is absent.
bool Transact(const std::string& instance, const std::string& request, std::string* response);

// The keymaster's persisted state (empty when none).
State LoadState(const std::string& instance);

// Shared-HMAC negotiation as the keymasters compute it: the key from the
// 32-byte pre-shared secret and the concatenated seeds and nonces of the
// sorted parameter sets, and the sharing check under that key.
bool SharedHmacKey(const std::string& secret, const std::string& context, std::string* key);
bool SharingCheck(const std::string& key, std::string* check);

}  // namespace keymaster_sim
