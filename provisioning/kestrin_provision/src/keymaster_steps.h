/*
 * Declares the steps main runs to provision, query or attest the keymaster. ProvisionKeymaster
 * fills fusing and nodelocked, and the attestation functions read such values to pick the expected
 * root. Two sets of sources define these functions, so a build links the refusing stubs or the
 * working versions, not both.
 */
#pragma once
// Steps on the chip's keymaster app: pre-shared secret, device IDs,
// certificates and the attestation check.
#include <string>

#include "device_id.h"
#include "tamber/app/keymaster.h"
#include "zyb/tamber_client_interface.h"

namespace kestrin_provision {

bool IsKestrinPSKSet(zyb::TamberClientInterface& client);
bool SyncPresharedSecret(zyb::TamberClientInterface& client);
bool ProvisionKeymaster(zyb::TamberClientInterface& client, const DeviceId& id,
                        tamber::app::keymaster::ChipFusing* fusing, bool* nodelocked, bool rma);
bool ValidateKeymasterAttestation(const tamber::app::keymaster::ChipFusing* fusing, const bool* nodelocked);
bool MaybeProvisionKeymasterCertificates(zyb::TamberClientInterface& client,
                                         const tamber::app::keymaster::ChipFusing* fusing, const bool* nodelocked,
                                         const std::string& cert_path);

}  // namespace kestrin_provision
