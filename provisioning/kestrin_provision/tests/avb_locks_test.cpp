// Verified-boot locks, their validation and the production commit.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "avb_locks.h"
#include "fixture.h"
#include "tamber/app/avb.h"
#include "zyb/kestrind_proxy_client.h"
#include "zyb/status.h"

namespace kptest {
namespace {

using namespace tamber::app::avb;
using kestrin_provision::DeviceId;

// The result is the raw 32 digest bytes, not hex text, so it can be compared directly with the
// device data fields of the chip state.
std::string Sha256(const std::string& data) {
  uint8_t md[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// Brand and manufacturer differ only in the case of the first letter, so a hash that swaps the two
// or folds case won't match. Tests that need other identifiers change a copy of this identity.
DeviceId Palduin() {
  DeviceId id;
  id.brand = "brenmoor";
  id.device = id.product = "palduin";
  id.serial_num = "SER123";
  id.manufacturer = "Brenmoor";
  id.model = "Velmo Alvesk";
  id.imei = "358240051111110";
  id.meid = "A0000012345678";
  return id;
}

std::string Status(uint32_t s) { return zyb::StatusCodeString(s); }

TEST(AvbLocks, CarrierLockIsBoundToTheDeviceIdHash) {
  struct Case {
    const char* what;
    std::string imei, meid, serial;
    // The IMEI if there is one, otherwise the MEID. With neither, an empty value still takes fifth
    // place, so the hash covers seven values in each case.
    std::string fifth;  // the value hashed in fifth place
  } cases[] = {
      {"imei", "358240051111110", "A0000012345678", "SER123", "358240051111110"},
      {"meid when no imei", "", "A0000012345678", "SER123", "A0000012345678"},
      {"both empty", "", "", "SER123", ""},
      {"length modulo 256", "1", "", std::string(300, 'S'), "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    // Carrier and device start unlocked, boot and owner locked. The final 01 01 01 01 then shows
    // both that the first two were set and that the last two were left alone. The explicit length
    // is needed because the text begins with zero bytes, which would otherwise end it at once.
    p.chip.mutable_initial()->set_locks(std::string("\x00\x00\x01\x01", 4));
    Chip chip(p);
    DeviceId id = Palduin();
    id.imei = c.imei;
    id.meid = c.meid;
    id.serial_num = c.serial;
    auto o = Capture([&] { return kestrin_provision::ProvisionAvbLocks(chip.client, id); });
    ASSERT_TRUE(o.result) << o.err;
    const std::string values[] = {"brenmoor", "palduin", "palduin", c.serial, c.fifth, "Brenmoor", "Velmo Alvesk"};
    std::string data, adding;
    for (const auto& v : values) {
      // The length is stored in one byte and wraps, while the value itself goes in whole: the
      // 300-character serial number contributes 300 & 0xFF = 44 followed by all 300 characters. An
      // empty value contributes a single zero byte.
      data += static_cast<char>(v.size() & 0xFF) + v;
      adding += "  Adding '" + v + "' to device id hash\n";
    }
    EXPECT_EQ(o.out, "Generating carrier lock device id hash...\n" + adding +
                         "Locking the carrier lock...\nLocking the device lock...\n");
    EXPECT_EQ(o.err, "");
    auto state = p.State();
    EXPECT_EQ(state.carrier_device_data(), Sha256(data));
    EXPECT_EQ(state.locks(), std::string("\x01\x01\x01\x01", 4));  // boot and owner untouched
  }
}

TEST(AvbLocks, LockFailuresStopTheStep) {
  {
    Phone p;
    p.Fault(zyb::kAvbAppId, kCarrierLock, zyb::kAppTimeout);
    Chip chip(p);
    auto o = Capture([&] { return kestrin_provision::ProvisionAvbLocks(chip.client, Palduin()); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "AVB failed to set carrier lock: " + Status(zyb::kAppTimeout) + "\nFailed to SetCarrierLock\n");
    EXPECT_EQ(o.out.find("Locking the device lock"), std::string::npos);
    // A call that a fault answers isn't listed, so an empty list means that no other application
    // call got through, before or after the refused carrier lock.
    EXPECT_TRUE(p.AppCalls().empty());
  }
  {
    Phone p;
    // The carrier lock comes first and succeeds here, so the failure leaves the step half done.
    p.Fault(zyb::kAvbAppId, kSetDeviceLock, zyb::kAppSpecificBase + 3);
    Chip chip(p);
    auto o = Capture([&] { return kestrin_provision::ProvisionAvbLocks(chip.client, Palduin()); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err,
              "AVB failed to update device lock: " + Status(zyb::kAppSpecificBase + 3) + "\nFailed to SetDeviceLock\n");
    // This must be an ASSERT, because indexing the first byte below relies on the string not being
    // empty.
    ASSERT_FALSE(p.State().locks().empty());
    // The first byte is the carrier lock. It stays set after the device lock fails: the step
    // doesn't roll back what it has already locked.
    EXPECT_EQ(p.State().locks()[0], 1);
  }
}

TEST(AvbLocks, StateOfUnexpectedShapeFailsTheDump) {
  struct Case {
    std::string locks;
    int count_override;  // -1: none
    uint32_t fault;
    std::string error;
  } cases[] = {
      {std::string(3, '\0'), -1, 0, "There are unexpected locks which might be a problem\n"},
      {std::string(5, '\0'), -1, 0, "There are unexpected locks which might be a problem\n"},
      {std::string(3, '\0'), 4, 0, "Number of locks is inconsistent\n"},
      {std::string(5, '\0'), 4, 0, "Number of locks is inconsistent\n"},
      {std::string(4, '\0'), -1, zyb::kAppRpc, "AVB failed to get current state: " + Status(zyb::kAppRpc) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Phone p;
    p.chip.mutable_initial()->set_locks(c.locks);
    // The override makes the reported count disagree with the bytes delivered. Three bytes
    // reported as three are "unexpected locks", but three bytes reported as four are
    // "inconsistent", so the two checks can be told apart by their messages.
    if (c.count_override >= 0) p.chip.set_number_of_locks_override(static_cast<uint32_t>(c.count_override));
    if (c.fault) p.Fault(zyb::kAvbAppId, kGetState, c.fault);
    p.SaveChip();
    auto r = p.Run({"--state", "--type", "palduin"});
    EXPECT_EQ(r.status, 1);
    // Standard error first carries the device identity block, which closes with a brace. Only the
    // text after it belongs to the state dump.
    EXPECT_EQ(After(r.err, "}\n"), c.error);
    // The failure banner directly follows the device ID count, so none of the state lines are
    // printed when the state is refused.
    EXPECT_EQ(r.out, " == Kestrin PSK set: NO==\nCurrent count of supported device IDs: 16\n" +
                         Banner("Dump AVB state", false));
  }
  Phone p;
  Chip chip(p);
  // The array has room for four locks, but the call below announces only 3. The announced size
  // decides, and it is too small for the chip's four locks.
  uint8_t locks[4];
  auto o =
      Capture([&] { return kestrin_provision::GetAvbState(chip.avb, nullptr, nullptr, nullptr, nullptr, locks, 3); });
  EXPECT_FALSE(o.result);
  EXPECT_EQ(o.err, "Insufficient buffer size to return locks\n");
  // A null lock buffer of size 0 means that the caller doesn't want the locks. It succeeds even
  // though 0 is less than four, and the other outputs may be null too.
  o = Capture([&] { return kestrin_provision::GetAvbState(chip.avb, nullptr, nullptr, nullptr, nullptr, nullptr, 0); });
  EXPECT_TRUE(o.result);
}

// Rows with several wrong locks pin down the order of the checks: carrier, device, owner, then
// boot. With 00 00 01 01 all four are wrong and the carrier is named; with 01 01 01 01 the owner
// is named before the boot lock. The row starting with 07 gets as far as the device lock, so a
// nonzero value other than 1 also counts as locked.
TEST(AvbLocks, ValidationOrder) {
  struct Case {
    const char* locks;  // carrier, device, boot, owner
    std::string message;
    bool ok;
  } cases[] = {
      {"\x01\x01\x00\x00", "Validated the locks are in the expected state\n", true},
      {"\x00\x00\x01\x01", "Carrier lock wasn't locked as expected\n", false},
      {"\x07\x00\x01\x01", "Device lock wasn't locked as expected\n", false},
      {"\x01\x01\x01\x01", "Owner lock wasn't unlocked as expected\n", false},
      {"\x01\x01\x01\x00", "Boot lock wasn't unlocked as expected\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Phone p;
    // The length is given because the patterns contain zero bytes; without it, 01 01 00 00 would
    // shrink to two locks.
    p.chip.mutable_initial()->set_locks(std::string(c.locks, 4));
    Chip chip(p);
    auto o = Capture([&] { return kestrin_provision::ValidateLocks(chip.avb); });
    EXPECT_EQ(o.result, c.ok);
    // Success is announced on standard output and the reason for a refusal on standard error, so
    // the stream to compare depends on the outcome.
    EXPECT_EQ(c.ok ? o.out : o.err, c.message);
  }
}

TEST(AvbLocks, ValidationBeforeCommitChecksTheCarrierKey) {
  {
    Phone p;
    // Carrier and device locked, boot and owner unlocked is the pattern the lock check accepts.
    // With another one the validation ends before it reaches the carrier key.
    p.chip.mutable_initial()->set_locks(std::string("\x01\x01\x00\x00", 4));
    Chip chip(p);
    auto o =
        Capture([&] { return kestrin_provision::ValidateProvisioningBeforeCommit(chip.client, nullptr, nullptr); });
    // The chip accepts the fixed test signature; the attestation check comes next.
    EXPECT_EQ(o.out, "Validated the locks are in the expected state\nValidated the carrier lock key\n");
    // This line is part of a successful run although it goes to standard error, so an empty error
    // stream can't be used as the sign of success here.
    EXPECT_EQ(o.err, "Validated PROD cert attestation on PVT chip fusing\n");
    EXPECT_TRUE(o.result);
  }
  {
    // Firmware with another carrier-unlock key refuses the test signature.
    Phone p;
    p.chip.mutable_initial()->set_locks(std::string("\x01\x01\x00\x00", 4));
    // The public half of a production key takes the place of the carrier-unlock key. The fixed
    // signature no longer verifies, and the chip answers with application-specific status 1.
    p.chip.set_carrier_unlock_key_pem(p.chip.production_key(0).public_key_pem());
    Chip chip(p);
    auto o =
        Capture([&] { return kestrin_provision::ValidateProvisioningBeforeCommit(chip.client, nullptr, nullptr); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "AVB failed to validate carrier lock key: " + Status(zyb::kAppSpecificBase + 1) + "\n");
  }
  {
    Phone p;  // unlocked chip: no key test at all
    Chip chip(p);
    auto o =
        Capture([&] { return kestrin_provision::ValidateProvisioningBeforeCommit(chip.client, nullptr, nullptr); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "Carrier lock wasn't locked as expected\n");
    EXPECT_EQ(p.AppCalls(), std::vector<std::string>{"avb.GetState"});
  }
}

// Each field is a tag byte, a length byte and the text: tag 0 for the serial number, tag 1 for the
// model. "SER123" and "Velmo Alvesk" give 00 06 SER123 01 0C Velmo Alvesk before hashing. The
// leading zero is built with a count, since a "\0" literal would convert to an empty string.
std::string ProductionHash(const std::string& serial, const std::string& model) {
  return Sha256(std::string(1, '\0') + static_cast<char>(serial.size()) + serial + '\x01' +
                static_cast<char>(model.size()) + model);
}

TEST(AvbCommit, SwitchesToProductionWithTheResetHash) {
  for (uint32_t selector : {1u, 2u}) {
    SCOPED_TRACE(selector);
    Phone p;
    // The chip names the selector in its reset challenge, and the commit then tests the production
    // key with the fixed signature for that selector. Running both values covers both signatures.
    p.chip.mutable_initial()->set_reset_selector(selector);
    Chip chip(p);
    auto o = Capture([&] { return kestrin_provision::CommitAllProvisioningOfKestrin(chip.client, Palduin()); });
    EXPECT_TRUE(o.result) << o.err;
    EXPECT_EQ(o.out, "Production challange using selector " + std::to_string(selector) +
                         "\nValidated the production key\nGenerating production reset data...\n"
                         "  Adding 'SER123' to production reset data\n"
                         "  Adding 'Velmo Alvesk' to production reset data\n"
                         "Switching to production mode\nValidated the reset challenge\n");
    EXPECT_EQ(o.err, "");
    auto state = p.State();
    EXPECT_TRUE(state.production());
    EXPECT_EQ(state.reset_device_data(), ProductionHash("SER123", "Velmo Alvesk"));
    // The order matters: the key is proven before the switch to production, and the challenge is
    // read a second time afterwards to confirm that the chip kept the reset hash.
    EXPECT_EQ(p.AppCalls(), (std::vector<std::string>{"avb.GetResetChallenge",
                                                      "avb.ProductionResetTest selector=" + std::to_string(selector),
                                                      "avb.SetProduction", "avb.GetResetChallenge"}));
  }
}

TEST(AvbCommit, RefusalsAndFailures) {
  struct Case {
    const char* what;
    std::function<void(Phone&)> setup;
    std::string err;
    // Tells on which side of the switch the run failed. It is false up to and including a refused
    // SetProduction, and true when only the second challenge read went wrong.
    bool production_after;
  } cases[] = {
      {"selector 0", [](Phone& p) { p.chip.mutable_initial()->set_reset_selector(0); },
       "Unkonwn reset challenge selector requested: 0\n", false},
      {"selector 3", [](Phone& p) { p.chip.mutable_initial()->set_reset_selector(3); },
       "Unkonwn reset challenge selector requested: 3\n", false},
      {"challenge fails", [](Phone& p) { p.Fault(zyb::kAvbAppId, kGetResetChallenge, zyb::kAppBusy); },
       "AVB failed to get reset challenge: " + Status(zyb::kAppBusy) + "\n", false},
      {"other production key",
       [](Phone& p) {
         // Exchanges the selectors of the two keys, so the fixed signature for either selector
         // meets the wrong key and is refused before the switch.
         p.chip.mutable_production_key(0)->set_selector(2);
         p.chip.mutable_production_key(1)->set_selector(1);
       },
       "AVB failed to validate production key: " + Status(zyb::kAppSpecificBase + 1) + "\n", false},
      {"set production fails", [](Phone& p) { p.Fault(zyb::kAvbAppId, kSetProduction, zyb::kAppIo); },
       "AVB failed to set production mode: " + Status(zyb::kAppIo) + "\n", false},
      {"re-check fails", [](Phone& p) { p.Fault(zyb::kAvbAppId, kGetResetChallenge, zyb::kAppTimeout, 1); },
       "AVB failed to get reset challenge: " + Status(zyb::kAppTimeout) + "\nThis device is likely bricked :'(\n",
       true},
      {"re-check sees other device data",
       [](Phone& p) {
         // This canned reply answers GetResetChallenge. Its selector is a supported one, so the
         // commit goes ahead; its device data is 32 'x' bytes instead of the hash, which only the
         // comparison after the switch notices.
         GetResetChallengeResponse challenge;
         challenge.set_selector(1);
         challenge.set_device_data(std::string(32, 'x'));
         auto* o = p.chip.add_reply();
         o->set_app(zyb::kAvbAppId);
         o->set_param(kGetResetChallenge);
         o->set_data(challenge.SerializeAsString());
       },
       "Reset challenge is not reporting the correct device data\nThis device is likely bricked :'(\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    c.setup(p);
    Chip chip(p);
    auto o = Capture([&] { return kestrin_provision::CommitAllProvisioningOfKestrin(chip.client, Palduin()); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(p.State().production(), c.production_after);
    // A prefix test that picks the "selector 0" and "selector 3" rows. An unsupported selector
    // must end the commit right after the first read, with neither a key test nor a switch.
    if (std::string(c.what).rfind("selector", 0) == 0) {
      EXPECT_EQ(p.AppCalls(), std::vector<std::string>{"avb.GetResetChallenge"});
    }
  }
}

TEST(AvbCommit, ResetChallengeAndProductionKeyChecks) {
  Phone p;
  p.chip.mutable_initial()->set_reset_selector(1);
  p.chip.mutable_initial()->set_reset_device_data(std::string(32, 'd'));
  Chip chip(p);
  struct Case {
    uint32_t selector;
    std::string data;
    std::string message;
    bool ok;
  } cases[] = {
      {1, std::string(32, 'd'), "Validated the reset challenge\n", true},
      {2, std::string(32, 'd'), "Reset challenge is using the wrong selector: 1 not 2\n", false},
      {1, std::string(32, 'e'), "Reset challenge is not reporting the correct device data\n", false},
      {1, std::string(31, 'd'), "Reset challenge is not reporting the correct device data\n", false},
  };
  // The row with selector 2 shows the chip's selector before the expected one in its message. The
  // row of 31 bytes is a true prefix of the chip's 32, so it proves that the length is compared as
  // well as the content.
  for (const auto& c : cases) {
    std::vector<uint8_t> expected(c.data.begin(), c.data.end());
    auto o = Capture([&] { return kestrin_provision::ValidateResetChallenge(chip.avb, c.selector, expected); });
    EXPECT_EQ(o.result, c.ok);
    EXPECT_EQ(c.ok ? o.out : o.err, c.message);
  }
  // Only selectors 1 and 2 have a fixed signature; their neighbours on both sides are refused.
  for (uint32_t selector : {0u, 3u}) {
    auto o = Capture([&] { return kestrin_provision::ValidateProductionKey(chip.avb, selector); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "No NullSig for selector " + std::to_string(selector) + "\n");
  }
  // The chip's own challenge uses selector 1 here, yet testing key 2 succeeds: the check follows
  // its argument, not the selector the chip currently reports.
  auto o = Capture([&] { return kestrin_provision::ValidateProductionKey(chip.avb, 2); });
  EXPECT_TRUE(o.result) << o.err;
}

}  // namespace
}  // namespace kptest
