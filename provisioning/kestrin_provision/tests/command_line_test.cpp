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

// Runs the built provisioning program against a simulated phone and checks its exit status, its
// exact text on both output streams and what the simulated chip recorded. The helpers build the
// expected text, so a case mostly states only its flags and the parts that vary. The cases follow
// a run from refused arguments and an unreachable daemon, through the single-purpose modes, to
// full provisioning and the switch to production. Simulator settings are made on a Phone before
// its run, and state and journals are read back from the same Phone afterwards.
const std::set<std::string> kTypes = {"palduin", "quintaro", "hepwin",  "trazzle",  "orbisk",  "wenlott",
                                      "kelvarn", "joskar",   "zumbrel", "ostrinay", "pemberk", "dolvane",
                                      "thessip", "calvorn",  "lissard", "quorrel"};

// Cuts text at each occurrence of sep and keeps empty parts, so the result has at least one
// element: "a | b" with " | " gives "a" and "b", and an empty text gives one empty part. The
// separator must not be empty, or the search position would never advance.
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
  // The separator goes before every key but the first, so two keys give "a | b" with nothing
  // trailing.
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
         "  --type <" +
         list + ">\n\n\n";
}

// Device types as the usage lists them.
std::vector<std::string> ListedTypes(const std::string& err) {
  // The list ends at the first ">\n" after the opening "--type <". The other usage lines come
  // before that opening, so they cannot end up in the list.
  std::string line = After(err, "  --type <");
  return Split(line.substr(0, line.find(">\n")), " | ");
}

// Searches the chip's journal for the open entry. It tells a run that was refused while reading
// its arguments from one that got as far as opening the daemon.
bool ChipOpened(const Phone& p) {
  for (const auto& l : p.dev.JournalOf("zyb"))
    if (l.find("kestrind open") != std::string::npos) return true;
  return false;
}

// The cases fall into two groups. An unknown option, a missing value or a bad type name is refused
// before the chip is opened, while a missing --type or --cert-path is only noticed after the
// connection is made. Both groups end with status 1 and the full usage text. The type name is case
// sensitive, as "Palduin" is refused where "palduin" is known.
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
    // A new Phone for each case keeps an open recorded in one case from counting as a connection
    // in the next.
    Phone p;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = p.Run(c.args);
    EXPECT_EQ(r.status, 1);
    // Looking for "==" also rules out the line about the preshared key, which --state prints with
    // the same marks in a run that gets that far.
    EXPECT_EQ(r.out.find("=="), std::string::npos) << r.out;
    auto keys = ListedTypes(r.err);
    // The set comparison ignores order but would also hide a name listed twice. The size check
    // after it catches that.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), kTypes);
    EXPECT_EQ(keys.size(), kTypes.size());
    std::string usage = UsageText(keys);
    // Stops the test before the subtraction below. With a shorter error text the unsigned
    // difference would wrap round and substr would throw instead of reporting a plain failure.
    ASSERT_GE(r.err.size(), usage.size());
    EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
    // An rfind limited to position 0 is a prefix test. These messages also quote the list of
    // types, so they need a longer expected text than the other fixed lines.
    if (c.first_line.rfind("Invalid", 0) == 0) {
      std::string quoted;
      // Builds 'a' or 'b' or 'c' in the order of the usage list, which ties the two lists the
      // program prints to the same order.
      for (size_t i = 0; i < keys.size(); ++i) quoted += (i ? " or '" : "'") + keys[i] + "'";
      EXPECT_EQ(r.err, c.first_line + quoted + "\n" + usage);
    } else if (!c.first_line.empty()) {
      // The whole error text is compared here. Cases with an empty first_line skip this, and only
      // the end of their output is checked.
      EXPECT_EQ(r.err, c.first_line + usage);
    }
    EXPECT_EQ(ChipOpened(p), c.connects);
  }
}

// When several mode flags are given, the title shows which one wins: --reset-locks and --state
// each beat --fix-psk-sync, and --attest beats --attest-fix, whatever their order on the command
// line. The empty argument list fails on the connection and not on the missing --type, so the
// daemon is tried first.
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
    // The connection message goes to standard output ahead of the failure banner, while the reason
    // goes to standard error. Both streams are compared in full, so no usage text may appear.
    EXPECT_EQ(r.out, "Couldn't connect to kestrin.\n" + Banner(c.title, false));
    EXPECT_EQ(r.err, "Failed to open kestrind client\n");
  }
}

// A word that belongs to no option is ignored, as the run still succeeds. The state goes to
// standard output and the device identity to standard error, which is why the two are checked
// separately.
TEST(CommandLine, StateDumpsPskLineIdentityAndLocksOnAFreshChip) {
  Phone p;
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
  EXPECT_NE(r.err.find("Device ID {\n  Brand: brenmoor\n"), std::string::npos) << r.err;
}

