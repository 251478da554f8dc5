/*
 * Creates keybox XML for tests, with fresh keys and certificates signed under a root read from the
 * fixture directory. Build asks Get for the hierarchy's material and lays it out as lines of text.
 * Get makes that material on first use: the root signs a CA, and the CA signs one EC and one RSA
 * certificate. Failures to read a fixture or to sign are thrown as exceptions, so a test stops
 * there.
 */
#include "keybox_fixture.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace keybox_fixture {

namespace {

const std::string kFixtures = std::string(TESTKIT_SOURCE_DIR) + "/provisioning/attestation/";

// Opened in binary mode because the DER files would be damaged by line end translation on some
// platforms.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("missing fixture " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Name(Hierarchy h) { return h == Hierarchy::kProduction ? "prod" : "test"; }

EVP_PKEY* NewKey(bool rsa) { return rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"); }

// Builds a certificate for subject_key signed by issuer_key, which must be the private key
// belonging to issuer or the chain will not verify. The caller owns the returned certificate.
X509* Sign(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* x = X509_new();
  // The encoded version counts from zero, so 2 means X.509 v3, which is required for extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Factory Suite"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // 60 * 60 * 24 * 365 * 10 is 315,360,000 seconds, ten years of 365 days, counted from now.
  X509_gmtime_adj(X509_getm_notAfter(x), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(x, subject_key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  // The EC and RSA key certificates are marked as CAs too, because their keys in turn sign the
  // certificates of attested keys.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  if (X509_sign(x, issuer_key, EVP_sha256()) <= 0) throw std::runtime_error("sign failed");
  return x;
}

std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  // BIO_get_mem_data only lends a pointer into the BIO, so the text is copied before BIO_free.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The traditional forms ("EC PRIVATE KEY", "RSA PRIVATE KEY") keyboxes carry.
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// One hierarchy's material, made once per test process.
struct Material {
  std::string root_pem, ca_pem;
  std::string ec_key_pem, ec_cert_pem, rsa_key_pem, rsa_cert_pem, stray_rsa_key_pem;
};

// Later calls for the same hierarchy get the same keys, so files built in one process share their
// material. References into a std::map survive later insertions, so a returned one stays valid
// when the other hierarchy is added.
const Material& Get(Hierarchy h) {
  static std::map<Hierarchy, Material> cache;
  auto it = cache.find(h);
  if (it != cache.end()) return it->second;
  std::string der = RootDer(h);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* root = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::string key_pem = Slurp(kFixtures + Name(h) + "_root.key.pem");
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* root_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // One check covers a root that does not parse and a key that does not, since both calls report
  // failure as null.
  if (!root || !root_key) throw std::runtime_error("bad root fixture");
  EVP_PKEY* ca_key = NewKey(false);
  X509* ca = Sign(ca_key, "Test Attestation CA", root, root_key, 2);
  EVP_PKEY* ec = NewKey(false);
  EVP_PKEY* rsa = NewKey(true);
  X509* ec_cert = Sign(ec, "Attestation Key EC", ca, ca_key, 3);
  X509* rsa_cert = Sign(rsa, "Attestation Key RSA", ca, ca_key, 4);
  Material m;
  m.root_pem = Pem(root);
  m.ca_pem = Pem(ca);
  m.ec_key_pem = Pem(ec);
  m.ec_cert_pem = Pem(ec_cert);
  m.rsa_key_pem = Pem(rsa);
  m.rsa_cert_pem = Pem(rsa_cert);
  // A key of the right algorithm that no certificate of the keybox carries.
  EVP_PKEY* stray_rsa = NewKey(true);
  m.stray_rsa_key_pem = Pem(stray_rsa);
  for (X509* x : {root, ca, ec_cert, rsa_cert}) X509_free(x);
  for (EVP_PKEY* k : {root_key, ca_key, ec, rsa, stray_rsa}) EVP_PKEY_free(k);
  return cache.emplace(h, m).first->second;
}

}  // namespace

std::string RootDer(Hierarchy h) { return Slurp(kFixtures + Name(h) + "_root.der"); }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  // Throws when the text is absent, so a test cannot go on with an unedited file by mistake.
  if (pos == std::string::npos) throw std::runtime_error("fixture text lacks: " + from);
  return text.replace(pos, from.size(), to);
}

std::string Build(const File& file) {
  const Material& m = Get(file.hierarchy);
  std::string out;
  // Every line goes through here, which is how the indentation and line end also reach the lines
  // inside the PEM blocks.
  auto line = [&](const std::string& s) { out += file.indent + s + file.eol; };
  auto block = [&](const std::string& pem) {
    std::istringstream in(pem);
    // getline drops the PEM's own "\n", so file.eol replaces it; with "\r\n" no line ends up with
    // a mixture.
    for (std::string l; std::getline(in, l);) line(l);
  };
  auto key = [&](bool rsa, const Keybox& kb) {
    line(std::string("<Key algorithm=\"") + (rsa ? "rsa" : "ecdsa") + "\">");
    line("<PrivateKey format=\"pem\">");
    // Only the private key is swapped. The chain below still carries the certificate of the
    // regular RSA key, which creates the mismatch.
    block(rsa ? (kb.foreign_rsa_key ? m.stray_rsa_key_pem : m.rsa_key_pem) : m.ec_key_pem);
    line("</PrivateKey>");
    line("<CertificateChain>");
    line("<NumberOfCertificates>3</NumberOfCertificates>");
    // Leaf first and root last; the number of entries must match the 3 written above.
    for (const std::string* c : {rsa ? &m.rsa_cert_pem : &m.ec_cert_pem, &m.ca_pem, &m.root_pem}) {
      line("<Certificate format=\"pem\">");
      block(*c);
      line("</Certificate>");
    }
    line("</CertificateChain>");
    line("</Key>");
  };
  line("<?xml version=\"1.0\"?>");
  line("<AndroidAttestation>");
  // A given count is written as it stands, so two keyboxes with the count "5" produce a file that
  // claims five.
  line("<NumberOfKeyboxes>" + (file.count.empty() ? std::to_string(file.keyboxes.size()) : file.count) +
       "</NumberOfKeyboxes>");
  for (const auto& kb : file.keyboxes) {
    line("<Keybox DeviceID=\"" + kb.device_id + "\">");
    // The second call negates the flag, so a keybox holds one key of each algorithm in either
    // order.
    key(kb.rsa_first, kb);
    key(!kb.rsa_first, kb);
    line("</Keybox>");
  }
  line("</AndroidAttestation>");
  return out;
}

}  // namespace keybox_fixture
