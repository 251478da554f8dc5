/*
 * Sends provisioning commands to the keymaster through utils_: the keybox, the device identifiers,
 * the clean and success marks, and the reading of the pre-shared secret. KeyMasterProvisionInit
 * has to succeed first, since the other operations check initialised_ and refuse to run without
 * it. That flag also implies that utils_ is set, which is why they dereference it without a check
 * of their own.
 */
#include "keymaster/key_provision.h"

#include <openssl/crypto.h>

#include <cstring>

#include "proto/keymaster_sim.pb.h"

namespace keymasterdevice {

namespace {

// *resp is written only when a reply was parsed, even if that reply carries an error, so callers
// check the return code before using it.
int Call(const keymasterutils::KeymasterUtils& utils, const keymaster_sim::Request& req,
         keymaster_sim::Response* resp = nullptr) {
  std::string out;
  keymaster_sim::Response r;
  if (!utils.Transact(req.SerializeAsString(), &out) || !r.ParseFromString(out))
    return KM_ERROR_SECURE_HW_COMMUNICATION_FAILED;
  if (resp) *resp = r;
  return r.error();
}

// OPENSSL_cleanse is not optimised away as a plain memset on dying memory can be. The string keeps
// its length and holds zeros afterwards.
void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
}

keymaster_sim::Request Named(const char* call) {
  keymaster_sim::Request r;
  r.set_call(call);
  return r;
}

}  // namespace

KeymasterKeyProvision::KeymasterKeyProvision(std::shared_ptr<keymasterutils::KeymasterUtils> utils)
    : utils_(std::move(utils)) {}

int KeymasterKeyProvision::KeyMasterProvisionInit() {
  if (!utils_) return KM_ERROR_SECURE_HW_COMMUNICATION_FAILED;
  int rc = Call(*utils_, Named("init"));
  // Follows the latest attempt, so a repeated init that fails locks the other operations again.
  initialised_ = rc == 0;
  return rc;
}

int KeymasterKeyProvision::KeyMasterInstallKeybox(km_install_keybox_t* keybox) {
  if (!initialised_) return KM_PROVISION_NOT_INITIALISED;
  if (!keybox) return KM_ERROR_INVALID_ARGUMENT;
  auto req = Named("install_keybox");
  auto* kb = req.mutable_keybox();
  if (keybox->device_id.data) kb->set_device_id(keybox->device_id.data, keybox->device_id.data_length);
  for (const auto& key : keybox->keybox) {
    // A key without certificates may have a null entries pointer; a null is refused only when the
    // count says there is something to read.
    if (!key.priv_key.key_material || (key.cert_chain.entry_count && !key.cert_chain.entries))
      return KM_ERROR_INVALID_ARGUMENT;
    auto* k = kb->add_key();
    k->set_algorithm(key.algo);
    k->set_private_key_pem(key.priv_key.key_material, key.priv_key.key_material_size);
    for (size_t i = 0; i < key.cert_chain.entry_count; ++i) {
      const auto& e = key.cert_chain.entries[i];
      if (!e.data) return KM_ERROR_INVALID_ARGUMENT;
      k->add_certificate_pem(e.data, e.data_length);
    }
  }
  // Serializing has to come before the wipe, which zeroes the key fields inside the message
  // itself; the other order would send zeros as keys.
  std::string wire = req.SerializeAsString();
  // Copies of the private keys are wiped once they have crossed.
  for (auto& k : *kb->mutable_key()) Wipe(k.mutable_private_key_pem());
  keymaster_sim::Response r;
  std::string out;
  int rc = utils_->Transact(wire, &out) && r.ParseFromString(out) ? r.error() : KM_ERROR_SECURE_HW_COMMUNICATION_FAILED;
  // Reached whether or not the exchange worked, because the serialized form holds the private keys
  // too.
  Wipe(&wire);
  return rc;
}

int KeymasterKeyProvision::KeyMasterProvisionDeviceId(std::string brand, std::string device, std::string product,
                                                      std::string serial, std::string manufacturer, std::string model,
                                                      std::string imei, std::string meid) {
  if (!initialised_) return KM_PROVISION_NOT_INITIALISED;
  auto req = Named("provision_device_id");
  auto* ids = req.mutable_device_ids();
  ids->set_brand(brand);
  ids->set_device(device);
  ids->set_product(product);
  ids->set_serial(serial);
  ids->set_manufacturer(manufacturer);
  ids->set_model(model);
  ids->set_imei(imei);
  ids->set_meid(meid);
  return Call(*utils_, req);
}

int KeymasterKeyProvision::CleanProvisioningState() {
  if (!initialised_) return KM_PROVISION_NOT_INITIALISED;
  return Call(*utils_, Named("clean"));
}

int KeymasterKeyProvision::SetProvisioniningSuccess() {
  if (!initialised_) return KM_PROVISION_NOT_INITIALISED;
  return Call(*utils_, Named("set_success"));
}

int KeymasterKeyProvision::GetPreSharedSecret(uint8_t* buffer, size_t length) {
  if (!initialised_) return KM_PROVISION_NOT_INITIALISED;
  if (!buffer) return KM_ERROR_INVALID_ARGUMENT;
  keymaster_sim::Response r;
  int rc = Call(*utils_, Named("get_preshared_secret"), &r);
  if (rc != 0) return rc;
  // The length must match exactly: a 32-byte secret with a length of 16 is an error and not a
  // shortened copy. The buffer is untouched on every failure.
  if (r.secret().size() != length) return KM_ERROR_INVALID_ARGUMENT;
  std::memcpy(buffer, r.secret().data(), length);
  return 0;
}

}  // namespace keymasterdevice
