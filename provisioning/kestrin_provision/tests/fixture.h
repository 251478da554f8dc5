#pragma once
// A fresh phone whose identity matches the "palduin" row, with a modem, a
// Kestrin chip as the default phone describes it and a matching vendor image.
#include <functional>
#include <string>
#include <vector>

#include "proto/keymaster_sim.pb.h"
#include "proto/kestrin_sim.pb.h"
#include "testkit/device.h"
#include "testkit/run.h"
#include "tamber/app/avb.h"
#include "tamber/app/keymaster.h"
#include "zyb/kestrind_proxy_client.h"
#include "zyb/sim/firmware_image.h"

namespace kptest {

struct Output {
  bool result;
  std::string out, err;
};

// Runs one step in this process and collects what it printed.
Output Capture(const std::function<bool()>& step);

class Phone {
 public:
  Phone();

  testkit::Device dev;
  zyb::sim::ChipDescription chip;
  // The TEE ("default") and StrongBox keymasters, as the default phone has them.
  keymaster_sim::Description tee;
  keymaster_sim::Description strongbox;

  // Writes `chip` as the chip's description (state not yet persisted).
  void SaveChip() const;
  // Writes `tee` and `strongbox` as the keymasters' descriptions.
  void SaveKeymasters() const;
  // The chip's state as persisted, or its initial state.
  zyb::sim::ChipState State() const;
  void SetProperty(const std::string& name, const std::string& value) const;
  void SetModem(const std::string& textproto) const;
  void WriteImage(const std::string& device_path, const std::vector<uint8_t>& bytes) const;
  void Fault(uint32_t app, uint32_t param, uint32_t status, uint32_t after = 0);

  // The app calls the chip answered, in order ("core param 0", "avb.Reset kind=1" ...).
  std::vector<std::string> AppCalls() const;

  testkit::Result Run(const std::vector<std::string>& args) const;

  // An image matching the chip's firmware (epoch 0, 4.2, same timestamp).
  static zyb::sim::ImageSpec MatchingImage(uint32_t size = zyb::sim::kKestrinImageSize);
};

// A phone with an open client to its chip (descriptions as they stand now).
struct Chip {
  explicit Chip(Phone& p) : client(nullptr, 0), avb(client), keymaster(client) {
    p.SaveChip();
    client.Open();
  }
  zyb::KestrindProxyClient client;
  tamber::app::avb::Avb avb;
  tamber::app::keymaster::Keymaster keymaster;
};

constexpr char kKestrinImage[] = "/vendor/firmware/kestrin/ec.bin";

std::string Banner(const std::string& title, bool ok);
// The chip's proof of a provisioned secret, as 64 hexadecimal digits.
std::string PskProofHex(const std::string& secret);
// Everything after the first occurrence of `from` (empty when absent).
std::string After(const std::string& text, const std::string& from);

}  // namespace kptest
