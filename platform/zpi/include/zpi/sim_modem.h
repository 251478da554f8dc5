#pragma once
// The simulated modem behind the ZPI client library. For the service
// models of the stand-in only; programs never include this.
#include <stdint.h>

#include <string>

#include "proto/zpi_modem.pb.h"

namespace zpi_sim {

// Description path under the device root.
inline constexpr char kModemDescription[] = "/sim/modem.textproto";

struct Request {
  uint32_t service_id = 0;
  uint32_t instance = 0;
  uint32_t msg_id = 0;
  std::string record;          // the request record as the program filled it
  uint32_t response_len = 0;   // size of the program's response record
};

class ModemContext {
 public:
  explicit ModemContext(const ModemDescription& desc) : desc_(desc) {}
  const ModemDescription& description() const { return desc_; }
  // Queues an indication for every client of the service instance that
  // registered an indication callback; it arrives on the library's thread.
  void Indicate(uint32_t service_id, uint32_t instance, uint32_t msg_id, const std::string& record);

 private:
  const ModemDescription& desc_;
};

// Builds the response record of one request; returns 0 or a ZPI error code.
using ServiceModel = int (*)(ModemContext& ctx, const Request& req, std::string* response);

// The model of a service id, or null (such requests get an all-zero response).
ServiceModel FindServiceModel(uint32_t service_id);

// Service ids of the services this modem knows.
inline constexpr uint32_t kDmsServiceId = 0x02;
inline constexpr uint32_t kUimServiceId = 0x0B;

// Loads the description (an absent file gives an empty modem).
ModemDescription LoadDescription();

// Device management service model.
int DmsModel(ModemContext& ctx, const Request& req, std::string* response);

}  // namespace zpi_sim
