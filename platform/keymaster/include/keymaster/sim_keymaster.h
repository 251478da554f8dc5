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

}  // namespace keymaster_sim
