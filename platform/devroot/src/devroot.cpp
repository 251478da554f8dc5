#include "devroot/devroot.h"

#include <cstdlib>

namespace devroot {

std::string Root() {
#ifdef DEVROOT_PHONE
  return "";
#else
  // Read every call so in-process tests can point at a fresh root.
  const char* env = std::getenv("DEVICE_ROOT");
  std::string root = (env && *env) ? env : DEFAULT_DEVICE_ROOT;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return root;
#endif
}

std::string Path(const std::string& device_path) {
  if (device_path.empty() || device_path[0] != '/') return device_path;
  return Root() + device_path;
}

}  // namespace devroot
