#pragma once
// What crosses between the simulated USB gadget and the USB host (tests,
// ccid_host, the PC/SC adapter). Under the device root:
//   /dev/ccid_bulk, /dev/ccid_ctrl  SOCK_SEQPACKET sockets the host listens
//                                   on; one CCID message per packet
//   /sim/ccid_ioctl.sock            SOCK_SEQPACKET: one IoctlRequest in,
//                                   one IoctlReply out, per connection
//   /sim/uevent.sock                SOCK_DGRAM bound by the program: one
//                                   kernel uevent per datagram
//   /sys/class/android_usb/android0/state  the gadget state file
#include <stdint.h>

namespace usb_host {

constexpr char kBulkNode[] = "/dev/ccid_bulk";
constexpr char kCtrlNode[] = "/dev/ccid_ctrl";
constexpr char kIoctlSocket[] = "/sim/ccid_ioctl.sock";
constexpr char kUeventSocket[] = "/sim/uevent.sock";
constexpr char kStateFile[] = "/sys/class/android_usb/android0/state";

constexpr uint32_t kIoctlGetDtr = 0x80044303;
constexpr uint32_t kIoctlNotifySlotChange = 0x40044301;

struct IoctlRequest {
  uint32_t request;
  uint8_t buf[4];
  char node[32];  // device path of the node the ioctl was made on
};

struct IoctlReply {
  int32_t result;  // 0, or a negative errno
  uint8_t buf[4];
};

}  // namespace usb_host
