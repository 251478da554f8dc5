#pragma once
#include <memory>

#include "zyb/tamber_client_interface.h"

namespace kestrin_provision {

// Opens a client to the chip through kestrind; on success it replaces *client.
bool ConnectToKestrin(std::unique_ptr<zyb::TamberClientInterface>* client);

}  // namespace kestrin_provision
