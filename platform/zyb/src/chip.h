#pragma once
// In-process model of the security co-processor behind kestrind.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "proto/kestrin_sim.pb.h"
#include "zyb/sim/paths.h"

namespace zyb {
namespace sim {

class Chip {
 public:
  // Reads the description; false when kestrind cannot be reached.
  bool Connect(std::string* why);
  // One app call: serialized request in, reply bytes out.
  uint32_t Call(uint32_t app, uint16_t arg, const std::string& request, std::string* reply);

 private:
  uint32_t Core(uint16_t arg, const std::string& request, std::string* reply);
  uint32_t Avb(uint16_t arg, const std::string& request, std::string* reply, std::string* what);
  uint32_t Keymaster(uint16_t arg, const std::string& request, std::string* reply, std::string* what);
  std::string SlotHeader(const ChipState& state, uint32_t slot) const;
  bool LoadState(ChipState* state) const;
  bool SaveState(const ChipState& state) const;
  bool VerifySignature(const std::string& pem, const std::string& message, const std::string& signature) const;

  ChipDescription desc_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> calls_;
};

}  // namespace sim
}  // namespace zyb
