// The pre-shared secret between the TEE and the chip's keymaster, and the
// shared-HMAC agreement built on it. The secret is never printed and every
// buffer that held it is wiped.
// CMAC_* and HMAC_* are the calls the derivation was specified with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/cmac.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "android-base/properties.h"
#include "base/hex.h"
#include "keymaster/key_provision.h"
#include "keymaster/keymaster_utils.h"
#include "keymaster/km4_support.h"
#include "keymaster_steps.h"
#include "zyb/status.h"

namespace kestrin_provision {
namespace {

using android::hardware::keymaster::V4_0::ErrorCode;
using android::hardware::keymaster::V4_0::IKeymasterDevice;
using android::hardware::keymaster::V4_0::toString;
namespace km = tamber::app::keymaster;

constexpr size_t kSecretSize = 32;
constexpr size_t kNonceSize = 32;
// The firmware proves the secret with an HMAC of this text and its NUL.
constexpr char kPskCheckMessage[] = "kestrin-psk-proof-v1";
static_assert(sizeof(kPskCheckMessage) == 21, "check message is 20 characters and a NUL");
// Indexed by boot_color. ProvisionSecret refuses values above 3 before the lookup, so a new entry
// needs that limit raised too.
const char* const kBootColors[] = {"GREEN", "YELLOW", "ORANGE", "RED"};

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a dying buffer. size()
// serves as a byte count, so T must hold one-byte elements, and the empty test avoids indexing a
// vector with no elements.
template <typename T>
void Wipe(T& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(&buffer[0], buffer.size());
}

// Wipes a buffer when it goes out of scope.
template <typename T>
struct Wiper {
  // Only a reference: declare the Wiper after its buffer so that it is destroyed first, and do not
  // let the buffer reallocate, since the old storage would not be wiped.
  T& buffer;
  ~Wiper() { Wipe(buffer); }
};

// Asks for the state without sending a secret. *secret_status is written only when both the call
// status and the keymaster's error code are 0; callers take the value 1 as set.
bool QueryPsk(km::Keymaster& keymaster, uint32_t* secret_status) {
  km::ProvisionPresharedSecretRequest request;
  request.set_query(true);
  km::ProvisionPresharedSecretResponse response;
  uint32_t status = keymaster.ProvisionPresharedSecret(request, &response);
  if (status != 0) {
    std::cerr << "KM ProvisionPresharedSecret() failed with status: " << zyb::StatusCodeString(status) << std::endl;
    return false;
  }
  if (response.error_code() != 0) {
    std::cerr << "KM ProvisionPresharedSecret() failed with code: " << response.error_code() << std::endl;
    return false;
  }
  *secret_status = response.secret_status();
  return true;
}

// Provisions the secret and checks the chip's proof of it.
bool ProvisionSecret(km::Keymaster& keymaster, const std::vector<uint8_t>& secret) {
  km::ProvisionPresharedSecretRequest request;
  // Straight into the field: the setter would pass it through a temporary
  // string that is freed without being wiped.
  request.mutable_preshared_secret()->assign(reinterpret_cast<const char*>(secret.data()), secret.size());
  km::ProvisionPresharedSecretResponse response;
  uint32_t status = keymaster.ProvisionPresharedSecret(request, &response);
  // Done before the status tests, so that each return below leaves the request without the secret.
  Wipe(*request.mutable_preshared_secret());
  if (status != 0) {
    std::cerr << "KM ProvisionPresharedSecret() failed with status: " << zyb::StatusCodeString(status) << std::endl;
    return false;
  }
  if (response.error_code() != 0) {
    std::cerr << "KM ProvisionPresharedSecret() failed with code: " << response.error_code() << std::endl;
    return false;
  }
  unsigned char proof[EVP_MAX_MD_SIZE];
  unsigned int proof_len = 0;
  // The same HMAC is computed here from the local copy of the secret. A matching digest shows that
  // the chip holds the same bytes without it sending them back.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(kPskCheckMessage), sizeof kPskCheckMessage, proof, &proof_len);
  std::string expected(reinterpret_cast<char*>(proof), proof_len);
  OPENSSL_cleanse(proof, sizeof proof);
  Wiper<std::string> wipe_expected{expected};
  if (proof_len != 32) {
    std::cerr << "Unexpect HMAC digest error, got digest_len: " << proof_len << std::endl;
    return false;
  }
  std::cout << "  color: ";
  // Guards the array index: 0 to 3 pick a name and 4 would read past the end. The flush puts the
  // unfinished color line out before the error goes to the other stream.
  if (response.boot_color() > 3) {
    std::cout.flush();
    std::cerr << "Unexpected boot color: " << response.boot_color() << std::endl;
    return false;
  }
  std::cout << kBootColors[response.boot_color()] << std::endl;
  const std::string& digest = response.digest();
  std::cout << "  received digest: " << base::HexEncode(digest.substr(0, 32)) << std::endl;
  if (digest.size() != 32 || digest != expected) {
    std::cerr << "Provisioned pre-shared secret failed, expected: " << std::endl
              << base::HexEncode(expected) << std::endl;
    return false;
  }
  std::cout << "Successfully provisioned pre-shared secret" << std::endl;
  return true;
}

// Both keymasters negotiate; with a secret, the key is also derived here.
bool AgreeOnSharedHmac(zyb::TamberClientInterface& client, const std::vector<uint8_t>* secret) {
  // Collects parameters from the chip and the TEE, sorts them, hands both the same list and
  // compares the two 32-byte checks. With a null secret no local value can be derived, so only
  // agreement between the two is tested.
  km::Keymaster keymaster(client);
  std::vector<HmacSharingParameters> params;

  km::GetHmacSharingParametersResponse sb_params;
  uint32_t status = keymaster.GetHmacSharingParameters(km::GetHmacSharingParametersRequest(), &sb_params);
  if (status != 0) {
    std::cerr << "KM GetHmacSharingParameters() failed with status: " << zyb::StatusCodeString(status) << std::endl;
    return false;
  }
  if (sb_params.error_code() != 0) {
    std::cerr << "KM GetHmacSharingParameters() failed with code: " << sb_params.error_code() << std::endl;
    return false;
  }
  const std::string& seed = sb_params.hmac_sharing_params().seed();
  const std::string& nonce = sb_params.hmac_sharing_params().nonce();
  if (!seed.empty() && seed.size() != 32) {
    std::cerr << "KM(sb) GetHmacSharingParameters returned bogus seed size " << seed.size() << std::endl;
    return false;
  }
  // The nonce must be exactly 32 bytes because std::copy below writes its full length into storage
  // that it does not grow. The seed, by contrast, may be empty.
  if (nonce.size() != kNonceSize) {
    std::cerr << "KM(sb) GetHmacSharingParameters returned bogus nonce size " << nonce.size() << std::endl;
    return false;
  }
  HmacSharingParameters sb;
  sb.seed.assign(seed.begin(), seed.end());
  std::copy(nonce.begin(), nonce.end(), sb.nonce.begin());
  params.push_back(sb);

  auto tee = IKeymasterDevice::getService("default", false);
  if (!tee) {
    std::cerr << "Faild to get KM(TEE) instance" << std::endl;
    return false;
  }
  ErrorCode error = ErrorCode::UNKNOWN_ERROR;
  HmacSharingParameters tee_params;
  auto ret = tee->getHmacSharingParameters([&](ErrorCode e, const HmacSharingParameters& p) {
    error = e;
    tee_params = p;
  });
  if (!ret.isOk()) {
    std::cerr << "KM(TEE) getHmacSharingParameters() failed - communication error" << std::endl;
    return false;
  }
  if (error != ErrorCode::OK) {
    std::cerr << "KM(TEE) getHmacSharingParameters() failed: " << toString(error) << std::endl;
    return false;
  }
  params.push_back(tee_params);
  // Order matters because the key derivation feeds in the parameters one after another. Sorting
  // once gives the chip, the TEE and the local derivation the same sequence, whichever was fetched
  // first.
  std::sort(params.begin(), params.end());

  std::vector<uint8_t> expected;
  if (secret) {
    auto key = computeSharedHmacKey(*secret, "KeymasterSharedMac", params);
    // Covers the failure returns as well as the normal end of the block; only the check value
    // outlives it.
    Wiper<std::array<uint8_t, 32>> wipe_key{key.second};
    if (!key.first) {
      std::cerr << "Failed to compute shared HMAC key" << std::endl;
      return false;
    }
    auto check = hmacSha256(key.second, "Keymaster HMAC Verification");
    if (!check.first) {
      std::cerr << "Failed to compute HMAC sharing check" << std::endl;
      return false;
    }
    expected = check.second;
  }

  km::ComputeSharedHmacRequest sb_request;
  for (const auto& p : params) {
    auto* entry = sb_request.add_hmac_sharing_params();
    entry->set_nonce(p.nonce.data(), p.nonce.size());
    entry->set_seed(p.seed.data(), p.seed.size());
  }
  km::ComputeSharedHmacResponse sb_check;
  status = keymaster.ComputeSharedHmac(sb_request, &sb_check);
  if (status != 0) {
    std::cerr << "KM(sb) ComputeSharedHmac() failed with status: " << zyb::StatusCodeString(status) << std::endl;
    return false;
  }
  if (sb_check.error_code() != 0) {
    std::cerr << "KM(sb) ComputeSharedHmac() failed with code: " << sb_check.error_code() << std::endl;
    return false;
  }
  if (sb_check.sharing_check().size() != 32) {
    std::cerr << "KM(sb) ComputeSharedHmac() returned bogus sharing check size: " << sb_check.sharing_check().size()
              << std::endl;
    return false;
  }

  error = ErrorCode::UNKNOWN_ERROR;
  hidl_vec<uint8_t> tee_check;
  ret = tee->computeSharedHmac(params, [&](ErrorCode e, const hidl_vec<uint8_t>& check) {
    error = e;
    tee_check = check;
  });
  if (!ret.isOk()) {
    std::cerr << "KM(TEE) computeSharedHmac() failed - communication error" << std::endl;
    return false;
  }
  if (error != ErrorCode::OK) {
    std::cerr << "KM(TEE) computeSharedHmac() failed: " << toString(error) << std::endl;
    return false;
  }
  if (tee_check.size() != 32) {
    std::cerr << "KM(TEE) computeSharedHmac() returned bogus sharing check size: " << tee_check.size() << std::endl;
    return false;
  }

  std::vector<uint8_t> sb_bytes(sb_check.sharing_check().begin(), sb_check.sharing_check().end());
  // These warnings tell which side differs from the local derivation. The return value is decided
  // by the comparison of the two sides below.
  if (secret) {
    if (tee_check != expected) std::cerr << "Warning: TEE computed wrong HMAC sharing check" << std::endl;
    if (sb_bytes != expected) std::cerr << "Warning: SB computed wrong HMAC sharing check" << std::endl;
  }
  if (tee_check != sb_bytes) {
    std::cerr << "FATAL TEE and SB do not agree on a common preshared secret.\nProvisioning Failed!" << std::endl;
    return false;
  }
  return true;
}

}  // namespace

// The buffer must already have its full size, since secret.size() is what the provisioning call is
// told and nothing here resizes it. Callers treat 0 as success, and an init error is returned as
// it came.
int GetPreSharedSecret(std::vector<uint8_t>& secret) {
  keymasterdevice::KeymasterKeyProvision provision(
      std::make_shared<keymasterutils::KeymasterUtils>(KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT));
  int result = provision.KeyMasterProvisionInit();
  if (result != 0) {
    std::cerr << "KeyMasterProvisionInit error: " << result << std::endl;
    return result;
  }
  return provision.GetPreSharedSecret(secret.data(), secret.size());
}

// There are three ways through. With the sentrel keystore only the agreement runs and rma is not
// looked at; with rma the secret must be unavailable; otherwise the secret is fetched, given to
// the chip and then used to check the agreement.
bool ProvisionKeymasterPresharedSecret(zyb::TamberClientInterface& client, bool rma) {
  if (android::base::GetProperty("ro.hardware.keystore", "") == "sentrel") return AgreeOnSharedHmac(client, nullptr);

  std::vector<uint8_t> secret(kSecretSize, 0);
  Wiper<std::vector<uint8_t>> wipe_secret{secret};
  int result = GetPreSharedSecret(secret);
  // The result is read the other way round here: a failed fetch is the expected case and leads to
  // agreement without a secret, while a readable secret stops the run.
  if (rma) {
    if (result != 0) {
      std::cout << "Skipping PSK provisioning (RMA)" << std::endl;
      return AgreeOnSharedHmac(client, nullptr);
    }
    std::cerr << "RMA mode GetPreSharedSecret must FAIL, but got SUCCESS" << std::endl;
    return false;
  }
  if (result != 0) {
    std::cerr << "GetPreSharedSecret error: " << result << std::endl;
    return false;
  }
  km::Keymaster keymaster(client);
  if (!ProvisionSecret(keymaster, secret)) return false;
  // Runs after the chip has proved it holds the secret, because the local check value is derived
  // from that same secret.
  return AgreeOnSharedHmac(client, &secret);
}

// False means either not set or not readable, as a failed query gives the same result.
bool IsKestrinPSKSet(zyb::TamberClientInterface& client) {
  km::Keymaster keymaster(client);
  uint32_t secret_status = 0;
  return QueryPsk(keymaster, &secret_status) && secret_status == 1;
}

bool SyncPresharedSecret(zyb::TamberClientInterface& client) {
  if (IsKestrinPSKSet(client)) return true;
  std::cout << "Syncing preshared secret ..." << std::endl;
  km::Keymaster keymaster(client);
  uint32_t secret_status = 0;
  // Asked again because the false above does not tell a missing secret from a failed query. Only a
  // query that succeeds with a status other than 1 leads to provisioning.
  if (!QueryPsk(keymaster, &secret_status)) return false;
  if (secret_status == 1) return true;
  return ProvisionKeymasterPresharedSecret(client, false);
}

// Derives 32 bytes from two AES-256 CMAC blocks, each over a counter, the label, a zero byte, the
// seeds and nonces in list order, and the output length in bits. With the label KeymasterSharedMac
// and two parameters with 32-byte seeds and nonces that is 4 + 18 + 1 + 128 + 4 = 155 bytes per
// block.
std::pair<bool, std::array<uint8_t, 32>> computeSharedHmacKey(const std::vector<uint8_t>& secret,
                                                              const std::string& label,
                                                              const std::vector<HmacSharingParameters>& params) {
  std::pair<bool, std::array<uint8_t, 32>> result{false, {}};
  if (secret.size() != kSecretSize) return result;
  std::unique_ptr<CMAC_CTX, decltype(&CMAC_CTX_free)> ctx(CMAC_CTX_new(), &CMAC_CTX_free);
  if (!ctx || !CMAC_Init(ctx.get(), secret.data(), secret.size(), EVP_aes_256_cbc(), nullptr)) return result;
  const uint8_t zero = 0;
  const uint8_t length_bits[4] = {0, 0, 1, 0};  // 256, big-endian
  for (uint8_t block = 1; block <= 2; ++block) {
    const uint8_t counter[4] = {0, 0, 0, block};
    // Block 1 uses the key set up above; for block 2 the call with null arguments restarts the
    // CMAC under the same key.
    bool ok = (block == 1 || CMAC_Init(ctx.get(), nullptr, 0, nullptr, nullptr)) &&
              CMAC_Update(ctx.get(), counter, sizeof counter) && CMAC_Update(ctx.get(), label.data(), label.size()) &&
              CMAC_Update(ctx.get(), &zero, 1);
    for (const auto& p : params) {
      if (!ok) break;
      // An empty seed adds no bytes, so a parameter without one contributes just its nonce.
      ok = (p.seed.empty() || CMAC_Update(ctx.get(), p.seed.data(), p.seed.size())) &&
           CMAC_Update(ctx.get(), p.nonce.data(), p.nonce.size());
    }
    size_t out_len = 0;
    uint8_t out[16];
    ok = ok && CMAC_Update(ctx.get(), length_bits, sizeof length_bits) && CMAC_Final(ctx.get(), out, &out_len) &&
         out_len == sizeof out;
    // Block 1 fills bytes 0 to 15 and block 2 fills bytes 16 to 31.
    if (ok) std::copy(out, out + sizeof out, result.second.begin() + 16 * (block - 1));
    OPENSSL_cleanse(out, sizeof out);
    // A failure in block 2 must not leave the first half of the key behind, so the whole array is
    // cleared and first stays false.
    if (!ok) {
      OPENSSL_cleanse(result.second.data(), result.second.size());
      return result;
    }
  }
  result.first = true;
  return result;
}

// second holds the MAC only when first is true; on each failure it is left empty, so callers must
// test first.
std::pair<bool, std::vector<uint8_t>> hmacSha256(const std::array<uint8_t, 32>& key, const std::string& data) {
  std::pair<bool, std::vector<uint8_t>> result{false, {}};
  std::unique_ptr<HMAC_CTX, decltype(&HMAC_CTX_free)> ctx(HMAC_CTX_new(), &HMAC_CTX_free);
  if (!ctx || !HMAC_Init_ex(ctx.get(), key.data(), static_cast<int>(key.size()), EVP_sha256(), nullptr)) {
    std::cerr << "hmacSha256: HMAC_Init_ex failed" << std::endl;
    return result;
  }
  if (!HMAC_Update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size())) {
    std::cerr << "hmacSha256: HMAC_Update failed" << std::endl;
    return result;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC_Final(ctx.get(), md, &len) || len != 32) {
    std::cerr << "hmacSha256: HMAC_Final failed" << std::endl;
    return result;
  }
  result.second.assign(md, md + len);
  result.first = true;
  return result;
}

}  // namespace kestrin_provision
