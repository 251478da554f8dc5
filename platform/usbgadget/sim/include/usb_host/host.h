#pragma once
// The USB host side of the simulated CCID gadget, for tests, the ccid_host
// tool and the PC/SC adapter: listens on the nodes, answers the ioctls
// (DTR, slot-change notifications), writes the gadget state file and sends
// kernel uevents.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb_host/wire.h"

namespace usb_host {

using Bytes = std::vector<uint8_t>;

// "6f..." -> bytes; false on odd length or a non-hex character.
bool ParseHex(const std::string& text, Bytes* out);
std::string Hex(const Bytes& bytes);

// A uevent of the USB configuration switch with SWITCH_STATE=state.
std::string UsbConfigurationEvent(const std::string& state);

class Host {
 public:
  enum Node { kBulk = 0, kCtrl = 1 };

  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listens on both nodes and the ioctl channel under the current device
  // root; false when a socket cannot be bound.
  bool Listen();

  // Value the DTR query answers (1 = set).
  void SetDtr(uint32_t dtr);
  // Makes the DTR query fail.
  void FailIoctls(bool fail);

  // Gadget state file content, written atomically.
  static bool WriteState(const std::string& content);
  // Sends one uevent, retrying until the program has bound its socket.
  static bool SendUevent(const std::string& event, double timeout_s = 20);
  // State file and uevent together: "CONFIGURED" and state 1, or
  // "DISCONNECTED" and state 0.
  static bool SetConfigured(bool configured);

  // Waits until the program has opened the node n times in all.
  bool WaitOpened(Node node, int times, double timeout_s);
  int Opened(Node node);
  // Closes the host end of the node's current connection: the program's
  // reader sees end of file.
  void Drop(Node node);
  // Waits until the program has closed its end of the node (end of file).
  bool WaitClosed(Node node, double timeout_s);

  bool Send(Node node, const Bytes& message);
  // Next message from the program on the node; false on time-out or a
  // closed connection.
  bool Next(Node node, Bytes* message, double timeout_s);

  // Slot-change notifications, in order.
  bool NextNotification(Bytes* message, double timeout_s);
  // DTR queries answered so far.
  int DtrQueries();
  bool WaitDtrQueries(int n, double timeout_s);

 private:
  void Loop();
  void Serve(int fd);

  std::mutex mu_;
  std::condition_variable cv_;
  int listen_[3] = {-1, -1, -1};  // bulk, ctrl, ioctl
  int conn_[2] = {-1, -1};
  int opened_[2] = {0, 0};
  int wake_[2] = {-1, -1};
  uint32_t dtr_ = 0;
  bool fail_ioctls_ = false;
  int dtr_queries_ = 0;
  std::deque<Bytes> notifications_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace usb_host
