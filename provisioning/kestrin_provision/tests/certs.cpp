/*
 * Builds the keys, certificates and keyboxes that attestation tests work with. A root certificate
 * and its private key are read from fixture files, a leaf certificate is signed with that key, and
 * both certificates go into a keybox together with the leaf's private key. The certificate file is
 * the same keybox repacked in the chip's own layout. Generated RSA keys live in a process-wide
 * cache guarded by a mutex, so repeated calls for one root use the same leaf key. An unreadable
 * fixture is recorded as a test failure, but the helper carries on.
 */
#include "certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>

#include "devroot/sim.h"
#include "proto/kestrin_sim.pb.h"
#include "zyb/sim/paths.h"

namespace kptest {
namespace {

std::string Fixture(const std::string& name) {
  std::string text;
  EXPECT_TRUE(devroot::sim::ReadFile(std::string(TESTKIT_SOURCE_DIR) + "/provisioning/attestation/" + name, &text))
      << name;
  return text;
}

Key Wrap(EVP_PKEY* k) { return Key(k, base::OpenSslFree<EVP_PKEY_free>()); }

// Turns the one-line form into a name object, which the caller must free. "/O=Factory
// Suite/CN=Attest" becomes the entries O and CN; a slash inside a value would be taken as the
// start of the next entry.
X509_NAME* Name(const std::string& oneline) {
  X509_NAME* name = X509_NAME_new();
  // Skips the leading slash, which would otherwise yield an empty first entry.
  size_t at = 1;
  while (at < oneline.size()) {
    size_t next = oneline.find('/', at);
    if (next == std::string::npos) next = oneline.size();
    std::string part = oneline.substr(at, next - at);
    size_t eq = part.find('=');
    X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(part.substr(eq + 1).c_str()), -1, -1, 0);
    at = next + 1;
  }
  return name;
}

std::string PrivatePem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string RootDer(Root root) { return Fixture(root == Root::kProd ? "prod_root.der" : "test_root.der"); }

Key RootKey(Root root) {
  std::string pem = Fixture(root == Root::kProd ? "prod_root.key.pem" : "test_root.key.pem");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key k = Wrap(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  EXPECT_TRUE(k);
  return k;
}

Key RsaKey(int index) {
  static std::mutex mu;
  static std::map<int, Key> keys;
  std::lock_guard<std::mutex> lock(mu);
  // The first request for an index inserts an empty pointer, which is filled through this
  // reference. The lock is held during generation, so two threads can't create different keys for
  // one index.
  Key& k = keys[index];
  if (!k) k = Wrap(EVP_RSA_gen(1024));
  return k;
}

std::string MakeCert(const CertSpec& spec) {
  X509* x = X509_new();
  X509_NAME* subject = Name(spec.subject);
  X509_NAME* issuer = Name(spec.issuer);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, spec.subject_key.get());
  X509_sign(x, spec.signing_key.get(), EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free below.
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_free(x);
  return der;
}

std::string Subject(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char* line = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
  std::string s = line;
  OPENSSL_free(line);
  X509_free(x);
  return s;
}

keymaster_sim::Keybox AttestationKeybox(Root root) {
  std::string root_der = RootDer(root);
  // Separate indexes keep the leaf keys of the two roots distinct.
  Key key = RsaKey(root == Root::kProd ? 10 : 11);
  std::string cert = MakeCert({"/O=Factory Suite/CN=Attestation Key", Subject(root_der), key, RootKey(root)});
  keymaster_sim::Keybox kb;
  kb.set_device_id("test-keys");
  auto* k = kb.add_key();
  k->set_algorithm(1);
  k->set_private_key_pem(PrivatePem(key.get()));
  k->add_certificate_der(cert);
  k->add_certificate_der(root_der);
  return kb;
}

std::string CertificateFile(Root root) {
  keymaster_sim::Keybox kb = AttestationKeybox(root);
  zyb::sim::CertBundle bundle;
  bundle.set_device_id(kb.device_id());
  auto* k = bundle.add_key();
  k->set_algorithm(kb.key(0).algorithm());
  k->set_private_key_pem(kb.key(0).private_key_pem());
  for (const auto& c : kb.key(0).certificate_der()) k->add_certificate_der(c);
  std::string payload = bundle.SerializeAsString();
  std::string file;
  // The payload length comes first as four bytes, lowest byte first: 0x0123 is written as 23 01 00
  // 00.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(payload.size() >> (8 * i)));
  file += payload;
  // Must be checked before the resize, which would cut an oversized payload without a word.
  EXPECT_LE(file.size(), zyb::sim::kCertPayloadSize);
  file.resize(zyb::sim::kCertPayloadSize, '\0');
  unsigned char md[SHA256_DIGEST_LENGTH];
  // The digest covers the length, the payload and the zero padding, so it has to be computed after
  // the resize.
  SHA256(reinterpret_cast<const unsigned char*>(file.data()), file.size(), md);
  return file + std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::vector<std::vector<uint8_t>> Chain(const std::vector<std::string>& ders) {
  std::vector<std::vector<uint8_t>> chain;
  for (const auto& d : ders) chain.emplace_back(d.begin(), d.end());
  return chain;
}

}  // namespace kptest
