/*
 * Connects to the chip through kestrind. The proxy is opened first and handed over only once
 * IsOpen() confirms it, so a failure leaves *client untouched.
 */
#include "kestrin_client.h"

#include <iostream>

#include "zyb/kestrind_proxy_client.h"

namespace kestrin_provision {

bool ConnectToKestrin(std::unique_ptr<zyb::TamberClientInterface>* client) {
  std::unique_ptr<zyb::TamberClientInterface> proxy(new zyb::KestrindProxyClient(nullptr, 0));
  proxy->Open();
  if (!proxy->IsOpen()) {
    std::cerr << "Failed to open kestrind client" << std::endl;
    return false;
  }
  *client = std::move(proxy);
  return true;
}

}  // namespace kestrin_provision
