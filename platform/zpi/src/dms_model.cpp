// Device management: answers the device serial numbers request from the
// IMEI, MEID and ESN of the description.
#include <algorithm>
#include <cstring>

#include "zpi/client.h"
#include "zpi/common.h"
#include "zpi/dms.h"
#include "zpi/sim_modem.h"

namespace zpi_sim {

namespace {

// Text fields hold 32 characters and their terminator.
constexpr size_t kTextField = 33;

void PutText(std::string* rec, size_t offset, const std::string& text) {
  if (text.empty()) return;
  (*rec)[offset - 1] = 1;  // valid flag
  std::memcpy(&(*rec)[offset], text.data(), std::min(text.size(), kTextField - 1));
}

}  // namespace

int DmsModel(ModemContext& ctx, const Request& req, std::string* response) {
  if (req.msg_id != DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01) {
    response->clear();
    return ZPI_NO_ERR;
  }
  std::string rec(DMS_SERIAL_NUMBERS_RESP_LEN, '\0');
  const auto& d = ctx.description();
  PutText(&rec, DMS_SERIAL_NUMBERS_ESN_OFFSET, d.esn());
  PutText(&rec, DMS_SERIAL_NUMBERS_IMEI_OFFSET, d.imei());
  PutText(&rec, DMS_SERIAL_NUMBERS_MEID_OFFSET, d.meid());
  *response = std::move(rec);
  return 0;
}

}  // namespace zpi_sim
