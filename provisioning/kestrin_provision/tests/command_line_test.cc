// The command line, the task chosen and the banner, through the built program.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>
#include <sstream>

#include "fixture.h"
#include "tamber/app/avb.h"
#include "zyb/status.h"

namespace kptest {
namespace {

// A set, because the tests don't rely on the order in which the program lists the types.
const std::set<std::string> kTypes = {"palduin", "quintaro", "hepwin",  "trazzle", "orbisk", "wenlott",
                                      "kelvarn", "joskar",   "zumbrel", "ostrinay", "pemberk", "dolvane",
                                      "thessip", "calvorn",  "lissard", "quorrel"};

// Cuts at each separator and keeps empty pieces, so empty text gives one empty string. The
// separator must not be empty, or the search would never advance.
std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + sep.size())
    parts.push_back(text.substr(at, next - at));
  parts.push_back(text.substr(at));
  return parts;
}

// The usage text with the device types in the order the program lists them.
std::string UsageText(const std::vector<std::string>& keys) {
  std::string list;
  for (size_t i = 0; i < keys.size(); ++i) list += (i ? " | " : "") + keys[i];
  return "\nUsage:\n\n"
         "  --help        -- display this information\n"
         "  --rma         -- provision devices ids only (skip pre-shared secret provisioning)\n"
         "  --commit      -- go to production mode\n"
         "  --attest      -- Only validate attestation chain\n"
         "  --attest-fix  -- Validate or provision keymaster certificate\n"
         "  --cert-path   -- Specify the path to a single certificate file (use together with --attest-fix)\n"
         "  --state       -- Dump AVB/Keymaster state from kestrin\n"
         "  --fix-psk-sync  -- Sync the kestrin/tz preshared key (only use for EVT)\n"
         "  --reset-locks -- Only reset kestrin avb locks\n"
         "\nProvision the following device type:\n"
         "  --type <" + list + ">\n\n\n";
}

// Device types as the usage lists them.
std::vector<std::string> ListedTypes(const std::string& err) {
  // Takes what stands between the opening of the type line and its closing bracket. The order is
  // kept, since the expected usage text is rebuilt from it.
  std::string line = After(err, "  --type <");
  return Split(line.substr(0, line.find(">\n")), " | ");
}

bool ChipOpened(const Phone& p) {
  for (const auto& l : p.dev.JournalOf("zyb"))
    if (l.find("kestrind open") != std::string::npos) return true;
  return false;
}

// There are two groups of errors. Unknown options, missing option values and invalid types are
// found while the command line is parsed, before the chip is opened. A missing --type or
// --cert-path is noticed only after connecting, hence the separate flag in each row.
TEST(CommandLine, UsageErrorsPrintUsageWithoutBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // what precedes the usage on standard error ("" for none we own)
    bool connects;
  } cases[] = {
      {{"--help"}, "", false},
      {{"--bogus"}, "", false},
      {{"-t"}, "", false},
      {{"--type"}, "", false},
      {{"--type", "Palduin", "--fix-psk-sync"}, "Invalid device type Palduin, expected one of ", false},
      {{"--state", "--type", "nope"}, "Invalid device type nope, expected one of ", false},
      {{}, "--type must be specified\n", true},
      {{"--rma", "--commit"}, "--type must be specified\n", true},
      {{"--type", "palduin", "--attest-fix"}, "--cert-path must be specified along with --attest-fix\n", true},
  };
  for (const auto& c : cases) {
    Phone p;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = p.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("=="), std::string::npos) << r.out;
    auto keys = ListedTypes(r.err);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), kTypes);
    // The set above would hide a type listed twice; comparing the number of entries catches that.
    EXPECT_EQ(keys.size(), kTypes.size());
    std::string usage = UsageText(keys);
    ASSERT_GE(r.err.size(), usage.size());
    // Only the end of the stream is compared, because the option parser may print a message of its
    // own first, and its wording isn't under test.
    EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
    if (c.first_line.rfind("Invalid", 0) == 0) {
      std::string quoted;
      // The message quotes the types in the same order as the usage, so it is rebuilt from the
      // listed keys: 'a' or 'b' or 'c'.
      for (size_t i = 0; i < keys.size(); ++i) quoted += (i ? " or '" : "'") + keys[i] + "'";
      EXPECT_EQ(r.err, c.first_line + quoted + "\n" + usage);
    } else if (!c.first_line.empty()) {
      EXPECT_EQ(r.err, c.first_line + usage);
    }
    EXPECT_EQ(ChipOpened(p), c.connects);
  }
}

