/*
 * Plays the USB host for the simulated gadget. Listen binds the sockets and starts one thread,
 * which accepts node connections and answers ioctls; the callers' threads send, receive and wait.
 * Both sides share the connections, counters and notification queue under mu_, and cv_ wakes
 * waiters when the thread changes them. The state file and uevents need no Host object, since they
 * reach the program through the device root.
 */
#include "usb_host/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hex.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"

namespace usb_host {

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int PollMs(double deadline) {
  double left = deadline - Now();
  // Rounded up, so 0.4 ms left gives 1 rather than a busy loop of zero waits. Past the deadline, 0
  // makes poll check once without blocking.
  return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

bool Address(const std::string& device_path, sockaddr_un* addr) {
  std::string p = devroot::Path(device_path);
  *addr = sockaddr_un{};
  // A path exactly as long as sun_path is refused too, because the terminating null needs a byte.
  if (p.size() >= sizeof addr->sun_path) return false;
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  return true;
}

int ListenAt(const std::string& device_path) {
  sockaddr_un addr;
  if (!Address(device_path, &addr)) return -1;
  std::string p = addr.sun_path;
  devroot::sim::MakeDirs(p.substr(0, p.find_last_of('/')));
  struct stat st;
  // A socket file left by an earlier run would make bind fail. Anything else at the path stays,
  // and bind then reports the failure.
  if (lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(p.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ParseHex(const std::string& text, Bytes* out) {
  std::string bytes;
  bool ok = base::HexDecode(text, &bytes);
  out->assign(bytes.begin(), bytes.end());
  return ok;
}

std::string Hex(const Bytes& bytes) { return base::HexEncode(bytes.data(), bytes.size()); }

std::string UsbConfigurationEvent(const std::string& state) {
  std::string e = "change@/devices/virtual/switch/usb_configuration";
  // Appended as a char, since a "\0" literal would add nothing. Each field of the event ends in a
  // null byte.
  e += '\0';
  for (const char* kv : {"ACTION=change", "DEVPATH=/devices/virtual/switch/usb_configuration", "SUBSYSTEM=switch",
                         "SWITCH_NAME=usb_configuration"}) {
    e += kv;
    e += '\0';
  }
  e += "SWITCH_STATE=" + state;
  e += '\0';
  return e;
}

Host::~Host() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  // stop_ is already set, so the woken thread sees it and returns. The join comes before the
  // closes so that Loop never polls a closed descriptor. Without a completed Listen there is no
  // thread to join.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : listen_)
    if (fd >= 0) close(fd);
  for (int fd : conn_)
    if (fd >= 0) close(fd);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

bool Host::Listen() {
  const char* paths[3] = {kBulkNode, kCtrlNode, kIoctlSocket};
  for (int i = 0; i < 3; ++i)
    if ((listen_[i] = ListenAt(paths[i])) < 0) return false;
  // Made before the thread starts, because Loop polls the read end. Sockets bound before a failure
  // stay in listen_ for the destructor to close.
  if (pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void Host::SetDtr(uint32_t dtr) {
  std::lock_guard<std::mutex> l(mu_);
  dtr_ = dtr;
}

void Host::FailIoctls(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  fail_ioctls_ = fail;
}

bool Host::WriteState(const std::string& content) {
  return devroot::sim::AtomicWriteFile(devroot::Path(kStateFile), content);
}

bool Host::SendUevent(const std::string& event, double timeout_s) {
  sockaddr_un addr;
  if (!Address(kUeventSocket, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  double deadline = Now() + timeout_s;
  for (;;) {
    // Fails while no socket is bound at the path, hence the retry every 5 ms. At least one attempt
    // is made, even with a timeout of 0.
    if (sendto(fd, event.data(), event.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
        static_cast<ssize_t>(event.size())) {
      close(fd);
      return true;
    }
    if (Now() > deadline) {
      close(fd);
      return false;
    }
    usleep(5000);
  }
}

bool Host::SetConfigured(bool configured) {
  // The file is written first, so a program woken by the uevent already reads the new state. If
  // the write fails, no uevent is sent.
  return WriteState(configured ? "CONFIGURED\n" : "DISCONNECTED\n") &&
         SendUevent(UsbConfigurationEvent(configured ? "1" : "0"));
}

void Host::Loop() {
  for (;;) {
    // Slot 0 is the wake pipe and slot i + 1 is listen_[i], so the ioctl channel is slot 3.
    pollfd p[4] = {{wake_[0], POLLIN, 0}, {listen_[0], POLLIN, 0}, {listen_[1], POLLIN, 0}, {listen_[2], POLLIN, 0}};
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[1 + i].revents & POLLIN)) continue;
      int fd = accept4(listen_[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      if (conn_[i] >= 0) close(conn_[i]);  // the program reopened the node
      conn_[i] = fd;
      // A running total that Drop does not lower: after one open, WaitOpened with 2 waits for a
      // reopen.
      ++opened_[i];
      cv_.notify_all();
    }
    if (p[3].revents & POLLIN) {
      int fd = accept4(listen_[2], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Runs on this same thread, so new node connections wait until the ioctl is answered.
        Serve(fd);
        close(fd);
      }
    }
  }
}

void Host::Serve(int fd) {
  IoctlRequest req{};
  pollfd p{fd, POLLIN, 0};
  // A client that connects but sends nothing holds the thread for at most 5 seconds. A request of
  // the wrong size gets no reply.
  if (poll(&p, 1, 5000) <= 0 || recv(fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return;
  IoctlReply reply{};
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked first, so a failed ioctl is neither counted as a DTR query nor queued as a
    // notification.
    if (fail_ioctls_) {
      reply.result = -EIO;
    } else if (req.request == kIoctlGetDtr) {
      // Lowest byte first: a value of 1 goes out as 01 00 00 00.
      for (int i = 0; i < 4; ++i) reply.buf[i] = static_cast<uint8_t>(dtr_ >> (8 * i));
      ++dtr_queries_;
    } else if (req.request == kIoctlNotifySlotChange) {
      notifications_.emplace_back(req.buf, req.buf + 4);
      // Echoed because usbgadget_ioctl copies the reply over the caller's buffer, which thus keeps
      // its value.
      std::memcpy(reply.buf, req.buf, 4);
    } else {
      reply.result = -ENOTTY;
    }
    cv_.notify_all();
  }
  // Sent after the state is updated, so once the program's ioctl returns, its notification can
  // already be fetched.
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
}

bool Host::WaitOpened(Node node, int times, double timeout_s) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::duration<double>(timeout_s), [&] { return opened_[node] >= times; });
}

int Host::Opened(Node node) {
  std::lock_guard<std::mutex> l(mu_);
  return opened_[node];
}

void Host::Drop(Node node) {
  std::lock_guard<std::mutex> l(mu_);
  if (conn_[node] >= 0) {
    // Ends the connection for both sides and wakes a thread polling this descriptor in Next, which
    // close alone would not do.
    shutdown(conn_[node], SHUT_RDWR);
    close(conn_[node]);
    conn_[node] = -1;
  }
}

bool Host::WaitClosed(Node node, double timeout_s) {
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    fd = conn_[node];
  }
  // Never opened, or already dropped, counts as closed.
  if (fd < 0) return true;
  double deadline = Now() + timeout_s;
  for (;;) {
    // POLLRDHUP reports the program's shutdown or close without reading, so messages still queued
    // remain for Next.
    pollfd p{fd, POLLRDHUP, 0};
    int r = poll(&p, 1, PollMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  }
}

bool Host::Send(Node node, const Bytes& message) {
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    fd = conn_[node];
  }
  if (fd < 0) return false;
  // The lock covers only the copy of the descriptor, so a send that blocks does not stall the
  // thread. One call is one packet.
  return send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

bool Host::Next(Node node, Bytes* message, double timeout_s) {
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    fd = conn_[node];
  }
  if (fd < 0) return false;
  double deadline = Now() + timeout_s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, PollMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t buf[4096];
    // Does not block if another reader took the packet after poll, so the deadline still holds.
    // Messages queued before the program closed come out before the 0 that marks the end.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    message->assign(buf, buf + n);
    return true;
  }
}

bool Host::NextNotification(Bytes* message, double timeout_s) {
  std::unique_lock<std::mutex> l(mu_);
  // Returns at once if a notification is already queued. On time-out the caller's message is left
  // untouched.
  if (!cv_.wait_for(l, std::chrono::duration<double>(timeout_s), [&] { return !notifications_.empty(); })) return false;
  *message = notifications_.front();
  notifications_.pop_front();
  return true;
}

int Host::DtrQueries() {
  std::lock_guard<std::mutex> l(mu_);
  return dtr_queries_;
}

bool Host::WaitDtrQueries(int n, double timeout_s) {
  std::unique_lock<std::mutex> l(mu_);
  // Compares the total since construction, so queries answered before the call count too.
  return cv_.wait_for(l, std::chrono::duration<double>(timeout_s), [&] { return dtr_queries_ >= n; });
}

}  // namespace usb_host
