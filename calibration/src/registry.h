#pragma once
// Conventions every command follows when it changes a registry group.
#include <cstdint>
#include <string>

#include "yol/yol.h"

namespace tarevo {
namespace registry {

// The item's float value; 0 when it holds another kind.
float FloatValue(const sns_registry_data_item& item);

// Stores a float, dropping whatever kind the item held before. The version
// is not touched (GetIncrementedDataItem or BumpVersion does that).
void SetFloat(sns_registry_data_item* item, float value);

// Version rule for items found with FindDataItem: version + 1, or 1 when
// the item had none.
void BumpVersion(sns_registry_data_item* item);

// The item, or nullptr after logging that the group lacks it.
sns_registry_data_item* FindRequired(const char* name, sns_registry_data* data);

// Group names start with the package name, and some resets delete the
// group's file by name: a name from the hub must not reach outside the
// registry folder or carry bytes a file name cannot hold.
bool IsSafePackageName(const std::string& package);

// One read-modify-write of a group, the sequence of every calibration:
//
//   tarevo::registry::GroupUpdate update(connection, GroupName());
//   int rc = update.Read();                 // non-zero: the hub's code
//   sns_registry_data_item* scale = update.Require("scale");
//   if (!scale) return kErrInvalid;         // the missing item is logged
//   ... collect and compute ...
//   if (SkipWriteOnDryRun()) return 0;      // Calibrator: prints the notice
//   update.SetFloat(scale, value);          // version raised, then the value
//   rc = update.Write();                    // prints "Writing registry...\n"
//   ... then tell the sensor: NotifyCalibrated or NotifyCompleted.
//
// Resets and extra writes that print nothing use WriteQuietly. The hub
// client lives as long as the object: create it where the command starts
// talking to the registry. Other kinds of item (vectors, matrices) are
// filled through data() and the yol::RegistryUtil helpers.
class GroupUpdate {
 public:
  GroupUpdate(yol::Connection* connection, std::string group);

  int Read();
  // The item, or nullptr after logging that the group lacks it.
  sns_registry_data_item* Require(const char* name);
  // The version rule, then the value (the old kind is dropped). By name,
  // the item is appended when the group lacks it.
  void SetFloat(sns_registry_data_item* item, float value);
  void SetFloat(const char* name, float value);
  void SetInt(sns_registry_data_item* item, int64_t value);
  void SetInt(const char* name, int64_t value);
  // Writes the whole group back.
  int Write();
  int WriteQuietly();

  sns_registry_data& data() { return data_; }
  const std::string& group() const { return group_; }

 private:
  yol::RegistryUtil registry_;
  std::string group_;
  sns_registry_data data_;
};

}  // namespace registry
}  // namespace tarevo
