// Diag request packets from the host PC, as morbrin's handlers get them:
// byte 0 picks the handler, the rest is the packet.
#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "fuzzkit.h"
#include "morbrin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzzkit::Root();
  (void)root;
  if (size < 1 || size > 0xFFFF) return 0;
  using Handler = void* (*)(void*, uint16_t);
  static const Handler kHandlers[] = {ffbm_diag_mode_handler, xtrc_diag_pkt_handler, hw_accel_diag_pkt_handler,
                                      diagpkt_version_handler};
  Handler h = kHandlers[data[0] % (sizeof kHandlers / sizeof kHandlers[0])];
  // An exact-size copy, so a read past the packet is seen.
  std::vector<uint8_t> packet(data + 1, data + size);
  void* rsp = h(packet.empty() ? nullptr : packet.data(), static_cast<uint16_t>(packet.size()));
  if (rsp) diagpkt_free(rsp);
  return 0;
}
