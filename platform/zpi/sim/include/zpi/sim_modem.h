#pragma once
// The simulated modem behind the ZPI client library. For the service
// models of the stand-in only; programs never include this.
#include <stdint.h>

#include <string>
#include <vector>

#include "proto/zpi_modem.pb.h"
#include "proto/zpi_uim.pb.h"

namespace zpi_sim {

// Description path under the device root.
inline constexpr char kModemDescription[] = "/sim/modem.textproto";

struct Request {
  uint32_t service_id = 0;
  uint32_t instance = 0;
  uint32_t msg_id = 0;
  std::string record;         // the request record as the program filled it
  uint32_t response_len = 0;  // size of the program's response record
};

class ModemContext {
 public:
  explicit ModemContext(const ModemDescription& desc) : desc_(desc) {}
  const ModemDescription& description() const { return desc_; }
  // Queues an indication for every client of the service instance that
  // registered an indication callback; it arrives on the library's
  // callback thread. Returns its sequence number.
  uint64_t Indicate(uint32_t service_id, uint32_t instance, uint32_t msg_id, const std::string& record);
  // Waits until the callback thread has started delivering indication
  // `seq` (or dropped it); false after timeout_ms.
  bool AwaitDelivery(uint64_t seq, unsigned timeout_ms);

  // Sent right after the answer of the request the model is handling.
  void IndicateAfterAnswer(uint32_t service_id, uint32_t instance, uint32_t msg_id, const std::string& record) {
    after_answer_.push_back({service_id, instance, msg_id, record});
  }
  void SendAfterAnswer() {
    for (const auto& i : after_answer_) Indicate(i.service_id, i.instance, i.msg_id, i.record);
    after_answer_.clear();
  }

  // How the model wants its answer sent: never, or this much later.
  void NoAnswer() { no_answer_ = true; }
  void DelayAnswer(unsigned ms) { delay_ms_ = ms; }
  bool no_answer() const { return no_answer_; }
  unsigned delay_ms() const { return delay_ms_; }

 private:
  const ModemDescription& desc_;
  struct Later {
    uint32_t service_id, instance, msg_id;
    std::string record;
  };
  std::vector<Later> after_answer_;
  bool no_answer_ = false;
  unsigned delay_ms_ = 0;
};

// Builds the response record of one request; returns 0 or a ZPI error code.
using ServiceModel = int (*)(ModemContext& ctx, const Request& req, std::string* response);

// The model of a service id, or null (such requests get an all-zero response).
ServiceModel FindServiceModel(uint32_t service_id);

// Service ids of the services this modem knows.
inline constexpr uint32_t kDmsServiceId = 0x02;
inline constexpr uint32_t kUimServiceId = 0x0B;
inline constexpr uint32_t kTraceServiceId = 0x33;

// Loads the description (an absent file gives an empty modem).
ModemDescription LoadDescription();

// Device management service model.
int DmsModel(ModemContext& ctx, const Request& req, std::string* response);

// UIM service model (uim_model.cpp).
int UimModel(ModemContext& ctx, const Request& req, std::string* response);
// Trace control service model (trace_model.cpp).
int TraceModel(ModemContext& ctx, const Request& req, std::string* response);

// A trigger datagram received on the modem socket.
void UimTrigger(ModemContext& ctx, const ModemTrigger& trigger);
// Device path of the socket on which tests make the modem act on its own.
inline constexpr char kModemSocket[] = "/sim/modem.sock";

}  // namespace zpi_sim
