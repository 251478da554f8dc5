/*
 * Converts a sensor id between its protobuf form, two 64-bit halves and printable text.
 */
#include "yol/sensor_uid.h"

#include <cinttypes>
#include <cstdio>

#include "sns_std.pb.h"

namespace yol {

SensorUid::SensorUid(const sns_std_suid& suid) : low(suid.suid_low()), high(suid.suid_high()) {}

std::string SensorUid::str() const {
  char buf[64];
  // UUID layout, high half first: high 0x2 with low 0x1 prints as
  // 00000000-0000-0002-0000-000000000001.
  std::snprintf(buf, sizeof buf, "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64, high >> 32,
                (high >> 16) & 0xffff, high & 0xffff, low >> 48, low & uint64_t{0xffffffffffff});
  return buf;
}

void SensorUid::ToProto(sns_std_suid* out) const {
  out->set_suid_low(low);
  out->set_suid_high(high);
}

}  // namespace yol
