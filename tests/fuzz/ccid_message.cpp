// CCID messages from the USB host on the bulk and control nodes, with no
// SIM connection (replies go to /dev/null): byte 0 picks the node.
#include <fcntl.h>

#include <vector>

#include "brantle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (size < 1) return 0;
  std::vector<uint8_t> message(data + 1, data + size);
  uint8_t* p = message.empty() ? nullptr : message.data();
  if (data[0] & 1)
    ccid_uim_process_pc_to_rdr_ctrl(sink, p, message.size());
  else
    ccid_uim_process_pc_to_rdr_bulk(sink, p, message.size());
  return 0;
}
