#pragma once
// Host side of the simulated diag port, for tests and the diag_host tool.
//
// Wire format on the Unix socket <root>/sim/diag.sock:
//   host -> phone: u32 length (little-endian), then the request packet.
//   phone -> host: u8 kind, u32 length, payload. Kinds:
//     'T' a registered dispatch table: u16 delay flag, cmd code, subsystem id,
//         count, processor id, then count pairs of u16 (first, last code);
//     'R' a response, 'D' a delayed response (the packet bytes);
//     'N' no table matched the request (payload: the request); it follows
//         the bad-command error response (19 and the request) of such a request;
//     'F' dispatch of one request finished (empty).
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace diag_host {

using Bytes = std::vector<uint8_t>;

struct Frame {
  char kind = 0;
  Bytes payload;
};

struct Table {
  uint16_t delay_flag = 0, cmd_code = 0, subsys_id = 0, count = 0, proc_id = 0;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
};

// Device path of the socket.
constexpr const char kSocketPath[] = "/sim/diag.sock";

// Decodes a 'T' payload; false when malformed.
bool ParseTable(const Bytes& payload, Table* table);

// "4b650100" -> bytes; false on odd length or a non-hex character.
bool ParseHex(const std::string& text, Bytes* out);
std::string Hex(const Bytes& bytes);

class Link {
 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to the socket under the current device root, retrying until
  // timeout_s passes (the service may still be starting).
  bool Connect(double timeout_s);
  bool Send(const Bytes& request);
  // Next frame; false on time-out or a closed connection.
  bool Next(Frame* frame, double timeout_s);
  // Frames up to and including 'F'; the registered tables seen on the way
  // are kept in tables().
  bool Exchange(const Bytes& request, std::vector<Frame>* frames, double timeout_s);
  // Waits until at least n tables have been announced.
  bool WaitTables(size_t n, double timeout_s);
  const std::vector<Table>& tables() const { return tables_; }

 private:
  bool ReadFull(void* buf, size_t n, double deadline);
  base::UniqueFd fd_;
  std::vector<Table> tables_;
};

}  // namespace diag_host
