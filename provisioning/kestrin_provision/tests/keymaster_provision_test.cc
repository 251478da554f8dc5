// Device IDs and the chip-fusing check, the attestation chain check and the
// certificate file repair.
#include <gtest/gtest.h>

#include <chrono>

#include "certs.h"
#include "firmware_check.h"
#include "fixture.h"
#include "keymaster/sim_keymaster.h"
#include "keymaster_steps.h"
#include "zyb/status.h"

namespace kptest {
namespace {

namespace km = tamber::app::keymaster;
namespace zs = zyb::sim;

constexpr char kLeaf[] = "/CN=Android Keystore Key";
constexpr char kIntermediate[] = "/O=Factory Suite/CN=Attestation CA";

// A phone whose chip already holds the TEE's secret, so that only the
// agreement runs (no output of its own).
Phone& Quiet(Phone& p) {
  // The property is written at once, but the secret changes only p.chip in memory. Call this
  // before building Chip from the phone.
  p.SetProperty("ro.hardware.keystore", "sentrel");
  p.chip.mutable_initial()->set_psk(p.tee.preshared_secret());
  p.chip.mutable_initial()->set_psk_set(true);
  return p;
}

// A Ferromont image of the chip's flavour; file: its name under the ferromont folder.
void UseFerromont(Phone& p, uint32_t key_id, uint32_t family, uint32_t flavour, const std::string& file) {
  // The Phone constructor wrote a Kestrin image; it has to go so that the Ferromont image is the
  // one found.
  p.dev.Remove(kKestrinImage);
  // Both slots on the chip get the same three words as both slots of the image below. If the two
  // sides differed, the image would no longer match the chip's firmware.
  for (auto* h : {p.chip.mutable_initial()->mutable_rw_a(), p.chip.mutable_initial()->mutable_rw_b()}) {
    h->set_key_id(key_id);
    h->set_family_word(family);
    h->set_flavour_word(flavour);
  }
  auto spec = Phone::MatchingImage(zs::kFerromontImageSize);
  for (auto* w : {&spec.rw_a, &spec.rw_b}) {
    w->key_id = key_id;
    w->family_word = family;
    w->flavour_word = flavour;
  }
  p.WriteImage("/vendor/firmware/ferromont/" + file, zs::BuildImage(spec));
}

// The firmware check, which finds the image kind and the chip's flavour for
// the fusing check of the same run.
void CheckFirmware(Chip& chip) {
  // ASSERT returns from this helper only, so the calling test still runs on after a failed check.
  auto o = Capture([&] { return kestrin_provision::EnsureKestrinIsUpdated(chip.client, std::chrono::milliseconds(50)); });
  ASSERT_TRUE(o.result) << o.err;
}

// Each row runs on a fresh phone and expects either a line on stdout or one on stderr. A Kestrin
// image with revision DVT or PROTO accepts fusing 2 and prints the number. Other revisions count
// as PVT, including the empty one and lower-case "dvt1.0", so the match is case-sensitive.
TEST(ChipFusing, ByImageKindAndHardware) {
  struct Flavour {
    uint32_t key_id, flavour;
    const char* file;
  };
  // The two key ids split the flavours: pemberk and mini-proto share one, proto10, proto11 and evt
  // the other. kNone has zero words, so even on Ferromont the revision property decides.
  const Flavour kNone{0, 0, "ec.bin"}, kPemberk{0x952B3485, 0x6D7E8386, "pemberk.ec.bin"},
      kMiniProto{0x952B3485, 0xF73E3BB3, "mini-proto.ec.bin"}, kProto10{0x68F379BD, 0x6CEB9E9A, "proto10.ec.bin"},
      kProto11{0x68F379BD, 0x599B15CD, "proto11.ec.bin"}, kEvt{0x68F379BD, 0xB80795DC, "evt.ec.bin"};
  // For a Ferromont image with a known flavour, the flavour's name replaces the revision: the
  // pemberk rows set EVT1.0 but expect "pemberk" in the message. PVT fusing depends on the image
  // kind too: 2 passes on Kestrin and fails on Ferromont, where 5 passes.
  struct Case {
    bool ferromont;
    Flavour flavour;
    std::string revision;
    uint32_t fusing;
    std::string out, err;  // the fusing line
  } cases[] = {
      {false, kNone, "DVT1.0", 2, "Detected hardware revision: DVT1.0 and kestrin chip fusing 2\n", ""},
      {false, kNone, "PROTO1.0", 2, "Detected hardware revision: PROTO1.0 and kestrin chip fusing 2\n", ""},
      {false, kNone, "DVT1.0", 1, "", "Invalid chip fusing: 1 for detected hardware: DVT1.0\n"},
      {false, kNone, "MP1.0", 2, "Detected hardware revision: MP1.0 and PVT kestrin chip fusing\n", ""},
      {false, kNone, "", 2, "Detected hardware revision:  and PVT kestrin chip fusing\n", ""},
      {false, kNone, "dvt1.0", 5, "", "Expected PVT chip fusing, got: 5 for detected hardware: dvt1.0\n"},
      {true, kPemberk, "EVT1.0", 1, "Detected hardware revision: pemberk and ferromont chip fusing 1\n", ""},
      {true, kPemberk, "EVT1.0", 5, "", "Invalid chip fusing: 5 for detected hardware: pemberk\n"},
      {true, kMiniProto, "", 4, "Detected hardware revision: mini-proto and ferromont chip fusing 4\n", ""},
      {true, kProto10, "", 4, "Detected hardware revision: proto10 and ferromont chip fusing 4\n", ""},
      {true, kProto11, "", 5, "Detected hardware revision: proto11 and ferromont chip fusing 5\n", ""},
      {true, kEvt, "", 4, "", "Invalid chip fusing: 4 for detected hardware: evt\n"},
      {true, kNone, "PVT1.0", 5, "Detected hardware revision: PVT1.0 and PVT kestrin chip fusing\n", ""},
      {true, kNone, "PVT1.0", 2, "", "Expected F_PVT_1 chip fusing, got: 2 for detected hardware: PVT1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    Phone p;
    Quiet(p);
    // An empty revision leaves the property unset, which gives the two spaces in the expected
    // line.
    if (!c.revision.empty()) p.SetProperty("ro.boot.hardware.revision", c.revision);
    if (c.ferromont) UseFerromont(p, c.flavour.key_id, 0x734BA908, c.flavour.flavour, c.flavour.file);
    p.chip.mutable_keymaster()->set_chip_fusing(c.fusing);
    p.chip.mutable_keymaster()->set_nodelocked(true);
    p.SaveKeymasters();
    Chip chip(p);
    CheckFirmware(chip);
    // No row uses 99, so finding it afterwards proves that the output was not written.
    km::ChipFusing fusing = 99;
    bool nodelocked = false;
    auto o = Capture([&] {
      return kestrin_provision::ProvisionKeymaster(chip.client, kestrin_provision::DeviceId(), &fusing, &nodelocked, false);
    });
    EXPECT_EQ(o.result, c.err.empty());
    EXPECT_EQ(o.out, "Provisioning keymaster...\n" + c.out);
    EXPECT_EQ(o.err, c.err);
    // The outputs are set only when the fusing fits.
    EXPECT_EQ(fusing, c.err.empty() ? c.fusing : 99u);
    EXPECT_EQ(nodelocked, c.err.empty());
  }
}

TEST(ChipFusing, DeviceIdsReachTheChip) {
  {
    Phone p;
    Quiet(p);
    p.SaveKeymasters();
    Chip chip(p);
    CheckFirmware(chip);
    // The values differ so that swapped fields would show. The empty seventh one must arrive as an
    // empty entry and not be dropped, which would shift "meid" forward.
    kestrin_provision::DeviceId id{"b", "d", "p", "s", "m", "mo", "", "meid"};
    auto o = Capture([&] { return kestrin_provision::ProvisionKeymaster(chip.client, id, nullptr, nullptr, false); });
    EXPECT_TRUE(o.result) << o.err;
    auto ids = p.State().device_id();
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()),
              (std::vector<std::string>{"b", "d", "p", "s", "m", "mo", "", "meid"}));
  }
  // One of the two numbers is nonzero in each row: status makes the call itself fail, code lets it
  // succeed with an error inside the response.
  struct Case {
    uint32_t status, code;
    std::string err;
  } cases[] = {
      {zyb::kAppChecksum, 0,
       "KM ProvisionDeviceIds() failed with status: " + zyb::StatusCodeString(zyb::kAppChecksum) + "\n"},
      {0, 17, "KM ProvisionDeviceIds() failed with code: 17\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Phone p;
    Quiet(p);
    if (c.status) p.Fault(zyb::kKeymasterAppId, km::kProvisionDeviceIds, c.status);
    if (c.code) {
      km::ProvisionDeviceIdsResponse r;
      r.set_error_code(c.code);
      // A prepared reply stands in for the chip's own answer to this app and param.
      auto* o = p.chip.add_reply();
      o->set_app(zyb::kKeymasterAppId);
      o->set_param(km::kProvisionDeviceIds);
      o->set_data(r.SerializeAsString());
    }
    p.SaveKeymasters();
    Chip chip(p);
    auto o = Capture(
        [&] { return kestrin_provision::ProvisionKeymaster(chip.client, kestrin_provision::DeviceId(), nullptr, nullptr, false); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, c.err);
  }
  {
    // The secret step comes first and stops the rest.
    Phone p;
    // Quiet is left out here, so the secret step has real work to do and meets the TEE's RMA
    // state. The empty call list then shows that no app call was answered.
    p.tee.set_rma(true);
    p.SaveKeymasters();
    Chip chip(p);
    auto o = Capture(
        [&] { return kestrin_provision::ProvisionKeymaster(chip.client, kestrin_provision::DeviceId(), nullptr, nullptr, false); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "GetPreSharedSecret error: -3004\n");
    EXPECT_TRUE(p.AppCalls().empty());
  }
}

}  // namespace
}  // namespace kptest
