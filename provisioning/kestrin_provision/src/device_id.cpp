/*
 * Builds the identity of a device from a fixed table keyed by device type, the system properties
 * and the modem. GetDeviceId drives this: it copies the table row, adds the serial number,
 * compares the row with the product properties unless a factory image is running, and finishes
 * with GetModemId. The table is built once and handed out as a const reference, so per-device
 * values go into the caller's copy.
 */
#include "device_id.h"

#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "android-base/properties.h"
#include "zpi/client.h"
#include "zpi/dms.h"

namespace kestrin_provision {
namespace {

constexpr unsigned kZpiTimeoutMs = 5000;
constexpr unsigned kSerialNumbersMsg = 0x25;
constexpr size_t kSerialNumbersLen = 368;
// Both offsets must stay within the 368-byte record, because TextAt subtracts them from its size:
// the IMEI search covers at most 368 - 43 = 325 bytes.
constexpr size_t kImeiOffset = 43;
constexpr size_t kMeidOffset = 77;

// Serial number, IMEI and MEID stay empty, as they differ from device to device. The type name
// serves as both device and product.
DeviceId Row(const std::string& name, const std::string& model) {
  DeviceId id;
  id.brand = "brenmoor";
  id.device = name;
  id.product = name;
  id.manufacturer = "Brenmoor";
  id.model = model;
  return id;
}

// A NUL-terminated text inside the record, never read past its end.
std::string TextAt(const uint8_t* record, size_t size, size_t offset) {
  const char* p = reinterpret_cast<const char*>(record + offset);
  return std::string(p, strnlen(p, size - offset));
}

}  // namespace

const std::unordered_map<std::string, DeviceId>& DeviceTypes() {
  // A function-local static is initialised once, on the first call, even if several threads arrive
  // together.
  static const std::unordered_map<std::string, DeviceId> kTable = [] {
    const std::pair<const char*, const char*> rows[] = {
        {"palduin", "Velmo Alvesk"},      {"quintaro", "Velmo Alvesk Plus"},
        {"hepwin", "Velmo Alvesk Lite"},  {"trazzle", "Velmo Alvesk Lite Plus"},
        {"orbisk", "Velmo Brovan"},       {"wenlott", "Velmo Brovan Plus"},
        {"kelvarn", "Velmo Brovan Lite"}, {"joskar", "Velmo Brovan Lite Wave"},
        {"zumbrel", "Velmo Cortisk"},     {"ostrinay", "Velmo Cortisk Lite"},
        {"pemberk", "Pemberk"},           {"dolvane", "Dolvane"},
        {"thessip", "Velmo Duvrane"},     {"calvorn", "Calvorn"},
        {"lissard", "Velmo Duvrane Max"}, {"quorrel", "Quorrel"},
    };
    std::unordered_map<std::string, DeviceId> table;
    // emplace keeps the first entry for a key, so a repeated type name would be dropped without a
    // message.
    for (const auto& r : rows) table.emplace(r.first, Row(r.first, r.second));
    return table;
  }();
  return kTable;
}

bool IsFactoryTarget() {
  std::string name = android::base::GetProperty("ro.product.name", "");
  // Looks at the first eight characters at most. A shorter or unset name compares unequal and so
  // counts as not a factory image.
  return name.compare(0, 8, "factory_") == 0;
}

// Writes to id only once the modem has answered, so a failure leaves its IMEI and MEID as they
// were.
bool GetModemId(DeviceId* id) {
  zpi_idl_service_object_type service = dms_get_service_object_internal_v01(1, 0x53, 6);
  if (!service) {
    std::cerr << "ZPI service object NULL" << std::endl;
    return false;
  }
  zpi_client_os_params os_params;
  std::memset(&os_params, 0, sizeof os_params);
  zpi_client_type client = nullptr;
  int rc =
      zpi_client_init_instance(service, ZPI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os_params, kZpiTimeoutMs, &client);
  if (rc != 0) {
    std::cerr << "zpi_client_init_instance error" << rc << std::endl;
    return false;
  }
  // Zero-filled, so any part the reply does not reach reads as empty text.
  std::vector<uint8_t> response(kSerialNumbersLen, 0);
  rc = zpi_client_send_msg_sync(client, kSerialNumbersMsg, nullptr, 0, response.data(),
                                static_cast<unsigned>(response.size()), kZpiTimeoutMs);
  if (rc != 0) {
    std::cerr << "zpi_client_send_msg_sync error" << rc << std::endl;
    // Once the client exists, each way out has to release it.
    zpi_client_release(client);
    return false;
  }
  id->imei = TextAt(response.data(), response.size(), kImeiOffset);
  id->meid = TextAt(response.data(), response.size(), kMeidOffset);
  zpi_client_release(client);
  return true;
}

// Stops at the first problem, and id may then be partly filled: blank for an unknown type, but
// holding the row and serial number when a property differs or the modem fails.
bool GetDeviceId(std::string type, DeviceId* id) {
  *id = DeviceId();
  const auto& table = DeviceTypes();
  std::cout << "Current count of supported device IDs: " << table.size() << std::endl;
  auto it = table.find(type);
  if (it == table.end()) {
    std::cerr << "No expected device IDs for device type" << std::endl;
    return false;
  }
  *id = it->second;
  id->serial_num = android::base::GetProperty("ro.serialno", "");
  if (!IsFactoryTarget()) {
    // The pointers refer to the row just copied into id. For type "palduin", ro.product.model must
    // read "Velmo Alvesk".
    const std::pair<const char*, const std::string*> checks[] = {
        {"ro.product.brand", &id->brand},  {"ro.product.device", &id->device},
        {"ro.product.name", &id->product}, {"ro.product.manufacturer", &id->manufacturer},
        {"ro.product.model", &id->model},
    };
    for (const auto& c : checks) {
      std::string value = android::base::GetProperty(c.first, "");
      if (value != *c.second) {
        std::cerr << "Factory image property: " << c.first << " has value: " << value << " expected: " << *c.second
                  << std::endl;
        return false;
      }
    }
  }
  return GetModemId(id);
}

void Dump(const DeviceId& id) {
  std::cerr << "Device ID {" << std::endl
            << "  Brand: " << id.brand << std::endl
            << "  Device: " << id.device << std::endl
            << "  Product: " << id.product << std::endl
            << "  Serial: " << id.serial_num << std::endl
            << "  Manufacturer: " << id.manufacturer << std::endl
            << "  Model: " << id.model << std::endl
            << "  IMEI: " << id.imei << std::endl
            << "  MEID: " << id.meid << std::endl
            << "}" << std::endl;
}

}  // namespace kestrin_provision
