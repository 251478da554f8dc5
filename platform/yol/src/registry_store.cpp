#include "registry_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <google/protobuf/text_format.h>

#include "devroot/devroot.h"
#include "devroot/sim.h"

namespace yolsim {
namespace {
// One writer at a time in this process: the temporary file name is per process.
std::mutex g_write_mutex;
}  // namespace

std::string RegistryDir() { return devroot::Path("/mnt/vendor/persist/sensors/registry/registry/"); }

bool ValidGroupName(const std::string& group) {
  return !group.empty() && group != "." && group != ".." && group.find('/') == std::string::npos &&
         group.find('\0') == std::string::npos;
}

int ReadGroup(const std::string& group, sns_registry_data* data) {
  data->Clear();
  if (!ValidGroupName(group)) return -22;
  std::string path = RegistryDir() + group;
  std::string text;
  if (!devroot::sim::ReadFile(path, &text)) {
    struct stat st;
    return (::stat(path.c_str(), &st) != 0 && errno == ENOENT) ? 0 : -5;
  }
  return google::protobuf::TextFormat::ParseFromString(text, data) ? 0 : -5;
}

int WriteGroup(const std::string& group, const sns_registry_data& data) {
  if (!ValidGroupName(group)) return -22;
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(data, &text)) return -5;
  text = "# registry group " + group + "\n" + text;
  std::lock_guard<std::mutex> lock(g_write_mutex);
  return devroot::sim::AtomicWriteFile(RegistryDir() + group, text) ? 0 : -5;
}

}  // namespace yolsim
