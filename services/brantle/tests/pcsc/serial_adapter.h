#pragma once
// Plays a serial smart-card reader on a pseudo-terminal for the host's
// PC/SC driver and turns its frames into brantle's bulk messages. A frame
// is 0x03 0x06, one CCID message, and the XOR of all bytes before it; the
// reader echoes each frame it takes and sends 0x80 while it waits. The
// few reader-level exchanges the driver makes on its own (firmware query,
// notification mode, PPS) are answered here.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "usb_host/host.h"

namespace pcsc_peer {

class SerialAdapter {
 public:
  explicit SerialAdapter(usb_host::Host* host) : host_(host) {}
  ~SerialAdapter();
  SerialAdapter(const SerialAdapter&) = delete;
  SerialAdapter& operator=(const SerialAdapter&) = delete;

  // Opens the pseudo-terminal and starts serving it.
  bool Start();
  // The terminal the driver opens.
  const std::string& device() const { return device_; }

  // One bulk exchange with brantle, beside the driver's (benchmarks);
  // false when no reply came.
  bool Exchange(const usb_host::Bytes& message, usb_host::Bytes* reply);

  // Bulk messages forwarded to brantle, and the time spent waiting for
  // their replies (brantle and the modem stand-in behind it).
  uint64_t forwarded() const { return forwarded_; }
  double brantle_seconds() const { return brantle_ns_ / 1e9; }

 private:
  void Loop();
  bool Answer(const usb_host::Bytes& message, usb_host::Bytes* reply);
  void Write(const usb_host::Bytes& bytes);

  usb_host::Host* host_;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string device_;
  std::thread thread_;
  std::mutex bulk_mu_;  // one exchange on the bulk node at a time
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> brantle_ns_{0};
};

// A private pcscd with the adapter's terminal as its only reader: its own
// reader configuration folder, and /run/pcscd bound to a folder of its own
// in a private mount namespace. Clients reach it through socket().
class Pcscd {
 public:
  ~Pcscd();
  // Empty when it can run here, else why not (not root, no namespace, no
  // pcscd or driver).
  static std::string Unavailable();
  // Starts it in dir for the reader on device; false with *why.
  bool Start(const std::string& dir, const std::string& device, std::string* why);
  void Stop();
  std::string socket() const { return run_ + "/pcscd.comm"; }
  // Seconds from the start until its socket accepted a connection.
  double startup_seconds() const { return startup_s_; }

 private:
  pid_t pid_ = -1;
  std::string run_;
  double startup_s_ = 0;
};

}  // namespace pcsc_peer
