#pragma once
// Client side of the security co-processor: one interface over whatever
// transport reaches the chip.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zyb {

class TamberClientInterface {
 public:
  virtual ~TamberClientInterface() = default;

  virtual void Open() = 0;
  virtual bool IsOpen() = 0;
  virtual void Close() = 0;

  // One call of an app on the chip. The reply is accepted up to max_reply
  // bytes; the result is the chip's status word (0 = success).
  virtual uint32_t CallApp(uint32_t app_id, uint16_t arg, const std::vector<uint8_t>& request,
                           std::vector<uint8_t>* reply, size_t max_reply) = 0;
};

}  // namespace zyb
