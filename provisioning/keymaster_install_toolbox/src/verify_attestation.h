/*
 * Declares the attestation self-test and the operators it uses to compare and print authorization
 * sets. RsaAttestation and EcAttestation are the full runs: each generates a key into the object
 * and hands over to Attestation, which needs that key. The int methods return 0 on success, the
 * bool ones true.
 */
#pragma once
#include <memory>
#include <ostream>
#include <string>

#include "keymaster/authorization_set.h"
#include "keymaster/hal_device.h"
#include "keymaster/km_types.h"

// Depends on order, so sort both sets before calling it.
bool operator==(const keymaster::AuthorizationSet& a, const keymaster::AuthorizationSet& b);
std::ostream& operator<<(std::ostream& os, const keymaster::AuthorizationSet& set);
std::ostream& operator<<(std::ostream& os, const keymaster_key_param_t& param);

// Proves that the keymaster of one security level attests keys with the
// installed keybox: generates RSA and EC keys, has them attested and checks
// the chain and the attestation record.
class VerifyAttestation {
 public:
  VerifyAttestation(bool check_ids, std::string brand, std::string device, std::string product, std::string serial,
                    std::string manufacturer, std::string model, std::string imei, std::string meid,
                    keymaster_security_level_t level);
  virtual ~VerifyAttestation();
  // The object owns raw buffers through key_blob_ and characteristics_; a copy would free them a
  // second time.
  VerifyAttestation(const VerifyAttestation&) = delete;
  VerifyAttestation& operator=(const VerifyAttestation&) = delete;

  int RsaAttestation(bool require_prod_root);
  int EcAttestation(bool require_prod_root);
  // Discards the key held before, so only the latest one can be attested.
  int GenerateKey(const keymaster::AuthorizationSetBuilder& params);
  int AttestKey(const std::string& challenge, keymaster_cert_chain_t* chain);
  int Attestation(bool require_prod_root);
  bool verify_chain(const keymaster_cert_chain_t& chain, bool require_prod_root);
  bool verify_attestation_record(const std::string& challenge, keymaster::AuthorizationSet expected_sw,
                                 keymaster::AuthorizationSet expected_hw, uint32_t keymaster_version,
                                 keymaster_security_level_t level, uint32_t expected_attestation_version,
                                 const keymaster_blob_t& leaf);

 private:
  void FreeCharacteristics();
  // The device-identifier tags, in the order they are requested.
  void AddIdTags(keymaster::AuthorizationSet* set) const;

  std::unique_ptr<keymasterdevice::KeymasterHalDevice> device_;
  keymaster_key_blob_t key_blob_{};
  keymaster_key_characteristics_t characteristics_{};
  // Governs both the request and the expected hardware list, which must agree.
  bool check_ids_;
  std::string brand_, device_name_, product_, serial_, manufacturer_, model_, imei_, meid_;
  // The level the record has to report for the keymaster.
  keymaster_security_level_t level_;
};
