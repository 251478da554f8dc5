// The keybox XML file Plendrix installs from, read into the simulated TEE
// keymaster for the default phone's device id.
#include "fuzzkit.h"
#include "install_keybox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::Write("/data/local/tmp/fuzz_keybox.xml", data, size);
  keymasterdevice::InstallKeybox install(fuzzkit::Path("/data/local/tmp/fuzz_keybox.xml"), "mfgID_palduin_0000", false,
                                         KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT);
  install.ParseFile(false);
  return 0;
}
