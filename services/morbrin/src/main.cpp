// morbrin: serves the factory diag commands and reboots on request. Diag
// handlers run on the diag library's thread; the only thing they share with
// the wait loop here is the reboot pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "bootselect.h"
#include "cutils/android_reboot.h"
#include "cutils/properties.h"
#include "devroot/devroot.h"
#include "diag/diag.h"
#include "minijail/minijail.h"
#include "morbrin.h"
#include "subsystem_control/subsystem_control.h"

std::atomic<int> g_reboot_pipe_wr{-1};

const char kBootselectPath[] = "/dev/block/bootdevice/by-name/bootselect";
const char kBootselectAltPath[] = "/dev/block/platform/dax_sdcc.1/by-name/bootselect";

int open_bootselect(int flags) {
  int fd = open(devroot::Path(kBootselectPath).c_str(), flags | O_CLOEXEC);
  if (fd < 0) fd = open(devroot::Path(kBootselectAltPath).c_str(), flags | O_CLOEXEC);
  return fd;
}

namespace {

const char kPolicy[] = "/vendor/etc/seccomp_policy/vyo-systemd.policy";
const char kFifoPath[] = "/data/app/morbrin";
constexpr size_t kCmdMax = 19;
constexpr size_t kFifoWord = 9;

const diagpkt_dispatch_entry kVersionEntries[] = {{0, 0, diagpkt_version_handler}};
const diagpkt_dispatch_entry kModeEntries[] = {{53, 53, ffbm_diag_mode_handler}};
const diagpkt_dispatch_entry kEdlEntries[] = {{1, 1, reboot_to_edl}};
const diagpkt_dispatch_entry kTraceEntries[] = {{0x100, 0x160, xtrc_diag_pkt_handler}};
const diagpkt_dispatch_entry kHwAccelEntries[] = {{548, 548, hw_accel_diag_pkt_handler}};
const diagpkt_dispatch_entry kResetEntries[] = {{41, 41, ffbm_diag_reset_handler}};

const diagpkt_dispatch_table kTables[] = {
    {1, DIAG_SUBSYS_CMD_VER_2_F, 99, 1, 0, kVersionEntries},
    {0, DIAG_NO_SUBSYS, 11, 1, 0, kModeEntries},
    {0, DIAG_NO_SUBSYS, 101, 1, 0, kEdlEntries},
    {0, DIAG_NO_SUBSYS, 90, 1, 0, kTraceEntries},
    {0, DIAG_NO_SUBSYS, 18, 1, 0, kHwAccelEntries},
};
const diagpkt_dispatch_table kResetTable = {0, DIAG_NO_SUBSYS, DIAG_NO_SUBSYS, 1, 0, kResetEntries};

void setupminijail(const char* policy) { android::SetUpMinijail(policy, ""); }

// Reads the record; false (logged) when the partition is missing or holds
// less than a whole record.
bool read_bootselect(bootselect_record* rec) {
  base::UniqueFd fd(open_bootselect(O_RDONLY));
  if (!fd.valid()) {
    ALOGE("Can't find/open bootselect node: (%s)", std::strerror(errno));
    return false;
  }
  size_t got = 0;
  while (got < sizeof rec->raw) {
    ssize_t r = read(fd.get(), rec->raw + got, sizeof rec->raw - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENODATA;
      ALOGE("Failed reading bootselect node: (%s)", std::strerror(errno));
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_bootselect(int fd, const bootselect_record& rec) {
  size_t done = 0;
  while (done < sizeof rec.raw) {
    ssize_t w = pwrite(fd, rec.raw + done, sizeof rec.raw - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // The phone reboots right after this; the record must be on the medium.
  return fsync(fd) == 0;
}

// The FIFO node must be ours alone: a FIFO, owned by this service, no access
// for anyone else.
bool private_fifo(const struct stat& st) {
  return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0177) == 0;
}

// 1: FIFO in use, 0: left disabled, -1: start-up fails.
int create_fifo(const std::string& path) {
  if (mkfifo(path.c_str(), S_IFIFO | 0600) == 0) return 1;
  if (errno != EEXIST) {
    ALOGE("Failed to create node: %s", std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !private_fifo(st)) {
    ALOGE("Not using %s: not a FIFO private to this service", path.c_str());
    return 0;
  }
  return 1;
}

int open_fifo(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !private_fifo(st)) {
    ALOGE("Not using %s: not a FIFO private to this service", path.c_str());
    return -1;
  }
  return fd.release();
}

void shutdown_modem_and_reboot(unsigned int cmd, const char* reason) {
  subsystem_control_shutdown(0, nullptr);
  ALOGW("modem shutdown complete");
  sleep(2);
  android_reboot(cmd, 0, reason);
}

// Clears the selection word on the partition and reboots; false (logged)
// when the partition cannot be updated.
bool switch_os(bootselect_record* rec) {
  ALOGI("Got request to switch OS");
  base::UniqueFd fd(open_bootselect(O_RDWR));
  if (!fd.valid()) {
    ALOGE("Can't find/open bootselect node: (%s)", std::strerror(errno));
    return false;
  }
  rec->ClearSelection();
  if (!write_bootselect(fd.get(), *rec)) {
    // The phone's path, whatever root the files live under.
    ALOGE("Failed writing %s: (%s)", kBootselectPath, std::strerror(errno));
    return false;
  }
  fd.reset();
  android_reboot(ANDROID_RB_RESTART, 0, nullptr);
  return true;
}

struct Loop {
  int pipe_rd = -1;
  bool watch_pipe = true;  // false once the pipe reached end of file
  bool fifo_enabled = false;
  std::string fifo_path;
  bootselect_record rec{};
  char cmd[kCmdMax + 1] = {};
  size_t cmd_len = 0;
};

bool ready(const pollfd& p) { return p.revents & (POLLIN | POLLHUP | POLLERR); }

// Reads the pipe's word, if any; false on a read error.
bool read_pipe(Loop& l) {
  while (l.cmd_len < kCmdMax) {
    ssize_t r = read(l.pipe_rd, l.cmd + l.cmd_len, kCmdMax - l.cmd_len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ALOGE("Failed to read command from pipe : %s", std::strerror(errno));
      return false;
    }
    if (r == 0) {
      // The write end is closed for good: stop watching, but keep the read
      // end open so a late handler write cannot raise SIGPIPE.
      l.watch_pipe = false;
      break;
    }
    l.cmd_len += static_cast<size_t>(r);
  }
  if (std::memcmp(l.cmd, "reboot", 7) == 0) {
    ALOGW("Got request to reboot.Shutting down modem");
    shutdown_modem_and_reboot(ANDROID_RB_RESTART, nullptr);
  } else if (std::memcmp(l.cmd, "edl-reboot", 11) == 0) {
    ALOGW("Got request for EDL reboot.Shutting down modem");
    shutdown_modem_and_reboot(ANDROID_RB_RESTART2, "edl");
  }
  return true;
}

// One turn of the wait loop; false when a bootselect update failed.
bool turn(Loop& l) {
  pollfd fds[2];
  nfds_t n = 0;
  int pipe_i = -1, fifo_i = -1, fifo_fd = -1;
  if (l.watch_pipe) {
    fds[n] = {l.pipe_rd, POLLIN, 0};
    pipe_i = static_cast<int>(n++);
  }
  if (l.fifo_enabled) {
    fifo_fd = open_fifo(l.fifo_path);
    if (fifo_fd >= 0) {
      fds[n] = {fifo_fd, POLLIN, 0};
      fifo_i = static_cast<int>(n++);
    }
  }
  bool updated = true;
  if (poll(fds, n, -1) < 0) {
    ALOGE("Failed to poll: %s", std::strerror(errno));
  } else if (pipe_i < 0 || !ready(fds[pipe_i]) || read_pipe(l)) {
    if (fifo_i >= 0 && ready(fds[fifo_i])) {
      char word[kFifoWord] = {};
      errno = 0;
      ssize_t r = read(fifo_fd, word, sizeof word);
      if (r <= 0) {
        ALOGE("Failed to read command from pipe : %s", std::strerror(errno));
      } else {
        word[r - 1] = '\0';
        if (std::memcmp(word, "switchos", kFifoWord) == 0) updated = switch_os(&l.rec);
      }
    }
  }
  if (fifo_fd >= 0) close(fifo_fd);
  l.cmd_len = 0;
  return updated;
}

}  // namespace

int main() {
  setupminijail(devroot::Path(kPolicy).c_str());

  Loop l;
  l.fifo_path = devroot::Path(kFifoPath);
  if (read_bootselect(&l.rec) && (l.rec.flags() & kBootselectFifoEnabled)) {
    if (l.rec.signature() == kBootselectSignature && l.rec.version() == kBootselectVersion) {
      int made = create_fifo(l.fifo_path);
      if (made < 0) return -1;
      l.fifo_enabled = made > 0;
    } else {
      ALOGE("bootselect signature or version mis-matched!");
    }
  }

  ALOGI("Starting zarn system daemon");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ALOGE("Failed to create pipe: %s", std::strerror(errno));
    return -1;
  }
  l.pipe_rd = fds[0];
  g_reboot_pipe_wr.store(fds[1]);

  if (!Diag_LSM_Init(nullptr)) {
    ALOGE(" Diag_LSM_Init failed : %d\n", 0);
    close(fds[0]);
    close(g_reboot_pipe_wr.exchange(-1));
    return -1;
  }
  for (const auto& t : kTables) diagpkt_tbl_reg(&t);

  char bootmode[PROPERTY_VALUE_MAX];
  property_get("ro.bootmode", bootmode, "");
  if (std::strncmp(bootmode, "ffbm", 4) == 0 || std::strncmp(bootmode, "vost", 4) == 0) {
    ALOGI("ffbm mode detected.Registering mode reset handler");
    diagpkt_tbl_reg(&kResetTable);
  }

  for (;;) {
    if (turn(l)) {
      ALOGE("Unrecognised command");
    } else {
      ALOGE("Error updating bootselect partition");
    }
  }
}
