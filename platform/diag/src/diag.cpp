// Simulated diag port. The diag host PC is outside the phone: it connects to
// a Unix socket under the device root, sends request packets and reads back
// framed responses (see diag_host/link.h). One host at a time; requests are
// dispatched on the library's own thread, as on the phone.
#include "diag/diag.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "proto/diag_sim.pb.h"

// Takes its value from the device description when Diag_LSM_Init succeeds.
int diag_disable_console = 0;

namespace {

constexpr size_t kMaxPacket = 8192;
constexpr char kComponent[] = "diag";
constexpr char kSocket[] = "/sim/diag.sock";

// A registered table with its own copy of the entries. head.entries is null and head.count equals
// entries.size(), so readers go through the vector.
struct Table {
  diagpkt_dispatch_table head;
  std::vector<diagpkt_dispatch_entry> entries;
};

struct State {
  std::mutex mu;  // guards everything below
  bool started = false;
  bool alloc_fails = false;
  std::vector<uint32_t> alloc_fail_lengths;
  int listen_fd = -1;
  int host_fd = -1;
  std::vector<Table> tables;
  // Maps each packet to its length. Allocate adds to it; a commit, a free or the end of a dispatch
  // takes the packet out and releases its memory.
  std::map<void*, size_t> pending;  // allocated, not yet sent
  uint16_t next_delayed_id = 1;
};

State& S() {
  static State* s = new State;  // lives as long as the dispatch thread
  return *s;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could end
    // the whole process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Caller holds the mutex.
void SendFrameLocked(State& s, char kind, const uint8_t* p, size_t n) {
  // Without a host the frame is dropped. Tables are not lost by this, as DispatchThread announces
  // them again to each host that connects.
  if (s.host_fd < 0) return;
  std::vector<uint8_t> frame(5);
  frame[0] = static_cast<uint8_t>(kind);
  // The length goes out lowest byte first: 300 becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  frame.insert(frame.end(), p, p + n);
  if (!WriteAll(s.host_fd, frame.data(), frame.size())) {
    // The host went away; the reader notices and waits for the next one.
    shutdown(s.host_fd, SHUT_RDWR);
  }
}

// Builds the payload of a 'T' frame: ten bytes of head, then four per entry, so a table with two
// entries takes 18 bytes.
std::vector<uint8_t> TableBytes(const Table& t) {
  std::vector<uint8_t> b;
  auto put = [&b](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  put(t.head.delay_flag);
  put(t.head.cmd_code);
  put(t.head.subsys_id);
  put(t.head.count);
  put(t.head.proc_id);
  for (const auto& e : t.entries) {
    put(e.code_lo);
    put(e.code_hi);
  }
  return b;
}

// Source of every response packet. It locks the mutex itself, so callers must not hold it. The
// failures set in the description give the same null as a bad length.
void* Allocate(size_t length) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (length == 0 || length > kMaxPacket || s.alloc_fails) return nullptr;
  for (uint32_t n : s.alloc_fail_lengths)
    if (n == length) return nullptr;
  void* p = std::calloc(1, length);
  if (p) s.pending[p] = length;
  return p;
}

// Sends a pending packet and frees it, whether or not a host is connected; the caller must not
// touch it afterwards. A pointer that is not pending is never dereferenced, so a second commit of
// the same packet is only journalled.
void Commit(void* response, char kind) {
  if (!response) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.pending.find(response);
  if (it == s.pending.end()) {
    devroot::sim::Journal(kComponent, "commit of a packet that is not pending ignored");
    return;
  }
  auto* p = static_cast<uint8_t*>(response);
  devroot::sim::Journal(kComponent,
                        std::string(kind == 'D' ? "delayed response " : "response ") + base::HexEncode(p, it->second));
  SendFrameLocked(s, kind, p, it->second);
  s.pending.erase(it);
  std::free(response);
}

// Reads a little-endian value: the bytes 34 12 give 0x1234.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool InRange(const diagpkt_dispatch_entry& e, unsigned code) { return code >= e.code_lo && code <= e.code_hi; }

// First registered table and entry that takes the request.
diagpkt_handler Match(const std::vector<uint8_t>& req) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const auto& t : s.tables) {
    // With both fields at 0xFF the entries hold plain command codes, and the first request byte
    // alone decides.
    bool plain = t.head.cmd_code == DIAG_NO_SUBSYS && t.head.subsys_id == DIAG_NO_SUBSYS;
    for (const auto& e : t.entries) {
      if (plain) {
        if (!req.empty() && InRange(e, req[0])) return e.handler;
        continue;
      }
      // 0xFF stands for the ordinary subsystem command, 75; another value is compared as it is,
      // which is how a table can serve version-2 commands (128).
      unsigned cmd = t.head.cmd_code == DIAG_NO_SUBSYS ? DIAG_SUBSYS_CMD_F : t.head.cmd_code;
      // Four bytes are needed before the code can be read. For 4b 65 01 00 the command is 75, the
      // subsystem 101 and the code 1.
      if (req.size() >= 4 && req[0] == cmd && req[1] == t.head.subsys_id && InRange(e, U16(&req[2]))) return e.handler;
    }
  }
  return nullptr;
}

