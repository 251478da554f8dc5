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
  devroot::sim::LoadDescription(kDescription, &desc, "arm_timer");
  devroot::sim::Journal("arm_timer", "virtual count " + std::to_string(desc.virtual_count()));
  return desc.virtual_count();
}
