#pragma once
// The attestation record: the key description extension of an attestation
// leaf certificate (DER).
#include <cstddef>
#include <cstdint>
#include <string>

#include "keymaster/authorization_set.h"
#include "keymaster/km_types.h"

namespace keymaster {

inline constexpr char kAttestionRecordOid[] = "1.3.6.1.4.1.11129.2.1.17";

// Parses a record. The challenge and unique id are malloc'd copies the
// caller frees (free()). KM_ERROR_OK or an error code.
keymaster_error_t parse_attestation_record(const uint8_t* asn1_key_desc, size_t asn1_key_desc_len,
                                           uint32_t* attestation_version,
                                           keymaster_security_level_t* attestation_security_level,
                                           uint32_t* keymaster_version,
                                           keymaster_security_level_t* keymaster_security_level,
                                           keymaster_blob_t* attestation_challenge, AuthorizationSet* software_enforced,
                                           AuthorizationSet* tee_enforced, keymaster_blob_t* unique_id);

// The DER of a record (what a keymaster puts into its leaf certificates).
std::string build_attestation_record(uint32_t attestation_version, uint32_t attestation_security_level,
                                     uint32_t keymaster_version, uint32_t keymaster_security_level,
                                     const std::string& challenge, const std::string& unique_id,
                                     const AuthorizationSet& software_enforced, const AuthorizationSet& tee_enforced);

}  // namespace keymaster
