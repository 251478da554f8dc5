/*
 * Generates a key in the keymaster, has it attested for a fixed challenge, and checks the returned
 * certificate chain and attestation record. RsaAttestation and EcAttestation pick the key
 * parameters and call GenerateKey, which fills the key blob and characteristics held in the
 * object. Attestation then reads both, so it needs a generated key first. It passes the chain to
 * verify_chain for the signatures and the leaf to verify_attestation_record, which compares the
 * record with the characteristics. The helpers at the top parse certificates and compare or print
 * authorization sets for those checks.
 */
#include "verify_attestation.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "attestation_constants.h"
#include "base/openssl.h"
#include "keymaster/attestation_record.h"
#include "keymaster/keymaster_utils.h"

namespace {

struct TagName {
  keymaster_tag_t tag;
  const char* name;
};

// Used for diagnostics only: NameOf scans it from the start, so order has no meaning, and a tag
// absent from it still compares normally but prints as "<Unknown>".
const TagName kTagNames[] = {
    {KM_TAG_INVALID, "KM_TAG_INVALID"},
    {KM_TAG_ALGORITHM, "KM_TAG_ALGORITHM"},
    {KM_TAG_EC_CURVE, "KM_TAG_EC_CURVE"},
    {KM_TAG_BLOB_USAGE_REQUIREMENTS, "KM_TAG_BLOB_USAGE_REQUIREMENTS"},
    {KM_HARDWARE_TYPE, "KM_HARDWARE_TYPE"},
    {KM_TAG_USER_AUTH_TYPE, "KM_TAG_USER_AUTH_TYPE"},
    {KM_TAG_ORIGIN, "KM_TAG_ORIGIN"},
    {KM_TAG_PURPOSE, "KM_TAG_PURPOSE"},
    {KM_TAG_BLOCK_MODE, "KM_TAG_BLOCK_MODE"},
    {KM_TAG_DIGEST, "KM_TAG_DIGEST"},
    {KM_TAG_PADDING, "KM_TAG_PADDING"},
    {KM_TAG_KDF, "KM_TAG_KDF"},
    {KM_TAG_KEY_SIZE, "KM_TAG_KEY_SIZE"},
    {KM_TAG_MIN_MAC_LENGTH, "KM_TAG_MIN_MAC_LENGTH"},
    {KM_TAG_MIN_SECONDS_BETWEEN_OPS, "KM_TAG_MIN_SECONDS_BETWEEN_OPS"},
    {KM_TAG_MAX_USES_PER_BOOT, "KM_TAG_MAX_USES_PER_BOOT"},
    {KM_TAG_USER_ID, "KM_TAG_USER_ID"},
    {KM_TAG_AUTH_TIMEOUT, "KM_TAG_AUTH_TIMEOUT"},
    {KM_TAG_OS_VERSION, "KM_TAG_OS_VERSION"},
    {KM_TAG_OS_PATCHLEVEL, "KM_TAG_OS_PATCHLEVEL"},
    {KM_TAG_VENDOR_PATCHLEVEL, "KM_TAG_VENDOR_PATCHLEVEL"},
    {KM_BOOT_PATCHLEVEL, "KM_BOOT_PATCHLEVEL"},
    {KM_TAG_MAC_LENGTH, "KM_TAG_MAC_LENGTH"},
    {KM_TAG_RSA_PUBLIC_EXPONENT, "KM_TAG_RSA_PUBLIC_EXPONENT"},
    {KM_TAG_ACTIVE_DATETIME, "KM_TAG_ACTIVE_DATETIME"},
    {KM_TAG_ORIGINATION_EXPIRE_DATETIME, "KM_TAG_ORIGINATION_EXPIRE_DATETIME"},
    {KM_TAG_USAGE_EXPIRE_DATETIME, "KM_TAG_USAGE_EXPIRE_DATETIME"},
    {KM_TAG_CREATION_DATETIME, "KM_TAG_CREATION_DATETIME"},
    {KM_TAG_CALLER_NONCE, "KM_TAG_CALLER_NONCE"},
    {KM_TAG_ECIES_SINGLE_HASH_MODE, "KM_TAG_ECIES_SINGLE_HASH_MODE"},
    {KM_TAG_INCLUDE_UNIQUE_ID, "KM_TAG_INCLUDE_UNIQUE_ID"},
    {KM_TAG_BOOTLOADER_ONLY, "KM_TAG_BOOTLOADER_ONLY"},
    {KM_TAG_ROLLBACK_RESISTANCE, "KM_TAG_ROLLBACK_RESISTANCE"},
    {KM_TAG_ALL_USERS, "KM_TAG_ALL_USERS"},
    {KM_TAG_NO_AUTH_REQUIRED, "KM_TAG_NO_AUTH_REQUIRED"},
    {KM_TAG_ALLOW_WHILE_ON_BODY, "KM_TAG_ALLOW_WHILE_ON_BODY"},
    {KM_TRUSTED_USER_PRESENCE_REQUIRED, "KM_TRUSTED_USER_PRESENCE_REQUIRED"},
    {KM_TRUSTED_CONFIRMATION_REQUIRED, "KM_TRUSTED_CONFIRMATION_REQUIRED"},
    {KM_UNLOCKED_DEVICE_REQUIRED, "KM_UNLOCKED_DEVICE_REQUIRED"},
    {KM_TAG_ALL_APPLICATIONS, "KM_TAG_ALL_APPLICATIONS"},
    {KM_TAG_EXPORTABLE, "KM_TAG_EXPORTABLE"},
    {KM_TAG_ROLLBACK_RESISTANT, "KM_TAG_ROLLBACK_RESISTANT"},
    {KM_TAG_RESET_SINCE_ID_ROTATION, "KM_TAG_RESET_SINCE_ID_ROTATION"},
    {KM_TAG_APPLICATION_ID, "KM_TAG_APPLICATION_ID"},
    {KM_TAG_APPLICATION_DATA, "KM_TAG_APPLICATION_DATA"},
    {KM_TAG_ROOT_OF_TRUST, "KM_TAG_ROOT_OF_TRUST"},
    {KM_TAG_UNIQUE_ID, "KM_TAG_UNIQUE_ID"},
    {KM_TAG_ATTESTATION_CHALLENGE, "KM_TAG_ATTESTATION_CHALLENGE"},
    {KM_TAG_ATTESTATION_APPLICATION_ID, "KM_TAG_ATTESTATION_APPLICATION_ID"},
    {KM_TAG_ATTESTATION_ID_BRAND, "KM_TAG_ATTESTATION_ID_BRAND"},
    {KM_TAG_ATTESTATION_ID_DEVICE, "KM_TAG_ATTESTATION_ID_DEVICE"},
    {KM_TAG_ATTESTATION_ID_PRODUCT, "KM_TAG_ATTESTATION_ID_PRODUCT"},
    {KM_TAG_ATTESTATION_ID_SERIAL, "KM_TAG_ATTESTATION_ID_SERIAL"},
    {KM_TAG_ATTESTATION_ID_IMEI, "KM_TAG_ATTESTATION_ID_IMEI"},
    {KM_TAG_ATTESTATION_ID_MEID, "KM_TAG_ATTESTATION_ID_MEID"},
    {KM_TAG_ATTESTATION_ID_MANUFACTURER, "KM_TAG_ATTESTATION_ID_MANUFACTURER"},
    {KM_TAG_ATTESTATION_ID_MODEL, "KM_TAG_ATTESTATION_ID_MODEL"},
    {KM_TAG_ASSOCIATED_DATA, "KM_TAG_ASSOCIATED_DATA"},
    {KM_TAG_NONCE, "KM_TAG_NONCE"},
    {KM_TAG_AUTH_TOKEN, "KM_TAG_AUTH_TOKEN"},
    {KM_TAG_USER_SECURE_ID, "KM_TAG_USER_SECURE_ID"},
};

const char* NameOf(keymaster_tag_t tag) {
  for (const auto& t : kTagNames)
    if (t.tag == tag) return t.name;
  return "<Unknown>";
}

// Prints the bytes in hex. std::hex and the fill character stay set on a stream, so both are saved
// and put back; otherwise integers printed later in the same dump would come out in hex. The width
// resets after each insertion and so is set again for every byte. The cast keeps a byte from being
// printed as a character.
void PrintBytes(std::ostream& os, const keymaster_blob_t& b) {
  if (!b.data) {
    os << "(null)";
    return;
  }
  std::ios::fmtflags flags = os.flags();
  char fill = os.fill(' ');
  for (size_t i = 0; i < b.data_length; ++i) os << std::hex << std::setw(2) << static_cast<unsigned>(b.data[i]);
  os.fill(fill);
  os.flags(flags);
}

// Null equals only null: a null blob and a non-null blob of length 0 count as different. Two
// non-null blobs of length 0 are equal without memcmp being called.
bool SameBlob(const keymaster_blob_t& a, const keymaster_blob_t& b) {
  if (!a.data || !b.data) return !a.data && !b.data;
  return a.data_length == b.data_length && (a.data_length == 0 || std::memcmp(a.data, b.data, a.data_length) == 0);
}

using Cert = base::UniqueX509;
using Pkey = base::UniquePkey;

// Returns null both for a blob without data and for bytes that do not parse, so callers need a
// single check. d2i_X509 advances the pointer it is given, which is why it gets the local p and
// not the blob's own field.
Cert ParseCert(const keymaster_blob_t& b) {
  if (!b.data) return nullptr;
  const unsigned char* p = b.data;
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(b.data_length)));
}

}  // namespace

