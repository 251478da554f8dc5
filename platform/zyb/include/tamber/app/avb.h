#pragma once
// Stub of the chip's verified-boot app.
#include <cstdint>

#include "proto/avb.pb.h"
#include "zyb/tamber_client_interface.h"

namespace tamber {
namespace app {
namespace avb {

// Method numbers of the app.
enum AvbMethod : uint16_t {
  kGetState = 0,
  kReset = 1,
  kCarrierLock = 2,
  kSetDeviceLock = 3,
  kCarrierLockTest = 4,
  kGetResetChallenge = 5,
  kProductionResetTest = 6,
  kSetProduction = 7,
};

// Each call returns the transport status (0 = success); the response, when
// given, is filled only on success.
class Avb {
 public:
  explicit Avb(zyb::TamberClientInterface& client) : client_(client) {}

  uint32_t GetState(const GetStateRequest& request, GetStateResponse* response);
  uint32_t Reset(const ResetRequest& request, ResetResponse* response);
  uint32_t CarrierLock(const CarrierLockRequest& request, CarrierLockResponse* response);
  uint32_t SetDeviceLock(const SetDeviceLockRequest& request, SetDeviceLockResponse* response);
  uint32_t CarrierLockTest(const CarrierLockTestRequest& request, CarrierLockTestResponse* response);
  uint32_t GetResetChallenge(const GetResetChallengeRequest& request, GetResetChallengeResponse* response);
  uint32_t ProductionResetTest(const ProductionResetTestRequest& request, ProductionResetTestResponse* response);
  uint32_t SetProduction(const SetProductionRequest& request, SetProductionResponse* response);

 private:
  zyb::TamberClientInterface& client_;
};

}  // namespace avb
}  // namespace app
}  // namespace tamber
