// The simulated keymasters: real OpenSSL keys, real X.509 attestation
// chains signed with the installed keybox keys, device identifiers checked
// when they are attested. State persists under the device root.
#include "keymaster/sim_keymaster.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/openssl.h"
#include "base/unique_fd.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "keymaster/attestation_record.h"
#include "keymaster/key_provision.h"
#include "params.h"

namespace keymaster_sim {

// The description is the configured side, which this code reads but does not write; what a call
// changes goes to the state file, kept in the instance's own directory next to its lock.
std::string DescriptionPath(const std::string& instance) { return "/sim/keymaster/" + instance + ".textproto"; }
std::string StatePath(const std::string& instance) { return "/sim/keymaster/" + instance + "/state.textproto"; }

State LoadState(const std::string& instance) {
  State s;
  // The load result is ignored because a keymaster that has not saved anything yet has no state
  // file; it starts with no keybox, no keys and provisioning still open.
  devroot::sim::LoadTextProto(StatePath(instance), &s);
  return s;
}

// OpenSSL's own KBKDF (counter mode, CMAC over AES-256): counter, label,
// a zero byte, context and the output length in bits, as the shared-HMAC
// negotiation defines it.
bool SharedHmacKey(const std::string& secret, const std::string& context, std::string* key) {
  // AES-256 takes a 32-byte key, so any other secret size is refused. On every failure path the
  // output key is left untouched.
  if (secret.size() != 32) return false;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the KDF, so this one can be dropped at once, also when
  // the context could not be made.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // OpenSSL's KBKDF takes the label through its SALT parameter and the context through INFO. Both
  // are local copies because the parameter constructors want writable pointers.
  std::string label = "KeymasterSharedMac";
  std::string info = context;
  char mode[] = "COUNTER", mac[] = "CMAC", cipher[] = "AES-256-CBC";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, &label[0], label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.empty() ? nullptr : &info[0], info.size()),
      OSSL_PARAM_construct_end(),
  };
  // A CMAC block over AES is 16 bytes, so these 32 bytes take two rounds of the counter.
  unsigned char out[32];
  bool ok = EVP_KDF_derive(ctx, out, sizeof out, params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (ok) key->assign(reinterpret_cast<char*>(out), sizeof out);
  // The stack copy of the key is wiped whether or not the derivation worked.
  OPENSSL_cleanse(out, sizeof out);
  return ok;
}

// Keymasters that derived the same shared key get the same 32-byte HMAC over this fixed text, so
// they can compare results without showing the key. The length passed is sizeof minus one, which
// leaves the terminating zero out of the MAC.
bool SharingCheck(const std::string& key, std::string* check) {
  static const char kText[] = "Keymaster HMAC Verification";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(kText),
            sizeof kText - 1, md, &n))
    return false;
  check->assign(reinterpret_cast<char*>(md), n);
  return true;
}

namespace {

using keymaster::AuthorizationSet;

using Pkey = base::UniquePkey;
using Cert = base::UniqueX509;
using Bio = base::UniqueBio;

// A key blob is just a handle, this prefix followed by the key's id, such as "simkm-key:1". The
// private key itself stays in the state file.
const char kBlobPrefix[] = "simkm-key:";

void Journal(const std::string& instance, const std::string& text) {
  devroot::sim::Journal("keymaster", instance + " " + text);
}

// One transaction holds the keymaster's lock: several processes may talk
// to the same keymaster.
class Lock {
 public:
  explicit Lock(const std::string& instance) {
    std::string dir = devroot::Path("/sim/keymaster/" + instance);
    // The directory must exist first: O_CREAT makes the lock file but not its parents.
    devroot::sim::MakeDirs(dir);
    // Each instance has its own lock file, so "default" and "strongbox" do not wait for each
    // other. O_CLOEXEC keeps an executed program from inheriting the descriptor and with it the
    // lock.
    fd_.reset(::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
  }
  ~Lock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  base::UniqueFd fd_;
};

// The -1 for other key types equals neither algorithm value, so InstallKeybox refuses such a key
// when it compares this with the declared algorithm.
int Algorithm(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return KM_ALGORITHM_RSA;
    case EVP_PKEY_EC: return KM_ALGORITHM_EC;
    default: return -1;
  }
}

Pkey ParsePrivatePem(const std::string& pem) {
  // The BIO reads the string's bytes in place rather than copying them, so the string has to
  // outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Cert ParseCertPem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Cert ParseCertDer(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, hence the local pointer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string CertDer(X509* x) {
  // With a null output pointer i2d allocates the buffer itself, and it must be released with
  // OPENSSL_free. An empty string stands for failure.
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// RSA uses both bits and exponent; EC uses bits alone to pick the curve, and sizes other than 224,
// 384 and 521 give P-256. GenerateKey checks the sizes beforehand. Null is returned when any step
// fails.
Pkey NewKey(int algorithm, uint32_t bits, uint64_t exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(algorithm == KM_ALGORITHM_RSA ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr);
  EVP_PKEY* k = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0;
  if (ok && algorithm == KM_ALGORITHM_RSA) {
    BIGNUM* e = BN_new();
    ok = e && BN_set_word(e, exponent) && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) > 0 &&
         EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0;
    // The set1 call copied the exponent into the context, so it is freed here on success and
    // failure alike; BN_free accepts null.
    BN_free(e);
  } else if (ok) {
    int nid = bits == 224   ? NID_secp224r1
              : bits == 384 ? NID_secp384r1
              : bits == 521 ? NID_secp521r1
                            : NID_X9_62_prime256v1;
    ok = EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nid) > 0;
  }
  if (ok) ok = EVP_PKEY_keygen(ctx, &k) > 0;
  EVP_PKEY_CTX_free(ctx);
  return Pkey(ok ? k : nullptr);
}

