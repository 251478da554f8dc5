#pragma once
// Key provisioning library: installs attestation keyboxes and device
// identifiers into the keymaster of one security level.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "keymaster/keymaster_utils.h"
#include "keymaster/km_types.h"

namespace keymasterdevice {

// Results of the provisioning calls besides 0 and keymaster error codes.
enum : int {
  KM_PROVISION_NOT_INITIALISED = -3001,      // KeyMasterProvisionInit has not succeeded
  KM_PROVISION_ALREADY_PROVISIONED = -3002,  // the success mark forbids it
  KM_PROVISION_BAD_KEYBOX = -3003,           // keys or certificates do not parse or do not match
  KM_PROVISION_NO_SECRET = -3004,            // the TEE does not hand out its pre-shared secret
};

// One attestation key of a keybox.
typedef struct {
  keymaster_algorithm_t algo;
  keymaster_key_blob_t priv_key;      // PEM text
  keymaster_cert_chain_t cert_chain;  // PEM certificates, attestation key's own first
} km_keybox_key_t;

typedef struct {
  keymaster_blob_t device_id;
  km_keybox_key_t keybox[2];
} km_install_keybox_t;

class KeymasterKeyProvision {
 public:
  explicit KeymasterKeyProvision(std::shared_ptr<keymasterutils::KeymasterUtils> utils);
  virtual ~KeymasterKeyProvision() = default;

  int KeyMasterProvisionInit();
  int KeyMasterInstallKeybox(km_install_keybox_t* keybox);
  int KeyMasterProvisionDeviceId(std::string brand, std::string device, std::string product, std::string serial,
                                 std::string manufacturer, std::string model, std::string imei, std::string meid);
  // Withdraws what was provisioned so that a new attempt can start.
  int CleanProvisioningState();
  // After this no keybox or device identifiers can be installed.
  int SetProvisioniningSuccess();
  // Writes the TEE's pre-shared secret into buffer (length bytes, 32).
  int GetPreSharedSecret(uint8_t* buffer, size_t length);

 private:
  std::shared_ptr<keymasterutils::KeymasterUtils> utils_;
  bool initialised_ = false;
};

}  // namespace keymasterdevice
