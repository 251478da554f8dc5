// The modem's serial-number record (IMEI, MEID, ESN at fixed offsets),
// built by the simulated modem from its description and read back by
// kestrin_provision's device identity.
#include "device_id.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::Write("/sim/modem.textproto", data, size);
  kestrin_provision::DeviceId id;
  kestrin_provision::GetModemId(&id);
  return 0;
}
