// uevents of the USB gadget: NUL-separated "action@path" then KEY=value
// texts, as the kernel sends them.
#include <cstdio>
#include <cstring>

#include "brantle.h"

// The process-wide state of brantle.h.
ccid_uim_state_type ccid_uim_state;

// The new pending state from one uevent, or the old one.
int ccid_uim_parse_uevent(const char* buf, size_t len, int pending) {
  size_t off = strlen(buf) + 1;  // the action and path
  if (off >= len) {
    fprintf(stderr, "INFO:  Ignoring event \n");
    return pending;
  }
  const char *subsystem = nullptr, *name = nullptr, *state = nullptr;
  while (off < len) {
    const char* kv = buf + off;
    if (strncmp(kv, "SUBSYSTEM=", 10) == 0) subsystem = kv + 10;
    if (strncmp(kv, "SWITCH_NAME=", 12) == 0) name = kv + 12;
    if (strncmp(kv, "SWITCH_STATE=", 13) == 0) state = kv + 13;
    off += strlen(kv) + 1;
  }
  if (subsystem && name && state && strcmp(subsystem, "switch") == 0 && strcmp(name, "usb_configuration") == 0) {
    int next = state[0] == '0' ? USB_STATE_NOT_CONFIGURED : state[0] == '1' ? USB_STATE_CONFIGURED : USB_STATE_ERROR;
    fprintf(stderr, "INFO:  New usb_state: 0x%x \n", next);
    return next;
  }
  fprintf(stderr, "INFO:  Ignoring event \n");
  return pending;
}
