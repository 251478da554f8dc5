#pragma once
#include <cstdint>
#include <string>

namespace zyb {

// App ids on the chip.
constexpr uint32_t kCoreAppId = 0;
constexpr uint32_t kAvbAppId = 1;
constexpr uint32_t kKeymasterAppId = 2;

// Status words of an app call.
enum AppStatus : uint32_t {
  kAppSuccess = 0,
  kAppBogusArgs = 1,
  kAppInternal = 2,
  kAppTooMuch = 3,
  kAppIo = 4,
  kAppRpc = 5,
  kAppChecksum = 6,
  kAppBusy = 7,
  kAppTimeout = 8,
  kAppNotReady = 9,
  kAppSpecificBase = 32,
  kAppLineBase = 0x70000000,
};

// Text of a transport or app status word.
std::string StatusCodeString(uint32_t status);

}  // namespace zyb
