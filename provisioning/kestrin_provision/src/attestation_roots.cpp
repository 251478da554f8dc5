/*
 * Holds the production and test attestation roots with the challenge and application id texts, and
 * pins every length at compile time, so a changed include file stops the build.
 */
#include <cstddef>
#include <cstdint>

#include "keymaster_steps.h"

namespace kestrin_provision {

#include "prod_attestation_root.inc"
#include "test_attestation_root.inc"

const size_t kProdAttestationRootSize = sizeof(kProdAttestationRoot);
const size_t kTestAttestationRootSize = sizeof(kTestAttestationRoot);
static_assert(sizeof(kProdAttestationRoot) == 1380, "production root size");
static_assert(sizeof(kTestAttestationRoot) == 1379, "test root size");

const char kAttestationChallenge[] = "FacAttest";
// sizeof counts the terminating NUL: nine characters plus one.
static_assert(sizeof(kAttestationChallenge) == 10, "challenge length");
const char kAttestationApplicationId[] = "kpv";
static_assert(sizeof(kAttestationApplicationId) == 4, "application id length");

}  // namespace kestrin_provision