// Runs one request from start to end on the dispatch thread. Match has released the mutex when it
// returns, so the handler can call the allocators and commit functions, which lock it themselves.
// The 'F' frame has to come last, because the host reads up to it.
void Dispatch(std::vector<uint8_t> req) {
  devroot::sim::Journal(kComponent, "request " + base::HexEncode(req.data(), req.size()));
  diagpkt_handler handler = Match(req);
  if (!handler) {
    // The phone answers a command nobody serves with the bad-command error
    // response; the host is also told that no table matched.
    std::vector<uint8_t> err{DIAG_BAD_CMD_F};
    err.insert(err.end(), req.begin(), req.end());
    std::lock_guard<std::mutex> lock(S().mu);
    devroot::sim::Journal(kComponent, "no table matched " + base::HexEncode(req.data(), req.size()));
    SendFrameLocked(S(), 'R', err.data(), err.size());
    SendFrameLocked(S(), 'N', req.data(), req.size());
  } else {
    // The cast loses nothing, because Serve lets through at most kMaxPacket (8192) bytes.
    void* rsp = handler(req.data(), static_cast<uint16_t>(req.size()));
    // A null return sends nothing here; the handler may have committed its responses already.
    if (rsp) Commit(rsp, 'R');
  }
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // Responses a handler neither returned, committed nor freed would leak on
  // the phone; here they are journalled and dropped.
  for (auto& kv : s.pending) {
    devroot::sim::Journal(kComponent, "neither committed nor freed " +
                                          base::HexEncode(static_cast<const uint8_t*>(kv.first), kv.second));
    std::free(kv.first);
  }
  // Nothing stays pending past the request, so a handler cannot keep a packet and commit it during
  // a later one: by then its memory has been freed.
  s.pending.clear();
  SendFrameLocked(s, 'F', nullptr, 0);
}

// Reads exactly n bytes. The end of the stream counts as failure, even in the middle of a packet.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void Serve(int fd) {
  for (;;) {
    uint8_t head[4];
    if (!ReadFull(fd, head, sizeof head)) return;
    // The bytes arrive lowest first. The top one is cast before the shift so that a value of 128
    // or more does not run into the sign bit of an int.
    uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    if (n > kMaxPacket) {
      devroot::sim::Journal(kComponent, "host sent a packet of " + std::to_string(n) + " bytes; disconnected");
      // The oversized payload is still unread in the stream, so the next packet could not be
      // found; returning ends the connection.
      return;
    }
    std::vector<uint8_t> req(n);
    // An empty packet skips the read but is still dispatched; it matches no table and gets the
    // bad-command answer.
    if (n && !ReadFull(fd, req.data(), n)) return;
    Dispatch(std::move(req));
  }
}