// Compares position by position, so two sets with the same entries in a different order are
// unequal; callers sort both first. The size test makes a repeated tag count, and it keeps b[i] in
// range.
bool operator==(const keymaster::AuthorizationSet& a, const keymaster::AuthorizationSet& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.tag != y.tag) return false;
    switch (keymaster_tag_get_type(x.tag)) {
      // A tag of this type carries no value, so matching tags are enough.
      case KM_INVALID: break;
      case KM_ENUM:
      case KM_ENUM_REP:
      case KM_UINT:
      case KM_UINT_REP:
        if (x.integer != y.integer) return false;
        break;
      case KM_ULONG:
      // Dates are compared through long_integer, which shares its storage in the parameter union
      // with the 64-bit date_time.
      case KM_DATE:
      case KM_ULONG_REP:
        if (x.long_integer != y.long_integer) return false;
        break;
      case KM_BOOL:
        if (static_cast<uint8_t>(x.boolean) != static_cast<uint8_t>(y.boolean)) return false;
        break;
      case KM_BIGNUM:
      case KM_BYTES:
        if (!SameBlob(x.blob, y.blob)) return false;
        break;
      // A type not handled above makes the sets unequal, so a value that cannot be compared is not
      // taken as a match.
      default: return false;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const keymaster::AuthorizationSet& set) {
  // An empty set is spelled out so that a dump shows it apart from a missing one. The entries of
  // other sets start on a fresh line below the caller's label.
  if (set.empty()) return os << "(Empty)\n";
  os << "\n";
  for (const auto& p : set) os << p << "\n";
  return os;
}

