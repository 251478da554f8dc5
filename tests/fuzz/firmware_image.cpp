// A co-processor firmware image (RW headers and version trailers) and the
// chip's replies, as the firmware currency check reads them. The input
// fills the image from its first header on; replies come from the rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>

#include "firmware_check.h"
#include "fuzzkit.h"
#include "zyb/app_client.h"
#include "zyb/tamber_client_interface.h"

namespace {

class FuzzedChip : public zyb::TamberClientInterface {
 public:
  explicit FuzzedChip(FuzzedDataProvider* in) : in_(in) {}
  void Open() override {}
  bool IsOpen() override { return true; }
  void Close() override {}
  uint32_t CallApp(uint32_t, uint16_t, const std::vector<uint8_t>&, std::vector<uint8_t>* reply,
                   size_t max_reply) override {
    uint32_t status = in_->ConsumeBool() ? 0 : in_->ConsumeIntegral<uint32_t>();
    *reply = in_->ConsumeBytes<uint8_t>(in_->ConsumeIntegralInRange<size_t>(0, max_reply));
    return status;
  }

 private:
  FuzzedDataProvider* in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool ferromont = in.ConsumeBool();
  size_t image_size = ferromont ? 0x100000 : 0x80000;
  size_t half = image_size / 2;
  // Headers sit on 16 KiB steps of either half.
  size_t at = in.ConsumeIntegralInRange<size_t>(0, 3) * 0x4000 + (in.ConsumeBool() ? half : 0);
  std::vector<uint8_t> image(image_size, 0xFF);
  std::vector<uint8_t> region = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
  std::copy(region.begin(), region.begin() + static_cast<ptrdiff_t>(std::min(region.size(), image_size - at)),
            image.begin() + static_cast<ptrdiff_t>(at));
  fuzzkit::Write("/vendor/firmware/kestrin/ec.bin", image.data(), image.size());
  auto loaded = kestrin_provision::read_image_from_file("/vendor/firmware/kestrin/ec.bin");
  if (!loaded.second) return 0;
  FuzzedChip chip(&in);
  zyb::AppClient app(chip, 0);
  bool newer = false;
  std::string expected;
  kestrin_provision::do_newer_rw(app, loaded.first, &newer, &expected);
  kestrin_provision::EnsureKestrinIsUpdated(chip, std::chrono::milliseconds(0));
  return 0;
}
