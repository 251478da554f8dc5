/*
 * Bytes from the pseudo-terminal gather in a buffer on a background thread; each complete frame
 * with a correct checksum is echoed, then answered locally or sent to brantle, and the reply goes
 * back in a frame of its own. Callers of Exchange share the bulk channel with that thread, so both
 * take bulk_mu_ for a whole request and reply. Pcscd forks a daemon whose configuration names the
 * terminal, so SerialAdapter::Start has to succeed before Pcscd::Start. Each class stops in its
 * destructor what it started.
 */
#include "serial_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pcsc_peer {

namespace {

using usb_host::Bytes;

constexpr char kDriver[] = "/usr/lib/pcsc/drivers/serial/libccidtwin.so";
constexpr char kPcscd[] = "/usr/sbin/pcscd";
constexpr char kFirmware[] = "GemTwin V5.00";

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

uint8_t Lrc(const Bytes& b, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= b[i];
  return x;
}

// Builds a CCID reply with a ten-byte header. Slot and sequence number (bytes 5 and 6) are copied
// from the request so the driver can pair the two, and bytes 7 to 9 stay zero, meaning success.
// The 13-character firmware text gives a length byte of 0x0d and 23 bytes in all.
Bytes Reply(uint8_t type, const Bytes& req, const Bytes& data = {}) {
  Bytes r(10 + data.size(), 0);
  r[0] = type;
  r[1] = static_cast<uint8_t>(data.size());
  r[2] = static_cast<uint8_t>(data.size() >> 8);
  r[5] = req[5];
  r[6] = req[6];
  for (size_t i = 0; i < data.size(); ++i) r[10 + i] = data[i];
  return r;
}

}  // namespace