std::string PrivateDer(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = i2d_PrivateKey(k, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // This buffer held a private key, so it is wiped as it is freed, unlike the one in CertDer.
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return der;
}

Pkey ParsePrivateDer(int algorithm, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return Pkey(d2i_PrivateKey(algorithm == KM_ALGORITHM_RSA ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p,
                             static_cast<long>(der.size())));
}

// The first matching fault wins, so the order in the description matters. A fault without an
// algorithm matches every caller; callers that have no algorithm pass -1, which a fault set for
// RSA does not match. The pointer leads into the description and is valid as long as that is.
const Fault* FindFault(const Description& d, const std::string& call, int algorithm) {
  for (const auto& f : d.fault())
    if (f.call() == call && (!f.has_algorithm() || static_cast<int>(f.algorithm()) == algorithm)) return &f;
  return nullptr;
}

// Same matching as FindFault, but by algorithm alone: an entry without one applies to every key.
const Tamper* FindTamper(const Description& d, int algorithm) {
  for (const auto& t : d.tamper())
    if (!t.has_algorithm() || static_cast<int>(t.algorithm()) == algorithm) return &t;
  return nullptr;
}

// Lives for a single transaction: the constructor loads the state, Run handles one request and
// writes the state back if it changed. The caller must hold the instance's Lock before
// constructing it, since another process could otherwise change the state between the load and the
// save.
class Keymaster {
 public:
  Keymaster(std::string instance, Description desc) : instance_(std::move(instance)), desc_(std::move(desc)) {
    state_ = LoadState(instance_);
    // A level in the description wins over the instance name; without one, "strongbox" gets the
    // StrongBox level and any other name the trusted environment.
    level_ = desc_.has_security_level()
                 ? static_cast<keymaster_security_level_t>(desc_.security_level())
                 : (instance_ == "strongbox" ? KM_SECURITY_LEVEL_STRONGBOX : KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT);
  }

  // False when the call fails in transport (nothing is answered).
  bool Run(const Request& req, Response* r) {
    // Transport faults come before Dispatch, so a call that fails this way changes no state. They
    // match on the call name alone, whatever algorithm the fault names.
    for (const auto& f : desc_.fault())
      if (f.transport() && f.call() == req.call()) {
        Journal(instance_, req.call() + " transport failure");
        return false;
      }
    r->set_error(Dispatch(req, r));
    // The save depends on dirty_, not on the call's result: a nonce drawn by compute_shared_hmac
    // is kept even if that call then ends in INVALID_ARGUMENT. A failed save replaces the result,
    // so success is not reported for a change that was not stored. Mode 0600 is there because the
    // state holds private keys.
    if (dirty_ && !devroot::sim::SaveTextProto(StatePath(instance_), state_, 0600))
      r->set_error(KM_ERROR_UNKNOWN_ERROR);
    return true;
  }

 private:
  // The strings are the protocol between this class and its clients; they must match the names
  // SimDevice puts in its requests. An unknown name is still answered, with UNIMPLEMENTED, and
  // does not count as a transport failure.
  int Dispatch(const Request& req, Response* r) {
    const std::string& call = req.call();
    if (call == "init") return Logged(call, "", FaultOr(call, -1, KM_ERROR_OK));
    // Unlike the other calls this one skips the fault lookup and the journal, so just a transport
    // fault can disturb it.
    if (call == "get_version") {
      r->set_keymaster_version(desc_.keymaster_version());
      r->set_security_level(level_);
      return KM_ERROR_OK;
    }
    if (call == "install_keybox") return InstallKeybox(req.keybox(), req.from_coprocessor());
    if (call == "provision_device_id") return ProvisionIds(req.device_ids());
    if (call == "clean") return Clean();
    if (call == "set_success") return SetSuccess();
    if (call == "get_preshared_secret") return Secret(r);
    if (call == "get_hmac_sharing_parameters") return SharingParameters(r);
    if (call == "compute_shared_hmac") return ComputeSharedHmac(req, r);
    if (call == "generate_key") return GenerateKey(FromProto(req.params()), r);
    if (call == "attest_key") return AttestKey(req.key_blob(), FromProto(req.params()), r);
    return Logged(call, "", KM_ERROR_UNIMPLEMENTED);
  }

  // For calls where a configured fault merely replaces the normal result; the methods that journal
  // a detail or stop early use FindFault directly.
  int FaultOr(const std::string& call, int algorithm, int otherwise) {
    const Fault* f = FindFault(desc_, call, algorithm);
    return f ? f->result() : otherwise;
  }

  // The attestation keys in force: the installed keybox, else the factory's.
  const Keybox& AttestationKeys() const { return state_.has_keybox() ? state_.keybox() : desc_.initial_keybox(); }

  // These values have to be the same in every transaction, because ComputeSharedHmac looks for
  // them among the sets that an earlier get_hmac_sharing_parameters call handed out. A nonce from
  // the description is fixed; otherwise one is drawn once and kept in the state.
  HmacParams OwnParameters() {
    HmacParams p;
    p.set_seed(desc_.hmac_seed());
    if (desc_.has_hmac_nonce()) {
      p.set_nonce(desc_.hmac_nonce());
    } else {
      // The size test also covers the first use, when the stored nonce is still empty.
      if (state_.hmac_nonce().size() != 32) {
        unsigned char nonce[32];
        // If no random bytes can be had, the set goes back without a nonce and nothing is stored,
        // so the next call tries again.
        if (RAND_bytes(nonce, sizeof nonce) != 1) return p;
        state_.set_hmac_nonce(reinterpret_cast<char*>(nonce), sizeof nonce);
        dirty_ = true;
      }
      p.set_nonce(state_.hmac_nonce());
    }
    return p;
  }

  int SharingParameters(Response* r) {
    int rc = FaultOr("get_hmac_sharing_parameters", -1, KM_ERROR_OK);
    // With a fault configured the set is not built, so no nonce is drawn or saved either.
    if (rc == KM_ERROR_OK) *r->mutable_hmac_params() = OwnParameters();
    return Logged("get_hmac_sharing_parameters", "", rc);
  }

  // The shared key over the parameter sets in the order given; this
  // keymaster's own set must be among them.
  int ComputeSharedHmac(const Request& req, Response* r) {
    const char* call = "compute_shared_hmac";
    std::string detail = "sets=" + std::to_string(req.hmac_params_size());
    if (const Fault* f = FindFault(desc_, call, -1)) return Logged(call, detail, f->result());
    HmacParams own = OwnParameters();
    bool found = false;
    std::string context;
    for (const auto& p : req.hmac_params()) {
      // The loop runs on after a match because every set has to enter the context, not just those
      // up to this keymaster's own.
      found |= p.seed() == own.seed() && p.nonce() == own.nonce();
      // Seed and nonce are joined without separators: two sets with empty seeds and 32-byte nonces
      // give a 64-byte context.
      context += p.seed() + p.nonce();
    }
    if (!found) return Logged(call, detail, KM_ERROR_INVALID_ARGUMENT);
    std::string key, check;
    // This comes after the search, so a list without this keymaster's own set gives
    // INVALID_ARGUMENT even when no usable secret is configured.
    if (desc_.preshared_secret().size() != 32) return Logged(call, detail, KM_ERROR_KEYMASTER_NOT_CONFIGURED);
    bool ok = SharedHmacKey(desc_.preshared_secret(), context, &key) && SharingCheck(key, &check);
    // The key is wiped before the result is looked at, so both outcomes pass here. The test for
    // empty guards the access to its first byte.
    if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
    if (!ok) return Logged(call, detail, KM_ERROR_UNKNOWN_ERROR);
    // A check value in the description replaces the computed one, but not before the derivation
    // has succeeded.
    r->set_sharing_check(desc_.has_sharing_check() ? desc_.sharing_check() : check);
    return Logged(call, detail, KM_ERROR_OK);
  }

  // Returns rc unchanged, so a caller can journal and return in one statement. For "default", a
  // clean that succeeds is journaled as "default clean result=0".
  int Logged(const std::string& call, const std::string& detail, int rc) {
    Journal(instance_, call + (detail.empty() ? "" : " " + detail) + " result=" + std::to_string(rc));
    return rc;
  }

  int InstallKeybox(const Keybox& kb, bool from_coprocessor) {
    std::string detail = "device_id=" + kb.device_id() + (from_coprocessor ? " from=coprocessor" : "");
    if (const Fault* f = FindFault(desc_, "install_keybox", -1)) return Logged("install_keybox", detail, f->result());
    // set_success closes provisioning; from then on a keybox is accepted just when the request
    // marks it as coming from the coprocessor.
    if (state_.provisioning_success() && !from_coprocessor)
      return Logged("install_keybox", detail, keymasterdevice::KM_PROVISION_ALREADY_PROVISIONED);
    // The new keybox is built aside and replaces the old one after every key has passed, so a bad
    // second key leaves the installed keybox as it was.
    Keybox stored;
    stored.set_device_id(kb.device_id());
    for (const auto& k : kb.key()) {
      Pkey priv = ParsePrivatePem(k.private_key_pem());
      // The key type found in the PEM must agree with the declared algorithm, because AttestKey
      // later picks its signer by the declared one.
      if (!priv || Algorithm(priv.get()) != static_cast<int>(k.algorithm()))
        return Logged("install_keybox", detail, keymasterdevice::KM_PROVISION_BAD_KEYBOX);
      auto* s = stored.add_key();
      s->set_algorithm(k.algorithm());
      s->set_private_key_pem(k.private_key_pem());
      // PEM certificates take precedence and DER ones are read when there are none. Either way the
      // stored form is DER, which is what AttestKey parses and returns.
      bool der = k.certificate_pem_size() == 0;
      int count = der ? k.certificate_der_size() : k.certificate_pem_size();
      if (count == 0) return Logged("install_keybox", detail, keymasterdevice::KM_PROVISION_BAD_KEYBOX);
      for (int i = 0; i < count; ++i) {
        Cert c = der ? ParseCertDer(k.certificate_der(i)) : ParseCertPem(k.certificate_pem(i));
        // The first certificate must carry the key's own public half.
        if (!c || (i == 0 && X509_check_private_key(c.get(), priv.get()) != 1))
          return Logged("install_keybox", detail, keymasterdevice::KM_PROVISION_BAD_KEYBOX);
        s->add_certificate_der(CertDer(c.get()));
      }
    }
    // A keybox without keys would pass the loop untouched, and once stored it would hide the
    // factory's keys.
    if (stored.key_size() == 0) return Logged("install_keybox", detail, keymasterdevice::KM_PROVISION_BAD_KEYBOX);
    *state_.mutable_keybox() = stored;
    dirty_ = true;
    return Logged("install_keybox", detail, KM_ERROR_OK);
  }

  int ProvisionIds(const DeviceIds& ids) {
    std::string detail = "brand=" + ids.brand() + " device=" + ids.device() + " product=" + ids.product() +
                         " serial=" + ids.serial() + " manufacturer=" + ids.manufacturer() + " model=" + ids.model() +
                         " imei=" + ids.imei() + " meid=" + ids.meid();
    if (const Fault* f = FindFault(desc_, "provision_device_id", -1))
      return Logged("provision_device_id", detail, f->result());
    // Until set_success, a repeated call replaces the whole identifier set rather than merging: a
    // field left empty the second time loses its earlier value.
    if (state_.provisioning_success())
      return Logged("provision_device_id", detail, keymasterdevice::KM_PROVISION_ALREADY_PROVISIONED);
    *state_.mutable_device_ids() = ids;
    dirty_ = true;
    return Logged("provision_device_id", detail, KM_ERROR_OK);
  }

  int Clean() {
    if (const Fault* f = FindFault(desc_, "clean", -1)) return Logged("clean", "", f->result());
    if (state_.provisioning_success()) return Logged("clean", "", keymasterdevice::KM_PROVISION_ALREADY_PROVISIONED);
    // Without an installed keybox, AttestationKeys falls back to the initial one. The HMAC nonce
    // and the generated keys stay, so existing key blobs still resolve.
    state_.clear_keybox();
    state_.clear_device_ids();
    dirty_ = true;
    return Logged("clean", "", KM_ERROR_OK);
  }

  int SetSuccess() {
    if (const Fault* f = FindFault(desc_, "set_success", -1)) return Logged("set_success", "", f->result());
    // The keybox must have been installed; the description's initial keybox does not count.
    // Nothing in this class clears the flag again, and Clean refuses once it is set.
    if (!state_.has_keybox()) return Logged("set_success", "", KM_ERROR_KEYMASTER_NOT_CONFIGURED);
    state_.set_provisioning_success(true);
    dirty_ = true;
    return Logged("set_success", "", KM_ERROR_OK);
  }

  int Secret(Response* r) {
    int rc = FaultOr("get_preshared_secret", -1, KM_ERROR_OK);
    // A device marked rma, or a secret that is not 32 bytes long, gives NO_SECRET, and the
    // response then carries no secret field.
    if (rc == KM_ERROR_OK && (desc_.rma() || desc_.preshared_secret().size() != 32))
      rc = keymasterdevice::KM_PROVISION_NO_SECRET;
    if (rc == KM_ERROR_OK) r->set_secret(desc_.preshared_secret());
    return Logged("get_preshared_secret", "", rc);
  }

  int GenerateKey(const AuthorizationSet& params, Response* r) {
    // The zeros stand for missing tags: no algorithm ends in UNSUPPORTED_ALGORITHM and no size in
    // UNSUPPORTED_KEY_SIZE, also for an EC request that names just its curve.
    uint32_t alg = 0, bits = 0;
    uint64_t exponent = 0;
    params.GetTagValueEnum(KM_TAG_ALGORITHM, &alg);
    params.GetTagValueInt(KM_TAG_KEY_SIZE, &bits);
    std::string detail = "algorithm=" + std::to_string(alg) + " size=" + std::to_string(bits);
    int algorithm = static_cast<int>(alg);
    if (const Fault* f = FindFault(desc_, "generate_key", algorithm))
      return Logged("generate_key", detail, f->result());
    if (alg == KM_ALGORITHM_RSA) {
      if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096)
        return Logged("generate_key", detail, KM_ERROR_UNSUPPORTED_KEY_SIZE);
      // An RSA public exponent has to be odd and at least 3: 65537 passes, 1 and 4 do not.
      if (!params.GetTagValueLong(KM_TAG_RSA_PUBLIC_EXPONENT, &exponent) || exponent < 3 || !(exponent & 1))
        return Logged("generate_key", detail, KM_ERROR_INVALID_ARGUMENT);
    } else if (alg == KM_ALGORITHM_EC) {
      if (bits != 224 && bits != 256 && bits != 384 && bits != 521)
        return Logged("generate_key", detail, KM_ERROR_UNSUPPORTED_KEY_SIZE);
    } else {
      return Logged("generate_key", detail, KM_ERROR_UNSUPPORTED_ALGORITHM);
    }
    Pkey key = NewKey(algorithm, bits, exponent);
    if (!key) return Logged("generate_key", detail, KM_ERROR_UNKNOWN_ERROR);

    // What the keymaster enforces: the request's key parameters plus what
    // it adds itself; the creation time is the software's word.
    AuthorizationSet hw, sw;
    for (const auto& p : params)
      if (p.tag != KM_TAG_APPLICATION_ID && p.tag != KM_TAG_APPLICATION_DATA && p.tag != KM_TAG_CREATION_DATETIME)
        hw.push_back(p);
    // The curve is derived from the size when the request left it out, so 384 bits adds P_384; a
    // curve given by the caller is kept as it is.
    if (alg == KM_ALGORITHM_EC && !hw.Contains(KM_TAG_EC_CURVE))
      hw.push_back(keymaster::Param(KM_TAG_EC_CURVE, bits == 224   ? KM_EC_CURVE_P_224
                                                     : bits == 384 ? KM_EC_CURVE_P_384
                                                     : bits == 521 ? KM_EC_CURVE_P_521
                                                                   : KM_EC_CURVE_P_256));
    hw.push_back(keymaster::Param(KM_TAG_ORIGIN, KM_ORIGIN_GENERATED));
    hw.push_back(keymaster::Param(KM_TAG_OS_VERSION, desc_.os_version()));
    hw.push_back(keymaster::Param(KM_TAG_OS_PATCHLEVEL, desc_.os_patchlevel()));
    hw.push_back(keymaster::Param(KM_TAG_BLOB_USAGE_REQUIREMENTS, KM_BLOB_STANDALONE));
    hw.push_back(keymaster::Param(KM_TAG_HARDWARE_TYPE, level_));
    // Keymaster dates count milliseconds since the Unix epoch.
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    sw.push_back(keymaster::Param(KM_TAG_CREATION_DATETIME, static_cast<uint64_t>(now.count())));

    // next_key_id holds the last id handed out, so with an empty state the first key gets id 1 and
    // the blob "simkm-key:1".
    uint64_t id = state_.next_key_id() + 1;
    state_.set_next_key_id(id);
    // g points into state_, so filling it in changes the state that Run saves.
    auto* g = state_.add_key();
    g->set_id(id);
    g->set_algorithm(alg);
    g->set_private_key_der(PrivateDer(key.get()));
    ToProto(hw, g->mutable_hw_enforced());
    ToProto(sw, g->mutable_sw_enforced());
    dirty_ = true;
    r->set_key_blob(kBlobPrefix + std::to_string(id));
    *r->mutable_hw_enforced() = g->hw_enforced();
    *r->mutable_sw_enforced() = g->sw_enforced();
    return Logged("generate_key", detail, KM_ERROR_OK);
  }

  const GeneratedKey* FindKey(const std::string& blob) const {
    std::string prefix = kBlobPrefix;
    // A blob shorter than the prefix compares unequal here, so it is rejected without reading past
    // its end.
    if (blob.compare(0, prefix.size(), prefix) != 0) return nullptr;
    // Ids are compared as text, not parsed: "simkm-key:01" does not find key 1.
    for (const auto& k : state_.key())
      if (prefix + std::to_string(k.id()) == blob) return &k;
    return nullptr;
  }

  // Each attestation-ID tag must match what was provisioned.
  static bool IdsMatch(const AuthorizationSet& params, const State& st, std::string* which) {
    struct {
      keymaster_tag_t tag;
      const std::string& value;
    } fields[] = {
        {KM_TAG_ATTESTATION_ID_BRAND, st.device_ids().brand()},
        {KM_TAG_ATTESTATION_ID_DEVICE, st.device_ids().device()},
        {KM_TAG_ATTESTATION_ID_PRODUCT, st.device_ids().product()},
        {KM_TAG_ATTESTATION_ID_SERIAL, st.device_ids().serial()},
        {KM_TAG_ATTESTATION_ID_IMEI, st.device_ids().imei()},
        {KM_TAG_ATTESTATION_ID_MEID, st.device_ids().meid()},
        {KM_TAG_ATTESTATION_ID_MANUFACTURER, st.device_ids().manufacturer()},
        {KM_TAG_ATTESTATION_ID_MODEL, st.device_ids().model()},
    };
    bool any = false;
    for (const auto& f : fields) {
      keymaster_blob_t b;
      // An identifier that was not asked for is not checked, so a request without any of these
      // tags passes.
      if (!params.GetTagValueBlob(f.tag, &b)) continue;
      any = true;
      std::string got(reinterpret_cast<const char*>(b.data), b.data_length);
      // An identifier that was not provisioned cannot be attested, even if the request carries an
      // empty value. On a mismatch, which receives the tag number without its type bits; on
      // success it is "1" if any identifier was checked, else "0".
      if (!st.has_device_ids() || f.value.empty() || got != f.value) {
        *which = std::to_string(keymaster_tag_mask_type(f.tag));
        return false;
      }
    }
    *which = any ? "1" : "0";
    return true;
  }

  int AttestKey(const std::string& blob, const AuthorizationSet& params, Response* r) {
    const GeneratedKey* key = FindKey(blob);
    // An unknown blob gives algorithm -1, and faults are looked up before the key is required, so
    // a fault without an algorithm also answers for bad blobs.
    int algorithm = key ? static_cast<int>(key->algorithm()) : -1;
    std::string detail = "algorithm=" + std::to_string(algorithm);
    if (const Fault* f = FindFault(desc_, "attest_key", algorithm)) return Logged("attest_key", detail, f->result());
    if (!key) return Logged("attest_key", detail, KM_ERROR_INVALID_KEY_BLOB);
    keymaster_blob_t challenge, app_id;
    if (!params.GetTagValueBlob(KM_TAG_ATTESTATION_CHALLENGE, &challenge))
      return Logged("attest_key", detail, KM_ERROR_ATTESTATION_CHALLENGE_MISSING);
    if (!params.GetTagValueBlob(KM_TAG_ATTESTATION_APPLICATION_ID, &app_id))
      return Logged("attest_key", detail, KM_ERROR_ATTESTATION_APPLICATION_ID_MISSING);
    std::string ids;
    // This has to pass before the identifiers are copied from the request into the record below.
    if (!IdsMatch(params, state_, &ids))
      return Logged("attest_key", detail + " id_mismatch=" + ids, KM_ERROR_CANNOT_ATTEST_IDS);
    detail += " ids=" + ids;
    // The attestation key of the keybox for this algorithm signs.
    const KeyboxKey* signer = nullptr;
    // The loop does not stop at a match, so of two keys with the same algorithm the last one
    // signs.
    for (const auto& k : AttestationKeys().key())
      if (static_cast<int>(k.algorithm()) == algorithm) signer = &k;
    // The initial keybox does not go through InstallKeybox, so the certificate is checked for
    // here; a key that has just PEM certificates counts as not configured.
    if (!signer || signer->certificate_der_size() == 0)
      return Logged("attest_key", detail, KM_ERROR_KEYMASTER_NOT_CONFIGURED);
    Pkey sign_key = ParsePrivatePem(signer->private_key_pem());
    // Certificate 0 belongs to the signing key itself, so its subject becomes the leaf's issuer.
    Cert issuer = ParseCertDer(signer->certificate_der(0));
    Pkey subject_key = ParsePrivateDer(algorithm, key->private_key_der());
    if (!sign_key || !issuer || !subject_key) return Logged("attest_key", detail, KM_ERROR_UNKNOWN_ERROR);

    const Tamper* t = FindTamper(desc_, algorithm);
    // An empty Tamper has every flag off and every optional field unset, so the code below needs
    // no null checks and produces the ordinary record.
    Tamper none;
    if (!t) t = &none;
    AuthorizationSet hw = FromProto(key->hw_enforced()), sw = FromProto(key->sw_enforced());
    AuthorizationSet tee;
    for (const auto& p : hw) {
      // These tags describe the key in its characteristics but do not belong in the attestation
      // record, so they are left out unless the description asks to keep them.
      bool characteristics_only =
          p.tag == KM_TAG_BLOB_USAGE_REQUIREMENTS || p.tag == KM_TAG_INCLUDE_UNIQUE_ID || p.tag == KM_TAG_HARDWARE_TYPE;
      if (characteristics_only && !t->keep_characteristics_only_tags()) continue;
      bool dropped = false;
      // Entries are compared with the full tag value, type bits included, not with the bare tag
      // number.
      for (uint32_t d : t->drop_tee_tag()) dropped |= d == static_cast<uint32_t>(p.tag);
      if (!dropped) tee.push_back(p);
    }
    // The identifier tags form one run of numbers from BRAND to MODEL, compared without their type
    // bits. They come from the request, not the key, and are added after the filter above, so
    // drop_tee_tag does not affect them.
    for (const auto& p : params)
      if (keymaster_tag_mask_type(p.tag) >= keymaster_tag_mask_type(KM_TAG_ATTESTATION_ID_BRAND) &&
          keymaster_tag_mask_type(p.tag) <= keymaster_tag_mask_type(KM_TAG_ATTESTATION_ID_MODEL))
        tee.push_back(p);
    // The application id is what the caller claims, which the keymaster cannot verify, so it goes
    // into the software-enforced list.
    sw.push_back(keymaster::Param(KM_TAG_ATTESTATION_APPLICATION_ID, app_id.data, app_id.data_length));
    if (t->extra_sw_entry()) sw.push_back(keymaster::Param(KM_TAG_ALL_APPLICATIONS));

    uint32_t km_version = desc_.keymaster_version();
    std::string unique_id;
    // The flag is read from hw because the filter above normally leaves it out of tee. The id is
    // the first 16 bytes of a SHA-256 over the private key, so one key gives the same id each
    // time.
    if (hw.GetTagValueBool(KM_TAG_INCLUDE_UNIQUE_ID)) {
      unsigned char d[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(key->private_key_der().data()), key->private_key_der().size(), d);
      unique_id.assign(reinterpret_cast<char*>(d), 16);
    }
    // Keymaster version 3 reports attestation version 2, and any other version reports 3, unless
    // the tamper entry sets its own. Its security level replaces just the keymaster level; the
    // attestation level stays level_.
    std::string record = keymaster::build_attestation_record(
        t->has_attestation_version() ? t->attestation_version() : (km_version == 3 ? 2 : 3), level_,
        t->has_keymaster_version() ? t->keymaster_version() : km_version,
        t->has_keymaster_security_level() ? t->keymaster_security_level() : static_cast<uint32_t>(level_),
        t->has_challenge() ? t->challenge()
                           : std::string(reinterpret_cast<const char*>(challenge.data), challenge.data_length),
        unique_id, sw, tee);
    // Half of a DER structure no longer matches its own length field, so a parser rejects it while
    // the extension itself remains present.
    if (t->corrupt_record()) record.resize(record.size() / 2);

    Pkey foreign;
    // A throwaway P-256 key signs instead. The issuer name still points at the keybox certificate,
    // so the names link up but the signature does not verify.
    if (t->foreign_leaf_signer()) {
      foreign = NewKey(KM_ALGORITHM_EC, 256, 0);
      if (!foreign) return Logged("attest_key", detail, KM_ERROR_UNKNOWN_ERROR);
    }
    std::string leaf = Leaf(subject_key.get(), issuer.get(), foreign ? foreign.get() : sign_key.get(),
                            t->omit_record() ? nullptr : &record);
    if (leaf.empty()) return Logged("attest_key", detail, KM_ERROR_UNKNOWN_ERROR);

    std::vector<std::string> chain{leaf};
    for (const auto& c : signer->certificate_der()) chain.push_back(c);
    // The last certificate moves to just behind the leaf: leaf, A, root becomes leaf, root, A.
    // With two entries there is nothing to swap.
    if (t->misorder_chain() && chain.size() > 2) {
      std::string root = chain.back();
      chain.pop_back();
      chain.insert(chain.begin() + 1, root);
    }
    // Applied after the reordering. A smaller number cuts from the end and a larger one repeats
    // the last certificate: length 5 on a chain of three adds two more copies.
    if (t->has_chain_length()) {
      size_t n = t->chain_length();
      while (chain.size() < n) chain.push_back(chain.back());
      chain.resize(n);
    }
    for (auto& c : chain) r->add_certificate_der(c);
    return Logged("attest_key", detail, KM_ERROR_OK);
  }

  // Returns the DER of the signed leaf, or an empty string if any step failed. A null record
  // produces a certificate without the attestation extension.
  static std::string Leaf(EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* sign_key, const std::string* record) {
    Cert x(X509_new());
    if (!x) return {};
    X509_NAME* name = X509_NAME_new();
    // Version value 2 means X.509 v3, which extensions require. The leaf is valid from now for ten
    // years of 365 days.
    bool ok = name && X509_set_version(x.get(), 2) && ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("Android Keystore Key"), -1, -1, 0) &&
              X509_set_subject_name(x.get(), name) && X509_set_issuer_name(x.get(), X509_get_subject_name(issuer)) &&
              X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 365 * 10) &&
              X509_set_pubkey(x.get(), subject_key);
    // X509_set_subject_name copied the name, so this one is freed on both outcomes.
    X509_NAME_free(name);
    if (ok && record) {
      ASN1_OBJECT* obj = OBJ_txt2obj(keymaster::kAttestionRecordOid, 1);
      ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
      ok = obj && data &&
           ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(record->data()),
                                 static_cast<int>(record->size()));
      // The extension copies the object and the data, and X509_add_ext copies the extension, so
      // all three are released here; the free functions accept null.
      X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data) : nullptr;
      ok = ext && X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
      ASN1_OCTET_STRING_free(data);
      ASN1_OBJECT_free(obj);
    }
    // Signing comes last because the signature covers all the fields and the extension set above.
    if (!ok || X509_sign(x.get(), sign_key, EVP_sha256()) <= 0) return {};
    return CertDer(x.get());
  }

  std::string instance_;
  Description desc_;
  State state_;
  keymaster_security_level_t level_;
  // Every method that changes state_ must set this, or Run drops the change when the transaction
  // ends.
  bool dirty_ = false;
};

}  // namespace

bool Transact(const std::string& instance, const std::string& request, std::string* response) {
  Description desc;
  std::string err;
  if (!devroot::sim::LoadTextProto(DescriptionPath(instance), &desc, &err)) {
    // A description that cannot be read just means there is no such keymaster and is not
    // journaled; any other error points to a broken description and is.
    if (err.find("cannot be read") == std::string::npos) Journal(instance, "bad description " + err);
    return false;  // this keymaster is absent
  }
  Request req;
  if (!req.ParseFromString(request)) return false;
  // Taken before the Keymaster is built, because its constructor reads the state. Locals are
  // destroyed in reverse order, so the lock outlasts km and covers the save inside Run.
  Lock lock(instance);
  Keymaster km(instance, desc);
  Response r;
  if (!km.Run(req, &r)) return false;
  // Serialization has to come before the wipe below, which overwrites the secret inside r.
  bool ok = r.SerializeToString(response);
  // The TEE's secret crosses in this response only.
  if (r.has_secret()) OPENSSL_cleanse(&(*r.mutable_secret())[0], r.secret().size());
  return ok;
}

}  // namespace keymaster_sim
