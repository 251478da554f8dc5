// brantle: start-up, the USB state machine and the uevent loop. A
// termination signal only records itself in a pipe the loop watches; the
// clean-up runs here, on the main thread, with no lock held.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brantle.h"
#include "devroot/devroot.h"
#include "usbgadget/usbgadget.h"

namespace {

// Turns changes of the USB state into open device nodes and SAP connection requests. main checks
// the slot, sets up the modem client, the signals and the event registration, reads the current
// USB state and hands it to the loop. The loop acts only when the pending state differs from the
// recorded one, then sleeps until a uevent or a signal arrives. Shared state is changed under
// ccid_mutex once callbacks and readers can run, and a fatal error after the slot check leads to
// ccid_uim_cleanup, which does not return.
const char kUsbStatePath[] = "/sys/class/android_usb/android0/state";
const char kBulkNode[] = "/dev/ccid_bulk";
const char kCtrlNode[] = "/dev/ccid_ctrl";
constexpr size_t kUeventMax = 1023;

// Only write is called, which is allowed in a signal handler. errno is restored because the
// interrupted code may be about to read it. The pipe does not block, so a full pipe cannot stall
// the handler.
void ccid_uim_signal_handler(int signal_number) {
  int saved = errno;
  int s = signal_number;
  (void)!write(ccid_uim_state.signal_pipe[1], &s, sizeof s);
  errno = saved;
}

bool ccid_uim_init_signals() {
  // The pipe must exist before the handlers are installed, since the handler writes to it.
  if (pipe2(ccid_uim_state.signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = ccid_uim_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  return true;
}

// The whole argument is a decimal 0 or 1.
bool parse_slot(const char* arg, long* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(arg, &end, 10);
  // main prints the value as an int, so it is clamped to that range first: 99999999999 becomes
  // 2147483647. The value is stored before the checks so that a rejected argument can still be
  // reported.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) v = v > 0 ? INT_MAX : INT_MIN;
  *value = v;
  if (!*arg) return false;
  // Refuses forms that strtol accepts, such as " 1", "+1" or "1x". Leading zeros pass, so "01" is
  // slot 1.
  for (const char* p = arg; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return v == 0 || v == 1;
}

// The two failures differ. A file that cannot be opened counts as not configured and the service
// goes on, while a failed read gives USB_STATE_ERROR, which ends the service in
// ccid_uim_handle_usb_state.
int ccid_uim_read_usb_state() {
  int fd = open(devroot::Path(kUsbStatePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "ERROR: Error opening %s: %s\n", kUsbStatePath, strerror(errno));
    return USB_STATE_NOT_CONFIGURED;
  }
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  // close may change errno, so the read's error is kept for the message.
  int err = errno;
  close(fd);
  if (n < 0) {
    fprintf(stderr, "ERROR: Error reading %s: %s\n", kUsbStatePath, strerror(err));
    return USB_STATE_ERROR;
  }
  fprintf(stderr, "INFO:  Read config string: %s \n", buf);
  // Comparing only the first 10 characters ignores the newline that may follow the word.
  int state = strncmp(buf, "CONFIGURED", 10) == 0 ? USB_STATE_CONFIGURED : USB_STATE_NOT_CONFIGURED;
  fprintf(stderr, "INFO:  usb_state: 0x%x \n", state);
  return state;
}

bool ccid_uim_init_usb_socket() {
  int fd = uevent_socket();
  if (fd < 0) {
    fprintf(stderr, "ERROR: Unable to create USB event socket: %s\n", strerror(errno));
    return false;
  }
  if (uevent_bind(fd, static_cast<uint32_t>(getpid()), 0xFFFFFFFF) != 0) {
    fprintf(stderr, "ERROR: Unable to bind USB event socket: %s\n", strerror(errno));
    close(fd);
    return false;
  }
  // The socket is published only once it is bound. From then on ccid_uim_cleanup closes it.
  pthread_mutex_lock(&ccid_uim_state.ccid_mutex);
  ccid_uim_state.usb_event_socket = fd;
  pthread_mutex_unlock(&ccid_uim_state.ccid_mutex);
  return true;
}

// Opens a node and starts its reader; false (logged) on failure. Caller
// holds the mutex.
bool open_node(const char* path, int ccid_uim_state_type::*fd, pthread_t ccid_uim_state_type::*thread,
               bool ccid_uim_state_type::*running, bool ccid_uim_state_type::*joinable, void* (*reader)(void*),
               const char* open_error, const char* start_error) {
  ccid_uim_state_type& s = ccid_uim_state;
  // A node that is already open keeps its reader, so a repeated CONFIGURED state does not start a
  // second one.
  if (s.*fd >= 0) return true;
  // A reader that ended at end of file is joined before the next starts;
  // it no longer takes the mutex.
  if (s.*joinable) {
    pthread_join(s.*thread, nullptr);
    // Cleared so that neither a later open nor ccid_uim_cleanup joins the same thread twice.
    s.*joinable = false;
  }
  s.*fd = usbgadget_open(path, O_RDWR);
  if (s.*fd < 0) {
    fprintf(stderr, "%s", open_error);
    return false;
  }
  if (!ccid_uim_start_thread(&(s.*thread), reader)) {
    fprintf(stderr, "%s", start_error);
    usbgadget_close(s.*fd);
    // With the descriptor back at -1, the next CONFIGURED state tries this node again.
    s.*fd = -1;
    return false;
  }
  // The caller's mutex makes the descriptor, thread id and flags appear together to anyone who
  // takes the lock.
  s.*running = true;
  s.*joinable = true;
  return true;
}

// Acts on a new USB state. Caller holds the mutex; false when the service
// must end.
bool ccid_uim_handle_usb_state(int state) {
  ccid_uim_state_type& s = ccid_uim_state;
  switch (state) {
    case USB_STATE_NOT_CONFIGURED: {
      fprintf(stderr, "ERROR: SAP disconnected notify DTR change \n");
      // This state closes no node and leaves sap_state alone; DTR is read only for the log.
      uint32_t dtr = ccid_uim_read_dtr();
      fprintf(stderr, "INFO:  DTR value returned: 0x%x\n", dtr);
      if (dtr != 0) fprintf(stderr, "ERROR: DTR not cleared, ignoring USB state \n");
      return true;
    }
    case USB_STATE_CONFIGURED: {
      fprintf(stderr, "INFO:  sap_state: 0x%x \n", s.sap_state);
      // The bulk node is opened first. If the control node then fails, the bulk node stays open
      // and the next attempt goes straight on to the control node.
      bool opened = open_node(kBulkNode, &ccid_uim_state_type::bulk_fd, &ccid_uim_state_type::bulk_thread,
                              &ccid_uim_state_type::bulk_thread_running, &ccid_uim_state_type::bulk_thread_joinable,
                              ccid_uim_bulk_thread, "ERROR: Could not open CCID_UIM_TTY_DEVNODE_STR_BULK ! \n",
                              "ERROR: Could not start ccid_uim_bulk_thread ! \n") &&
                    open_node(kCtrlNode, &ccid_uim_state_type::ctrl_fd, &ccid_uim_state_type::ctrl_thread,
                              &ccid_uim_state_type::ctrl_thread_running, &ccid_uim_state_type::ctrl_thread_joinable,
                              ccid_uim_ctrl_thread, "ERROR: Could not open CCID_UIM_TTY_DEVNODE_STR_CTRL ! \n",
                              "ERROR: Could not start ccid_uim_ctrl_thread ! \n");
      if (!opened) {
        fprintf(stderr, "ERROR: Could not open device nodes! \n");
        return true;
      }
      uint32_t dtr = ccid_uim_read_dtr();
      fprintf(stderr, "INFO:  DTR value returned: 0x%x\n", dtr);
      // A connection is requested only with DTR at exactly 1 and no SAP connection yet. A DTR that
      // cannot be read comes back as 0 and so also ends here.
      if (dtr != 1)
        fprintf(stderr, "ERROR: DTR not set, ignoring USB state \n");
      else if (s.sap_state == SAP_STATE_CONNECTED)
        fprintf(stderr, "INFO:  sap_state is already connected, ignoring USB state\n");
      else
        ccid_uim_send_sap_connect(s.ccid_uim_slot, true);
      return true;
    }
    case USB_STATE_ERROR: fprintf(stderr, "ERROR: CCID_UIM_USB_STATE_ERROR ! Exiting daemon ...\n"); return false;
    default: fprintf(stderr, "ERROR: Unsupported usb_state ! \n"); return true;
  }
}

[[noreturn]] void ccid_uim_event_loop(int pending) {
  ccid_uim_state_type& s = ccid_uim_state;
  for (;;) {
    pthread_mutex_lock(&s.ccid_mutex);
    // usb_state starts at 0, which is none of the defined states, so the state read by main is
    // acted on in the first pass just like a later event.
    if (pending != s.usb_state) {
      s.usb_state = pending;
      fprintf(stderr, "INFO:  Found USB event: 0x%x \n", pending);
      if (!ccid_uim_handle_usb_state(pending)) {
        // ccid_uim_cleanup locks this mutex itself and would deadlock if it were still held.
        pthread_mutex_unlock(&s.ccid_mutex);
        ccid_uim_cleanup(0);
      }
    }
    // The descriptor is copied so that poll can wait without the mutex, leaving it free for the
    // readers and callbacks.
    int fd = s.usb_event_socket;
    pthread_mutex_unlock(&s.ccid_mutex);

    // Wait for a uevent or a termination signal.
    pollfd p[2] = {{fd, POLLIN, 0}, {s.signal_pipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "ERROR: Error receiving USB event (%s) \n", strerror(errno));
      ccid_uim_cleanup(0);
    }
    // The signal pipe is looked at before the socket, so termination wins over a waiting uevent.
    if (p[1].revents & POLLIN) {
      int signal_number = 0;
      if (read(s.signal_pipe[0], &signal_number, sizeof signal_number) == sizeof signal_number)
        ccid_uim_cleanup(signal_number);
      continue;
    }
    // Errors and hang-ups go on to recv as well, so that its result decides what happens.
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    char buf[kUeventMax + 1] = {};
    // The zeroed buffer is one byte larger than the longest read, so buf[n] is NUL even for 1023
    // bytes, as ccid_uim_parse_uevent requires.
    ssize_t n = recv(fd, buf, kUeventMax, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "ERROR: Error receiving USB event (%s) \n", strerror(errno));
      ccid_uim_cleanup(0);
    }
    fprintf(stderr, "INFO:  Received (0x%x) bytes on USB event socket \n", static_cast<unsigned>(n));
    if (n == 0 || static_cast<size_t>(n) > kUeventMax) {
      fprintf(stderr, "ERROR: Invalid input: buffer_ptr = %p, buffer_len: 0x%x \n", static_cast<void*>(buf),
              static_cast<unsigned>(n));
      continue;
    }
    // A uevent is a series of NUL-terminated strings, so the log shows only the first; the length
    // covers them all.
    fprintf(stderr, "INFO:  Read config string: %s , length: 0x%x \n", buf, static_cast<unsigned>(n));
    pending = ccid_uim_parse_uevent(buf, static_cast<size_t>(n), pending);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "ERROR: Running updated brantle - 04 Apr ! \n");
    fprintf(stderr, "ERROR: Slot-id not provided for brantle ! \n");
    fprintf(stderr, "ERROR: brantle <slot_id> \n");
    fprintf(stderr, "ERROR: For e.g  brantle 0  or  brantle 1 \n");
    fprintf(stderr, "ERROR: Note: Run only 1 instance of brantle for either of the slot \n");
    return 0;
  }
  long slot = 0;
  if (!parse_slot(argv[1], &slot)) {
    fprintf(stderr, "ERROR: Valid slot id values are 0 or 1 only - Entered slot: %d \n", static_cast<int>(slot));
    return 0;
  }
  // Set before the client exists because the card status check and the indication handler use it
  // to pick their slot.
  ccid_uim_state.ccid_uim_slot = static_cast<uint8_t>(slot);
  fprintf(stderr, "INFO:  Running brantle for slot: %d \n", ccid_uim_state.ccid_uim_slot);

  if (!ccid_uim_init_zpi()) {
    fprintf(stderr, "ERROR: ccid_uim_init_zpi failed ! \n");
    ccid_uim_cleanup(0);
  }
  if (!ccid_uim_init_signals()) ccid_uim_cleanup(0);
  // Needs the handle from ccid_uim_init_zpi. It may also set sap_state, which the loop's first
  // pass consults before asking for a connection.
  if (!ccid_uim_zpi_register_events()) {
    fprintf(stderr, "ERROR: ccid_uim_zpi_register_events failed ! \n");
    ccid_uim_cleanup(0);
  }
  int pending = ccid_uim_read_usb_state();
  if (!ccid_uim_init_usb_socket()) {
    fprintf(stderr, "ERROR: ccid_uim_init_usb_socket failed ! \n");
    ccid_uim_cleanup(0);
  }
  ccid_uim_event_loop(pending);
}
