/*
 * Checks the simulated keymaster from its data types up to its service interface. The first two
 * tests need no device: they cover the authorization set as an owning container and the
 * attestation record as a byte format. The others create a testkit::Device and write a textproto
 * under /sim/keymaster for the instance default or strongbox, which decides how that instance
 * answers. Within such a test the order of calls matters, because an installed keybox and the
 * success mark stay in the instance's state and later calls are judged against them. The helpers
 * between the tests make key material and turn callback results into plain return values.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "keymaster/attestation_record.h"
#include "keymaster/authorization_set.h"
#include "keymaster/hal_device.h"
#include "keymaster/key_provision.h"
#include "keymaster/km4_support.h"
#include "keymaster/sim_keymaster.h"
#include "proto/keymaster_sim.pb.h"
#include "testkit/device.h"

using keymaster::AuthorizationSet;
using keymaster::Param;

TEST(AuthorizationSet, CopiesOwnTheirBytesAndSortByTagThenValue) {
  AuthorizationSet copy;
  {
    std::string bytes = "challenge";
    AuthorizationSet set;
    set.push_back(Param(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY));
    set.push_back(Param(KM_TAG_ATTESTATION_CHALLENGE, bytes.data(), bytes.size()));
    set.push_back(Param(KM_TAG_ALGORITHM, KM_ALGORITHM_EC));
    set.push_back(Param(KM_TAG_PURPOSE, KM_PURPOSE_SIGN));
    set.push_back(Param(KM_TAG_NO_AUTH_REQUIRED));
    // Overwrites the caller's buffer while the set is still alive. If the set held only the
    // pointer, the challenge read back below would be nine x characters.
    bytes.assign(bytes.size(), 'x');
    copy = set;
  }  // the original and its source bytes are gone
  // A tag carries its type in the top bits, so ALGORITHM, a plain enum, sorts before PURPOSE, a
  // repeatable one. The two purposes share a tag and are ordered by value, which puts SIGN ahead
  // of VERIFY although VERIFY was pushed first.
  copy.Sort();
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy[0].tag, KM_TAG_ALGORITHM);
  EXPECT_EQ(copy[1].tag, KM_TAG_PURPOSE);
  EXPECT_EQ(copy[1].enumerated, static_cast<uint32_t>(KM_PURPOSE_SIGN));
  EXPECT_EQ(copy[2].enumerated, static_cast<uint32_t>(KM_PURPOSE_VERIFY));
  keymaster_blob_t b;
  ASSERT_TRUE(copy.GetTagValueBlob(KM_TAG_ATTESTATION_CHALLENGE, &b));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.data_length), "challenge");
  EXPECT_TRUE(copy.GetTagValueBool(KM_TAG_NO_AUTH_REQUIRED));
  EXPECT_FALSE(copy.GetTagValueBool(KM_TAG_INCLUDE_UNIQUE_ID));

  // The way out and back through the C struct: out gets storage of its own, back copies from it,
  // and freeing out also resets its pointer to null. The nine bytes of "challenge" must still be
  // readable from back afterwards.
  keymaster_key_param_set_t out;
  ASSERT_TRUE(copy.CopyToParamSet(&out));
  AuthorizationSet back(out);
  keymaster_free_param_set(&out);
  EXPECT_EQ(out.params, nullptr);
  ASSERT_TRUE(back.GetTagValueBlob(KM_TAG_ATTESTATION_CHALLENGE, &b));
  EXPECT_EQ(b.data_length, 9u);
}

TEST(AttestationRecord, RoundTripsEveryValueKind) {
  AuthorizationSet sw, tee;
  sw.push_back(Param(KM_TAG_CREATION_DATETIME, 1766300000000ull));
  sw.push_back(Param(KM_TAG_ATTESTATION_APPLICATION_ID, "app", 3));
  tee.push_back(Param(KM_TAG_PURPOSE, KM_PURPOSE_SIGN));
  // A repeated tag: both purposes have to come back as separate entries, or the size comparison
  // below fails.
  tee.push_back(Param(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY));
  tee.push_back(Param(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA));
  tee.push_back(Param(KM_TAG_KEY_SIZE, 2048));
  tee.push_back(Param(KM_TAG_RSA_PUBLIC_EXPONENT, 65537));
  // All 64 bits are set. DER integers are signed, so this value needs a leading zero byte; without
  // it the number would read as -1.
  tee.push_back(Param(KM_TAG_USER_SECURE_ID, 0xFFFFFFFFFFFFFFFFull));
  tee.push_back(Param(KM_TAG_NO_AUTH_REQUIRED));
  tee.push_back(Param(KM_TAG_ATTESTATION_ID_MODEL, "Palduin", 7));
  // The two versions and the two levels differ, 3 with the trusted environment and 4 with
  // StrongBox, so fields swapped by the builder or the parser would show up in the checks.
  std::string der = keymaster::build_attestation_record(3, KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT, 4,
                                                        KM_SECURITY_LEVEL_STRONGBOX, "FacAttest", "uid", sw, tee);
  uint32_t av = 0, kv = 0;
  keymaster_security_level_t al, kl;
  keymaster_blob_t challenge{}, uid{};
  AuthorizationSet got_sw, got_tee;
  ASSERT_EQ(keymaster::parse_attestation_record(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &av, &al, &kv,
                                                &kl, &challenge, &got_sw, &got_tee, &uid),
            KM_ERROR_OK);
  EXPECT_EQ(av, 3u);
  EXPECT_EQ(al, KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT);
  EXPECT_EQ(kv, 4u);
  EXPECT_EQ(kl, KM_SECURITY_LEVEL_STRONGBOX);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(challenge.data), challenge.data_length), "FacAttest");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(uid.data), uid.data_length), "uid");
  // The parser gives the caller both blobs as heap memory to release with free. The cast is needed
  // because the blob's data pointer is const.
  std::free(const_cast<uint8_t*>(challenge.data));
  std::free(const_cast<uint8_t*>(uid.data));
  // The lists come back in tag order with every value intact.
  tee.Sort();
  got_tee.Sort();
  ASSERT_EQ(got_tee.size(), tee.size());
  // A parameter holds its value in a union, so the tag's type has to pick the member to read.
  // Enums and 32-bit integers share the default branch because they occupy the same storage, and a
  // boolean tag has no value beyond being present.
  auto value = [](const keymaster_key_param_t& p) -> std::string {
    switch (keymaster_tag_get_type(p.tag)) {
      case KM_BYTES: return std::string(reinterpret_cast<const char*>(p.blob.data), p.blob.data_length);
      case KM_ULONG:
      case KM_ULONG_REP:
      case KM_DATE: return std::to_string(p.long_integer);
      case KM_BOOL: return "true";
      default: return std::to_string(p.integer);
    }
  };
  for (size_t i = 0; i < tee.size(); ++i) {
    EXPECT_EQ(got_tee[i].tag, tee[i].tag);
    EXPECT_EQ(value(got_tee[i]), value(tee[i]));
  }
  ASSERT_EQ(got_sw.size(), 2u);
  uint64_t when = 0;
  EXPECT_TRUE(got_sw.GetTagValueLong(KM_TAG_CREATION_DATETIME, &when));
  EXPECT_EQ(when, 1766300000000ull);

  // Cut short anywhere, or not a record at all: refused, never over-read.
  for (size_t n : {size_t(0), size_t(1), der.size() / 2, der.size() - 1})
    EXPECT_NE(keymaster::parse_attestation_record(reinterpret_cast<const uint8_t*>(der.data()), n, &av, &al, &kv, &kl,
                                                  &challenge, &got_sw, &got_tee, &uid),
              KM_ERROR_OK)
        << n;
}

namespace {

// A private key and its certificate, both as PEM text.
struct Pem {
  std::string key, cert;
};

// An EC key with a self-signed certificate.
Pem EcIdentity() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means an X.509 v3 certificate.
  X509_set_version(x, 2);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("k"), -1, -1, 0);
  // Copies the subject into the issuer. Together with signing by the certificate's own key this
  // makes it self-signed.
  X509_set_issuer_name(x, n);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid from now for 3600 seconds, one hour.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it.
  X509_sign(x, k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  // The length in its own statement: p is set by the call, and the
  // order in which arguments are evaluated is unspecified.
  char* p = nullptr;
  Pem out;
  long len = BIO_get_mem_data(b, &p);
  // p points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  out.key.assign(p, static_cast<size_t>(len));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  len = BIO_get_mem_data(b, &p);
  out.cert.assign(p, static_cast<size_t>(len));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(k);
  return out;
}

// An install request with two EC entries, both using the key of a; the second entry takes its
// certificate from b_cert_of. Passing one identity twice gives a consistent keybox, while two
// identities give a second certificate that does not belong to its key. Only pointers are stored,
// into the Pem strings and into the certs member, so both Pems must outlive this object, and a
// copy of it would still point at the certs of the original.
struct Keybox {
  keymasterdevice::km_install_keybox_t kb{};
  keymaster_blob_t certs[2];
  explicit Keybox(const Pem& a, const Pem& b_cert_of) {
    kb.device_id = {reinterpret_cast<const uint8_t*>("id"), 2};
    for (int i = 0; i < 2; ++i) {
      kb.keybox[i].algo = KM_ALGORITHM_EC;
      kb.keybox[i].priv_key = {reinterpret_cast<const uint8_t*>(a.key.data()), a.key.size()};
      const std::string& c = i == 0 ? a.cert : b_cert_of.cert;
      certs[i] = {reinterpret_cast<const uint8_t*>(c.data()), c.size()};
      kb.keybox[i].cert_chain = {&certs[i], 1};
    }
  }
};

// Each call makes a new object, so two provisioners built from separate calls share nothing
// through this pointer.
std::shared_ptr<keymasterutils::KeymasterUtils> Tee() {
  return std::make_shared<keymasterutils::KeymasterUtils>(KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT);
}

}  // namespace

TEST(SimKeymaster, ProvisioningAndItsSuccessMark) {
  testkit::Device dev;
  // No configuration has been written for the instance yet, so initialisation has nothing to reach
  // and reports a communication failure.
  keymasterdevice::KeymasterKeyProvision absent(Tee());
  EXPECT_EQ(absent.KeyMasterProvisionInit(), KM_ERROR_SECURE_HW_COMMUNICATION_FAILED);

  dev.Write("/sim/keymaster/default.textproto", "keymaster_version: 4");
  Pem me = EcIdentity(), other = EcIdentity();
  keymasterdevice::KeymasterKeyProvision prov(Tee());
  Keybox good(me, me), mismatched(me, other);
  // Even a consistent keybox is turned away until KeyMasterProvisionInit has succeeded on this
  // object.
  EXPECT_EQ(prov.KeyMasterInstallKeybox(&good.kb), keymasterdevice::KM_PROVISION_NOT_INITIALISED);
  ASSERT_EQ(prov.KeyMasterProvisionInit(), 0);
  // The first entry matches and the second does not. One bad entry is enough to refuse the whole
  // keybox, and the success mark stays out of reach on the next line.
  EXPECT_EQ(prov.KeyMasterInstallKeybox(&mismatched.kb), keymasterdevice::KM_PROVISION_BAD_KEYBOX);
  EXPECT_EQ(prov.SetProvisioniningSuccess(), KM_ERROR_KEYMASTER_NOT_CONFIGURED);  // nothing installed
  EXPECT_EQ(prov.KeyMasterInstallKeybox(&good.kb), 0);
  EXPECT_EQ(prov.KeyMasterProvisionDeviceId("b", "d", "p", "s", "m", "mo", "", ""), 0);
  // Before the success mark is set, provisioning can be withdrawn. The stored state then has no
  // keybox, which is why it is installed again before the mark.
  EXPECT_EQ(prov.CleanProvisioningState(), 0);
  EXPECT_FALSE(keymaster_sim::LoadState("default").has_keybox());
  EXPECT_EQ(prov.KeyMasterInstallKeybox(&good.kb), 0);
  EXPECT_EQ(prov.SetProvisioniningSuccess(), 0);

  // A new run sees the mark: nothing can be installed or withdrawn.
  keymasterdevice::KeymasterKeyProvision later(Tee());
  // Initialisation itself still succeeds once the mark is set; it is the calls after it that are
  // refused.
  ASSERT_EQ(later.KeyMasterProvisionInit(), 0);
  EXPECT_EQ(later.KeyMasterInstallKeybox(&good.kb), keymasterdevice::KM_PROVISION_ALREADY_PROVISIONED);
  EXPECT_EQ(later.KeyMasterProvisionDeviceId("x", "d", "p", "s", "m", "mo", "", ""),
            keymasterdevice::KM_PROVISION_ALREADY_PROVISIONED);
  EXPECT_EQ(later.CleanProvisioningState(), keymasterdevice::KM_PROVISION_ALREADY_PROVISIONED);
  EXPECT_TRUE(keymaster_sim::LoadState("default").has_keybox());
  // The journal names what was asked, never key material.
  for (const auto& l : dev.JournalOf("keymaster")) EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos);
}

TEST(SimKeymaster, PreSharedSecret) {
  testkit::Device dev;
  uint8_t secret[32] = {};
  dev.Write("/sim/keymaster/default.textproto", "keymaster_version: 4");
  keymasterdevice::KeymasterKeyProvision prov(Tee());
  ASSERT_EQ(prov.KeyMasterProvisionInit(), 0);
  EXPECT_EQ(prov.GetPreSharedSecret(secret, sizeof secret), keymasterdevice::KM_PROVISION_NO_SECRET);
  // Rewritten after initialisation, and the same provisioner sees the secret without a second one,
  // so it is not fixed at init time. The secret has 32 characters, exactly the size of the buffer.
  dev.Write("/sim/keymaster/default.textproto", "preshared_secret: \"0123456789abcdef0123456789abcdef\"");
  ASSERT_EQ(prov.GetPreSharedSecret(secret, sizeof secret), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(secret), 32), "0123456789abcdef0123456789abcdef");
}

TEST(SimKeymaster, AttestationChecksDeviceIdsAndCarriesTheRecord) {
  testkit::Device dev;
  dev.Write("/sim/keymaster/strongbox.textproto", "keymaster_version: 4");
  // The provisioner and the HAL device below are given the same object and level, so the keybox
  // installed through one is the one the other attests with.
  auto sb = std::make_shared<keymasterutils::KeymasterUtils>(KM_SECURITY_LEVEL_STRONGBOX);
  keymasterdevice::KeymasterKeyProvision prov(sb);
  Pem me = EcIdentity();
  Keybox kb(me, me);
  ASSERT_EQ(prov.KeyMasterProvisionInit(), 0);
  ASSERT_EQ(prov.KeyMasterInstallKeybox(&kb.kb), 0);
  // "Palduin" with a capital is only the sixth argument; the lower-case spelling is given as the
  // second and third.
  ASSERT_EQ(prov.KeyMasterProvisionDeviceId("zarn", "palduin", "palduin", "S1", "Zarn", "Palduin", "", ""), 0);

  keymasterdevice::KeymasterHalDevice hal(sb, std::make_shared<keymasterdevice::KeymasterCryptoDevice>());
  EXPECT_EQ(hal.get_keymaster_version(), 4u);
  keymaster::AuthorizationSetBuilder bad;
  // 255 is not a supported EC key size, so generation must fail with that specific error and not a
  // general one.
  bad.EcdsaSigningKey(255);
  keymaster_key_blob_t blob{};
  keymaster_key_characteristics_t ch{};
  keymaster_key_param_set_t set = bad.param_set();
  EXPECT_EQ(hal.generate_key(&set, &blob, &ch), KM_ERROR_UNSUPPORTED_KEY_SIZE);

  keymaster::AuthorizationSetBuilder params;
  params.EcdsaSigningKey(256).Digest(KM_DIGEST_SHA_2_256);
  set = params.param_set();
  ASSERT_EQ(hal.generate_key(&set, &blob, &ch), KM_ERROR_OK);
  // The request named only the EC key and a digest. The hardware type is added by the device and
  // must equal the security level it was created with.
  AuthorizationSet hw(ch.hw_enforced);
  uint32_t v = 0;
  EXPECT_TRUE(hw.GetTagValueEnum(KM_TAG_HARDWARE_TYPE, &v));
  EXPECT_EQ(v, static_cast<uint32_t>(KM_SECURITY_LEVEL_STRONGBOX));

  // Both cases attest the same key and differ only in the case of one letter. "palduin" was
  // provisioned too, but not as the model, so a check that accepted a match in some other field
  // would let the second case through.
  struct Case {
    const char* model;
    keymaster_error_t want;
  } cases[] = {{"Palduin", KM_ERROR_OK}, {"palduin", KM_ERROR_CANNOT_ATTEST_IDS}};
  for (const auto& c : cases) {
    keymaster::AuthorizationSetBuilder attest;
    attest.Authorization(KM_TAG_ATTESTATION_CHALLENGE, std::string("FacAttest"))
        .Authorization(KM_TAG_ATTESTATION_APPLICATION_ID, std::string("app"))
        .Authorization(KM_TAG_ATTESTATION_ID_MODEL, std::string(c.model));
    keymaster_key_param_set_t aset = attest.param_set();
    keymaster_cert_chain_t chain{};
    ASSERT_EQ(hal.attest_key(&blob, &aset, &chain), c.want) << c.model;
    // A refused attestation leaves no chain to examine.
    if (c.want != KM_ERROR_OK) continue;
    // The new leaf comes first, followed by the single certificate of the keybox chain.
    ASSERT_EQ(chain.entry_count, 2u);
    // d2i_X509 advances the pointer it is given, so it gets a local copy and the entry keeps its
    // start address for the later free.
    const unsigned char* p = chain.entries[0].data;
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain.entries[0].data_length));
    ASSERT_NE(leaf, nullptr);
    char subject[64];
    X509_NAME_oneline(X509_get_subject_name(leaf), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=Android Keystore Key");
    // Signed by the keybox key.
    const unsigned char* q = chain.entries[1].data;
    X509* issuer = d2i_X509(nullptr, &q, static_cast<long>(chain.entries[1].data_length));
    ASSERT_NE(issuer, nullptr);
    // X509_get_pubkey returns a reference of its own, so the issuer can be freed before the key is
    // used, and the key needs its own free.
    EVP_PKEY* signer = X509_get_pubkey(issuer);
    X509_free(issuer);
    EXPECT_EQ(X509_verify(leaf, signer), 1);
    EVP_PKEY_free(signer);
    // The 1 makes OpenSSL accept only the dotted numeric form. The search below starts at -1,
    // meaning before the first extension, and gives a negative index if the record is absent.
    ASN1_OBJECT* oid = OBJ_txt2obj(keymaster::kAttestionRecordOid, 1);
    int idx = X509_get_ext_by_OBJ(leaf, oid, -1);
    ASN1_OBJECT_free(oid);
    ASSERT_GE(idx, 0);
    // This points inside the leaf, so the leaf must stay alive until the record has been parsed.
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(leaf, idx));
    uint32_t av, kv;
    keymaster_security_level_t al, kl;
    keymaster_blob_t challenge{}, uid{};
    AuthorizationSet sw, tee;
    ASSERT_EQ(keymaster::parse_attestation_record(ASN1_STRING_get0_data(data), ASN1_STRING_length(data), &av, &al, &kv,
                                                  &kl, &challenge, &sw, &tee, &uid),
              KM_ERROR_OK);
    // The version of the record format, separate from keymaster version 4 reported above.
    EXPECT_EQ(av, 3u);
    EXPECT_EQ(kl, KM_SECURITY_LEVEL_STRONGBOX);
    EXPECT_TRUE(tee.Contains(KM_TAG_ATTESTATION_ID_MODEL));
    EXPECT_FALSE(tee.Contains(KM_TAG_HARDWARE_TYPE));  // characteristics only
    EXPECT_TRUE(sw.Contains(KM_TAG_ATTESTATION_APPLICATION_ID));
    std::free(const_cast<uint8_t*>(challenge.data));
    std::free(const_cast<uint8_t*>(uid.data));
    X509_free(leaf);
    keymaster_free_cert_chain(&chain);
  }
  // The key blob is used by both cases, so it is released only after the loop, whereas each chain
  // is released in its own pass.
  std::free(const_cast<uint8_t*>(blob.key_material));
  keymaster_free_characteristics(&ch);
}

namespace {

using android::hardware::keymaster::V4_0::ErrorCode;
using android::hardware::keymaster::V4_0::HmacSharingParameters;
using android::hardware::keymaster::V4_0::IKeymasterDevice;

// Results arrive through a callback that runs before the call returns, so it may write to locals
// by reference. isOk covers only the transport; the keymaster's own result is in error, which
// starts as UNKNOWN_ERROR so that a callback that never ran fails the check.
HmacSharingParameters SharingParameters(const android::sp<IKeymasterDevice>& km) {
  HmacSharingParameters out;
  ErrorCode error = ErrorCode::UNKNOWN_ERROR;
  EXPECT_TRUE(km->getHmacSharingParameters([&](ErrorCode e, const HmacSharingParameters& p) {
                  error = e;
                  out = p;
                }).isOk());
  EXPECT_EQ(error, ErrorCode::OK);
  return out;
}

// Checks the transport but returns the keymaster's error unchecked, since some callers expect a
// refusal.
std::pair<ErrorCode, std::vector<uint8_t>> SharingCheck(const android::sp<IKeymasterDevice>& km,
                                                        const std::vector<HmacSharingParameters>& params) {
  std::pair<ErrorCode, std::vector<uint8_t>> out{ErrorCode::UNKNOWN_ERROR, {}};
  EXPECT_TRUE(km->computeSharedHmac(params, [&](ErrorCode e, const std::vector<uint8_t>& check) {
                  out = {e, check};
                }).isOk());
  return out;
}

}  // namespace

TEST(Keymaster4, SharedHmacNegotiation) {
  testkit::Device dev;
  // Without a configuration file the instance does not exist, and the lookup gives null.
  EXPECT_EQ(IKeymasterDevice::getService("default"), nullptr);
  const std::string secret = "preshared_secret: \"0123456789abcdef0123456789abcdef\"\n";
  dev.Write("/sim/keymaster/default.textproto", secret);
  // Same secret as the default instance, plus a seed of 32 characters. Agreement on the check
  // value below depends on that common secret.
  dev.Write("/sim/keymaster/strongbox.textproto", secret + "hmac_seed: \"" + std::string(32, 's') + "\"\n");
  auto tee = IKeymasterDevice::getService("default");
  auto sb = IKeymasterDevice::getService("strongbox");
  ASSERT_NE(tee, nullptr);
  ASSERT_NE(sb, nullptr);

  HmacSharingParameters t = SharingParameters(tee), s = SharingParameters(sb);
  EXPECT_TRUE(t.seed.empty());
  EXPECT_EQ(s.seed.size(), 32u);
  // One nonce per boot: asked again, the same.
  EXPECT_EQ(SharingParameters(tee).nonce, t.nonce);
  EXPECT_TRUE(t < s);  // no seed sorts before a seed
  EXPECT_FALSE(s < t);
  HmacSharingParameters t2 = t;
  // Flips one bit in the last nonce byte, the smallest possible difference. Exactly one of the two
  // comparisons must then hold, so the ordering has to look at the whole nonce.
  t2.nonce[31] ^= 1;
  EXPECT_NE(t < t2, t2 < t);

  std::vector<HmacSharingParameters> sorted = {t, s};
  // Both sides get the same list and hold the same secret, so they must reach the same 32-byte
  // check without exchanging the secret.
  auto a = SharingCheck(tee, sorted), b = SharingCheck(sb, sorted);
  EXPECT_EQ(a.first, ErrorCode::OK);
  EXPECT_EQ(a.second.size(), 32u);
  EXPECT_EQ(a.second, b.second);
  // The order is part of the key.
  EXPECT_NE(SharingCheck(tee, {s, t}).second, a.second);
  // A keymaster whose own set is missing refuses.
  EXPECT_EQ(SharingCheck(tee, {s, t2}).first, ErrorCode::INVALID_ARGUMENT);

  // Another secret, another check.
  dev.Write("/sim/keymaster/strongbox.textproto",
            "preshared_secret: \"x123456789abcdef0123456789abcdef\"\n"
            "hmac_seed: \"" +
                std::string(32, 's') + "\"\n");
  // The secret differs only in its first character, x in place of 0, and the seed is written again
  // unchanged.
  EXPECT_NE(SharingCheck(sb, sorted).second, a.second);
  EXPECT_EQ(android::hardware::keymaster::V4_0::toString(ErrorCode::INVALID_ARGUMENT), "INVALID_ARGUMENT");
  // A code without a name is printed as its number.
  EXPECT_EQ(android::hardware::keymaster::V4_0::toString(static_cast<ErrorCode>(-7)), "-7");
}

TEST(Keymaster4, RmaTransportFaultsAndCoprocessorKeys) {
  testkit::Device dev;
  dev.Write("/sim/keymaster/default.textproto",
            "preshared_secret: \"0123456789abcdef0123456789abcdef\"\nrma: true\n"
            "fault { call: \"compute_shared_hmac\" transport: true }\n");
  keymasterdevice::KeymasterKeyProvision prov(Tee());
  ASSERT_EQ(prov.KeyMasterProvisionInit(), 0);
  uint8_t secret[32] = {};
  // A secret is configured, but with rma set it is withheld, and the buffer keeps its zeros.
  EXPECT_EQ(prov.GetPreSharedSecret(secret, sizeof secret), keymasterdevice::KM_PROVISION_NO_SECRET);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(secret), 32), std::string(32, '\0'));
  auto tee = IKeymasterDevice::getService("default");
  HmacSharingParameters t = SharingParameters(tee);
  // The fault names only this call, so fetching the parameters above still works. A transport
  // failure must surface through isOk and must not run the callback.
  EXPECT_FALSE(tee->computeSharedHmac({t}, [](ErrorCode, const std::vector<uint8_t>&) { ADD_FAILURE(); }).isOk());

  // Keys the co-processor installs replace the keybox despite the success mark.
  dev.Write("/sim/keymaster/strongbox.textproto", "keymaster_version: 4");
  auto sb = std::make_shared<keymasterutils::KeymasterUtils>(KM_SECURITY_LEVEL_STRONGBOX);
  keymasterdevice::KeymasterKeyProvision sbprov(sb);
  Pem me = EcIdentity(), other = EcIdentity();
  Keybox kb(me, me);
  ASSERT_EQ(sbprov.KeyMasterProvisionInit(), 0);
  ASSERT_EQ(sbprov.KeyMasterInstallKeybox(&kb.kb), 0);
  ASSERT_EQ(sbprov.SetProvisioniningSuccess(), 0);
  // The request is built by hand, which lets the test send the same keybox with and without the
  // co-processor flag.
  keymaster_sim::Request req;
  req.set_call("install_keybox");
  auto* k = req.mutable_keybox()->add_key();
  k->set_algorithm(KM_ALGORITHM_EC);
  k->set_private_key_pem(other.key);
  BIO* bio = BIO_new_mem_buf(other.cert.data(), static_cast<int>(other.cert.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself. The message copies the bytes,
  // so the buffer is freed right after.
  int n = i2d_X509(x, &der);
  k->add_certificate_der(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  std::string out;
  keymaster_sim::Response resp;
  // Transact's result covers only delivery; whether the install was accepted is in the parsed
  // response's error.
  ASSERT_TRUE(keymaster_sim::Transact("strongbox", req.SerializeAsString(), &out));
  ASSERT_TRUE(resp.ParseFromString(out));
  EXPECT_EQ(resp.error(), keymasterdevice::KM_PROVISION_ALREADY_PROVISIONED);
  req.set_from_coprocessor(true);
  ASSERT_TRUE(keymaster_sim::Transact("strongbox", req.SerializeAsString(), &out));
  ASSERT_TRUE(resp.ParseFromString(out));
  EXPECT_EQ(resp.error(), 0);
  // The stored key is now the one from the second identity, so the keybox was really replaced and
  // not merely reported as accepted.
  EXPECT_EQ(keymaster_sim::LoadState("strongbox").keybox().key(0).private_key_pem(), other.key);
}
