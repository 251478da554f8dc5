// Simulated kernel nodes. Each node is a file under the device root; a write
// replaces its content, as storing an attribute does. The description can
// make the kernel refuse a node's writes or reads, and answers the SoC image
// nodes for whichever image select_image names.
#include "sysfs/sysfs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "proto/sysfs_sim.pb.h"

namespace {

constexpr char kComponent[] = "sysfs";
constexpr char kDescription[] = "/sim/sysfs.textproto";
constexpr char kSoc[] = "/sys/devices/soc0/";

struct Node {
  std::string path;          // device path
  size_t offset = 0;         // of an image node's generated text
  uint32_t open_number = 0;  // this process's nth open of the node
};

std::mutex mu;
std::map<int, Node> nodes;
std::map<std::string, uint32_t> opens;  // device path -> opens so far

sysfssim::SysfsDevice Description() {
  sysfssim::SysfsDevice d;
  devroot::sim::LoadDescription(kDescription, &d, kComponent);
  return d;
}

// errno of a scripted refusal, or 0.
int Refusal(const std::string& path, sysfssim::Fault::Op op, uint32_t open_number) {
  auto desc = Description();
  for (const auto& f : desc.fault())
    if (f.path() == path && f.op() == op && open_number >= f.from_open()) return f.error() ? f.error() : EIO;
  return 0;
}

std::string Printable(const void* buf, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<const unsigned char*>(buf)[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      s += static_cast<char>(c);
    } else {
      s += "\\x";
      s += kDigits[c >> 4];
      s += kDigits[c & 15];
    }
  }
  return s;
}

// The generated text of an image node, or false for any other node.
bool ImageText(const std::string& path, std::string* text) {
  if (path.compare(0, sizeof kSoc - 1, kSoc) != 0) return false;
  std::string leaf = path.substr(sizeof kSoc - 1);
  if (leaf != "image_version" && leaf != "image_variant" && leaf != "image_crm_version") return false;
  std::string sel;
  devroot::sim::ReadFile(devroot::Path(std::string(kSoc) + "select_image"), &sel);
  unsigned long index = std::strtoul(sel.c_str(), nullptr, 10);
  text->clear();
  auto desc = Description();
  for (const auto& im : desc.image()) {
    if (im.index() != index) continue;
    *text = leaf == "image_version" ? im.version() : leaf == "image_variant" ? im.variant() : im.crm_version();
    break;
  }
  return true;
}

bool Lookup(int fd, Node* node) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = nodes.find(fd);
  if (it == nodes.end()) return false;
  *node = it->second;
  return true;
}

}  // namespace

extern "C" int sysfs_open(const char* path, int flags) {
  if (!path || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  // Nodes exist or they do not; storing replaces the value.
  int real = flags & ~(O_CREAT | O_APPEND);
  if ((flags & O_ACCMODE) != O_RDONLY) real |= O_TRUNC;
  uint32_t open_number;
  {
    std::lock_guard<std::mutex> lock(mu);
    open_number = ++opens[path];
  }
  if (int e = Refusal(path, sysfssim::Fault::OPEN, open_number)) {
    devroot::sim::Journal(kComponent, std::string("open ") + path + " refused: " + std::strerror(e));
    errno = e;
    return -1;
  }
  int fd = open(devroot::Path(path).c_str(), real | O_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(mu);
  nodes[fd] = Node{path, 0, open_number};
  return fd;
}

extern "C" ssize_t sysfs_read(int fd, void* buf, size_t count) {
  Node node;
  if (!Lookup(fd, &node)) return read(fd, buf, count);
  if (int e = Refusal(node.path, sysfssim::Fault::READ, node.open_number)) {
    devroot::sim::Journal(kComponent, "read " + node.path + " refused: " + std::strerror(e));
    errno = e;
    return -1;
  }
  std::string text;
  if (!ImageText(node.path, &text)) return read(fd, buf, count);
  size_t n = node.offset < text.size() ? std::min(count, text.size() - node.offset) : 0;
  if (n) std::memcpy(buf, text.data() + node.offset, n);
  std::lock_guard<std::mutex> lock(mu);
  nodes[fd].offset = node.offset + n;
  return static_cast<ssize_t>(n);
}

extern "C" ssize_t sysfs_write(int fd, const void* buf, size_t count) {
  Node node;
  if (!Lookup(fd, &node)) return write(fd, buf, count);
  std::string line = "write " + node.path + " " + Printable(buf, count);
  if (int e = Refusal(node.path, sysfssim::Fault::WRITE, node.open_number)) {
    devroot::sim::Journal(kComponent, line + " refused: " + std::strerror(e));
    errno = e;
    return -1;
  }
  devroot::sim::Journal(kComponent, line);
  return write(fd, buf, count);
}

extern "C" int sysfs_close(int fd) {
  Node node;
  bool known = Lookup(fd, &node);
  {
    std::lock_guard<std::mutex> lock(mu);
    nodes.erase(fd);
  }
  int rc = close(fd);
  if (!known) return rc;
  if (int e = Refusal(node.path, sysfssim::Fault::CLOSE, node.open_number)) {
    devroot::sim::Journal(kComponent, "close " + node.path + " refused: " + std::strerror(e));
    errno = e;
    return -1;
  }
  return rc;
}