// The type encoded in the tag selects which union member is read; reading another would print
// unrelated bits. Repeatable types print " (Rep)" and fall through to the single form, so the
// purpose KM_PURPOSE_SIGN, value 2, gives "Tag: KM_TAG_PURPOSE (Rep) Enum: 2".
std::ostream& operator<<(std::ostream& os, const keymaster_key_param_t& param) {
  os << "Tag: " << NameOf(param.tag);
  switch (keymaster_tag_get_type(param.tag)) {
    case KM_INVALID: os << " Invalid"; break;
    case KM_ENUM_REP: os << " (Rep)"; [[fallthrough]];
    case KM_ENUM: os << " Enum: " << param.enumerated; break;
    case KM_UINT_REP: os << " (Rep)"; [[fallthrough]];
    case KM_UINT: os << " Int: " << param.integer; break;
    case KM_ULONG_REP: os << " (Rep)"; [[fallthrough]];
    case KM_ULONG: os << " Long: " << param.long_integer; break;
    case KM_DATE: os << " Date: " << param.date_time; break;
    case KM_BOOL: os << " Bool: " << (param.boolean ? 1 : 0); break;
    case KM_BIGNUM:
      os << " Bignum: ";
      PrintBytes(os, param.blob);
      break;
    case KM_BYTES:
      os << " Bytes: ";
      PrintBytes(os, param.blob);
      break;
    default: break;
  }
  return os;
}