// The other flag still decides the title, and --state still prints its line about the key, but the
// only work done is the key sync. No --type is given, so this mode does not need one.
TEST(CommandLine, PskSyncRunsAloneWhateverTheTitle) {
  struct Case {
    const char* other;
    std::string psk_line, title;
  } cases[] = {
      {"--state", " == Kestrin PSK set: NO==\n", "Dump AVB state"},
      {"--reset-locks", "", "Reset AVB Locks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    Phone p;
    // The length is passed because the value holds zero bytes, and a plain C string would end at
    // the first of them. Two locks start set so that an unwanted reset would show up in the state
    // read back below.
    p.chip.mutable_initial()->set_locks(std::string("\x01\x01\x00\x00", 4));
    p.SaveChip();
    auto r = p.Run({c.other, "--fix-psk-sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected digest is worked out from the secret held by the simulated TEE, so the chip
    // must have been given that same secret and not just any value.
    EXPECT_EQ(r.out, c.psk_line + "Syncing preshared secret ...\n  color: GREEN\n  received digest: " +
                         PskProofHex(p.tee.preshared_secret()) + "\nSuccessfully provisioned pre-shared secret\n" +
                         Banner(c.title, true));
    EXPECT_TRUE(p.State().psk_set());
    EXPECT_EQ(p.State().locks(), std::string("\x01\x01\x00\x00", 4));  // no reset, no dump
    EXPECT_EQ(p.dev.Read("/sim/logcat"), "");
  }
}

// Every lock starts set, production mode is on and the version is 7. Afterwards only the locks
// differ: the dump shows four zeros, still with version 7 and production state 1. A reset that
// also cleared the other fields would fail here.
TEST(CommandLine, ResetLocksUnlocksEverythingAndDumps) {
  Phone p;
  p.chip.mutable_initial()->set_locks(std::string("\x01\x01\x01\x01", 4));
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
  // Reads the locks from the chip itself, so the zeros in the dump are checked against the stored
  // state as well.
  EXPECT_EQ(p.State().locks(), std::string(4, '\0'));
}

// The chip answers the reset with a busy status. The run must report that status by name, still
// print the dump, and end with the failure banner and status 1. The locks 1, 0, 0, 1 come out
// unchanged, which shows that the dump reads the real state and does not assume the reset worked.
TEST(CommandLine, FailedResetStillDumps) {
  Phone p;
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

// Rebuilds the hash the chip should hold. Each value is preceded by its length in one byte, so
// "SER123" adds the byte 6 and then its six characters, and the whole is hashed with SHA-256. The
// lengths keep "ab","c" distinct from "a","bc". One byte limits a value to 255 characters, and the
// order of the values matters.
std::string CarrierHash(const std::vector<std::string>& values) {
  std::string data;
  for (const auto& v : values) data += static_cast<char>(v.size()) + v;
  uint8_t md[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// The whole run on a chip fresh from the factory.
const char kProvisioningOutput[] =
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
    "Provisioning keymaster...\n"
    "Provisioning keymaster...\n"
    "  color: GREEN\n"
    "  received digest: @\n"
    "Successfully provisioned pre-shared secret\n"
    "Detected hardware revision: MP1.0 and PVT kestrin chip fusing\n"
    "Validated the locks are in the expected state\n"
    "Validated the carrier lock key\n";

// Puts the digest of this phone's secret in place of the '@' in the fixed text. The template must
// keep exactly one '@': with none, replace would throw, and a second one would stay in the
// expected output.
std::string ProvisioningOutput(const Phone& p) {
  std::string out = kProvisioningOutput;
  return out.replace(out.find('@'), 1, PskProofHex(p.tee.preshared_secret()));
}

TEST(CommandLine, ProvisioningRunsEveryStepInOrder) {
  Phone p;
  p.SetProperty("ro.boot.hardware.revision", "MP1.0");
  // Starts with the reverse of the final lock pattern. The end state 1, 1, 0, 0 is then reached
  // only if the reset clears the last two locks and the carrier and device locks are set after it.
  p.chip.mutable_initial()->set_locks(std::string("\x00\x00\x01\x01", 4));
  // Both seeds empty: the smaller nonce, the chip's, sorts first.
  p.chip.mutable_keymaster()->set_hmac_nonce(std::string(32, '\x01'));
  p.tee.set_hmac_nonce(std::string(32, '\x02'));
  p.SaveChip();
  p.SaveKeymasters();
  auto r = p.Run({"--type", "palduin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ProvisioningOutput(p) + Banner("Provisioning", true));
  EXPECT_EQ(After(r.err, "  MEID: A0000012345678\n}\n"), "Validated PROD cert attestation on PVT chip fusing\n");
  // The chip's own record fixes the order of the calls, which the printed text alone could not
  // prove. The locks are reset before they are set, the preshared secret is in place before the
  // shared HMAC is computed, and the state is read back only after all the writes.
  EXPECT_EQ(p.AppCalls(),
            (std::vector<std::string>{"core param 0", "core param 7", "core param 10", "avb.Reset kind=1",
                                      "avb.CarrierLock", "avb.SetDeviceLock lock=1",
                                      "keymaster.ProvisionPresharedSecret", "keymaster.GetHmacSharingParameters",
                                      "keymaster.ComputeSharedHmac own=0 sets=2",
                                      "keymaster.ProvisionDeviceIds brand=brenmoor device=palduin product=palduin "
                                      "serial=SER123 manufacturer=Brenmoor model=Velmo Alvesk imei=358240051111110 "
                                      "meid=A0000012345678",
                                      "avb.GetState", "avb.CarrierLockTest"}));
  auto state = p.State();
  EXPECT_EQ(state.locks(), std::string("\x01\x01\x00\x00", 4));
  // Seven values go into the hash, in the order the program prints them. "palduin" stands there
  // twice, for device and product, and the MEID is left out although the keymaster call above does
  // receive it.
  EXPECT_EQ(state.carrier_device_data(),
            CarrierHash({"brenmoor", "palduin", "palduin", "SER123", "358240051111110", "Brenmoor", "Velmo Alvesk"}));
  // Without --commit the chip must stay out of production mode, even after a complete and
  // successful run.
  EXPECT_FALSE(state.production());
  // The TEE and the StrongBox each took part once; the StrongBox attested one new key.
  EXPECT_EQ(p.dev.JournalOf("keymaster"),
            (std::vector<std::string>{"default init result=0", "default get_preshared_secret result=0",
                                      "default get_hmac_sharing_parameters result=0",
                                      "default compute_shared_hmac sets=2 result=0",
                                      "strongbox generate_key algorithm=1 size=1024 result=0",
                                      "strongbox attest_key algorithm=1 ids=0 result=0"}));
}

// With --commit the normal steps come first and unchanged, and the production steps follow before
// the single closing banner. The production text is therefore simply added to the text of an
// ordinary run.
TEST(CommandLine, CommitTakesAFreshChipToProduction) {
  Phone p;
  p.SetProperty("ro.boot.hardware.revision", "MP1.0");
  auto r = p.Run({"--type", "palduin", "--commit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ProvisioningOutput(p) +
                       "Preparing to enable production mode...\n"
                       "Production challange using selector 1\n"
                       "Validated the production key\n"
                       "Generating production reset data...\n"
                       "  Adding 'SER123' to production reset data\n"
                       "  Adding 'Velmo Alvesk' to production reset data\n"
                       "Switching to production mode\n"
                       "Validated the reset challenge\n" +
                       Banner("Provisioning", true));

  // A second run on the same Phone sees what the first one left on the chip. It reports the key as
  // set, production state 1 and the first two locks still set, so the switch to production did not
  // undo the provisioning.
  r = p.Run({"--type", "palduin", "--state"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            " == Kestrin PSK set: YES==\n"
            "Current count of supported device IDs: 16\n"
            "\nKestrin state   :\n"
            "Version         : 1\n"
            "Bootloader state: 0\n"
            "Production state: 1\n"
            "Number of locks : 4\n"
            "         Lock[0]: 1\n"
            "         Lock[1]: 1\n"
            "         Lock[2]: 0\n"
            "         Lock[3]: 0\n" +
                Banner("Dump AVB state", true));
}

// Both attestation modes run the identity and firmware steps and then end. The expected output
// holds the count line, for the fix mode one line about the certificates, and the banner.
TEST(CommandLine, AttestModesStopAfterTheFirmwareCheck) {
  struct Case {
    std::vector<std::string> flags;
    std::string repair_line, title;
  } cases[] = {
      {{"--attest"}, "", "Attestation Check"},
      {{"--attest-fix", "--cert-path", "/data/certs.bin"}, "Attestation certs present ...\n", "Attestation Fix"},
      // Both: the check comes first, the repair never runs.
      {{"--attest-fix", "--cert-path", "/data/certs.bin", "--attest"}, "", "Attestation Check"},
  };
  for (const auto& c : cases) {
    // Two cases share the title "Attestation Check", so the number of flags is added to tell them
    // apart in a failure message: 1 for the plain check and 4 for the combined one.
    SCOPED_TRACE(c.title + " " + std::to_string(c.flags.size()));
    Phone p;
    std::vector<std::string> args = {"--type", "palduin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = p.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Current count of supported device IDs: 16\n" + c.repair_line + Banner(c.title, true));
    EXPECT_EQ(After(r.err, "  MEID: A0000012345678\n}\n"), "Validated PROD cert attestation on PVT chip fusing\n");
    // Calls to the core app are expected, since the firmware check makes them. A single avb or
    // keymaster call would mean that the run went on into provisioning.
    for (const auto& l : p.dev.JournalOf("zyb")) {
      EXPECT_EQ(l.find("avb."), std::string::npos) << l;
      EXPECT_EQ(l.find("keymaster."), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace kptest
