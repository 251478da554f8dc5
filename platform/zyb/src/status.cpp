/*
 * Turns an app status into readable text: a fixed phrase for a known code, else its distance from
 * a range base, else the raw number.
 */
#include "zyb/status.h"

namespace zyb {

std::string StatusCodeString(uint32_t status) {
  switch (status) {
    case kAppSuccess: return "success";
    case kAppBogusArgs: return "invalid arguments";
    case kAppInternal: return "internal app error";
    case kAppTooMuch: return "request too large";
    case kAppIo: return "transport i/o error";
    case kAppRpc: return "rpc error";
    case kAppChecksum: return "checksum mismatch";
    case kAppBusy: return "app busy";
    case kAppTimeout: return "app timed out";
    case kAppNotReady: return "app not ready";
    default: break;
  }
  if (status >= kAppLineBase) return "app failure at line " + std::to_string(status - kAppLineBase);
  if (status >= kAppSpecificBase) return "app error " + std::to_string(status - kAppSpecificBase);
  return "unknown status " + std::to_string(status);
}

}  // namespace zyb
