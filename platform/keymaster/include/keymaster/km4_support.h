#pragma once
// Helpers of the Keymaster 4.0 support library.
#include "android/hardware/keymaster/4.0/IKeymasterDevice.h"

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {

// By seed, then nonce, each compared byte by byte (a prefix first).
bool operator<(const HmacSharingParameters& a, const HmacSharingParameters& b);

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