// The device is built from the parameter level, not from level_: members are initialised in
// declaration order, and level_ comes last, so it has no value yet at that point.
VerifyAttestation::VerifyAttestation(bool check_ids, std::string brand, std::string device, std::string product,
                                     std::string serial, std::string manufacturer, std::string model, std::string imei,
                                     std::string meid, keymaster_security_level_t level)
    : device_(std::make_unique<keymasterdevice::KeymasterHalDevice>(
          std::make_shared<keymasterutils::KeymasterUtils>(level),
          std::make_shared<keymasterdevice::KeymasterCryptoDevice>())),
      check_ids_(check_ids),
      brand_(std::move(brand)),
      device_name_(std::move(device)),
      product_(std::move(product)),
      serial_(std::move(serial)),
      manufacturer_(std::move(manufacturer)),
      model_(std::move(model)),
      imei_(std::move(imei)),
      meid_(std::move(meid)),
      level_(level) {}

VerifyAttestation::~VerifyAttestation() { FreeCharacteristics(); }

// Releases what generate_key left in the object. The key blob is reset after the free, so the next
// call, from GenerateKey or the destructor, passes null to free, which does nothing.
void VerifyAttestation::FreeCharacteristics() {
  std::free(const_cast<uint8_t*>(key_blob_.key_material));
  key_blob_ = {};
  keymaster_free_characteristics(&characteristics_);
}

// Serves both sides of the check: AttestKey uses it to request the identifiers and
// verify_attestation_record to build the expected list. A change here therefore alters the request
// and the expectation together.
void VerifyAttestation::AddIdTags(keymaster::AuthorizationSet* set) const {
  auto add = [set](keymaster_tag_t tag, const std::string& v) {
    set->push_back(keymaster::Param(tag, v.data(), v.size()));
  };
  add(KM_TAG_ATTESTATION_ID_BRAND, brand_);
  add(KM_TAG_ATTESTATION_ID_DEVICE, device_name_);
  add(KM_TAG_ATTESTATION_ID_PRODUCT, product_);
  add(KM_TAG_ATTESTATION_ID_SERIAL, serial_);
  // IMEI and MEID are left out when empty, as on a device without a modem; the other identifiers
  // are added even when their string is empty.
  if (!imei_.empty()) add(KM_TAG_ATTESTATION_ID_IMEI, imei_);
  if (!meid_.empty()) add(KM_TAG_ATTESTATION_ID_MEID, meid_);
  add(KM_TAG_ATTESTATION_ID_MANUFACTURER, manufacturer_);
  add(KM_TAG_ATTESTATION_ID_MODEL, model_);
}

// Replaces the object's current key. The old blob and characteristics are freed first because
// generate_key writes to the same two members, and an RSA run followed by an EC run would
// otherwise leak the first key's memory. Returns the device's error code, 0 on success.
int VerifyAttestation::GenerateKey(const keymaster::AuthorizationSetBuilder& params) {
  FreeCharacteristics();
  keymaster_key_param_set_t set = params.param_set();
  return device_->generate_key(&set, &key_blob_, &characteristics_);
}

// Returns the generation error unchanged, or else the result of Attestation, which works on the
// key just stored in the object.
int VerifyAttestation::RsaAttestation(bool require_prod_root) {
  int ret = GenerateKey(keymaster::AuthorizationSetBuilder()
                            .Authorization(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA)
                            .Authorization(KM_TAG_KEY_SIZE, 2048)
                            .Authorization(KM_TAG_RSA_PUBLIC_EXPONENT, 65537)
                            .Authorization(KM_TAG_PURPOSE, KM_PURPOSE_SIGN)
                            .Authorization(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY)
                            .Authorization(KM_TAG_DIGEST, KM_DIGEST_NONE)
                            .Authorization(KM_TAG_PADDING, KM_PAD_NONE));
  if (ret != 0) {
    std::cout << "RSA GenerateKey failed with ret" << ret << "\n";
    return ret;
  }
  return Attestation(require_prod_root);
}