// Rows with two flags settle which one names the run: --reset-locks and --state win over
// --fix-psk-sync, and --attest over --attest-fix. --rma and --commit leave the title at
// "Provisioning".
TEST(CommandLine, UnreachableDaemonFailsWithTheTitleOfTheFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string title;
  } cases[] = {
      {{}, "Provisioning"},
      {{"--rma", "--commit", "--type", "palduin"}, "Provisioning"},
      {{"--fix-psk-sync", "--reset-locks"}, "Reset AVB Locks"},
      {{"--fix-psk-sync", "--state"}, "Dump AVB state"},
      {{"--attest-fix", "--attest"}, "Attestation Check"},
      {{"--attest-fix"}, "Attestation Fix"},
      {{"--fix-psk-sync"}, "Sync Preshared Secret"},
  };
  for (const auto& c : cases) {
    Phone p;
    p.chip.set_daemon_unreachable(true);
    p.SaveChip();
    SCOPED_TRACE(c.title);
    auto r = p.Run(c.args);
    EXPECT_EQ(r.status, 1);
    // Several rows lack --type or --cert-path, yet no usage appears: the connection is tried
    // before those options are required. Unlike a usage error, this failure does print the banner.
    EXPECT_EQ(r.out, "Couldn't connect to kestrin.\n" + Banner(c.title, false));
    EXPECT_EQ(r.err, "Failed to open kestrind client\n");
  }
}

