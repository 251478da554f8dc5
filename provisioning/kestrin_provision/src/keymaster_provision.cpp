// Device IDs and the chip-fusing check, the StrongBox attestation check and
// the repair that installs a certificate file.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "android-base/properties.h"
#include "base/openssl.h"
#include "devroot/devroot.h"
#include "firmware_check.h"
#include "keymaster/authorization_set.h"
#include "keymaster_steps.h"
#include "zyb/status.h"

namespace kestrin_provision {
namespace {

using android::hardware::keymaster::V4_0::ErrorCode;
using android::hardware::keymaster::V4_0::IKeymasterDevice;
using android::hardware::keymaster::V4_0::KeyCharacteristics;
namespace km = tamber::app::keymaster;

constexpr km::ChipFusing kKestrinFusing = 2;
constexpr km::ChipFusing kFerromontPvtFusing = 5;
// The file is 7 blocks of 1024 bytes, 7168 in all, so a change to one of these three constants
// needs the others to follow. Its last 32 bytes hold the SHA-256 of the 7136 before them.
constexpr size_t kCertFileSize = 7168;
constexpr size_t kCertBlockSize = 1024;
constexpr size_t kCertBlocks = 7;
constexpr char kLeafSubject[] = "/CN=Android Keystore Key";

const std::set<std::string>& KestrinRevisions() {
  static const std::set<std::string> revisions = {"PROTO1.0", "EVT1.0", "EVT1.1", "DVT1.0", "PVT1.0"};
  return revisions;
}

// Maps a flavour to the fusing it must carry, for example 4 for proto10 and 5 for evt. CheckFusing
// compares find() with end() from separate calls, which is valid only because each call returns
// the same static map.
const std::map<std::string, km::ChipFusing>& FerromontFusing() {
  static const std::map<std::string, km::ChipFusing> fusing = {
      {"pemberk", 1}, {"mini-proto", 4}, {"proto10", 4}, {"proto11", 5}, {"evt", 5}};
  return fusing;
}

// The chip's fusing fits the hardware the firmware check found.
bool CheckFusing(km::ChipFusing fusing) {
  const std::string revision = android::base::GetProperty("ro.boot.hardware.revision", "");
  // The image kind and the flavour come from the firmware check, so EnsureKestrinIsUpdated has to
  // run before this. With no image loaded, kind is null and the kestrin rules further down apply.
  const ImageKind* kind = LoadedImageKind();
  if (kind && kind->id == ImageKindId::kFerromont) {
    const char* flavour = ChipFlavour();
    // A null flavour is mapped to end() because building a std::string key from a null pointer is
    // undefined. Flavours absent from the table take the same way out and must then show fusing 5.
    auto row = flavour ? FerromontFusing().find(flavour) : FerromontFusing().end();
    if (row != FerromontFusing().end()) {
      if (fusing == row->second) {
        std::cout << "Detected hardware revision: " << flavour << " and ferromont chip fusing " << fusing << std::endl;
        return true;
      }
      std::cerr << "Invalid chip fusing: " << fusing << " for detected hardware: " << flavour << std::endl;
      return false;
    }
    if (fusing == kFerromontPvtFusing) {
      std::cout << "Detected hardware revision: " << revision << " and PVT kestrin chip fusing" << std::endl;
      return true;
    }
    std::cerr << "Expected F_PVT_1 chip fusing, got: " << fusing << " for detected hardware: " << revision << std::endl;
    return false;
  }
  // A listed revision and an unlisted one, including an empty property, both need fusing 2; the
  // list only decides which message is printed.
  if (KestrinRevisions().count(revision)) {
    if (fusing == kKestrinFusing) {
      std::cout << "Detected hardware revision: " << revision << " and kestrin chip fusing " << fusing << std::endl;
      return true;
    }
    std::cerr << "Invalid chip fusing: " << fusing << " for detected hardware: " << revision << std::endl;
    return false;
  }
  if (fusing == kKestrinFusing) {
    std::cout << "Detected hardware revision: " << revision << " and PVT kestrin chip fusing" << std::endl;
    return true;
  }
  std::cerr << "Expected PVT chip fusing, got: " << fusing << " for detected hardware: " << revision << std::endl;
  return false;
}

using Cert = base::UniqueX509;
using Pkey = base::UniquePkey;

// d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy. Malformed
// DER gives a null Cert, which callers must test.
Cert ParseDer(const hidl_vec<uint8_t>& der) {
  const unsigned char* p = der.data();
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string OneLine(X509_NAME* name) {
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string out = text ? text : "";
  OPENSSL_free(text);
  return out;
}

}  // namespace

// Runs in a fixed order: the pre-shared secret step, then the device IDs, then the fusing check on
// the reply. The out parameters may be null and are written only after those checks have passed,
// so a false result leaves them unchanged.
bool ProvisionKeymaster(zyb::TamberClientInterface& client, const DeviceId& id, km::ChipFusing* fusing,
                        bool* nodelocked, bool rma) {
  std::cout << "Provisioning keymaster..." << std::endl;
  if (!ProvisionKeymasterPresharedSecret(client, rma)) return false;

  km::Keymaster keymaster(client);
  km::ProvisionDeviceIdsRequest request;
  request.set_product_brand(id.brand);
  request.set_product_device(id.device);
  request.set_product_name(id.product);
  request.set_serialno(id.serial_num);
  request.set_product_manufacturer(id.manufacturer);
  request.set_product_model(id.model);
  request.set_imei(id.imei);
  request.set_meid(id.meid);
  km::ProvisionDeviceIdsResponse response;
  uint32_t status = keymaster.ProvisionDeviceIds(request, &response);
  if (status != 0) {
    std::cerr << "KM ProvisionDeviceIds() failed with status: " << zyb::StatusCodeString(status) << std::endl;
    return false;
  }
  if (response.error_code() != 0) {
    std::cerr << "KM ProvisionDeviceIds() failed with code: " << response.error_code() << std::endl;
    return false;
  }
  if (!CheckFusing(response.chip_fusing())) return false;
  if (fusing) *fusing = response.chip_fusing();
  if (nodelocked) *nodelocked = response.nodelocked_ro();
  return true;
}

// Creates a fresh RSA key in StrongBox, has it attested and leaves the verdict to VerifyCertChain.
// Both pointers are passed on as they are, and null ones select the production root.
bool ValidateKeymasterAttestation(const km::ChipFusing* fusing, const bool* nodelocked) {
  auto strongbox = IKeymasterDevice::getService("strongbox", false);
  if (!strongbox) {
    std::cerr << "Faild to get KM(SB) instance" << std::endl;
    return false;
  }
  auto key_params = keymaster::AuthorizationSetBuilder()
                        .Authorization(KM_TAG_NO_AUTH_REQUIRED)
                        .RsaSigningKey(1024, 65537)
                        .Digest(KM_DIGEST_NONE)
                        .Padding(KM_PAD_NONE)
                        .Authorization(KM_TAG_INCLUDE_UNIQUE_ID)
                        .build();
  // Starting from UNKNOWN_ERROR means a callback that did not run cannot be taken for success. The
  // lambdas write to locals by reference, which works because HIDL runs these callbacks before the
  // call returns.
  ErrorCode error = ErrorCode::UNKNOWN_ERROR;
  hidl_vec<uint8_t> key_blob;
  auto ret =
      strongbox->generateKey(key_params, [&](ErrorCode e, const hidl_vec<uint8_t>& blob, const KeyCharacteristics&) {
        error = e;
        key_blob = blob;
      });
  if (!ret.isOk()) {
    std::cerr << "Failed to generate key on strongbox!" << std::endl;
    return false;
  }
  if (error != ErrorCode::OK) {
    std::cerr << "Strongbox HAL failed to generate key with error_code: " << static_cast<uint32_t>(error) << std::endl;
    return false;
  }

  auto attest_params =
      keymaster::AuthorizationSetBuilder()
          .Authorization(KM_TAG_ATTESTATION_CHALLENGE, kAttestationChallenge, std::strlen(kAttestationChallenge))
          .Authorization(KM_TAG_ATTESTATION_APPLICATION_ID, kAttestationApplicationId,
                         std::strlen(kAttestationApplicationId))
          .build();
  // Set back so that the OK left by generateKey cannot stand in for an answer from attestKey.
  error = ErrorCode::UNKNOWN_ERROR;
  hidl_vec<hidl_vec<uint8_t>> chain;
  ret = strongbox->attestKey(key_blob, attest_params, [&](ErrorCode e, const hidl_vec<hidl_vec<uint8_t>>& certs) {
    error = e;
    chain = certs;
  });
  if (!ret.isOk()) {
    std::cerr << "Failed to attest key on strongbox!" << std::endl;
    return false;
  }
  if (error != ErrorCode::OK) {
    std::cerr << "Strongbox HAL failed to attest key with error_code: " << static_cast<uint32_t>(error) << std::endl;
    return false;
  }
  return VerifyCertChain(chain, fusing, nodelocked);
}

// Walks from the leaf at index 0 to the root at the end, then compares the root byte for byte with
// a built-in one. With three certificates, 0 is checked with the key of 1, 1 with the key of 2,
// and 2 with its own key. An empty chain fails.
bool VerifyCertChain(const hidl_vec<hidl_vec<uint8_t>>& chain, const km::ChipFusing* fusing, const bool* nodelocked) {
  if (chain.empty()) return false;
  for (size_t i = 0; i < chain.size(); ++i) {
    // The last certificate must be self-signed.
    const hidl_vec<uint8_t>& next_der = i + 1 < chain.size() ? chain[i + 1] : chain[i];
    Cert cert = ParseDer(chain[i]);
    Cert next = ParseDer(next_der);
    if (!cert || !next) return false;
    Pkey key(X509_get_pubkey(next.get()));
    if (!key) return false;
    if (X509_verify(cert.get(), key.get()) != 1) {
      std::cerr << "Verification of certificate " << i << " failed" << std::endl;
      return false;
    }
    if (OneLine(X509_get_issuer_name(cert.get())) != OneLine(X509_get_subject_name(next.get()))) {
      std::cerr << "Cert " << i << " has wrong issuer." << std::endl;
      return false;
    }
    if (i == 0 && OneLine(X509_get_subject_name(cert.get())) != kLeafSubject) {
      std::cerr << "Cert " << 0 << " has wrong subject." << std::endl;
      return false;
    }
  }

  const hidl_vec<uint8_t>& root = chain.back();
  const uint8_t* expected = kProdAttestationRoot;
  size_t expected_size = kProdAttestationRootSize;
  std::string label = "PROD cert attestation on PVT chip fusing";
  // Both pointers are needed to leave the production root. Fusing 0 or a node-locked chip expects
  // the test root; fusing 1 expects the same root and changes only the label; fusing 2 on an
  // unlocked chip stays with production.
  if (fusing && nodelocked && (*fusing == 0 || *nodelocked)) {
    expected = kTestAttestationRoot;
    expected_size = kTestAttestationRootSize;
    label = "TEST cert attestation on chip fusing: " + std::to_string(*fusing) +
            " nodelocked_ro: " + (*nodelocked ? "1" : "0");
  } else if (fusing && nodelocked && *fusing == 1) {
    expected = kTestAttestationRoot;
    expected_size = kTestAttestationRootSize;
    label = "DEV cert attestation on DVT chip fusing";
  }
  // Sizes are compared first so that memcmp does not read past the end of a shorter certificate.
  bool match = root.size() == expected_size && std::memcmp(root.data(), expected, expected_size) == 0;
  std::cerr << (match ? "Validated " : "FAILED validation ") << label << std::endl;
  return match;
}

// Installs certificates only when the attestation check fails, so a chip that passes is left
// alone. After an install, true means the chip accepted all seven blocks and ended with status 0;
// attestation is not run again here.
bool MaybeProvisionKeymasterCertificates(zyb::TamberClientInterface& client, const km::ChipFusing* fusing,
                                         const bool* nodelocked, const std::string& cert_path) {
  if (ValidateKeymasterAttestation(fusing, nodelocked)) {
    std::cout << "Attestation certs present ..." << std::endl;
    return true;
  }
  std::cout << "Attestation check FAILED, attempting to provision certs ..." << std::endl;
  // Nothing is installed on a node-locked chip.
  if (nodelocked && *nodelocked) return true;

  std::FILE* file = std::fopen(devroot::Path(cert_path).c_str(), "rb");
  if (!file) {
    int err = errno;
    std::cerr << "Failed to open cert file: " << cert_path << " errno: " << std::strerror(err) << std::endl;
    return false;
  }
  std::vector<uint8_t> certs(kCertFileSize, 0);
  size_t count = std::fread(certs.data(), 1, certs.size(), file);
  std::fclose(file);
  if (count < kCertFileSize) {
    std::cerr << "Invalid cert file: " << cert_path << " read: " << count << " bytes, expected: " << kCertFileSize
              << std::endl;
    return false;
  }
  uint8_t md[SHA256_DIGEST_LENGTH];
  // The digest covers bytes 0 to 7135 and is compared with bytes 7136 to 7167. This runs before
  // the first block is sent, so a damaged file changes nothing on the chip.
  SHA256(certs.data(), kCertFileSize - sizeof md, md);
  if (std::memcmp(md, certs.data() + kCertFileSize - sizeof md, sizeof md) != 0) {
    std::cerr << "Invalid cert checksum, bailing ..." << std::endl;
    return false;
  }

  km::Keymaster keymaster(client);
  // Sends blocks 0 to 6 in order; block 6 starts at byte 6144 and carries the file checksum in its
  // last 32 bytes. Each goes with its own SHA-256, for which md is reused. An error stops the loop
  // with the earlier blocks already sent.
  for (size_t i = 0; i < kCertBlocks; ++i) {
    const uint8_t* block = certs.data() + i * kCertBlockSize;
    SHA256(block, kCertBlockSize, md);
    km::ProvisionCertificatesRequest request;
    request.set_cert_block_index(static_cast<uint32_t>(i));
    request.set_cert_block(block, kCertBlockSize);
    request.set_digest(md, sizeof md);
    km::ProvisionCertificatesResponse response;
    uint32_t status = keymaster.ProvisionCertificates(request, &response);
    if (status != 0) {
      std::cerr << "KM ProvisionCertificates() failed with status: " << zyb::StatusCodeString(status) << std::endl;
      return false;
    }
    if (response.error_code() != 0) {
      std::cerr << "KM ProvisionCertificates() failed with code: " << response.error_code() << std::endl;
      return false;
    }
    if (i == 0)
      std::cout << "KM ProvisionCertificates(), current certificate status: " << response.cert_status() << std::endl;
    // The status after the first block is only printed, as the set is still incomplete; after
    // block 6 anything but 0 is a failure.
    if (i == kCertBlocks - 1 && response.cert_status() != 0) {
      std::cerr << "KM ProvisionCertificates(), certificate provisioning failed: " << response.cert_status()
                << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace kestrin_provision
