// The simulated hub's description, <root>/sim/hub.textproto: sensors,
// their scripts and replies with payloads in text or hex.
#include <memory>

#include "fuzzkit.h"
#include "hub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::Write("/sim/hub.textproto", data, size);
  std::unique_ptr<yolsim::Hub> hub;
  if (yolsim::Hub::Open(&hub) == 0) hub->Stop();
  return 0;
}
