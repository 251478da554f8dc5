/*
 * Gives callers a stdio stream over a file under the device root, with journalled writes and
 * closes and scripted faults. Open picks the fault for this open, gets a descriptor and passes a
 * heap-allocated Node to fopencookie as the cookie. From then on stdio drives the Node callbacks,
 * and the close callback frees the Node. Because stdio buffers output, a refused write may show up
 * only at fflush or fclose.
 */
#include "sysnode/sysnode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "sysnode_sim.pb.h"

namespace sysnode {
namespace {

struct Node {
  int fd = -1;
  std::string path;  // device path
  sysnodesim::Fault fault;
};

std::string Escape(const char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c > 126) {
      // Three octal digits, so a newline (10) becomes \012 and 255 becomes \377. The unsigned byte
      // keeps high values from turning negative.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ssize_t NodeRead(void* cookie, char* buf, size_t size) { return ::read(static_cast<Node*>(cookie)->fd, buf, size); }

ssize_t NodeWrite(void* cookie, const char* buf, size_t size) {
  Node* node = static_cast<Node*>(cookie);
  // Refused before the truncation, so the node keeps its old content.
  if (node->fault.fail_write()) {
    devroot::sim::Journal("sysnode", "write-failed " + node->path);
    errno = EIO;
    return -1;
  }
  // The attribute holds what the last write stored.
  if (::ftruncate(node->fd, 0) != 0) return -1;
  // Offset 0 ignores the stream's position. In append mode Linux writes at the end instead, which
  // the truncation has just made 0.
  ssize_t n = ::pwrite(node->fd, buf, size, 0);
  if (n < 0) return -1;
  devroot::sim::Journal("sysnode", "write " + node->path + " \"" + Escape(buf, static_cast<size_t>(n)) + "\"");
  return n;
}

int NodeSeek(void* cookie, off64_t* offset, int whence) {
  off_t at = ::lseek(static_cast<Node*>(cookie)->fd, static_cast<off_t>(*offset), whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int NodeClose(void* cookie) {
  Node* node = static_cast<Node*>(cookie);
  int rc = ::close(node->fd);
  // Read before the delete below. The descriptor is closed even when the close is scripted to
  // fail.
  bool fail = node->fault.fail_close();
  devroot::sim::Journal("sysnode", (fail || rc != 0 ? "close-failed " : "close ") + node->path);
  delete node;
  if (fail) {
    errno = EIO;
    return -1;
  }
  return rc;
}

int Flags(const char* mode) {
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    // No O_CREAT here, so reading a missing node fails, while w and a create it.
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
  }
}

}  // namespace

FILE* Open(const std::string& device_path, const char* mode) {
  sysnodesim::Description desc;
  devroot::sim::LoadTextProto("/sim/sysnode.textproto", &desc);
  auto node = std::make_unique<Node>();
  node->path = device_path;
  static std::mutex mu;
  static std::map<std::string, uint32_t> opens;  // device path -> opens so far
  uint32_t nth;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Failed opens count too. With from_open 3, the first two opens escape the fault; the last
    // matching entry wins.
    nth = ++opens[device_path];
  }
  for (const auto& f : desc.fault())
    if (f.path() == device_path && nth >= f.from_open()) node->fault = f;
  int flags = Flags(mode);
  int fd = -1;
  if (flags < 0) {
    errno = EINVAL;
  } else if (node->fault.fail_open()) {
    errno = EACCES;
  } else {
    fd = ::open(devroot::Path(device_path).c_str(), flags | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    // Kept aside because journalling may change errno.
    int err = errno;
    devroot::sim::Journal("sysnode", "open-failed " + device_path + " errno=" + std::to_string(err));
    errno = err;
    return nullptr;
  }
  node->fd = fd;
  devroot::sim::Journal("sysnode", "open " + device_path + " mode=" + mode);
  cookie_io_functions_t io = {NodeRead, NodeWrite, NodeSeek, NodeClose};
  FILE* f = ::fopencookie(node.get(), mode, io);
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  // The stream owns the Node now, and NodeClose deletes it.
  node.release();
  return f;
}

}  // namespace sysnode
