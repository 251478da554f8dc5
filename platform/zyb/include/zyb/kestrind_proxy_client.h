#pragma once
#include <memory>

#include "zyb/tamber_client_interface.h"

namespace zyb {

// Reaches the chip through the co-processor daemon kestrind.
class KestrindProxyClient : public TamberClientInterface {
 public:
  // service_name: the daemon's service, null for the default one.
  KestrindProxyClient(const char* service_name, int flags);
  ~KestrindProxyClient() override;
  KestrindProxyClient(const KestrindProxyClient&) = delete;
  KestrindProxyClient& operator=(const KestrindProxyClient&) = delete;

  void Open() override;
  bool IsOpen() override;
  void Close() override;
  uint32_t CallApp(uint32_t app_id, uint16_t arg, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply,
                   size_t max_reply) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zyb
