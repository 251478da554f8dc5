#pragma once
#include <cstdint>
#include <string>

class sns_std_suid;

namespace yol {

// 128-bit sensor UID; ordered by the high half, then the low half.
struct SensorUid {
  uint64_t low = 0;
  uint64_t high = 0;

  SensorUid() = default;
  SensorUid(uint64_t low_half, uint64_t high_half) : low(low_half), high(high_half) {}
  explicit SensorUid(const sns_std_suid& suid);

  // "%08lx-%04lx-%04lx-%04lx-%012lx" of high[63:32], high[31:16],
  // high[15:0], low[63:48], low[47:0].
  std::string str() const;
  void ToProto(sns_std_suid* out) const;
  bool IsZero() const { return low == 0 && high == 0; }

  bool operator<(const SensorUid& o) const { return high != o.high ? high < o.high : low < o.low; }
  bool operator==(const SensorUid& o) const { return low == o.low && high == o.high; }
  bool operator!=(const SensorUid& o) const { return !(*this == o); }
};

}  // namespace yol
