// The properties file: "name=value" lines read by every property lookup.
#include <cstring>

#include "android-base/properties.h"
#include "cutils/properties.h"
#include "fuzzkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzkit::Write("/sim/properties", data, size);
  android::base::GetProperty("ro.product.name", "");
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.serialno", value, "unknown");
  if (std::strlen(value) >= PROPERTY_VALUE_MAX) __builtin_trap();
  return 0;
}
