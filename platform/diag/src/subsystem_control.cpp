// Simulated subsystem control: the shutdown is journalled, not performed.
#include "subsystem_control/subsystem_control.h"

#include <string>

#include "devroot/sim.h"

extern "C" int subsystem_control_shutdown(unsigned int proc_num, const char* name) {
  devroot::sim::Journal("subsystem_control",
                        "shutdown proc=" + std::to_string(proc_num) + " name=" + (name ? name : "(none)"));
  return 0;
}
