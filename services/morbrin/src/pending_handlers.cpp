// Tables 1, 2, 4 and 5 are registered from the start so the host sees the
// service's full command set; until their commands are served here they are
// answered like any command the phone does not serve.
#include "diag/diag.h"
#include "morbrin.h"

namespace {
void* NotServed(void* request, uint16_t length) {
  diagpkt_commit(diagpkt_err_rsp(DIAG_BAD_CMD_F, request, length));
  return nullptr;
}
}  // namespace

void* ffbm_diag_mode_handler(void* request, uint16_t length) { return NotServed(request, length); }
void* xtrc_diag_pkt_handler(void* request, uint16_t length) { return NotServed(request, length); }
void* hw_accel_diag_pkt_handler(void* request, uint16_t length) { return NotServed(request, length); }
void* diagpkt_version_handler(void* request, uint16_t length) { return NotServed(request, length); }
