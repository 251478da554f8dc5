#include "registry_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <google/protobuf/text_format.h>

#include "devroot/devroot.h"
#include "devroot/sim.h"

namespace yolsim {
namespace {
// One writer at a time in this process: the temporary file name is per
// process. Recursive: a group's subgroups are written inside its write.
std::recursive_mutex g_write_mutex;

// The name as the hub's C side reads it.
std::string CName(const std::string& name) { return name.substr(0, name.find('\0')); }

bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The group's own file, subgroups as stored there.
int ReadFile(const std::string& group, sns_registry_data* data) {
  data->Clear();
  if (!ValidGroupName(group)) return -22;
  std::string path = RegistryDir() + group;
  std::string text;
  if (!devroot::sim::ReadFile(path, &text)) return Missing(path) ? 0 : -5;
  return google::protobuf::TextFormat::ParseFromString(text, data) ? 0 : -5;
}

// The subgroup item's own group, or "" when its name cannot be one.
std::string SubgroupName(const std::string& group, const sns_registry_data_item& item) {
  std::string name = group + "." + CName(item.name());
  return CName(item.name()).empty() || !ValidGroupName(name) ? std::string() : name;
}

}  // namespace

std::string RegistryDir() { return devroot::Path("/mnt/vendor/persist/sensors/registry/registry/"); }

bool ValidGroupName(const std::string& group) {
  return !group.empty() && group != "." && group != ".." && group.find('/') == std::string::npos &&
         group.find('\0') == std::string::npos;
}

int ReadGroup(const std::string& group, sns_registry_data* data) {
  int rc = ReadFile(group, data);
  if (rc != 0) return rc;
  for (auto& item : *data->mutable_items()) {
    if (!item.has_subgroup()) continue;
    std::string name = SubgroupName(group, item);
    if (name.empty() || Missing(RegistryDir() + name)) continue;
    rc = ReadGroup(name, item.mutable_subgroup());
    if (rc != 0) return rc;
  }
  return 0;
}

int WriteGroup(const std::string& group, const sns_registry_data& data, bool merge) {
  if (!ValidGroupName(group)) return -22;
  std::lock_guard<std::recursive_mutex> lock(g_write_mutex);
  sns_registry_data stored;
  if (merge) {
    int rc = ReadFile(group, &stored);
    if (rc != 0) return rc;
  }
  for (const auto& item : data.items()) {
    sns_registry_data_item* slot = nullptr;
    if (merge)
      for (auto& old : *stored.mutable_items())
        if (CName(old.name()) == CName(item.name())) slot = &old;
    if (!slot) slot = stored.add_items();
    *slot = item;
    if (!item.has_subgroup()) continue;
    std::string name = SubgroupName(group, item);
    if (name.empty()) continue;  // kept inline
    // The content first: the parent never names a subgroup that is not there.
    int rc = WriteGroup(name, item.subgroup());
    if (rc != 0) return rc;
    slot->set_name(CName(item.name()));
    slot->mutable_subgroup()->Clear();
  }
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(stored, &text)) return -5;
  text = "# registry group " + group + "\n" + text;
  return devroot::sim::AtomicWriteFile(RegistryDir() + group, text) ? 0 : -5;
}

}  // namespace yolsim
