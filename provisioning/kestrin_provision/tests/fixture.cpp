/*
 * Sets up the simulated phone that the tests run against and turns what a step prints into values
 * they can compare. The constructor loads chip and keymaster descriptions from the source tree
 * into messages, then writes them out with properties, modem data and a vendor image. Tests edit
 * those messages in memory, so an edit reaches the simulated device only after a save. Results
 * come back as persisted chip state, journal lines or captured output.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <google/protobuf/text_format.h>

#include "devroot/sim.h"
#include "keymaster/sim_keymaster.h"
#include "zyb/sim/paths.h"

namespace kptest {
namespace {

// A failed read is recorded as a test failure naming the file, but the caller still gets a string
// and goes on.
std::string SourceFile(const std::string& rel) {
  std::string text;
  EXPECT_TRUE(devroot::sim::ReadFile(std::string(TESTKIT_SOURCE_DIR) + "/" + rel, &text)) << rel;
  return text;
}

}  // namespace

// GoogleTest allows one capturer per stream at a time, so a step must not call Capture itself.
Output Capture(const std::function<bool()>& step) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool r = step();
  Output o{r, testing::internal::GetCapturedStdout(), ""};
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

Phone::Phone() {
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(SourceFile("device/sim/kestrin.textproto"), &chip));
  SaveChip();
  EXPECT_TRUE(
      google::protobuf::TextFormat::ParseFromString(SourceFile("device/sim/keymaster/default.textproto"), &tee));
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(SourceFile("device/sim/keymaster/strongbox.textproto"),
                                                            &strongbox));
  SaveKeymasters();
  dev.Write("/sim/properties",
            "ro.product.brand=brenmoor\n"
            "ro.product.device=palduin\n"
            "ro.product.name=palduin\n"
            "ro.product.manufacturer=Brenmoor\n"
            "ro.product.model=Velmo Alvesk\n"
            "ro.serialno=SER123\n"
            "init.svc.vendor.init_kestrin=stopped\n");
  SetModem("service { name: \"dms\" id: 2 instance: 0 }\nimei: \"358240051111110\"\nmeid: \"A0000012345678\"\n");
  auto image = zyb::sim::BuildImage(MatchingImage());
  WriteImage(kKestrinImage, image);
}

// ASSERT leaves only this function; after a failed save the caller continues.
void Phone::SaveChip() const { ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, chip)); }

void Phone::SaveKeymasters() const {
  ASSERT_TRUE(devroot::sim::SaveTextProto(keymaster_sim::DescriptionPath("default"), tee));
  ASSERT_TRUE(devroot::sim::SaveTextProto(keymaster_sim::DescriptionPath("strongbox"), strongbox));
}

// The fallback is the in-memory description, so unsaved edits to chip.initial() show here.
zyb::sim::ChipState Phone::State() const {
  zyb::sim::ChipState s;
  if (!devroot::sim::LoadTextProto(zyb::sim::kStatePath, &s)) s = chip.initial();
  return s;
}

// Appends a line and keeps the old ones, so setting a name twice leaves both lines. The existing
// text must end in a newline.
void Phone::SetProperty(const std::string& name, const std::string& value) const {
  dev.Write("/sim/properties", dev.Read("/sim/properties") + name + "=" + value + "\n");
}

void Phone::SetModem(const std::string& textproto) const { dev.Write("/sim/modem.textproto", textproto); }

void Phone::WriteImage(const std::string& device_path, const std::vector<uint8_t>& bytes) const {
  dev.Write(device_path, std::string(bytes.begin(), bytes.end()));
}

// Adds to earlier faults and saves the chip at once. `after` counts the calls answered first: with
// 3, blocks 0 to 2 pass and the next call fails.
void Phone::Fault(uint32_t app, uint32_t param, uint32_t status, uint32_t after) {
  auto* f = chip.add_fault();
  f->set_app(app);
  f->set_param(param);
  f->set_status(status);
  f->set_after(after);
  SaveChip();
}

// Keeps the part before " -> " and skips journal lines without an arrow.
std::vector<std::string> Phone::AppCalls() const {
  std::vector<std::string> calls;
  for (const auto& l : dev.JournalOf("zyb")) {
    auto arrow = l.find(" -> ");
    if (arrow != std::string::npos) calls.push_back(l.substr(0, arrow));
  }
  return calls;
}

testkit::Result Phone::Run(const std::vector<std::string>& args) const {
  return testkit::Run("kestrin_provision", args, {"", 30, {}});
}

zyb::sim::ImageSpec Phone::MatchingImage(uint32_t size) {
  zyb::sim::ImageSpec spec;
  spec.size = size;
  zyb::sim::HeaderWords w;
  w.major = 4;
  w.minor = 2;
  w.timestamp = 1700000000;
  spec.rw_a = w;
  spec.rw_b = w;
  spec.version_text = "0.4.2/kestrin-default";
  return spec;
}

std::string Banner(const std::string& title, bool ok) {
  return "\n == " + title + " " + (ok ? "SUCCEEDED" : "FAILED") + " ==\n\n";
}

// HMAC-SHA256 keyed with the secret, as 64 lower-case hex digits. sizeof counts the closing NUL,
// so 21 bytes are hashed; strlen would give another digest.
std::string PskProofHex(const std::string& secret) {
  static const char kCheck[] = "kestrin-psk-proof-v1";  // the firmware's text, with its NUL
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(kCheck),
       sizeof kCheck, md, &n);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

std::string After(const std::string& text, const std::string& from) {
  auto at = text.find(from);
  return at == std::string::npos ? "" : text.substr(at + from.size());
}

}  // namespace kptest