// Serves one host after another. While Serve runs nobody calls accept, so a further host waits in
// the socket's queue.
void DispatchThread(int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    State& s = S();
    {
      // Setting host_fd and sending the known tables under one lock means that a table registered
      // at the same moment is either in this list or sent by diagpkt_tbl_reg afterwards, not both
      // and not neither.
      std::lock_guard<std::mutex> lock(s.mu);
      s.host_fd = fd;
      for (const auto& t : s.tables) {
        auto b = TableBytes(t);
        SendFrameLocked(s, 'T', b.data(), b.size());
      }
    }
    Serve(fd);
    std::lock_guard<std::mutex> lock(s.mu);
    // Reset before the close and under the mutex, so that no other thread sends to a descriptor
    // number that may already belong to something else.
    s.host_fd = -1;
    close(fd);
  }
}

}  // namespace

extern "C" bool Diag_LSM_Init(void* /*params*/) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // Later calls succeed without doing anything. A failed call leaves started false, so it can be
  // tried again.
  if (s.started) return true;
  diagsim::DiagDevice desc;
  std::string error;
  // A missing description is accepted and leaves the defaults. Only a file that can be read but
  // does not parse makes the start fail; error merely serves as a buffer for that second read.
  if (!devroot::sim::LoadTextProto("/sim/diag.textproto", &desc, &error) &&
      devroot::sim::ReadFile(devroot::Path("/sim/diag.textproto"), &error)) {
    devroot::sim::Journal(kComponent, "Diag_LSM_Init failed: bad description");
    return false;
  }
  if (desc.init_fails()) {
    devroot::sim::Journal(kComponent, "Diag_LSM_Init failed: diag port unavailable");
    return false;
  }
  std::string path = devroot::Path(kSocket);
  sockaddr_un addr{};
  // An equal size is refused too, because the terminating NUL needs a place: an array of 108 bytes
  // takes a path of at most 107.
  if (path.size() >= sizeof addr.sun_path) {
    devroot::sim::Journal(kComponent, "Diag_LSM_Init failed: socket path too long");
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  devroot::sim::MakeDirs(path.substr(0, path.find_last_of('/')));
  // bind would fail with EADDRINUSE on a socket file that is still there.
  unlink(path.c_str());  // left over from an earlier run
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    devroot::sim::Journal(kComponent, std::string("Diag_LSM_Init failed: ") + std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  s.listen_fd = fd;
  s.alloc_fails = desc.alloc_fails();
  s.alloc_fail_lengths.assign(desc.alloc_fail_length().begin(), desc.alloc_fail_length().end());
  diag_disable_console = desc.disable_console();
  s.started = true;
  // Started last, when the socket listens and the state is filled in. The thread is detached, so
  // nothing joins it.
  std::thread(DispatchThread, fd).detach();
  devroot::sim::Journal(kComponent, "Diag_LSM_Init");
  return true;
}

// Works before or after Diag_LSM_Init and with or without a host: the table is stored, and a
// connected host hears of it at once.
extern "C" void diagpkt_tbl_reg(const diagpkt_dispatch_table* table) {
  if (!table) return;
  Table t;
  t.head = *table;
  if (table->entries) t.entries.assign(table->entries, table->entries + table->count);
  // Taken from the copy, so a table without an entries pointer ends up with count 0 whatever it
  // claimed.
  t.head.count = static_cast<uint16_t>(t.entries.size());
  // The caller's array may be gone later, so the pointer to it is not kept.
  t.head.entries = nullptr;
  std::string text = "diagpkt_tbl_reg delay=" + std::to_string(t.head.delay_flag) +
                     " cmd=" + std::to_string(t.head.cmd_code) + " subsys=" + std::to_string(t.head.subsys_id) +
                     " proc=" + std::to_string(t.head.proc_id);
  for (const auto& e : t.entries) text += " " + std::to_string(e.code_lo) + "-" + std::to_string(e.code_hi);
  devroot::sim::Journal(kComponent, text);
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.tables.push_back(t);
  auto b = TableBytes(s.tables.back());
  SendFrameLocked(s, 'T', b.data(), b.size());
}

extern "C" void* diagpkt_alloc(uint8_t code, unsigned int length) {
  auto* p = static_cast<uint8_t*>(Allocate(length));
  if (p) p[0] = code;
  return p;
}

extern "C" void* diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t subsys_cmd_code, unsigned int length) {
  // The header takes four bytes: command, subsystem id and a two-byte code.
  if (length < 4) return nullptr;
  auto* p = static_cast<uint8_t*>(Allocate(length));
  if (!p) return nullptr;
  p[0] = DIAG_SUBSYS_CMD_F;
  p[1] = static_cast<uint8_t>(subsys_id);
  PutU16(p + 2, subsys_cmd_code);
  return p;
}

