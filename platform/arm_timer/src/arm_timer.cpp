// Simulated generic timer: the virtual count comes from the description, so
// what a program pairs with it is exact.
#include "arm_timer/arm_timer.h"

#include <string>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "proto/arm_timer_sim.pb.h"

extern "C" uint64_t arm_timer_virtual_count(void) {
  static constexpr char kDescription[] = "/sim/arm_timer.textproto";
  armtimersim::ArmTimer desc;
  std::string err;
  if (!devroot::sim::LoadTextProto(kDescription, &desc, &err) && devroot::sim::ReadFile(devroot::Path(kDescription), &err)) {
    devroot::sim::Journal("arm_timer", "bad description " + std::string(kDescription));
    desc.Clear();
  }
  devroot::sim::Journal("arm_timer", "virtual count " + std::to_string(desc.virtual_count()));
  return desc.virtual_count();
}
