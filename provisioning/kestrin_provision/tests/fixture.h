#pragma once
// A fresh phone whose identity matches the "palduin" row, with a modem, a
// Kestrin chip as the default phone describes it and a matching vendor image.
#include <string>
#include <vector>

#include "proto/kestrin_sim.pb.h"
#include "testkit/device.h"
#include "testkit/run.h"
#include "zyb/sim/firmware_image.h"

namespace kptest {

class Phone {
 public:
  Phone();

  testkit::Device dev;
  zyb::sim::ChipDescription chip;

  // Writes `chip` as the chip's description (state not yet persisted).
  void SaveChip() const;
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

constexpr char kKestrinImage[] = "/vendor/firmware/kestrin/ec.bin";

std::string Banner(const std::string& title, bool ok);
// Everything after the first occurrence of `from` (empty when absent).
std::string After(const std::string& text, const std::string& from);

}  // namespace kptest
