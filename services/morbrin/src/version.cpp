// Image versions (subsystem 99, version 2): an immediate response, then a
// delayed one with the version, variant and CRM texts of the 32 images that
// the SoC information nodes report one at a time.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "morbrin.h"
#include "packet.h"
#include "sysfs/sysfs.h"

namespace {

constexpr uint16_t kSubsys = 99;
constexpr unsigned kImages = 32;
// 14 bytes before the table, 32 entries of 128 bytes (4096) and one byte after them.
constexpr unsigned kDelayedSize = 4111;
constexpr size_t kTableStart = 14;
// The three fields fill an entry exactly: 75 + 20 + 33.
constexpr size_t kEntrySize = 128;

struct ImageField {
  const char* path;
  const char* open_error;
  const char* read_error;
  size_t offset;  // in the entry
  // Where this equals size, a full read loses its last byte to the NUL; the CRM field has one byte
  // to spare and keeps all 32.
  size_t read;    // bytes read at most
  size_t size;    // field bytes, the last one NUL
};

const char kSelect[] = "/sys/devices/soc0/select_image";
// The order matters: ReadImage keeps the descriptor of field f in fds[f + 1].
const ImageField kFields[] = {
    {"/sys/devices/soc0/image_version", "version_diagpkt: could not open image version file: %s",
     "version_diagpkt: Unable to read image version file: %s", 0, 75, 75},
    {"/sys/devices/soc0/image_variant", "version_diagpkt: could not open image variant file: %s",
     "version_diagpkt: Unable to read image variant file: %s", 75, 20, 20},
    {"/sys/devices/soc0/image_crm_version", "version_diagpkt: could not open image crm version file: %s",
     "version_diagpkt: Unable to read image crm version file: %s", 95, 32, 33},
};

// Skips slots still at -1, so it also serves after only some of the nodes were opened.
void CloseAll(const int* fds, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fds[i] >= 0) sysfs_close(fds[i]);
}

// Fills the entry of image i; false (logged) on any node failure.
bool ReadImage(unsigned i, uint8_t* entry) {
  int fds[4] = {-1, -1, -1, -1};
  fds[0] = sysfs_open(kSelect, O_WRONLY);
  if (fds[0] < 0) {
    ALOGE("version_diagpkt: could not open select image file: %s", std::strerror(errno));
    ALOGE("version_diagpkt: could not open image files %d", i);
    return false;
  }
  for (size_t f = 0; f < 3; ++f) {
    fds[f + 1] = sysfs_open(kFields[f].path, O_RDONLY);
    if (fds[f + 1] < 0) {
      ALOGE(kFields[f].open_error, std::strerror(errno));
      CloseAll(fds, 4);
      ALOGE("version_diagpkt: could not open image files %d", i);
      return false;
    }
  }
  // Indexes run to 31, so two digits and the terminator fit.
  char index[4];
  int n = std::snprintf(index, sizeof index, "%d", i);
  // The selection must precede the reads, because the three nodes report whichever image was
  // selected last. Only the digits are written, not the terminator.
  if (sysfs_write(fds[0], index, static_cast<size_t>(n)) != n) {
    ALOGE("version_diagpkt: Unable to write %d in select image file: %s", i, std::strerror(errno));
    CloseAll(fds, 4);
    return false;
  }
  for (size_t f = 0; f < 3; ++f) {
    if (sysfs_read(fds[f + 1], entry + kFields[f].offset, kFields[f].read) < 0) {
      ALOGE(kFields[f].read_error, std::strerror(errno));
      ALOGE("version_diagpkt: Unable to read image file %d", i);
      CloseAll(fds, 4);
      return false;
    }
    // For the CRM field this is 95 + 33 - 1 = 127, the last byte of the entry.
    entry[kFields[f].offset + kFields[f].size - 1] = '\0';
  }
  CloseAll(fds, 4);
  return true;
}

}  // namespace

// The immediate response goes out before the request length is checked, so a wrong length costs
// the host only the delayed one. That one is sent only when all images could be read.
void* diagpkt_version_handler(void* /*request*/, uint16_t length) {
  void* now = diagpkt_subsys_alloc_v2(kSubsys, 0, 12);
  if (!now) {
    ALOGE("version_diagpkt: could not allocate memory for response");
    return nullptr;
  }
  // Taken before the commit gives the response away; the delayed response needs the same id so the
  // host can match the two.
  uint16_t id = diagpkt_subsys_get_delayed_rsp_id(now);
  diagpkt_commit(now);

  auto* later = static_cast<uint8_t*>(diagpkt_subsys_alloc_v2_delay(kSubsys, 0, id, kDelayedSize));
  if (length != 4 || !later) {
    ALOGE("version_diagpkt: diagpkt allocation failed:%p or wrong pkt_len:%d", static_cast<void*>(later), length);
    diagpkt_free(later);
    return nullptr;
  }
  diagpkt_subsys_set_rsp_cnt(later, 1);
  for (unsigned i = 0; i < kImages; ++i) {
    // Image 31 starts at 14 + 128 * 31 = 3982 and ends at 4110, inside the allocation. One failing
    // image drops the whole delayed response, so no partial table is sent.
    if (!ReadImage(i, later + kTableStart + kEntrySize * i)) {
      ALOGE("version_diagpkt: could not get image version info");
      diagpkt_free(later);
      return nullptr;
    }
  }
  PutU16(later + 12, 0x1001);
  diagpkt_delay_commit(later);
  return nullptr;
}
