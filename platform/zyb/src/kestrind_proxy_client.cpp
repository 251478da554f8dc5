/*
 * Carries app calls to a sim::Chip held inside the client itself. Open must succeed before CallApp
 * reaches the chip, and Close shuts that gate again; both write to the journal.
 */
#include "zyb/kestrind_proxy_client.h"

#include <openssl/crypto.h>

#include "chip.h"
#include "devroot/sim.h"
#include "zyb/status.h"

namespace zyb {

struct KestrindProxyClient::Impl {
  std::string service;
  sim::Chip chip;
  bool open = false;
};

KestrindProxyClient::KestrindProxyClient(const char* service_name, int /*flags*/) : impl_(new Impl) {
  impl_->service = service_name ? service_name : "default";
}

KestrindProxyClient::~KestrindProxyClient() { Close(); }

void KestrindProxyClient::Open() {
  if (impl_->open) return;
  std::string why;
  // A failed Connect leaves the client closed, so Open can be tried again.
  impl_->open = impl_->chip.Connect(&why);
  devroot::sim::Journal("zyb", impl_->open ? "kestrind open " + impl_->service : "kestrind unreachable: " + why);
}

bool KestrindProxyClient::IsOpen() { return impl_->open; }

void KestrindProxyClient::Close() {
  if (!impl_->open) return;
  impl_->open = false;
  devroot::sim::Journal("zyb", "kestrind closed");
}

uint32_t KestrindProxyClient::CallApp(uint32_t app_id, uint16_t arg, const std::vector<uint8_t>& request,
                                      std::vector<uint8_t>* reply, size_t max_reply) {
  reply->clear();
  if (!impl_->open) return kAppIo;
  std::string out, in(request.begin(), request.end());
  uint32_t status = impl_->chip.Call(app_id, arg, in, &out);
  // Wiped before the size check, so neither return below leaves request bytes in this copy.
  if (!in.empty()) OPENSSL_cleanse(&in[0], in.size());
  // The chip's own status is dropped here and reply stays empty: 1047 bytes against a limit of 100
  // gives kAppIo.
  if (out.size() > max_reply) {
    devroot::sim::Journal("zyb",
                          "reply of " + std::to_string(out.size()) + " bytes exceeds " + std::to_string(max_reply));
    return kAppIo;
  }
  reply->assign(out.begin(), out.end());
  return status;
}

}  // namespace zyb
