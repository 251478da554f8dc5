#pragma once
// The USB gadget as a program on the phone sees it: the CCID function's
// character nodes with their ioctls, and the kernel's uevent socket.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens a gadget node ("/dev/ccid_bulk", "/dev/ccid_ctrl") as open(2)
// does: a descriptor, or -1 with errno.
int usbgadget_open(const char* device_path, int flags);

// ioctl(2) on an open node with a 4-byte buffer: 0, or -1 with errno.
int usbgadget_ioctl(int fd, unsigned long request, void* buf);

// Writes to an open node as write(2) does; the bytes of one call are one
// message to the host.
long usbgadget_write(int fd, const void* buf, unsigned long length);

// Wakes a thread blocked reading the node: its read returns 0.
int usbgadget_wake(int fd);

// Closes a node opened above.
int usbgadget_close(int fd);

// The kernel object uevent socket (netlink family 16, datagram socket,
// protocol 15): a descriptor that poll(2) and recv(2) take, or -1.
int uevent_socket(void);

// Binds it with a port id and the multicast groups to receive: 0, or -1
// with errno.
int uevent_bind(int fd, uint32_t port_id, uint32_t groups);

#ifdef __cplusplus
}
#endif
