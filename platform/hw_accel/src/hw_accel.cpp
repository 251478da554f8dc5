// Simulated hardware acceleration: every call is journalled; failures and the
// bytes a query fills come from the description.
#include "hw_accel/hw_accel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "proto/hw_accel_sim.pb.h"

// The description is loaded anew on every call. A matching failure entry decides the result first;
// only a successful query goes on to write into the record.
extern "C" int hw_accel_operation_handler(const void* request, void* record, uint8_t operation) {
  static constexpr char kDescription[] = "/sim/hw_accel.textproto";
  hwaccelsim::HwAccelDevice desc;
  devroot::sim::LoadDescription(kDescription, &desc, "hw_accel");
  if (!request) {
    errno = EINVAL;
    return -1;
  }
  const auto* req = static_cast<const uint8_t*>(request);
  char text[128];
  unsigned type;
  if (operation == 2) {
    if (!record) {
      devroot::sim::Journal("hw_accel", "query without a record");
      errno = EINVAL;
      return -1;
    }
    const auto* rec = static_cast<const uint8_t*>(record);
    // A query is matched by the type in the record, not the one in the request; the journal line
    // shows both.
    type = rec[0];
    std::snprintf(text, sizeof text, "op=2 type=%u ver=%u record type=%u ver=%u", req[8], req[9], rec[0], rec[1]);
  } else {
    type = req[8];
    // The cast keeps the top byte from being shifted into the sign bit of an int.
    uint32_t mask = req[10] | req[11] << 8 | req[12] << 16 | static_cast<uint32_t>(req[13]) << 24;
    std::snprintf(text, sizeof text, "op=%u type=%u ver=%u mask=0x%08x record=%s", operation, req[8], req[9], mask,
                  record ? "set" : "none");
  }
  for (const auto& f : desc.failure()) {
    if (f.operation() == operation && f.type() == type) {
      devroot::sim::Journal("hw_accel", std::string(text) + " result=" + std::to_string(f.result()));
      // Set after the journal call, which might itself change errno.
      errno = f.error();
      // The result is kept negative as callers expect: -7 stays -7, while 0 or 5 becomes -1.
      return f.result() < 0 ? f.result() : -1;
    }
  }
  devroot::sim::Journal("hw_accel", std::string(text) + " result=0");
  if (operation == 2) {
    for (const auto& r : desc.record()) {
      if (r.type() != type) continue;
      // Writing starts after type and version, and the cap of 8 keeps it inside the 10-byte
      // record. Shorter data leaves the remaining bytes as they were.
      std::memcpy(static_cast<uint8_t*>(record) + 2, r.data().data(), std::min<size_t>(r.data().size(), 8));
      break;
    }
  }
  return 0;
}
