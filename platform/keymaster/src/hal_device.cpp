/*
 * Turns key generation, attestation and version calls into serialized requests and sends them
 * through the shared utils_ transport. Each method fills a Request, passes it to Call and converts
 * the Response into C structures on the heap. The caller owns those results and releases them with
 * free or the keymaster_free functions. Output structures are zeroed before the request goes out,
 * so they are empty after a failed call.
 */
#include "keymaster/hal_device.h"

#include <cstdlib>
#include <cstring>

#include "keymaster/authorization_set.h"
#include "params.h"
#include "proto/keymaster_sim.pb.h"

namespace keymasterdevice {

namespace {

// A missing transport, a failed exchange and an unreadable reply all give the same communication
// error; otherwise the error code in the reply is passed on.
keymaster_error_t Call(const keymasterutils::KeymasterUtils* utils, const keymaster_sim::Request& req,
                       keymaster_sim::Response* resp) {
  std::string out;
  if (!utils || !utils->Transact(req.SerializeAsString(), &out) || !resp->ParseFromString(out))
    return KM_ERROR_SECURE_HW_COMMUNICATION_FAILED;
  return static_cast<keymaster_error_t>(resp->error());
}

// Allocates at least one byte, so null means a failed allocation even for an empty string.
uint8_t* Dup(const std::string& s) {
  auto* p = static_cast<uint8_t*>(std::malloc(s.size() ? s.size() : 1));
  if (p && !s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace

KeymasterHalDevice::KeymasterHalDevice(std::shared_ptr<keymasterutils::KeymasterUtils> utils,
                                       std::shared_ptr<KeymasterCryptoDevice> crypto)
    : utils_(std::move(utils)), crypto_(std::move(crypto)) {}

keymaster_error_t KeymasterHalDevice::generate_key(const keymaster_key_param_set_t* params,
                                                   keymaster_key_blob_t* key_blob,
                                                   keymaster_key_characteristics_t* characteristics) {
  if (!params || !key_blob) return KM_ERROR_INVALID_ARGUMENT;
  *key_blob = {};
  if (characteristics) *characteristics = {};
  keymaster_sim::Request req;
  req.set_call("generate_key");
  keymaster_sim::ToProto(keymaster::AuthorizationSet(*params), req.mutable_params());
  keymaster_sim::Response r;
  keymaster_error_t rc = Call(utils_.get(), req, &r);
  if (rc != KM_ERROR_OK) return rc;
  uint8_t* blob = Dup(r.key_blob());
  if (!blob) return KM_ERROR_UNKNOWN_ERROR;
  // FromProto yields temporaries that end with this statement, so their contents must be copied
  // out. If the second copy fails, the cleanup below also releases the first.
  if (characteristics && (!keymaster_sim::FromProto(r.hw_enforced()).CopyToParamSet(&characteristics->hw_enforced) ||
                          !keymaster_sim::FromProto(r.sw_enforced()).CopyToParamSet(&characteristics->sw_enforced))) {
    keymaster_free_characteristics(characteristics);
    std::free(blob);
    return KM_ERROR_UNKNOWN_ERROR;
  }
  // Assigned last, so key_blob never refers to the buffer freed on the failure path above.
  key_blob->key_material = blob;
  key_blob->key_material_size = r.key_blob().size();
  return KM_ERROR_OK;
}

keymaster_error_t KeymasterHalDevice::attest_key(const keymaster_key_blob_t* key_to_attest,
                                                 const keymaster_key_param_set_t* attest_params,
                                                 keymaster_cert_chain_t* cert_chain) {
  if (!key_to_attest || !key_to_attest->key_material || !attest_params || !cert_chain) return KM_ERROR_INVALID_ARGUMENT;
  *cert_chain = {};
  keymaster_sim::Request req;
  req.set_call("attest_key");
  req.set_key_blob(key_to_attest->key_material, key_to_attest->key_material_size);
  keymaster_sim::ToProto(keymaster::AuthorizationSet(*attest_params), req.mutable_params());
  keymaster_sim::Response r;
  keymaster_error_t rc = Call(utils_.get(), req, &r);
  if (rc != KM_ERROR_OK) return rc;
  size_t n = static_cast<size_t>(r.certificate_der_size());
  // An empty chain still gets an allocation, so a null result can only mean that memory ran out.
  auto* entries = static_cast<keymaster_blob_t*>(std::calloc(n ? n : 1, sizeof(keymaster_blob_t)));
  if (!entries) return KM_ERROR_UNKNOWN_ERROR;
  cert_chain->entries = entries;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* d = Dup(r.certificate_der(static_cast<int>(i)));
    if (!d) {
      keymaster_free_cert_chain(cert_chain);
      return KM_ERROR_UNKNOWN_ERROR;
    }
    entries[i].data = d;
    entries[i].data_length = r.certificate_der(static_cast<int>(i)).size();
    // The count grows with each finished entry, so the cleanup sees just those: if the third copy
    // fails, it is 2 and two buffers are freed.
    cert_chain->entry_count = i + 1;
  }
  return KM_ERROR_OK;
}

// Zero stands for any failure, so callers cannot tell a communication error from one reported in
// the reply.
uint32_t KeymasterHalDevice::get_keymaster_version() {
  keymaster_sim::Request req;
  req.set_call("get_version");
  keymaster_sim::Response r;
  return Call(utils_.get(), req, &r) == KM_ERROR_OK ? r.keymaster_version() : 0;
}

}  // namespace keymasterdevice
