#pragma once
// The Keymaster 4.0 HAL interface as its clients see it: one service per
// instance ("default" the TEE, "strongbox" the StrongBox).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keymaster/authorization_set.h"
#include "keymaster/km_types.h"

namespace android {

template <typename T>
using sp = std::shared_ptr<T>;

namespace hardware {

template <typename T>
using hidl_vec = std::vector<T>;
template <typename T, size_t N>
using hidl_array = std::array<T, N>;

// Whether the transport carried a call; the results come through its callback.
template <typename T>
class Return;
template <>
class Return<void> {
 public:
  explicit Return(bool ok = true) : ok_(ok) {}
  bool isOk() const { return ok_; }

 private:
  bool ok_;
};

namespace keymaster {
namespace V4_0 {

enum class ErrorCode : int32_t {
  OK = KM_ERROR_OK,
  UNSUPPORTED_PURPOSE = KM_ERROR_UNSUPPORTED_PURPOSE,
  UNSUPPORTED_ALGORITHM = KM_ERROR_UNSUPPORTED_ALGORITHM,
  UNSUPPORTED_KEY_SIZE = KM_ERROR_UNSUPPORTED_KEY_SIZE,
  INVALID_KEY_BLOB = KM_ERROR_INVALID_KEY_BLOB,
  INVALID_ARGUMENT = KM_ERROR_INVALID_ARGUMENT,
  SECURE_HW_COMMUNICATION_FAILED = KM_ERROR_SECURE_HW_COMMUNICATION_FAILED,
  ATTESTATION_CHALLENGE_MISSING = KM_ERROR_ATTESTATION_CHALLENGE_MISSING,
  KEYMASTER_NOT_CONFIGURED = KM_ERROR_KEYMASTER_NOT_CONFIGURED,
  ATTESTATION_APPLICATION_ID_MISSING = KM_ERROR_ATTESTATION_APPLICATION_ID_MISSING,
  CANNOT_ATTEST_IDS = KM_ERROR_CANNOT_ATTEST_IDS,
  UNIMPLEMENTED = KM_ERROR_UNIMPLEMENTED,
  UNKNOWN_ERROR = KM_ERROR_UNKNOWN_ERROR,
};

// The name of a code ("INVALID_ARGUMENT"), or its number when it has none.
std::string toString(ErrorCode code);

struct HmacSharingParameters {
  hidl_vec<uint8_t> seed;
  hidl_array<uint8_t, 32> nonce{};
};

struct KeyCharacteristics {
  ::keymaster::AuthorizationSet softwareEnforced;
  ::keymaster::AuthorizationSet hardwareEnforced;
};

class IKeymasterDevice {
 public:
  virtual ~IKeymasterDevice() = default;

  // Null when the instance is not there.
  static sp<IKeymasterDevice> getService(const std::string& serviceName = "default", bool getStub = false);

  using getHmacSharingParameters_cb = std::function<void(ErrorCode, const HmacSharingParameters&)>;
  virtual Return<void> getHmacSharingParameters(getHmacSharingParameters_cb hidl_cb) = 0;

  using computeSharedHmac_cb = std::function<void(ErrorCode, const hidl_vec<uint8_t>& sharingCheck)>;
  virtual Return<void> computeSharedHmac(const hidl_vec<HmacSharingParameters>& params,
                                         computeSharedHmac_cb hidl_cb) = 0;

  using generateKey_cb =
      std::function<void(ErrorCode, const hidl_vec<uint8_t>& keyBlob, const KeyCharacteristics& characteristics)>;
  virtual Return<void> generateKey(const ::keymaster::AuthorizationSet& keyParams, generateKey_cb hidl_cb) = 0;

  // The chain comes leaf first.
  using attestKey_cb = std::function<void(ErrorCode, const hidl_vec<hidl_vec<uint8_t>>& certChain)>;
  virtual Return<void> attestKey(const hidl_vec<uint8_t>& keyToAttest,
                                 const ::keymaster::AuthorizationSet& attestParams, attestKey_cb hidl_cb) = 0;
};

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
