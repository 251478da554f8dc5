// Device IDs and the chip-fusing check, the attestation chain check and the
// certificate file repair.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>

#include "certs.h"
#include "firmware_check.h"
#include "fixture.h"
#include "keymaster/sim_keymaster.h"
#include "keymaster_steps.h"
#include "zyb/sim/paths.h"
#include "zyb/status.h"

namespace kptest {
namespace {

namespace km = tamber::app::keymaster;
namespace zs = zyb::sim;

// The chain check compares the leaf's subject exactly: an added organisation or different letter
// case is refused.
constexpr char kLeaf[] = "/CN=Android Keystore Key";
// Serves as the intermediate's subject and the leaf's issuer; the two must be equal for a good
// chain.
constexpr char kIntermediate[] = "/O=Factory Suite/CN=Attestation CA";

// A phone whose chip already holds the TEE's secret, so that only the
// agreement runs (no output of its own).
Phone& Quiet(Phone& p) {
  // Only the property reaches the device here. The secret and its flag stay in p.chip, so this
  // must come before Chip is built from the phone.
  p.SetProperty("ro.hardware.keystore", "sentrel");
  p.chip.mutable_initial()->set_psk(p.tee.preshared_secret());
  p.chip.mutable_initial()->set_psk_set(true);
  return p;
}

// A Ferromont image of the chip's flavour; file: its name under the ferromont folder.
void UseFerromont(Phone& p, uint32_t key_id, uint32_t family, uint32_t flavour, const std::string& file) {
  // Takes away the Kestrin image from the Phone constructor, leaving the Ferromont one as the
  // image to find. Programs run later therefore report that they can't open the Kestrin file.
  p.dev.Remove(kKestrinImage);
  // Chip slots and image slots must carry the same key id, family and flavour, or the image would
  // not match the firmware on the chip. The chip side is changed in memory only; a test that
  // starts the program must call SaveChip.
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
  // A failed ASSERT ends this helper, not the test that called it.
  auto o =
      Capture([&] { return kestrin_provision::EnsureKestrinIsUpdated(chip.client, std::chrono::milliseconds(50)); });
  ASSERT_TRUE(o.result) << o.err;
}

// Covers how image kind, flavour and revision together decide which fusing is accepted. On
// Kestrin, DVT and PROTO revisions take fusing 2 and refuse 1, while MP, empty and lower-case
// "dvt1.0" are held to PVT fusing. On Ferromont, a known flavour decides and the revision is not
// shown.
TEST(ChipFusing, ByImageKindAndHardware) {
  struct Flavour {
    uint32_t key_id, flavour;
    const char* file;
  };
  const Flavour kNone{0, 0, "ec.bin"}, kPemberk{0x952B3485, 0x6D7E8386, "pemberk.ec.bin"},
      kMiniProto{0x952B3485, 0xF73E3BB3, "mini-proto.ec.bin"}, kProto10{0x68F379BD, 0x6CEB9E9A, "proto10.ec.bin"},
      kProto11{0x68F379BD, 0x599B15CD, "proto11.ec.bin"}, kEvt{0x68F379BD, 0xB80795DC, "evt.ec.bin"};
  // In each row one of out and err is empty, and an empty err means success. Example: Ferromont
  // with kNone and PVT1.0 accepts 5 and refuses 2, whereas Kestrin with MP1.0 accepts 2.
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
    // Since one of the two is empty, the joined text is the row's single expected line.
    SCOPED_TRACE(c.out + c.err);
    Phone p;
    Quiet(p);
    // With no revision set, the message has nothing between its two spaces.
    if (!c.revision.empty()) p.SetProperty("ro.boot.hardware.revision", c.revision);
    // The family word is the same for the Ferromont rows, even kNone, whose key id and flavour are
    // 0.
    if (c.ferromont) UseFerromont(p, c.flavour.key_id, 0x734BA908, c.flavour.flavour, c.flavour.file);
    p.chip.mutable_keymaster()->set_chip_fusing(c.fusing);
    p.chip.mutable_keymaster()->set_nodelocked(true);
    p.SaveKeymasters();
    Chip chip(p);
    // Must use the same client before provisioning, because the fusing check relies on the image
    // kind and flavour found here.
    CheckFirmware(chip);
    // Start values differ from what the chip reports (no row has fusing 99, and the chip is
    // node-locked), so an untouched output can be told from a written one.
    km::ChipFusing fusing = 99;
    bool nodelocked = false;
    auto o = Capture([&] {
      return kestrin_provision::ProvisionKeymaster(chip.client, kestrin_provision::DeviceId(), &fusing, &nodelocked,
                                                   false);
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
    // Distinct values reveal swapped fields, and the empty seventh must keep its place: the chip
    // has to store eight entries, not seven.
    kestrin_provision::DeviceId id{"b", "d", "p", "s", "m", "mo", "", "meid"};
    auto o = Capture([&] { return kestrin_provision::ProvisionKeymaster(chip.client, id, nullptr, nullptr, false); });
    EXPECT_TRUE(o.result) << o.err;
    auto ids = p.State().device_id();
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()),
              (std::vector<std::string>{"b", "d", "p", "s", "m", "mo", "", "meid"}));
  }
  // A row sets either status or code. A status fails the call itself and is printed as a status
  // string; a code travels in a well-formed response and is printed as a number.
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
    // The firmware check is not run in these rows: provisioning stops at the device IDs, and the
    // expected stderr holds nothing about fusing.
    if (c.status) p.Fault(zyb::kKeymasterAppId, km::kProvisionDeviceIds, c.status);
    if (c.code) {
      km::ProvisionDeviceIdsResponse r;
      r.set_error_code(c.code);
      auto* o = p.chip.add_reply();
      o->set_app(zyb::kKeymasterAppId);
      o->set_param(km::kProvisionDeviceIds);
      o->set_data(r.SerializeAsString());
    }
    p.SaveKeymasters();
    Chip chip(p);
    auto o = Capture([&] {
      return kestrin_provision::ProvisionKeymaster(chip.client, kestrin_provision::DeviceId(), nullptr, nullptr, false);
    });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, c.err);
  }
  {
    // The secret step comes first and stops the rest.
    Phone p;
    // Without Quiet the chip does not hold the secret yet, so it must be fetched from the TEE,
    // which refuses in RMA state. No app call may have been answered by then.
    p.tee.set_rma(true);
    p.SaveKeymasters();
    Chip chip(p);
    auto o = Capture([&] {
      return kestrin_provision::ProvisionKeymaster(chip.client, kestrin_provision::DeviceId(), nullptr, nullptr, false);
    });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, "GetPreSharedSecret error: -3004\n");
    EXPECT_TRUE(p.AppCalls().empty());
  }
}