// Differs from the RSA run in one way that reaches the record check: this key asks for
// KM_TAG_INCLUDE_UNIQUE_ID, which verify_attestation_record has to reconcile when the
// characteristics list the tag and the record does not.
int VerifyAttestation::EcAttestation(bool require_prod_root) {
  int ret = GenerateKey(keymaster::AuthorizationSetBuilder()
                            .Authorization(KM_TAG_ALGORITHM, KM_ALGORITHM_EC)
                            .Authorization(KM_TAG_KEY_SIZE, 256)
                            .Authorization(KM_TAG_PURPOSE, KM_PURPOSE_SIGN)
                            .Authorization(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY)
                            .Authorization(KM_TAG_DIGEST, KM_DIGEST_SHA_2_256)
                            .Authorization(KM_TAG_INCLUDE_UNIQUE_ID));
  if (ret != 0) {
    std::cout << "ECC GenerateKey failed with ret" << ret << "\n";
    return ret;
  }
  return Attestation(require_prod_root);
}

// The challenge and application id given here are what verify_attestation_record later expects to
// find, so the two must change together. Needs the key blob from GenerateKey. The caller has to
// free the chain.
int VerifyAttestation::AttestKey(const std::string& challenge, keymaster_cert_chain_t* chain) {
  keymaster::AuthorizationSet params;
  params.push_back(keymaster::Param(KM_TAG_ATTESTATION_CHALLENGE, challenge.data(), challenge.size()));
  params.push_back(keymaster::Param(KM_TAG_ATTESTATION_APPLICATION_ID, kAttestationApplicationId,
                                    std::strlen(kAttestationApplicationId)));
  if (check_ids_) AddIdTags(&params);
  keymaster_key_param_set_t set = params.param_set();
  return device_->attest_key(&key_blob_, &set, chain);
}

// Attests the current key and runs both checks. A device error is passed through as it is, while a
// failed local check gives -30 and a printed line saying which step failed. The order matters: the
// record is read from the leaf only after the leaf's signature chain has verified.
int VerifyAttestation::Attestation(bool require_prod_root) {
  const std::string challenge = kAttestationChallenge;
  // Zeroed so that the cleanup below sees an empty chain if attest_key fails without filling it.
  keymaster_cert_chain_t chain{};
  int ret = AttestKey(challenge, &chain);
  // The chain is the caller's on every path.
  struct ChainFree {
    keymaster_cert_chain_t* c;
    // A destructor does the freeing because the function has several early returns below.
    ~ChainFree() { keymaster_free_cert_chain(c); }
  } chain_free{&chain};
  if (ret != 0) return ret;
  // Entry 0 is the attested key's own certificate and the last is the root. Requiring at least
  // three also guarantees that verify_chain has pairs to check and that entries[0] exists.
  if (chain.entry_count != 3 && chain.entry_count != 4) {
    std::cout << "entry_count failed" << chain.entry_count << "\n";
    return -30;
  }
  if (!verify_chain(chain, require_prod_root)) {
    std::cout << "verify_chain failed\n";
    return -30;
  }
  // Used twice: the record must name this same version, and it selects the attestation version
  // expected. Keymaster version 3 calls for attestation version 2, other versions, such as 4, for
  // 3.
  uint32_t version = device_->get_keymaster_version();
  if (!verify_attestation_record(challenge, keymaster::AuthorizationSet(characteristics_.sw_enforced),
                                 keymaster::AuthorizationSet(characteristics_.hw_enforced), version, level_,
                                 version == 3 ? 2 : 3, chain.entries[0])) {
    std::cout << "verify_attestation_record failed\n";
    return -30;
  }
  return 0;
}

