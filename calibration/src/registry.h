#pragma once
// Conventions every command follows when it changes a registry group.
#include <string>

#include "yol/yol.h"

namespace tarevo {
namespace registry {

// The item's float value; 0 when it holds another kind.
float FloatValue(const sns_registry_data_item& item);

// Stores a float, dropping whatever kind the item held before. The version
// is not touched (GetIncrementedDataItem or BumpVersion does that).
void SetFloat(sns_registry_data_item* item, float value);
void SetInt(sns_registry_data_item* item, int64_t value);

// Version rule for items found with FindDataItem: version + 1, or 1 when
// the item had none.
void BumpVersion(sns_registry_data_item* item);

// The item, or nullptr after logging that the group lacks it.
sns_registry_data_item* FindRequired(const char* name, sns_registry_data* data);

// SetFloat after BumpVersion: the write an item found with FindDataItem
// needs so the hub takes the new value.
void SetFloatNewVersion(sns_registry_data_item* item, float value);

// Group names start with the package name, and some resets delete the
// group's file by name: a name from the hub must not reach outside the
// registry folder or carry bytes a file name cannot hold.
bool IsSafePackageName(const std::string& package);

}  // namespace registry
}  // namespace tarevo