// A leaf and an intermediate under a root, each part replaceable.
struct Hierarchy {
  // Each certificate's issuer is the subject of the one above it, and it is signed with that one's
  // key: leaf by ca_key, ca by root_key. MakeCert takes subject, issuer, the certificate's own key
  // and the signing key, in that order.
  explicit Hierarchy(Root r) : root(r), root_der(RootDer(r)), root_key(RootKey(r)) {
    ca_key = RsaKey(1);
    leaf_key = RsaKey(2);
    ca = MakeCert({kIntermediate, Subject(root_der), ca_key, root_key});
    leaf = MakeCert({kLeaf, kIntermediate, leaf_key, ca_key});
  }
  // Leaf first and root last, so the numbers in error messages are positions here: 0 is the leaf,
  // 2 the root.
  std::vector<std::vector<uint8_t>> chain() const { return Chain({leaf, ca, root_der}); }

  Root root;
  std::string root_der;
  Key root_key, ca_key, leaf_key;
  std::string ca, leaf;
};

struct Verdict {
  bool ok;
  std::string err;
};

// Null for fusing or nodelocked means the value is not known. Also checks that the verdict goes to
// stderr alone, with nothing on stdout.
Verdict Verify(const std::vector<std::vector<uint8_t>>& chain, const km::ChipFusing* fusing, const bool* nodelocked) {
  auto o = Capture([&] { return kestrin_provision::VerifyCertChain(chain, fusing, nodelocked); });
  EXPECT_EQ(o.out, "");
  return {o.result, o.err};
}

