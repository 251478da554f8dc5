#pragma once
// Keymaster device wrapper: key generation and attestation on the
// keymaster of one security level.
#include <memory>

#include "keymaster/keymaster_utils.h"
#include "keymaster/km_types.h"

namespace keymasterdevice {

// Software half of the device wrapper; no operation of it is needed by
// the callers here.
class KeymasterCryptoDevice {
 public:
  virtual ~KeymasterCryptoDevice() = default;
};

class KeymasterHalDevice {
 public:
  KeymasterHalDevice(std::shared_ptr<keymasterutils::KeymasterUtils> utils,
                     std::shared_ptr<KeymasterCryptoDevice> crypto);
  virtual ~KeymasterHalDevice() = default;

  // *key_blob (free() its key_material) and *characteristics
  // (keymaster_free_characteristics) are the caller's afterwards.
  keymaster_error_t generate_key(const keymaster_key_param_set_t* params, keymaster_key_blob_t* key_blob,
                                 keymaster_key_characteristics_t* characteristics);
  // *cert_chain (keymaster_free_cert_chain): DER certificates, leaf first.
  keymaster_error_t attest_key(const keymaster_key_blob_t* key_to_attest,
                               const keymaster_key_param_set_t* attest_params, keymaster_cert_chain_t* cert_chain);
  // 0 when the keymaster cannot be reached.
  uint32_t get_keymaster_version();

 private:
  std::shared_ptr<keymasterutils::KeymasterUtils> utils_;
  std::shared_ptr<KeymasterCryptoDevice> crypto_;
};

}  // namespace keymasterdevice
