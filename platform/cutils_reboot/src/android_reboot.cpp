// Simulated reboot: the request to init is journalled and the call returns,
// as it may on the phone before init acts on it.
#include "cutils/android_reboot.h"

#include <cstdio>
#include <string>

#include "devroot/sim.h"

extern "C" int android_reboot(unsigned int cmd, int flags, const char* reason) {
  char text[96];
  std::snprintf(text, sizeof text, "cmd=0x%08X flags=%d reason=%s", cmd, flags, reason ? reason : "(none)");
  devroot::sim::Journal("android_reboot", text);
  return 0;
}