TEST(CommandLine, StateDumpsPskLineIdentityAndLocksOnAFreshChip) {
  Phone p;
  // The extra positional argument is ignored and doesn't turn the run into a usage error.
  auto r = p.Run({"--state", "--type", "palduin", "stray-argument"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            " == Kestrin PSK set: NO==\n"
            "Current count of supported device IDs: 16\n"
            "\nKestrin state   :\n"
            "Version         : 1\n"
            "Bootloader state: 0\n"
            "Production state: 0\n"
            "Number of locks : 4\n"
            "         Lock[0]: 0\n"
            "         Lock[1]: 0\n"
            "         Lock[2]: 0\n"
            "         Lock[3]: 0\n" +
                Banner("Dump AVB state", true));
  // The identity goes to standard error, apart from the state itself, so it is only searched for
  // there.
  EXPECT_NE(r.err.find("Device ID {\n  Brand: brenmoor\n"), std::string::npos) << r.err;
}

TEST(CommandLine, StateWithPskSyncRunsOnlyTheSync) {
  Phone p;
  // No --type is given and none is demanded. --state still decides the title and the PSK line, but
  // neither the device ID count nor the lock dump appears.
  auto r = p.Run({"--state", "--fix-psk-sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, " == Kestrin PSK set: NO==\n" + Banner("Dump AVB state", false));
  EXPECT_NE(r.err.find("SyncPresharedSecret: not built"), std::string::npos) << r.err;
}

TEST(CommandLine, ResetLocksUnlocksEverythingAndDumps) {
  Phone p;
  p.chip.mutable_initial()->set_locks(std::string("\x01\x01\x01\x01", 4));
  // Production mode and version 7 differ from a fresh chip. Finding them unchanged in the dump
  // shows that the reset clears the locks and nothing else.
  p.chip.mutable_initial()->set_production(true);
  p.chip.mutable_initial()->set_avb_version(7);
  p.SaveChip();
  auto r = p.Run({"--reset-locks", "--type", "palduin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(After(r.out, "Resetting AVB locks...\n"),
            "\nKestrin state   :\nVersion         : 7\nBootloader state: 0\nProduction state: 1\n"
            "Number of locks : 4\n         Lock[0]: 0\n         Lock[1]: 0\n         Lock[2]: 0\n"
            "         Lock[3]: 0\n" +
                Banner("Reset AVB Locks", true));
  EXPECT_EQ(p.State().locks(), std::string(4, '\0'));
}

TEST(CommandLine, FailedResetStillDumps) {
  Phone p;
  // The uneven pattern 1 0 0 1 can't be mistaken for a cleared or a fully locked chip. Seeing it
  // in the dump proves that the refused reset changed nothing and that the state was read all the
  // same.
  p.chip.mutable_initial()->set_locks(std::string("\x01\x00\x00\x01", 4));
  p.Fault(zyb::kAvbAppId, tamber::app::avb::kReset, zyb::kAppBusy);
  auto r = p.Run({"--reset-locks", "--type", "palduin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("AVB failed to reset locks: " + zyb::StatusCodeString(zyb::kAppBusy) +
                       "\nFailed to ResetLocks\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("         Lock[0]: 1\n         Lock[1]: 0\n         Lock[2]: 0\n         Lock[3]: 1\n" +
                       Banner("Reset AVB Locks", false)),
            std::string::npos)
      << r.out;
}

// Hashes each value behind a one-byte length, so "SER123" contributes 06 and its six characters.
// The values used here are far shorter than 256 bytes, so the length fits without wrapping.
std::string CarrierHash(const std::vector<std::string>& values) {
  std::string data;
  for (const auto& v : values) data += static_cast<char>(v.size()) + v;
  uint8_t md[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

TEST(CommandLine, ProvisioningRunsItsStepsInOrderUpToTheKeymaster) {
  Phone p;
  // The reverse of the wanted result. The reset clears boot and owner, and the two lock calls then
  // set carrier and device, which gives 01 01 00 00. A reset after the locking would undo it.
  p.chip.mutable_initial()->set_locks(std::string("\x00\x00\x01\x01", 4));
  p.SaveChip();
  auto r = p.Run({"--type", "palduin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Current count of supported device IDs: 16\n"
            "Reset AVB locks...\n"
            "Resetting AVB locks...\n"
            "Provisioning AVB locks...\n"
            "Generating carrier lock device id hash...\n"
            "  Adding 'brenmoor' to device id hash\n"
            "  Adding 'palduin' to device id hash\n"
            "  Adding 'palduin' to device id hash\n"
            "  Adding 'SER123' to device id hash\n"
            "  Adding '358240051111110' to device id hash\n"
            "  Adding 'Brenmoor' to device id hash\n"
            "  Adding 'Velmo Alvesk' to device id hash\n"
            "Locking the carrier lock...\n"
            "Locking the device lock...\n"
            "Provisioning keymaster...\n" +
                Banner("Provisioning", false));
  EXPECT_NE(r.err.find("ProvisionKeymaster: not built in this version\n"), std::string::npos) << r.err;
  // The reads of the core parameters come before the first change to the chip, and the list ends
  // with the device lock, so no further application call follows it.
  EXPECT_EQ(p.AppCalls(), (std::vector<std::string>{"core param 0", "core param 7", "core param 10", "avb.Reset kind=1",
                                             "avb.CarrierLock", "avb.SetDeviceLock lock=1"}));
  auto state = p.State();
  EXPECT_EQ(state.locks(), std::string("\x01\x01\x00\x00", 4));
  EXPECT_EQ(state.carrier_device_data(),
            CarrierHash({"brenmoor", "palduin", "palduin", "SER123", "358240051111110", "Brenmoor", "Velmo Alvesk"}));
}

TEST(CommandLine, AttestModesStopAfterTheFirmwareCheck) {
  for (bool fix : {false, true}) {
    Phone p;
    std::vector<std::string> args = {"--type", "palduin", fix ? "--attest-fix" : "--attest"};
    // --attest-fix is refused without a certificate path, so only that mode gets one.
    if (fix) args.insert(args.end(), {"--cert-path", "/data/certs.bin"});
    auto r = p.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Current count of supported device IDs: 16\n" +
                         Banner(fix ? "Attestation Fix" : "Attestation Check", false));
    EXPECT_NE(r.err.find(fix ? "MaybeProvisionKeymasterCertificates: not built"
                             : "ValidateKeymasterAttestation: not built"),
              std::string::npos);
    // Neither attestation mode may touch the verified-boot application, so no line of the journal
    // may mention one of its calls.
    for (const auto& l : p.dev.JournalOf("zyb")) EXPECT_EQ(l.find("avb."), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace kptest
