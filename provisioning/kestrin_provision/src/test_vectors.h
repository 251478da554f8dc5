#pragma once
// Fixed values of the factory key checks; the chip firmware verifies the
// signatures with its carrier-unlock and production-reset keys.
#include <cstdint>

namespace kestrin_provision {

extern const uint64_t kCarrierUnlockTestNonce;
extern const uint8_t kCarrierUnlockTestDeviceData[32];
// Over version 1, the nonce (both 64-bit little-endian) and the device data.
extern const uint8_t kCarrierUnlockTestSignature[256];

extern const uint8_t kProductionResetTestDeviceData[32];
// Over the selector (32-bit little-endian) and the device data.
extern const uint8_t kProductionResetTestSignature1[256];
extern const uint8_t kProductionResetTestSignature2[256];

}  // namespace kestrin_provision
