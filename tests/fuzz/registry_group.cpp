// A registry group file as the hub reads it (text form of sns_registry_data,
// with subgroups in their own files), and the vectors and matrices tarevo
// takes out of a group.
#include "fuzzkit.h"
#include "registry_store.h"
#include "yol/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzzkit::Path("/mnt/vendor/persist/sensors/registry/registry");
  fuzzkit::Write("/mnt/vendor/persist/sensors/registry/registry/fuzz.fac_cal", data, size);
  sns_registry_data group;
  if (yolsim::ReadGroup("fuzz.fac_cal", &group) != 0) return 0;
  yol::RegistryUtil::GetRegistryVector(group);
  yol::RegistryUtil::GetRegistryMatrix(group, false);
  yol::RegistryUtil::GetRegistryMatrix(group, true);
  return 0;
}
