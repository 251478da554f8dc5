// The attestation record: the key description extension of a leaf
// certificate, as a keymaster (or anyone in the chain) wrote it.
#include <cstdlib>

#include "keymaster/attestation_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t attestation_version = 0, keymaster_version = 0;
  keymaster_security_level_t attestation_level{}, keymaster_level{};
  keymaster_blob_t challenge{}, unique_id{};
  keymaster::AuthorizationSet sw, hw;
  keymaster::parse_attestation_record(data, size, &attestation_version, &attestation_level, &keymaster_version,
                                      &keymaster_level, &challenge, &sw, &hw, &unique_id);
  std::free(const_cast<uint8_t*>(challenge.data));
  std::free(const_cast<uint8_t*>(unique_id.data));
  return 0;
}