SerialAdapter::~SerialAdapter() {
  // The byte ends the poll in Loop. Descriptors are closed only after the join, so the thread
  // never works on a closed one; an exchange under way is finished first.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {master_, slave_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

bool SerialAdapter::Start() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
  const char* name = ptsname(master_);
  if (!name) return false;
  device_ = name;
  // Held open so the terminal survives the driver closing it; raw, so
  // every byte passes as it is.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return false;
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  if (pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void SerialAdapter::Write(const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = write(master_, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Reader-level exchanges are the reader's own; the rest is brantle's.
bool SerialAdapter::Answer(const Bytes& m, Bytes* reply) {
  Bytes data(m.begin() + 10, m.end());
  if (m[0] == 0x6B && data == Bytes{0x02}) {  // firmware version
    *reply = Reply(0x83, m, Bytes(kFirmware, kFirmware + sizeof kFirmware - 1));
    return true;
  }
  if (m[0] == 0x6B && data.size() == 3 && data[0] == 0x01) {  // notification mode
    *reply = Reply(0x83, m);
    return true;
  }
  // In a data block for the card, a first byte of 0xFF marks a PPS request. Returning it unchanged
  // is how a card accepts the proposed parameters.
  if (m[0] == 0x6F && !data.empty() && data[0] == 0xFF) {  // PPS: the card agrees
    *reply = Reply(0x80, m, data);
    return true;
  }
  std::lock_guard<std::mutex> l(bulk_mu_);
  double start = Now();
  if (!host_->Send(usb_host::Host::kBulk, m)) return false;
  ++forwarded_;
  // Keep-alive bytes while brantle works on it.
  for (;;) {
    // Each half second without a reply sends one keep-alive: a reply after 1.2 s follows two of
    // them. After 30 s the request is given up and the driver gets no reply frame.
    if (host_->Next(usb_host::Host::kBulk, reply, 0.5)) break;
    if (Now() - start > 30) return false;
    Write({0x80});
  }
  brantle_ns_ += static_cast<uint64_t>((Now() - start) * 1e9);
  return true;
}

bool SerialAdapter::Exchange(const Bytes& message, Bytes* reply) {
  std::lock_guard<std::mutex> l(bulk_mu_);
  return host_->Send(usb_host::Host::kBulk, message) && host_->Next(usb_host::Host::kBulk, reply, 20);
}

void SerialAdapter::Loop() {
  Bytes in;
  for (;;) {
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLHUP | POLLERR)) usleep(1000);  // nobody has the terminal open
      continue;
    }
    uint8_t buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    in.insert(in.end(), buf, buf + n);
    for (;;) {
      // Resynchronise on the frame start.
      size_t start = 0;
      while (start < in.size() && in[start] != 0x03) ++start;
      in.erase(in.begin(), in.begin() + static_cast<long>(start));
      // The smallest frame has 13 bytes: two of prefix, ten of CCID header and the checksum.
      // Waiting for them also keeps the length bytes at 3 to 6 within the buffer.
      if (in.size() < 13) break;
      uint32_t len = in[3] | in[4] << 8 | in[5] << 16 | static_cast<uint32_t>(in[6]) << 24;
      // Only one byte is dropped, since the real frame start may lie just behind a stray 0x03. The
      // length limit keeps a garbage length from holding up the buffer. A message with five data
      // bytes makes a frame of 2 + 10 + 5 + 1 = 18.
      if (in[1] != 0x06 || len > 1024) {
        in.erase(in.begin());
        continue;
      }
      size_t total = 2 + 10 + len + 1;
      if (in.size() < total) break;
      Bytes frame(in.begin(), in.begin() + static_cast<long>(total));
      in.erase(in.begin(), in.begin() + static_cast<long>(total));
      if (Lrc(frame, total - 1) != frame[total - 1]) continue;
      Write(frame);  // the echo
      Bytes message(frame.begin() + 2, frame.end() - 1), reply;
      if (!Answer(message, &reply)) continue;
      Bytes out(reply.size() + 3, 0);
      out[0] = 0x03;
      out[1] = 0x06;
      for (size_t i = 0; i < reply.size(); ++i) out[2 + i] = reply[i];
      out.back() = Lrc(out, out.size() - 1);
      Write(out);
    }
  }
}

Pcscd::~Pcscd() { Stop(); }

std::string Pcscd::Unavailable() {
  if (geteuid() != 0) return "not root: no private mount namespace";
  if (access(kPcscd, X_OK) != 0) return std::string(kPcscd) + " is not installed";
  if (access(kDriver, R_OK) != 0) return std::string(kDriver) + " is not installed";
  if (system("unshare -m true >/dev/null 2>&1") != 0) return "no private mount namespace here";
  return "";
}

bool Pcscd::Start(const std::string& dir, const std::string& device, std::string* why) {
  run_ = dir + "/run";
  std::string conf = dir + "/reader.conf.d";
  mkdir(run_.c_str(), 0755);
  mkdir(conf.c_str(), 0755);
  {
    // The inner block closes the file, so the configuration is on disk before pcscd is forked.
    std::ofstream f(conf + "/reader.conf");
    f << "FRIENDLYNAME \"GemPC Twin\"\nDEVICENAME " << device << "\nLIBPATH " << kDriver << "\n";
  }
  // A fresh /run of its own, its /run/pcscd our folder: the host's pcscd,
  // if any, is untouched.
  std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/pcscd && mount --bind '" + run_ +
                       "' /run/pcscd && exec " + kPcscd + " -f -c '" + conf + "'";
  double start = Now();
  pid_ = fork();
  if (pid_ < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    int log = open((dir + "/pcscd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    setpgid(0, 0);
    // unshare, the shell and pcscd replace one another by exec, so pid_ stays the daemon's own
    // process and Stop signals it directly.
    execlp("unshare", "unshare", "-m", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bind mount exists only in the daemon's namespace, but the socket file lands in run_, where
  // this process can reach it.
  std::string sock = socket();
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  while (Now() - start < 20) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) {
      startup_s_ = Now() - start;
      return true;
    }
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "pcscd ended at start-up (see " + dir + "/pcscd.log)";
      return false;
    }
    usleep(1000);
  }
  *why = "pcscd did not open its socket";
  // pid_ is still set here, so Stop or the destructor ends the slow daemon.
  return false;
}

void Pcscd::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // About five seconds are allowed for a normal exit before SIGKILL. Clearing pid_ after reaping
  // keeps a second Stop from signalling a reused process number.
  for (int i = 0; i < 5000; ++i) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(1000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace pcsc_peer
