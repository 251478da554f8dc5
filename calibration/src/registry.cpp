/*
 * Reads a registry group into memory, changes single items and writes the whole group back.
 * GroupUpdate holds the copy between Read and Write, and the free functions supply the version
 * rule, the lookup and the name check.
 */
#include "registry.h"

#include <utility>

#include "yol/log.h"

namespace tarevo {
namespace registry {

float FloatValue(const sns_registry_data_item& item) {
  return item.data_case() == sns_registry_data_item::kFlt ? item.flt() : 0.0f;
}

// The data is a oneof: setting one kind clears the others.
void SetFloat(sns_registry_data_item* item, float value) { item->set_flt(value); }

// Version 4 becomes 5; an item without a version gets 1.
void BumpVersion(sns_registry_data_item* item) { item->set_version(item->has_version() ? item->version() + 1 : 1); }

sns_registry_data_item* FindRequired(const char* name, sns_registry_data* data) {
  sns_registry_data_item* item = yol::RegistryUtil::FindDataItem(name, data);
  if (!item) yol::log(yol::LOG_ERROR, "Invalid registry; missing \"%s\"", name);
  return item;
}

bool IsSafePackageName(const std::string& package) {
  if (package.empty() || package == "." || package == "..") return false;
  // The bytes are taken as unsigned so that those from 0x80 up pass instead of counting as
  // negative and falling below 0x20.
  for (unsigned char c : package)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

GroupUpdate::GroupUpdate(yol::Connection* connection, std::string group)
    : registry_(connection), group_(std::move(group)) {}

int GroupUpdate::Read() { return registry_.Read(group_, &data_); }

sns_registry_data_item* GroupUpdate::Require(const char* name) { return FindRequired(name, &data_); }

void GroupUpdate::SetFloat(sns_registry_data_item* item, float value) {
  BumpVersion(item);
  // The namespace is needed: a plain SetFloat would call this same method without end.
  registry::SetFloat(item, value);
}

void GroupUpdate::SetFloat(const char* name, float value) {
  // GetIncrementedDataItem has raised the version already, so the member overload, which raises it
  // too, must not be used here.
  registry::SetFloat(yol::RegistryUtil::GetIncrementedDataItem(name, &data_), value);
}

void GroupUpdate::SetInt(sns_registry_data_item* item, int64_t value) {
  BumpVersion(item);
  item->set_sint(value);
}

void GroupUpdate::SetInt(const char* name, int64_t value) {
  yol::RegistryUtil::GetIncrementedDataItem(name, &data_)->set_sint(value);
}

int GroupUpdate::Write() {
  yol::say("Writing registry...\n");
  return WriteQuietly();
}

int GroupUpdate::WriteQuietly() { return registry_.Write(group_, data_, nullptr, nullptr); }

}  // namespace registry
}  // namespace tarevo
