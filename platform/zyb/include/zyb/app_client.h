#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zyb/tamber_client_interface.h"

namespace zyb {

// Raw calls of one app on the chip.
class AppClient {
 public:
  AppClient(TamberClientInterface& client, uint32_t app_id) : client_(client), app_id_(app_id) {}

  // The reply holds at most max_reply bytes; returns the chip's status word.
  uint32_t Call(uint16_t arg, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply, size_t max_reply) {
    return client_.CallApp(app_id_, arg, request, reply, max_reply);
  }

  uint32_t app_id() const { return app_id_; }

 private:
  TamberClientInterface& client_;
  uint32_t app_id_;
};

}  // namespace zyb
