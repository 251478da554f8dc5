// Diag handlers that ask for a reboot. They only echo the request and hand a
// word to the main loop; the modem shutdown and the reboot happen there.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diag/diag.h"
#include "morbrin.h"

namespace {

// The pipe carries one word in the life of the process.
bool SendWord(const char* word, size_t size) {
  int fd = g_reboot_pipe_wr.load();
  ssize_t w = write(fd, word, size);
  if (w != static_cast<ssize_t>(size)) {
    if (w >= 0) errno = EIO;
    return false;
  }
  fd = g_reboot_pipe_wr.exchange(-1);
  if (fd >= 0) close(fd);
  return true;
}

}  // namespace

void* ffbm_diag_reset_handler(void* request, uint16_t length) {
  void* rsp = diagpkt_alloc(41, length);
  if (!rsp) {
    ALOGE("diagpkt_alloc failed");
    return nullptr;
  }
  std::memcpy(rsp, request, length);
  if (!SendWord("reboot", 7)) ALOGE("Failed to write to pipe: %s", std::strerror(errno));
  return rsp;
}

void* reboot_to_edl(void* request, uint16_t length) {
  ALOGI("reboot to edl command recieved");
  void* rsp = diagpkt_alloc(1, length);
  if (!rsp) {
    ALOGE("diagpkt_alloc failed");
    return nullptr;
  }
  std::memcpy(rsp, request, length);
  if (!SendWord("edl-reboot", 11)) {
    ALOGE("Failed to write command to pipe: %s", std::strerror(errno));
  } else {
    ALOGI("returning response packet");
  }
  return rsp;
}
