#pragma once
#include <string>
#include <unordered_map>

namespace kestrin_provision {

// The identity the chip is bound to, in provisioning order.
struct DeviceId {
  std::string brand;
  std::string device;
  std::string product;
  std::string serial_num;
  std::string manufacturer;
  std::string model;
  std::string imei;
  std::string meid;
};

// Device types this program provisions, by the name given with --type.
const std::unordered_map<std::string, DeviceId>& DeviceTypes();

// A factory image ("ro.product.name" begins with "factory_").
bool IsFactoryTarget();

// Fills the identity for the device type: the table's row, the serial
// number property, and IMEI and MEID from the modem.
bool GetDeviceId(std::string type, DeviceId* id);

// The identity on standard error.
void Dump(const DeviceId& id);

// IMEI and MEID from the modem's device management service.
bool GetModemId(DeviceId* id);

}  // namespace kestrin_provision
