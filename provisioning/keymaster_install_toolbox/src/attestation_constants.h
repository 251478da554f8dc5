#pragma once
#include <cstddef>
#include <cstdint>

// Root of the production attestation hierarchy (DER, 1380 bytes).
extern const uint8_t kProdAttestationRoot[];
extern const size_t kProdAttestationRootSize;

// Challenge of every self-test attestation (9 characters).
extern const char kAttestationChallenge[];
// Application id the self-test attests for (29 characters).
extern const char kAttestationApplicationId[];
