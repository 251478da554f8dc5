/*
 * Talks to the diag port over a Unix stream socket. Connect must succeed before anything else.
 * Exchange sends one request and collects the reply frames up to the closing 'F', while WaitTables
 * only reads. Both read through Next, which files each well-formed table announcement in tables_
 * whoever is waiting, so tables keep accumulating during ordinary exchanges. Waits run against a
 * monotonic deadline that spans all their partial reads.
 */
#include "diag_host/link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hex.h"
#include "devroot/devroot.h"

namespace diag_host {

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

uint16_t U16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

}  // namespace

// The length must match the count exactly: count 2 needs 10 + 4 * 2 = 18 bytes, with the second
// range at offsets 14 and 16. The header fields are written before that check, so *t is only
// meaningful on true.
bool ParseTable(const Bytes& p, Table* t) {
  if (p.size() < 10) return false;
  t->delay_flag = U16(p, 0);
  t->cmd_code = U16(p, 2);
  t->subsys_id = U16(p, 4);
  t->count = U16(p, 6);
  t->proc_id = U16(p, 8);
  if (p.size() != 10 + 4u * t->count) return false;
  t->ranges.clear();
  for (size_t i = 0; i < t->count; ++i) t->ranges.emplace_back(U16(p, 10 + 4 * i), U16(p, 12 + 4 * i));
  return true;
}

bool ParseHex(const std::string& text, Bytes* out) {
  std::string bytes;
  bool ok = base::HexDecode(text, &bytes);
  out->assign(bytes.begin(), bytes.end());
  return ok;
}

std::string Hex(const Bytes& bytes) { return base::HexEncode(bytes.data(), bytes.size()); }

Link::~Link() = default;

bool Link::Connect(double timeout_s) {
  std::string path = devroot::Path(kSocketPath);
  sockaddr_un addr{};
  // The path and its terminating NUL must both fit in sun_path.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  double deadline = Now() + timeout_s;
  for (;;) {
    // Every attempt takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_.reset(fd);
      return true;
    }
    close(fd);
    if (Now() > deadline) return false;
    usleep(10000);
  }
}

bool Link::Send(const Bytes& request) {
  Bytes frame(4);
  uint32_t n = static_cast<uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
  frame.insert(frame.end(), request.begin(), request.end());
  size_t off = 0;
  while (off < frame.size()) {
    // A stream socket may accept only part of the frame, hence the loop. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    ssize_t w = send(fd_.get(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool Link::ReadFull(void* buf, size_t n, double deadline) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    double left = deadline - Now();
    if (left <= 0) return false;
    pollfd pfd{fd_.get(), POLLIN, 0};
    // The cast truncates, so 0.4 ms left would become a zero timeout; adding 1 makes poll really
    // wait.
    int pr = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    ssize_t r = read(fd_.get(), p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Link::Next(Frame* frame, double timeout_s) {
  if (!fd_.valid()) return false;
  double deadline = Now() + timeout_s;
  uint8_t head[5];
  if (!ReadFull(head, sizeof head, deadline)) return false;
  uint32_t n = head[1] | head[2] << 8 | head[3] << 16 | static_cast<uint32_t>(head[4]) << 24;
  // The length comes off the wire, so it is capped at 1 MiB before the payload is allocated.
  if (n > (1u << 20)) return false;
  frame->kind = static_cast<char>(head[0]);
  frame->payload.assign(n, 0);
  if (n && !ReadFull(frame->payload.data(), n, deadline)) return false;
  if (frame->kind == 'T') {
    Table t;
    if (ParseTable(frame->payload, &t)) tables_.push_back(t);
  }
  return true;
}

bool Link::Exchange(const Bytes& request, std::vector<Frame>* frames, double timeout_s) {
  frames->clear();
  if (!Send(request)) return false;
  double deadline = Now() + timeout_s;
  for (;;) {
    Frame f;
    if (!Next(&f, deadline - Now())) return false;
    // Announcements may arrive between replies; Next has already stored them.
    if (f.kind == 'T') continue;
    frames->push_back(f);
    if (f.kind == 'F') return true;
  }
}

bool Link::WaitTables(size_t n, double timeout_s) {
  double deadline = Now() + timeout_s;
  while (tables_.size() < n) {
    Frame f;
    // Frames of other kinds read while waiting are discarded.
    if (!Next(&f, deadline - Now())) return false;
  }
  return true;
}

}  // namespace diag_host
