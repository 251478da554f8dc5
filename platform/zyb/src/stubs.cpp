// The app stubs: a request crosses to the chip as its serialized message and
// the reply comes back serialized.
#include <google/protobuf/message.h>
#include <openssl/crypto.h>

#include "tamber/app/avb.h"
#include "tamber/app/keymaster.h"
#include "zyb/status.h"

namespace {

constexpr size_t kMaxMessageReply = 8192;

uint32_t Rpc(zyb::TamberClientInterface& client, uint32_t app, uint16_t method,
             const google::protobuf::Message& request, google::protobuf::Message* response) {
  std::string bytes;
  if (!request.SerializeToString(&bytes)) return zyb::kAppRpc;
  std::vector<uint8_t> req(bytes.begin(), bytes.end()), reply;
  // Requests may carry secrets: the copies made here are wiped.
  OPENSSL_cleanse(&bytes[0], bytes.size());
  uint32_t status = client.CallApp(app, method, req, &reply, kMaxMessageReply);
  if (!req.empty()) OPENSSL_cleanse(req.data(), req.size());
  if (status != zyb::kAppSuccess) return status;
  if (response && !response->ParseFromArray(reply.data(), static_cast<int>(reply.size()))) return zyb::kAppRpc;
  return zyb::kAppSuccess;
}

}  // namespace

namespace tamber {
namespace app {
namespace avb {

#define AVB_CALL(name)                                                         \
  uint32_t Avb::name(const name##Request& request, name##Response* response) { \
    return Rpc(client_, zyb::kAvbAppId, k##name, request, response);           \
  }
AVB_CALL(GetState)
AVB_CALL(Reset)
AVB_CALL(CarrierLock)
AVB_CALL(SetDeviceLock)
AVB_CALL(CarrierLockTest)
AVB_CALL(GetResetChallenge)
AVB_CALL(ProductionResetTest)
AVB_CALL(SetProduction)
#undef AVB_CALL

}  // namespace avb

namespace keymaster {

#define KM_CALL(name)                                                                \
  uint32_t Keymaster::name(const name##Request& request, name##Response* response) { \
    return Rpc(client_, zyb::kKeymasterAppId, k##name, request, response);           \
  }
KM_CALL(ProvisionPresharedSecret)
KM_CALL(GetHmacSharingParameters)
KM_CALL(ComputeSharedHmac)
KM_CALL(ProvisionDeviceIds)
KM_CALL(ProvisionCertificates)
#undef KM_CALL

}  // namespace keymaster
}  // namespace app
}  // namespace tamber
