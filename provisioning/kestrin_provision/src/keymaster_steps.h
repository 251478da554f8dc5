#pragma once
// Steps on the chip's keymaster app: pre-shared secret, device IDs,
// certificates and the attestation check.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "android/hardware/keymaster/4.0/IKeymasterDevice.h"
#include "device_id.h"
#include "tamber/app/keymaster.h"
#include "zyb/tamber_client_interface.h"

namespace kestrin_provision {

using android::hardware::hidl_vec;
using android::hardware::keymaster::V4_0::HmacSharingParameters;

// Attestation roots, DER.
extern const uint8_t kProdAttestationRoot[];
extern const size_t kProdAttestationRootSize;
extern const uint8_t kTestAttestationRoot[];
extern const size_t kTestAttestationRootSize;
extern const char kAttestationChallenge[];
extern const char kAttestationApplicationId[];

// The TEE's pre-shared secret into the 32 bytes of secret: 0, or the
// provisioning library's code.
int GetPreSharedSecret(std::vector<uint8_t>& secret);
// Provisions the TEE's secret into the chip (unless RMA or the keystore
// skips it) and has both keymasters agree on the shared HMAC key.
bool ProvisionKeymasterPresharedSecret(zyb::TamberClientInterface& client, bool rma);
bool IsKestrinPSKSet(zyb::TamberClientInterface& client);
bool SyncPresharedSecret(zyb::TamberClientInterface& client);

// Counter-mode KDF with AES-256-CMAC over the sorted parameter sets.
std::pair<bool, std::array<uint8_t, 32>> computeSharedHmacKey(const std::vector<uint8_t>& secret,
                                                              const std::string& label,
                                                              const std::vector<HmacSharingParameters>& params);
std::pair<bool, std::vector<uint8_t>> hmacSha256(const std::array<uint8_t, 32>& key, const std::string& data);

bool ProvisionKeymaster(zyb::TamberClientInterface& client, const DeviceId& id,
                        tamber::app::keymaster::ChipFusing* fusing, bool* nodelocked, bool rma);
bool ValidateKeymasterAttestation(const tamber::app::keymaster::ChipFusing* fusing, const bool* nodelocked);
// Leaf first; the root is chosen by the fusing and the node-locked flag.
bool VerifyCertChain(const hidl_vec<hidl_vec<uint8_t>>& chain, const tamber::app::keymaster::ChipFusing* fusing,
                     const bool* nodelocked);
bool MaybeProvisionKeymasterCertificates(zyb::TamberClientInterface& client,
                                         const tamber::app::keymaster::ChipFusing* fusing, const bool* nodelocked,
                                         const std::string& cert_path);

}  // namespace kestrin_provision