extern "C" void* diagpkt_err_rsp(uint8_t code, const void* request, uint16_t length) {
  // A null request is accepted with length 0; the response is then the code byte alone.
  if (!request && length) return nullptr;
  auto* p = static_cast<uint8_t*>(Allocate(1u + length));
  if (!p) return nullptr;
  p[0] = code;
  if (length) std::memcpy(p + 1, request, length);
  return p;
}

extern "C" void diagpkt_commit(void* response) { Commit(response, 'R'); }

// Takes back a packet without sending it. As in Commit, only pending packets are touched, so a
// repeated free is journalled and ignored.
extern "C" void diagpkt_free(void* response) {
  if (!response) return;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.pending.find(response);
  if (it == s.pending.end()) {
    devroot::sim::Journal(kComponent, "free of a packet that is not pending ignored");
    return;
  }
  devroot::sim::Journal(kComponent, "free " + base::HexEncode(static_cast<const uint8_t*>(response), it->second));
  s.pending.erase(it);
  std::free(response);
}

namespace {
// Fills the 12-byte version-2 header. The status at bytes 4 to 7 and the response count at 10 and
// 11 stay zero from the allocation; the count can be set later with diagpkt_subsys_set_rsp_cnt.
void* AllocV2(uint16_t subsys_id, uint16_t code, uint16_t delayed_id, unsigned int length) {
  if (length < 12) return nullptr;
  auto* p = static_cast<uint8_t*>(Allocate(length));
  if (!p) return nullptr;
  p[0] = DIAG_SUBSYS_CMD_VER_2_F;
  p[1] = static_cast<uint8_t>(subsys_id);
  PutU16(p + 2, code);
  PutU16(p + 8, delayed_id);
  return p;
}
}  // namespace

extern "C" void* diagpkt_subsys_alloc_v2(uint16_t subsys_id, uint16_t subsys_cmd_code, unsigned int length) {
  // The id is drawn in a block of its own because AllocV2 ends up in Allocate, which locks the
  // same mutex; still holding it there would deadlock.
  uint16_t id;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    id = s.next_delayed_id++;
    // After 65535 the counter goes on at 1. Zero is left out, as diagpkt_subsys_get_delayed_rsp_id
    // returns it for a null response.
    if (s.next_delayed_id == 0) s.next_delayed_id = 1;
  }
  return AllocV2(subsys_id, subsys_cmd_code, id, length);
}

extern "C" uint16_t diagpkt_subsys_get_delayed_rsp_id(const void* response) {
  return response ? U16(static_cast<const uint8_t*>(response) + 8) : 0;
}

// Takes the id from the caller instead of drawing a new one, so that a delayed response can carry
// the id of the first response and the host can pair them.
extern "C" void* diagpkt_subsys_alloc_v2_delay(uint16_t subsys_id, uint16_t subsys_cmd_code, uint16_t delayed_rsp_id,
                                               unsigned int length) {
  return AllocV2(subsys_id, subsys_cmd_code, delayed_rsp_id, length);
}

extern "C" void diagpkt_subsys_set_rsp_cnt(void* response, uint16_t count) {
  if (response) PutU16(static_cast<uint8_t*>(response) + 10, count);
}

// Differs from diagpkt_commit only in the frame kind and the journal text; the packet is freed in
// the same way.
extern "C" void diagpkt_delay_commit(void* response) { Commit(response, 'D'); }
