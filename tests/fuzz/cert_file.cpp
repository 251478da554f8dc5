// The certificate file of kestrin_provision --attest-fix --cert-path and
// the chip's replies to the blocks sent from it. Byte 0 odd: the file as
// given; even: its trailing SHA-256 is made to match, so the blocks and
// the replies (the rest of the input) are reached.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>

#include <algorithm>

#include "fuzzkit.h"
#include "keymaster_steps.h"
#include "zyb/tamber_client_interface.h"

namespace {

constexpr size_t kFileSize = 7168;

class FuzzedChip : public zyb::TamberClientInterface {
 public:
  explicit FuzzedChip(FuzzedDataProvider* in) : in_(in) {}
  void Open() override {}
  bool IsOpen() override { return true; }
  void Close() override {}
  uint32_t CallApp(uint32_t, uint16_t, const std::vector<uint8_t>&, std::vector<uint8_t>* reply,
                   size_t max_reply) override {
    uint32_t status = in_->ConsumeBool() ? in_->ConsumeIntegral<uint32_t>() : 0;
    *reply = in_->ConsumeBytes<uint8_t>(in_->ConsumeIntegralInRange<size_t>(0, std::min<size_t>(max_reply, 64)));
    return status;
  }

 private:
  FuzzedDataProvider* in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    // No StrongBox: the attestation check fails and the file is read.
    fuzzkit::Remove("/sim/keymaster/strongbox.textproto");
    return true;
  }();
  (void)ready;
  FuzzedDataProvider in(data, size);
  bool as_given = in.ConsumeBool();
  std::vector<uint8_t> file = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kFileSize));
  if (!as_given) {
    file.resize(kFileSize, 0);
    SHA256(file.data(), kFileSize - SHA256_DIGEST_LENGTH, file.data() + kFileSize - SHA256_DIGEST_LENGTH);
  }
  fuzzkit::Write("/data/local/tmp/certs.bin", file.data(), file.size());
  FuzzedChip chip(&in);
  kestrin_provision::MaybeProvisionKeymasterCertificates(chip, nullptr, nullptr, "/data/local/tmp/certs.bin");
  return 0;
}
