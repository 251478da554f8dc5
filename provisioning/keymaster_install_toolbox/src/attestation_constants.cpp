/*
 * Supplies the production root and the two self-test strings, each pinned at compile time; string
 * sizes include the NUL, so "FacAttest" gives 10.
 */
#include "attestation_constants.h"

#include "prod_attestation_root.inc"

const size_t kProdAttestationRootSize = sizeof(kProdAttestationRoot);
static_assert(sizeof(kProdAttestationRoot) == 1380, "production root size");

const char kAttestationChallenge[] = "FacAttest";
static_assert(sizeof(kAttestationChallenge) == 10, "challenge length");

const char kAttestationApplicationId[] = "com.factory.plendrix.selftest";
static_assert(sizeof(kAttestationApplicationId) == 30, "application id length");
