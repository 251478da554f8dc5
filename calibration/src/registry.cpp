#include "registry.h"

#include "yol/log.h"

namespace tarevo {
namespace registry {

float FloatValue(const sns_registry_data_item& item) {
  return item.data_case() == sns_registry_data_item::kFlt ? item.flt() : 0.0f;
}

// The data is a oneof: setting one kind clears the others.
void SetFloat(sns_registry_data_item* item, float value) { item->set_flt(value); }

void SetInt(sns_registry_data_item* item, int64_t value) { item->set_sint(value); }

void BumpVersion(sns_registry_data_item* item) {
  item->set_version(item->has_version() ? item->version() + 1 : 1);
}

sns_registry_data_item* FindRequired(const char* name, sns_registry_data* data) {
  sns_registry_data_item* item = yol::RegistryUtil::FindDataItem(name, data);
  if (!item) yol::log(yol::LOG_ERROR, "Invalid registry; missing \"%s\"", name);
  return item;
}

void SetFloatNewVersion(sns_registry_data_item* item, float value) {
  BumpVersion(item);
  SetFloat(item, value);
}

bool IsSafePackageName(const std::string& package) {
  if (package.empty() || package == "." || package == "..") return false;
  for (unsigned char c : package)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace registry
}  // namespace tarevo