// Without both values the production root is expected. With both, a node-locked chip or fusing 0
// calls for the test root, and so does fusing 1 without the lock, under the DEV label. Fusing 2
// and 3 without the lock stay on production.
TEST(AttestationChain, RootChosenByFusingAndNodeLock) {
  Hierarchy prod(Root::kProd), test(Root::kTest);
  const std::string kProd = "PROD cert attestation on PVT chip fusing\n";
  const std::string kDev = "DEV cert attestation on DVT chip fusing\n";
  struct Case {
    int fusing;      // -1: not given
    int nodelocked;  // -1: not given
    std::string label;
    bool test_root;
  } cases[] = {
      {-1, -1, kProd, false},
      {2, 0, kProd, false},
      {3, 0, kProd, false},
      {5, -1, kProd, false},  // both must be given
      {-1, 1, kProd, false},
      {0, 0, "TEST cert attestation on chip fusing: 0 nodelocked_ro: 0\n", true},
      {3, 1, "TEST cert attestation on chip fusing: 3 nodelocked_ro: 1\n", true},
      {1, 1, "TEST cert attestation on chip fusing: 1 nodelocked_ro: 1\n", true},
      {1, 0, kDev, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The 0 for an absent fusing is never passed on, since the pointer below is null then.
    km::ChipFusing fusing = c.fusing < 0 ? 0 : static_cast<km::ChipFusing>(c.fusing);
    bool nodelocked = c.nodelocked == 1;
    const km::ChipFusing* f = c.fusing < 0 ? nullptr : &fusing;
    const bool* n = c.nodelocked < 0 ? nullptr : &nodelocked;
    for (bool matching : {true, false}) {
      // Picks the chain under the expected root when matching, else the other one. With test_root
      // true, matching gives test and not matching gives prod; with test_root false it is the
      // reverse.
      const Hierarchy& h = matching == c.test_root ? test : prod;
      auto v = Verify(h.chain(), f, n);
      EXPECT_EQ(v.ok, matching);
      // The label is the same for both chains, because it follows from fusing and node lock and
      // not from the root presented.
      EXPECT_EQ(v.err, (matching ? "Validated " : "FAILED validation ") + c.label);
    }
  }
}

// Each row changes one thing in a chain that otherwise passes, and the exact message shows which
// check caught it. Fusing and node lock are not given, so the production root is the one expected.
TEST(AttestationChain, EachFaultIsFound) {
  Hierarchy h(Root::kProd);
  Key other = RsaKey(3);
  // The explicit length is needed: appending the literal "\0" would add no byte at all.
  std::string root_plus = h.root_der + std::string(1, '\0');
  // A certificate is checked against the next one, and the last against itself. So {leaf, ca}
  // fails at 1, as ca is not self-signed, and {leaf, root, ca} fails at 0, as root did not sign
  // the leaf.
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    // Empty means that the check fails without printing anything, as for unparsable certificates
    // and an empty chain. "FAILED validation" means the links held but the last certificate was
    // not the expected root, as with a lone self-signed leaf.
    std::string err;
  } cases[] = {
      {"leaf signed by another key",
       {MakeCert({kLeaf, kIntermediate, h.leaf_key, other}), h.ca, h.root_der},
       "Verification of certificate 0 failed\n"},
      {"intermediate signed by another key",
       {h.leaf, MakeCert({kIntermediate, Subject(h.root_der), h.ca_key, other}), h.root_der},
       "Verification of certificate 1 failed\n"},
      {"leaf names another issuer",
       {MakeCert({kLeaf, "/O=Factory Suite/CN=Elsewhere", h.leaf_key, h.ca_key}), h.ca, h.root_der},
       "Cert 0 has wrong issuer.\n"},
      {"leaf subject with an organisation",
       {MakeCert({"/O=Factory Suite/CN=Android Keystore Key", kIntermediate, h.leaf_key, h.ca_key}), h.ca, h.root_der},
       "Cert 0 has wrong subject.\n"},
      {"leaf subject differs in case",
       {MakeCert({"/CN=android keystore key", kIntermediate, h.leaf_key, h.ca_key}), h.ca, h.root_der},
       "Cert 0 has wrong subject.\n"},
      {"chain ends below the root", {h.leaf, h.ca}, "Verification of certificate 1 failed\n"},
      {"root signed by itself, issued by another",
       {h.leaf, h.ca, MakeCert({Subject(h.root_der), "/CN=Someone", h.root_key, h.root_key})},
       "Cert 2 has wrong issuer.\n"},
      {"root out of place", {h.leaf, h.root_der, h.ca}, "Verification of certificate 0 failed\n"},
      {"unparsable certificate", {h.leaf, "garbage", h.root_der}, ""},
      {"unparsable root", {h.leaf, h.ca, "garbage"}, ""},
      {"empty chain", {}, ""},
      {"one self-signed leaf",
       {MakeCert({kLeaf, kLeaf, h.leaf_key, h.leaf_key})},
       "FAILED validation PROD cert attestation on PVT chip fusing\n"},
      {"root with a trailing byte",
       {h.leaf, h.ca, root_plus},
       "FAILED validation PROD cert attestation on PVT chip fusing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Verify(Chain(c.chain), nullptr, nullptr);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.err, c.err);
  }
  // The unchanged chain passes, so the failures above come from the changes and not from the
  // setup.
  EXPECT_TRUE(Verify(h.chain(), nullptr, nullptr).ok);
}

// Saves the descriptions before each attestation but leaves the simulator's state alone, so keys
// from earlier calls on the same phone remain.
Output Attest(Phone& p) {
  p.SaveKeymasters();
  return Capture([&] { return kestrin_provision::ValidateKeymasterAttestation(nullptr, nullptr); });
}

TEST(AttestationCheck, StrongBoxGeneratesAndAttests) {
  {
    Phone p;
    auto o = Attest(p);
    EXPECT_TRUE(o.result) << o.err;
    EXPECT_EQ(o.err, "Validated PROD cert attestation on PVT chip fusing\n");
    // A fresh 1024-bit RSA key each time, attested with the fixed challenge.
    o = Attest(p);
    EXPECT_TRUE(o.result);
    auto state = keymaster_sim::LoadState("strongbox");
    // Two attestations leave two keys, so the second call did not reuse the first key. ASSERT here
    // and on the next line stops the test before an empty journal is indexed.
    ASSERT_EQ(state.key_size(), 2);
    ASSERT_FALSE(p.dev.JournalOf("keymaster").empty());
    EXPECT_EQ(p.dev.JournalOf("keymaster")[0], "strongbox generate_key algorithm=1 size=1024 result=0");
  }
  // Edits the description only; SaveKeymasters in the loop makes it effective. With transport set
  // the call itself fails and no code is printed, otherwise `result` comes back as the HAL's
  // error.
  auto fault = [](Phone& p, const char* call, int result, bool transport) {
    auto* f = p.strongbox.add_fault();
    f->set_call(call);
    f->set_result(result);
    f->set_transport(transport);
  };
  struct Case {
    const char* name;
    std::function<void(Phone&)> setup;
    // Keymaster errors are negative but printed as unsigned 32-bit numbers:
    // KM_ERROR_UNSUPPORTED_KEY_SIZE is -6, and 4294967296 - 6 = 4294967290. Likewise 4294967232 is
    // -64.
    std::string err;
  } cases[] = {
      {"no StrongBox", [](Phone& p) { p.strongbox.Clear(); }, "Faild to get KM(SB) instance\n"},
      {"generation transport", [&](Phone& p) { fault(p, "generate_key", 0, true); },
       "Failed to generate key on strongbox!\n"},
      {"generation refused", [&](Phone& p) { fault(p, "generate_key", KM_ERROR_UNSUPPORTED_KEY_SIZE, false); },
       "Strongbox HAL failed to generate key with error_code: 4294967290\n"},
      {"attestation transport", [&](Phone& p) { fault(p, "attest_key", 0, true); },
       "Failed to attest key on strongbox!\n"},
      {"no attestation keys", [](Phone& p) { p.strongbox.clear_initial_keybox(); },
       "Strongbox HAL failed to attest key with error_code: 4294967232\n"},
      {"test hierarchy", [](Phone& p) { *p.strongbox.mutable_initial_keybox() = AttestationKeybox(Root::kTest); },
       "FAILED validation PROD cert attestation on PVT chip fusing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    c.setup(p);
    p.SaveKeymasters();
    // An empty description stands for a phone without one.
    if (p.strongbox.ByteSizeLong() == 0) p.dev.Remove(keymaster_sim::DescriptionPath("strongbox"));
    // Attest is not used here because it saves the descriptions first and would bring back the
    // file just removed.
    auto o = Capture([&] { return kestrin_provision::ValidateKeymasterAttestation(nullptr, nullptr); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(AttestationCheck, DevChipValidatesAgainstTheTestRoot) {
  // A Ferromont development chip (pemberk, fusing 1) with test-hierarchy keys.
  Phone p;
  // Changes the chip in memory; together with the fusing below it takes effect through SaveChip,
  // which the program started by Run depends on.
  UseFerromont(p, 0x952B3485, 0x734BA908, 0x6D7E8386, "pemberk.ec.bin");
  p.chip.mutable_keymaster()->set_chip_fusing(1);
  *p.strongbox.mutable_initial_keybox() = AttestationKeybox(Root::kTest);
  p.SaveChip();
  p.SaveKeymasters();
  auto r = p.Run({"--type", "palduin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Detected hardware revision: pemberk and ferromont chip fusing 1\n"), std::string::npos);
  const std::string no_kestrin_image = "Can't open file /vendor/firmware/kestrin/ec.bin\n";
  // Cuts off the device ID listing, whose end is the MEID line and closing brace, and compares the
  // whole rest of stderr. An extra message there would fail the test.
  EXPECT_EQ(After(r.err, "  MEID: A0000012345678\n}\n"),
            no_kestrin_image + "Validated DEV cert attestation on DVT chip fusing\n");
  // The attestation mode knows no fusing and expects the production root.
  r = p.Run({"--type", "palduin", "--attest"});
  // Same phone and same keys as the run that passed: only the expected root has changed, from test
  // to production.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(After(r.err, "  MEID: A0000012345678\n}\n"),
            no_kestrin_image + "FAILED validation PROD cert attestation on PVT chip fusing\n");
}

// A phone whose StrongBox has no attestation keys until certificates come.
struct Uncertified {
  // Clearing the keybox makes attestation fail with -64, which is what sends the repair on to the
  // certificate file. It must be saved before a test uses the phone.
  Uncertified() {
    p.strongbox.clear_initial_keybox();
    p.SaveKeymasters();
  }
  // Chip is built outside Capture, so anything printed while setting it up stays out of the
  // compared output. Fusing is left null, so attestation expects the production root unless a test
  // says otherwise.
  Output Repair(const std::string& file, const bool* nodelocked = nullptr) {
    Chip chip(p);
    return Capture(
        [&] { return kestrin_provision::MaybeProvisionKeymasterCertificates(chip.client, nullptr, nodelocked, file); });
  }
  std::string Write(const std::string& bytes) {
    p.dev.Write("/data/certs.bin", bytes);
    return "/data/certs.bin";  // a phone path, as on the command line
  }
  // Lists the certificate blocks the chip answered, in order. The prefix has 31 characters and a
  // space follows, so substr(32) leaves text such as "block=0 status=1"; a changed prefix needs a
  // new offset.
  std::vector<std::string> Blocks() const {
    std::vector<std::string> blocks;
    for (const auto& call : p.AppCalls())
      if (call.rfind("keymaster.ProvisionCertificates", 0) == 0) blocks.push_back(call.substr(32));
    return blocks;
  }
  Phone p;
};

// The unsigned form of -64. It is the attestation failure that precedes a repair, so it comes
// first in the expected stderr.
const char kAttestFailed[] = "Strongbox HAL failed to attest key with error_code: 4294967232\n";

// Runs the whole program three times on one phone: repair, attest, repair again. The later runs
// depend on the keys the first one installed.
TEST(CertificateFile, RepairInstallsTheSevenBlocks) {
  Uncertified u;
  std::string path = u.Write(CertificateFile(Root::kProd));
  auto r = u.p.Run({"--type", "palduin", "--attest-fix", "--cert-path", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Current count of supported device IDs: 16\n"
            "Attestation check FAILED, attempting to provision certs ...\n"
            "KM ProvisionCertificates(), current certificate status: 1\n" +
                Banner("Attestation Fix", true));
  EXPECT_EQ(After(r.err, "  MEID: A0000012345678\n}\n"), kAttestFailed);
  // The chip answers status 1 while blocks are still to come and 0 after the seventh. The program
  // prints only one status line for the seven.
  EXPECT_EQ(u.Blocks(),
            (std::vector<std::string>{"block=0 status=1", "block=1 status=1", "block=2 status=1", "block=3 status=1",
                                      "block=4 status=1", "block=5 status=1", "block=6 status=0"}));
  // The chip's StrongBox now attests with the installed keys.
  r = u.p.Run({"--type", "palduin", "--attest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(After(r.err, "  MEID: A0000012345678\n}\n"), "Validated PROD cert attestation on PVT chip fusing\n");
  // The path does not exist, which shows that the file is not needed once attestation succeeds.
  r = u.p.Run({"--type", "palduin", "--attest-fix", "--cert-path", "/nonexistent"});
  EXPECT_EQ(r.out, "Current count of supported device IDs: 16\nAttestation certs present ...\n" +
                       Banner("Attestation Fix", true));
}

// The repair tests the file's size, then its checksum, and only then sends blocks, so file errors
// expect 0 blocks. Chip errors stop the sending at the block where they occur.
TEST(CertificateFile, RefusedFilesAndChipAnswers) {
  const std::string good = CertificateFile(Root::kProd);
  std::string bad_sum = good;
  // Flips one bit of the payload and leaves the stored checksum as it was.
  bad_sum[100] ^= 1;
  // The payload is meaningless but gets a correct SHA-256 appended below, so it passes the file
  // checks. The seven blocks are sent and the chip ends with status 2.
  std::string garbage(zs::kCertPayloadSize, '\x07');
  {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(), md);
    garbage += std::string(reinterpret_cast<char*>(md), 32);
  }
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    std::function<void(Phone&)> chip;
    std::string out, err;  // after the failed attestation's own lines
    // Counts calls the chip answered. A fault with after = 3 gives 3, as the failing call is not
    // listed; a reply carrying an error code is listed, hence 1 for the refused block. The
    // 8000-byte file still gives 7, because bytes past 7168 are ignored.
    size_t blocks;
  } cases[] = {
      {"missing file", "", nullptr, "", "Failed to open cert file: @ errno: No such file or directory\n", 0},
      {"one byte short", good.substr(0, 7167), nullptr, "", "Invalid cert file: @ read: 7167 bytes, expected: 7168\n",
       0},
      {"bad checksum", bad_sum, nullptr, "", "Invalid cert checksum, bailing ...\n", 0},
      {"longer file", good + std::string(8000 - 7168, 'x'), nullptr,
       "KM ProvisionCertificates(), current certificate status: 1\n", "", 7},
      {"chip fails at block 3", good,
       [](Phone& p) { p.Fault(zyb::kKeymasterAppId, km::kProvisionCertificates, zyb::kAppTooMuch, 3); },
       "KM ProvisionCertificates(), current certificate status: 1\n",
       "KM ProvisionCertificates() failed with status: " + zyb::StatusCodeString(zyb::kAppTooMuch) + "\n", 3},
      {"chip refuses a block", good,
       [](Phone& p) {
         // The error sits inside a valid response, so the call succeeds but the repair stops after
         // this first block.
         km::ProvisionCertificatesResponse r;
         r.set_error_code(3);
         auto* o = p.chip.add_reply();
         o->set_app(zyb::kKeymasterAppId);
         o->set_param(km::kProvisionCertificates);
         o->set_data(r.SerializeAsString());
       },
       "", "KM ProvisionCertificates() failed with code: 3\n", 1},
      {"payload the chip cannot use", garbage, nullptr, "KM ProvisionCertificates(), current certificate status: 1\n",
       "KM ProvisionCertificates(), certificate provisioning failed: 2\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uncertified u;
    if (c.chip) c.chip(u.p);
    // For an empty row nothing is written, so opening the path fails with "No such file or
    // directory".
    std::string path = c.bytes.empty() ? "/data/none.bin" : u.Write(c.bytes);
    auto o = u.Repair(path);
    std::string err = c.err;
    // The path is chosen only at run time, so "@" holds its place in the table.
    if (err.find('@') != std::string::npos) err.replace(err.find('@'), 1, path);
    EXPECT_EQ(o.result, c.err.empty());
    EXPECT_EQ(o.out, "Attestation check FAILED, attempting to provision certs ...\n" + c.out);
    EXPECT_EQ(o.err, kAttestFailed + err);
    // Checked on failures too, to show how far the sending got.
    EXPECT_EQ(u.Blocks().size(), c.blocks);
  }
  {
    // Nothing is installed on a node-locked chip.
    Uncertified u;
    // The file is a good one, so the lock alone explains why no block is sent. The repair still
    // returns true, though the attestation before it failed.
    bool nodelocked = true;
    auto o = u.Repair(u.Write(good), &nodelocked);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.out, "Attestation check FAILED, attempting to provision certs ...\n");
    EXPECT_TRUE(u.Blocks().empty());
  }
}

}  // namespace
}  // namespace kptest