// Checks each certificate's signature with the key of the next one. For three entries, i = 1
// checks the leaf with entry 1, then i = 2 checks entry 1 with the root and the root with itself.
// Fewer than two entries would skip the loop and return true, so the caller must check the count
// first, as Attestation does.
bool VerifyAttestation::verify_chain(const keymaster_cert_chain_t& chain, bool require_prod_root) {
  for (size_t i = 1; i < chain.entry_count; ++i) {
    Cert prev = ParseCert(chain.entries[i - 1]);
    Cert cert = ParseCert(chain.entries[i]);
    if (!prev || !cert) return false;
    // X509_get_pubkey returns a reference the caller owns, so it goes straight into the owning
    // pointer.
    Pkey key(X509_get_pubkey(cert.get()));
    if (!key) return false;
    if (X509_verify(prev.get(), key.get()) != 1) {
      std::cerr << "Verification of certificate" << i - 1 << "failed\n";
      return false;
    }
    // The root has no successor to vouch for it, so it must verify with its own key.
    if (i == chain.entry_count - 1) {
      if (X509_verify(cert.get(), key.get()) != 1) {
        std::cerr << "Verification of certificate " << i << " (root) failed\n";
        return false;
      }
      if (require_prod_root) {
        const keymaster_blob_t& root = chain.entries[i];
        // Compares the whole encoded certificate, not just its key, so a reissued root with the
        // same key would be refused. The length is tested first to keep memcmp inside a shorter
        // blob.
        if (root.data_length != kProdAttestationRootSize ||
            std::memcmp(root.data, kProdAttestationRoot, kProdAttestationRootSize) != 0) {
          std::cerr << "Production keys not found\n";
          return false;
        }
        std::cerr << "Production keys are the same\n";
      }
    }
  }
  return true;
}

