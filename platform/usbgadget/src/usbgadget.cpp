// Simulated USB gadget. The USB host is outside the phone: it listens on
// Unix sockets at the node paths under the device root (SOCK_SEQPACKET, so
// each CCID message stays one message), and opening a node connects to
// it. Ioctls travel on a side channel (see usb_host/host.h). Kernel
// uevents are datagrams that the kernel side sends to the socket bound at
// <root>/sim/uevent.sock.
#include "usbgadget/usbgadget.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "usb_host/wire.h"

namespace {

std::mutex g_mu;
std::map<int, std::string> g_nodes;  // descriptor -> device path

std::string HexNum(unsigned long v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

bool Address(const std::string& device_path, sockaddr_un* addr) {
  std::string p = devroot::Path(device_path);
  *addr = sockaddr_un{};
  if (p.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  return true;
}

int ConnectSeqpacket(const std::string& device_path) {
  sockaddr_un addr;
  if (!Address(device_path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    // No host end: the node does not exist.
    errno = (e == ECONNREFUSED) ? ENODEV : e;
    return -1;
  }
  return fd;
}

std::string Hex4(const uint8_t* b) {
  char t[16];
  std::snprintf(t, sizeof t, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return t;
}

void Journal(const std::string& component, const std::string& text) { devroot::sim::Journal(component, text); }

}  // namespace

extern "C" {

int usbgadget_open(const char* device_path, int flags) {
  if (!device_path) {
    errno = EFAULT;
    return -1;
  }
  int fd = ConnectSeqpacket(device_path);
  int e = errno;
  if (fd >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, O_NONBLOCK);
  Journal("usb", std::string("open ") + device_path + " result=" + (fd >= 0 ? "0" : std::strerror(e)));
  if (fd < 0) {
    errno = e;
    return -1;
  }
  std::lock_guard<std::mutex> l(g_mu);
  g_nodes[fd] = device_path;
  return fd;
}

int usbgadget_ioctl(int fd, unsigned long request, void* buf) {
  std::string node;
  {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_nodes.find(fd);
    if (it != g_nodes.end()) node = it->second;
  }
  if (node.empty()) {
    errno = EBADF;
    return -1;
  }
  if (!buf) {
    errno = EFAULT;
    return -1;
  }
  usb_host::IoctlRequest req{};
  req.request = static_cast<uint32_t>(request);
  std::memcpy(req.buf, buf, sizeof req.buf);
  std::snprintf(req.node, sizeof req.node, "%s", node.c_str());
  usb_host::IoctlReply reply{};
  reply.result = -EIO;
  int s = ConnectSeqpacket(usb_host::kIoctlSocket);
  if (s >= 0) {
    if (send(s, &req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req) &&
        recv(s, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply))
      reply.result = -EIO;
    close(s);
  }
  Journal("usb", "ioctl " + node + " " + HexNum(request) + " in=" + Hex4(req.buf) + " out=" + Hex4(reply.buf) +
                     " result=" + std::to_string(reply.result));
  if (reply.result != 0) {
    errno = -reply.result;
    return -1;
  }
  std::memcpy(buf, reply.buf, sizeof reply.buf);
  return 0;
}

long usbgadget_write(int fd, const void* buf, unsigned long length) {
  // A host that went away is an error on this write, not a signal.
  return send(fd, buf, length, MSG_NOSIGNAL);
}

int usbgadget_wake(int fd) {
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (!g_nodes.count(fd)) {
      errno = EBADF;
      return -1;
    }
  }
  return shutdown(fd, SHUT_RDWR);
}

int usbgadget_close(int fd) {
  std::string node;
  {
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_nodes.find(fd);
    if (it != g_nodes.end()) {
      node = it->second;
      g_nodes.erase(it);
    }
  }
  if (!node.empty()) Journal("usb", "close " + node);
  return close(fd);
}

int uevent_socket(void) { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int uevent_bind(int fd, uint32_t port_id, uint32_t groups) {
  sockaddr_un addr;
  if (!Address(usb_host::kUeventSocket, &addr)) return -1;
  std::string p = addr.sun_path;
  devroot::sim::MakeDirs(p.substr(0, p.find_last_of('/')));
  struct stat st;
  // A socket left by an earlier run; anything else at the path stays.
  if (lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(p.c_str());
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  Journal("uevent", "bind groups=" + HexNum(groups) + " port=" + std::to_string(port_id) +
                        " result=" + (rc == 0 ? "0" : std::strerror(e)));
  errno = e;
  return rc;
}

}  // extern "C"
