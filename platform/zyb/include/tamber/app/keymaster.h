/*
 * Numbers the methods of the chip's keymaster app and declares a typed call for each, pairing one
 * protobuf request with one response over a client supplied by the caller.
 */
#pragma once
// Stub of the chip's keymaster app.
#include <cstdint>

#include "proto/keymaster.pb.h"
#include "zyb/tamber_client_interface.h"

namespace tamber {
namespace app {
namespace keymaster {

// Fusing of the chip as the keymaster app reports it.
using ChipFusing = uint32_t;

// The simulated chip switches on these values and uses them to index its method-name table, so
// they must stay dense from 0 and in this order.
enum KeymasterMethod : uint16_t {
  kProvisionPresharedSecret = 0,
  kGetHmacSharingParameters = 1,
  kComputeSharedHmac = 2,
  kProvisionDeviceIds = 3,
  kProvisionCertificates = 4,
};

class Keymaster {
 public:
  explicit Keymaster(zyb::TamberClientInterface& client) : client_(client) {}

  uint32_t ProvisionPresharedSecret(const ProvisionPresharedSecretRequest& request,
                                    ProvisionPresharedSecretResponse* response);
  uint32_t GetHmacSharingParameters(const GetHmacSharingParametersRequest& request,
                                    GetHmacSharingParametersResponse* response);
  uint32_t ComputeSharedHmac(const ComputeSharedHmacRequest& request, ComputeSharedHmacResponse* response);
  uint32_t ProvisionDeviceIds(const ProvisionDeviceIdsRequest& request, ProvisionDeviceIdsResponse* response);
  uint32_t ProvisionCertificates(const ProvisionCertificatesRequest& request, ProvisionCertificatesResponse* response);

 private:
  // Borrowed, so the client must outlive this object.
  zyb::TamberClientInterface& client_;
};

}  // namespace keymaster
}  // namespace app
}  // namespace tamber