// Finds the attestation extension in the leaf, parses it and compares the scalar fields, the
// challenge and then both authorization lists, stopping at the first mismatch with a printed
// reason. The expected sets are taken by value because they are extended and sorted here, which
// leaves the caller's sets as they were.
bool VerifyAttestation::verify_attestation_record(const std::string& challenge, keymaster::AuthorizationSet expected_sw,
                                                  keymaster::AuthorizationSet expected_hw, uint32_t keymaster_version,
                                                  keymaster_security_level_t level,
                                                  uint32_t expected_attestation_version, const keymaster_blob_t& leaf) {
  Cert cert = ParseCert(leaf);
  if (!cert) {
    std::cout << "parse_cert_blob failed\n";
    return false;
  }
  // The 1 makes OpenSSL accept only the dotted number form, not a name. A failed conversion leaves
  // index at -1 and ends in the same error as a missing extension.
  ASN1_OBJECT* oid = OBJ_txt2obj(keymaster::kAttestionRecordOid, 1);
  int index = oid ? X509_get_ext_by_OBJ(cert.get(), oid, -1) : -1;
  ASN1_OBJECT_free(oid);
  X509_EXTENSION* ext = index >= 0 ? X509_get_ext(cert.get(), index) : nullptr;
  // This pointer belongs to cert, as ext does, so cert must stay alive until the record has been
  // parsed.
  ASN1_OCTET_STRING* data = ext ? X509_EXTENSION_get_data(ext) : nullptr;
  if (!data) {
    std::cout << "get_attestation_record failed\n";
    return false;
  }

  uint32_t att_attestation_version = 0, att_keymaster_version = 0;
  keymaster_security_level_t att_attestation_security_level, att_keymaster_security_level;
  // Both start out null because they are freed below even when parsing fails, and free ignores
  // null.
  keymaster_blob_t att_challenge{}, att_unique_id{};
  keymaster::AuthorizationSet att_sw_enforced, att_tee_enforced;
  int error =
      keymaster::parse_attestation_record(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)),
                                          &att_attestation_version, &att_attestation_security_level,
                                          &att_keymaster_version, &att_keymaster_security_level, &att_challenge,
                                          &att_sw_enforced, &att_tee_enforced, &att_unique_id);
  // Frees the two buffers on every return that follows, including the one for a parse error, so it
  // has to be set up before error is looked at.
  struct BlobsFree {
    keymaster_blob_t* a;
    keymaster_blob_t* b;
    ~BlobsFree() {
      std::free(const_cast<uint8_t*>(a->data));
      std::free(const_cast<uint8_t*>(b->data));
    }
  } blobs_free{&att_challenge, &att_unique_id};
  if (error != 0) {
    std::cout << "parse_attestation_record failed: " << error << "\n";
    return false;
  }
  if (att_attestation_version != expected_attestation_version) {
    std::cout << "att_attestation_version failed" << att_attestation_version << "\n";
    return false;
  }
  if (att_keymaster_version != keymaster_version) {
    std::cout << "att_keymaster_version failed: " << att_keymaster_version
              << "expected_keymaster_version: " << keymaster_version << "\n";
    return false;
  }
  if (att_keymaster_security_level != level) {
    std::cout << "att_keymaster_security_level failed: " << static_cast<unsigned>(att_keymaster_security_level)
              << "expected_keymaster_security_level: " << static_cast<unsigned>(level) << "\n";
    return false;
  }
  // The lengths must agree before the bytes are compared, or memcmp could read past the end of a
  // shorter challenge.
  if (att_challenge.data_length != challenge.size()) {
    std::cout << "att_challenge.data_length failed: " << att_challenge.data_length
              << "challenge.length(): " << challenge.size() << "\n";
    return false;
  }
  if (!challenge.empty() && std::memcmp(att_challenge.data, challenge.data(), challenge.size()) != 0) {
    std::cout << "Challenge comparison failed\n";
    return false;
  }

  // The application id was supplied with the attestation request, not at key generation, so the
  // characteristics lack it and it is added to the expected software list.
  expected_sw.push_back(keymaster::Param(KM_TAG_ATTESTATION_APPLICATION_ID, kAttestationApplicationId,
                                         std::strlen(kAttestationApplicationId)));
  // Tags the keymaster reports in the key characteristics but leaves out of
  // the record; a record that does hold one keeps its own entry.
  uint32_t value;
  // The tag is added to the record's side, with the value from the characteristics, so both lists
  // hold it and still compare equal. If the record has its own entry with another value, that
  // entry stays and the comparison below fails. value is read only after the lookup has succeeded
  // and set it.
  if (expected_hw.GetTagValueEnum(KM_TAG_BLOB_USAGE_REQUIREMENTS, &value) &&
      !att_tee_enforced.Contains(KM_TAG_BLOB_USAGE_REQUIREMENTS))
    att_tee_enforced.push_back(keymaster::Param(KM_TAG_BLOB_USAGE_REQUIREMENTS, value));
  if (expected_hw.GetTagValueBool(KM_TAG_INCLUDE_UNIQUE_ID) && !att_tee_enforced.Contains(KM_TAG_INCLUDE_UNIQUE_ID))
    att_tee_enforced.push_back(keymaster::Param(KM_TAG_INCLUDE_UNIQUE_ID));
  if (expected_hw.GetTagValueEnum(KM_HARDWARE_TYPE, &value) && !att_tee_enforced.Contains(KM_HARDWARE_TYPE))
    att_tee_enforced.push_back(keymaster::Param(KM_HARDWARE_TYPE, value));
  // Identifiers are also part of the request and not of the characteristics. They are expected in
  // the hardware list, and only when AttestKey asked for them.
  if (check_ids_) AddIdTags(&expected_hw);

  // The additions above went to the end of the lists, and the record may use another order, so
  // both sides are sorted before the positional comparison.
  att_sw_enforced.Sort();
  expected_sw.Sort();
  if (!(att_sw_enforced == expected_sw)) {
    std::cout << "att_sw_enforced\n"
              << att_sw_enforced << "\n"
              << "expected_sw_enforced\n"
              << expected_sw << "\n"
              << "SW enforced failed\n";
    return false;
  }
  att_tee_enforced.Sort();
  expected_hw.Sort();
  if (!(att_tee_enforced == expected_hw)) {
    std::cout << "TEE enforced failed\n"
              << "att_tee_enforced\n"
              << att_tee_enforced << "\n"
              << "expected_tee_enforced\n"
              << expected_hw << "\n";
    return false;
  }
  return true;
}
