#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "device_id.h"
#include "tamber/app/avb.h"
#include "tamber/app/keymaster.h"
#include "zyb/tamber_client_interface.h"

namespace kestrin_provision {

bool ResetAvbLocks(zyb::TamberClientInterface& client);
// Carrier lock bound to the device-id hash, then the device lock.
bool ProvisionAvbLocks(zyb::TamberClientInterface& client, const DeviceId& id);
// Every output may be null.
bool GetAvbState(tamber::app::avb::Avb& avb, uint64_t* version, bool* bootloader, bool* production,
                 uint32_t* number_of_locks, uint8_t* locks, uint32_t locks_size);
bool DumpAvbState(zyb::TamberClientInterface& client);
bool ValidateLocks(tamber::app::avb::Avb& avb);
bool ValidateProvisioningBeforeCommit(zyb::TamberClientInterface& client,
                                      const tamber::app::keymaster::ChipFusing* fusing, const bool* nodelocked);
bool ValidateProductionKey(tamber::app::avb::Avb& avb, uint32_t selector);
bool ValidateResetChallenge(tamber::app::avb::Avb& avb, uint32_t selector, std::vector<uint8_t>& expected_device_data);
// Switches the chip to production mode; there is no way back.
bool CommitAllProvisioningOfKestrin(zyb::TamberClientInterface& client, const DeviceId& id);

}  // namespace kestrin_provision
