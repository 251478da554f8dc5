// The carrier regional-pack XML and the spec file, as the boot-mode
// commands read them in factory test mode: byte 0 is the pack index a set
// asks for, the rest the XML.
#include <cstdlib>
#include <cstring>

#include "android-base/properties.h"
#include "diag/diag.h"
#include "fuzzkit.h"
#include "morbrin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    fuzzkit::Root();
    return android::base::SetProperty("ro.bootmode", "ffbm-01");
  }();
  if (!ready || size < 1) return 0;
  fuzzkit::Write("/system/vendor/speccfg/carrier_regional_pack_conf.xml", data + 1, size - 1);
  // Subsystem command header, operation, then the operand at byte 10.
  uint8_t set[11] = {75, 11, 53, 0, 2, 0, 0, 0, 0, 0, data[0]};
  uint8_t get[6] = {75, 11, 53, 0, 3, 0};
  for (uint8_t* req : {set, get}) {
    void* rsp = ffbm_diag_mode_handler(req, req == set ? sizeof set : sizeof get);
    if (rsp) diagpkt_free(rsp);
  }
  return 0;
}
