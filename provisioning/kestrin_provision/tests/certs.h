#pragma once
// Certificates for the attestation tests: the simulated production and test
// roots with their private keys (provisioning/attestation), and chains built under them.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "proto/keymaster_sim.pb.h"

namespace kptest {

using Key = std::shared_ptr<EVP_PKEY>;

enum class Root { kProd, kTest };

// Cached: RSA key generation is slow under the sanitizers.
Key RootKey(Root root);
std::string RootDer(Root root);
Key RsaKey(int index);  // a few distinct 1024-bit keys

struct CertSpec {
  std::string subject;  // one-line form, e.g. "/O=Factory Suite/CN=Attest"
  std::string issuer;   // one-line form
  Key subject_key;
  Key signing_key;
};
std::string MakeCert(const CertSpec& spec);
std::string Subject(const std::string& der);

// An attestation key certified by the root (leaf signing key, its
// certificate and the root), as a keymaster's keybox holds it.
keymaster_sim::Keybox AttestationKeybox(Root root);

// The 7168 bytes of a certificate file carrying that keybox for the chip.
std::string CertificateFile(Root root);

std::vector<std::vector<uint8_t>> Chain(const std::vector<std::string>& ders);

}  // namespace kptest
