// Plendrix end to end on a simulated phone: keybox scanning, installation
// into the TEE and StrongBox keymasters, device identifiers from the
// properties and the modem, the attestation self-test and the clean-up rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keybox_fixture.h"
#include "keymaster/sim_keymaster.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using keybox_fixture::Build;
using keybox_fixture::Hierarchy;
using keybox_fixture::Replace;

namespace {

// The expected journal lines and error texts below spell this ID out in full, so changing it here
// means changing those strings too.
const char kId[] = "mfgID_test_0001";
const char kSbId[] = "strongbox_mfgID_test_0001";
const char kKeyboxPath[] = "/data/local/tmp/kb.xml";
const char kSbKeyboxPath[] = "/data/local/tmp/sb.xml";
// A process exit status keeps the low eight bits of the returned code: -2000 + 8 * 256 = 48, and
// in the same way -30 gives 226 and -1 gives 255.
constexpr int kMalformed = 48;        // -2000
constexpr int kSelfTestFailed = 226;  // -30
constexpr int kUsage = 255;           // -1

// kIdentity and the provision_device_id line expected in the first test repeat these values, so
// they must change together. The model name holds a space, which has to survive reading and
// printing.
const char kProperties[] =
    "ro.product.brand=brenmoor\nro.product.device=palduin\nro.product.name=palduin\n"
    "ro.product.manufacturer=Brenmoor\nro.product.model=Velmo Alvesk\nro.serialno=ZRN0000001\n";

// The default phone with a known identity.
struct Phone : testkit::Device {
  // The base constructor sets the phone up first and this write then replaces its properties, so
  // the expected texts do not depend on what the testkit puts there.
  Phone() : testkit::Device(true) { Write("/sim/properties", kProperties); }
};

// testkit::Run and LoadState take no device argument. Tests that need an untouched phone declare a
// local Phone and expect the next run to act on that newest one instead of dev; VerifyMode even
// builds two in one scope. Keep each declaration ahead of the runs meant for it.
class Plendrix : public ::testing::Test {
 protected:
  // Some tests compare a whole journal with an exact list, so entries made while the phone was set
  // up must not remain in it.
  void SetUp() override { dev.ClearJournal(); }

  // The keybox for id comes second, behind one for another device. A run succeeds only if the
  // scanner reads past the foreign keybox, and this is also why such runs report two keyboxes.
  std::string Keybox(const std::string& id, Hierarchy h = Hierarchy::kProduction) {
    keybox_fixture::File f;
    f.hierarchy = h;
    f.keyboxes = {{"mfgID_other_0001"}, {id}};
    return Build(f);
  }

  // The file goes to dev, not to a Phone declared inside a test, so tests with their own phone
  // write the file there and call testkit::Run directly. The default word "true" also provisions
  // the device identifiers.
  testkit::Result Install(const std::string& keybox_text, const std::string& word = "true",
                          const std::string& id = kId) {
    dev.Write(kKeyboxPath, keybox_text);
    return testkit::Run("Plendrix", {kKeyboxPath, id, word});
  }

  // "call details result=n" lines of one keymaster.
  std::vector<std::string> Calls(const std::string& instance) const {
    std::vector<std::string> out;
    // The compared prefix includes the space, so an instance whose name only begins the same way
    // does not match. For "default", the line "default init result=0" is returned as "init
    // result=0".
    for (auto& l : dev.JournalOf("keymaster"))
      if (l.compare(0, instance.size() + 1, instance + " ") == 0) out.push_back(l.substr(instance.size() + 1));
    return out;
  }

  // Only the start of a line is compared. "provision_device_id" matches whatever values and result
  // follow, while "set_success result=0" also demands the outcome, so a bare call name is true for
  // a failed call too.
  bool Called(const std::string& instance, const std::string& call) const {
    for (auto& l : Calls(instance))
      if (l.compare(0, call.size(), call) == 0) return true;
    return false;
  }

  void SetKeymaster(const std::string& instance, const std::string& text) const {
    dev.Write(keymaster_sim::DescriptionPath(instance), text);
  }

  // gtest builds a new fixture object for each test, so a keybox installed here is not meant to
  // reach the next test, but it does carry over between runs within one test.
  Phone dev;
};

// An empty piece is found at position 0 of any text, so a table row whose expected text is ""
// checks nothing through this helper.
bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The first six lines repeat kProperties and the last two come from the default phone's modem.
// VerifyMode appends a further message to this block, so it must keep the printed order and end in
// a newline.
const char kIdentity[] =
    "Brand: brenmoor\nDevice: palduin\nProduct: palduin\nSerialNum: ZRN0000001\nManufacturer: Brenmoor\n"
    "Model: Velmo Alvesk\nImei: 358240051111110\nMeid: A0000012345678\n";

}  // namespace

TEST_F(Plendrix, InstallsIntoTheTeeWithDeviceIdsAndMarksSuccess) {
  auto r = Install(Keybox(kId));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Number of keyboxes 2\nTEE done\nInstallKeybox is done!\n");
  EXPECT_TRUE(Has(r.err, kIdentity)) << r.err;
  // Both lines form one searched text, so they must be printed back to back. They show the wanted
  // ID beside that of the first keybox, which belongs to another device.
  EXPECT_TRUE(Has(r.err, "myDeviceID: mfgID_test_0001\nkeyboxCtx.device_id.data: mfgID_other_0001\n"));
  EXPECT_TRUE(Has(r.err, "KeyMaster Attestation Key Provisioning success for KeyIDmfgID_test_0001\n"));

  // The order is part of the check: identifiers go in before the keybox, the self-test generates
  // and attests an RSA key (1) and then an EC key (3), and the success mark comes last. Comparing
  // the whole list also rules out a clean call.
  std::vector<std::string> want = {
      "init result=0",
      "provision_device_id brand=brenmoor device=palduin product=palduin serial=ZRN0000001 manufacturer=Brenmoor "
      "model=Velmo Alvesk imei=358240051111110 meid=A0000012345678 result=0",
      "install_keybox device_id=mfgID_test_0001 result=0",
      "generate_key algorithm=1 size=2048 result=0",
      "attest_key algorithm=1 ids=1 result=0",
      "generate_key algorithm=3 size=256 result=0",
      "attest_key algorithm=3 ids=1 result=0",
      "set_success result=0",
  };
  EXPECT_EQ(Calls("default"), want);
  EXPECT_TRUE(Calls("strongbox").empty());
  // IMEI and MEID both arrive with a single request, and the client is released after it.
  EXPECT_EQ(dev.JournalOf("zpi"),
            (std::vector<std::string>{"init dms instance=0xffff timeout=5000 result=0",
                                      "send_sync dms msg=0x25 req= resp_len=368 timeout=5000 result=0",
                                      "release dms"}));
  auto st = keymaster_sim::LoadState("default");
  EXPECT_TRUE(st.provisioning_success());
  EXPECT_EQ(st.keybox().device_id(), kId);
  ASSERT_EQ(st.keybox().key_size(), 2);
  // Index 2 is the last of the key's three certificates, the root, so a chain stored short or in
  // reverse order would fail here.
  EXPECT_EQ(st.keybox().key(0).certificate_der(2), keybox_fixture::RootDer(Hierarchy::kProduction));

  // The success mark forbids a second installation; the failed pass cannot
  // withdraw what is provisioned either.
  dev.ClearJournal();
  r = Install(Keybox(kId));
  // The status is -3002 + 12 * 256 = 70. The identifier step is the one refused, and it runs
  // before the file is scanned, which is why the output has no "Number of keyboxes" line.
  EXPECT_EQ(r.status, (-3002) & 0xFF);
  EXPECT_EQ(r.out, "InstallKeybox Failed!-3002\n");
  EXPECT_TRUE(Has(r.err, "KeyMasterProvisionDeviceId error-3002\n"));
  EXPECT_TRUE(keymaster_sim::LoadState("default").has_keybox());
}

// Six arguments make two passes in turn, each with its own file, ID and word. The StrongBox pass
// starts only after the TEE pass has reported its end.
TEST_F(Plendrix, InstallsIntoTeeThenStrongBox) {
  dev.Write(kKeyboxPath, Keybox(kId));
  keybox_fixture::File sb;
  // This file lists the RSA key first, unlike the TEE file, yet both journals show RSA tested
  // before EC: the order of the self-test does not follow the file.
  sb.keyboxes = {{kSbId, /*rsa_first=*/true}};
  dev.Write(kSbKeyboxPath, Build(sb));
  auto r = testkit::Run("Plendrix", {kKeyboxPath, kId, "true", kSbKeyboxPath, kSbId, "false"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Number of keyboxes 2\nTEE done\nNumber of keyboxes 1\nInstallKeybox is done!\n");
  EXPECT_TRUE(Called("default", "set_success result=0"));
  // "false": no identifiers are read or provisioned for the StrongBox.
  std::vector<std::string> want = {
      "init result=0",
      "install_keybox device_id=strongbox_mfgID_test_0001 result=0",
      "generate_key algorithm=1 size=2048 result=0",
      "attest_key algorithm=1 ids=0 result=0",
      "generate_key algorithm=3 size=256 result=0",
      "attest_key algorithm=3 ids=0 result=0",
      "set_success result=0",
  };
  EXPECT_EQ(Calls("strongbox"), want);
  // Init, request and release make three lines; a second query for the StrongBox would bring them
  // to six.
  EXPECT_EQ(dev.JournalOf("zpi").size(), 3u);  // the TEE pass's query only
  EXPECT_TRUE(keymaster_sim::LoadState("strongbox").provisioning_success());
}

TEST_F(Plendrix, ArgumentWords) {
  // The last row puts the refused word in the StrongBox place: id_only is accepted for the TEE but
  // not there. The TEE pass has finished by then, so its output stays although the run as a whole
  // fails.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      // Words are recognised by their first characters.
      {{kKeyboxPath, kId, "trueish"}, 0, "Number of keyboxes 2\nTEE done\nInstallKeybox is done!\n"},
      {{kKeyboxPath, kId, "True"}, kMalformed, ""},
      {{kKeyboxPath, kId, "yes"}, kMalformed, ""},
      {{kKeyboxPath, kId, "false", kSbKeyboxPath, kSbId, "id_only"}, kMalformed, "Number of keyboxes 2\nTEE done\n"},
  };
  for (const auto& c : cases) {
    // Index 5 is the StrongBox word and exists only in rows with six arguments, so the length is
    // checked before it is read.
    SCOPED_TRACE(c.args[2] + " " + (c.args.size() > 3 ? c.args[5] : ""));
    // Each row needs its own phone, because the success mark left by one row would forbid the next
    // installation.
    Phone fresh;
    fresh.Write(kKeyboxPath, Keybox(kId));
    auto r = testkit::Run("Plendrix", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // A refused TEE word ends the run before anything is read or asked.
    if (c.out.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(fresh.JournalLines().empty());
    }
  }
}

TEST_F(Plendrix, UsageForOtherArgumentCounts) {
  // Three and six arguments are the installing forms, and two are taken when the first is
  // "verify". The row {"a", "b"} shows that a count of two alone is not enough.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"a"}, {"a", "b"}, {"a", "b", "c", "d"}, {"1", "2", "3", "4", "5", "6", "7"}}) {
    auto r = testkit::Run("Plendrix", args);
    EXPECT_EQ(r.status, kUsage);
    EXPECT_TRUE(Has(r.out,
                    "usage: LD_LIBRARY_PATH=/vendor/lib64/hw Plendrix Keybox_file Device_ID "
                    "provision_device_ids(true/false)Strongbox_Keybox_file Strongbox_Device_ID "
                    "strongbox_provision_device_ids(true/false)\n"
                    "e.g.,: LD_LIBRARY_PATH=/vendor/lib64/hw Plendrix keybox.xml mfgID_xxxx_0000 "
                    "truestrongbox_keybox.xml strongbox_mfgID_xxxx_0000 true\n"
                    "Plendrix will install the attestationkeys"));
    EXPECT_TRUE(Has(r.out,
                    "<props name=\"allow_reprovision\" type=VEXPROP_ATTR_TYPE_UINT32>\n1Strongbox "
                    "provisioning is optional and is only supported on chipsets KEV/ strongbox is "
                    "supported.\n"));
    EXPECT_TRUE(dev.JournalOf("keymaster").empty());
  }
}

TEST_F(Plendrix, IdOnlyProvisionsIdentifiersAndSelfTestsWhatIsInstalled) {
  // A keybox installed earlier, not yet marked: the self-test runs over it.
  ASSERT_EQ(Install(Keybox(kId)).status, 0);
  auto st = keymaster_sim::LoadState("default");
  // Only the mark is withdrawn and the keybox stays. With the mark still set, the keymaster would
  // refuse the identifiers with -3002, as in the first test.
  st.set_provisioning_success(false);
  // The state file is kept as text, so the changed message is written back in its printed form.
  dev.Write(keymaster_sim::StatePath("default"), st.DebugString());
  dev.ClearJournal();
  // The file holds no XML at all, so a successful run shows that id_only does not parse it.
  auto r = Install("not even xml", "id_only");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Only provision Device ID but not Keybox.\nTEE done\nInstallKeybox is done!\n");
  EXPECT_TRUE(Called("default", "provision_device_id"));
  EXPECT_FALSE(Called("default", "install_keybox"));
  EXPECT_TRUE(Called("default", "set_success result=0"));

  // Without any keybox the self-test fails; id_only counts as installed, so
  // nothing is cleaned.
  Phone fresh;
  // The path names no file, and the run still gets as far as the self-test. Its code -64 becomes
  // the status 256 - 64 = 192.
  r = testkit::Run("Plendrix", {"/nowhere", kId, "id_only"});
  EXPECT_EQ(r.status, (-64) & 0xFF);
  EXPECT_EQ(r.out, "Only provision Device ID but not Keybox.\nRsaAttestation failed -64\nInstallKeybox Failed!-64\n");
  auto calls = fresh.JournalOf("keymaster");
  EXPECT_EQ(testkit::CountContaining(calls, "clean"), 0u);
}

TEST_F(Plendrix, FalseReadsNoIdentity) {
  auto r = Install(Keybox(kId), "false");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "Brand:"));
  EXPECT_TRUE(dev.JournalOf("zpi").empty());
  EXPECT_FALSE(Called("default", "provision_device_id"));
  // The self-test must leave the identifiers out of its attestation as well: none were
  // provisioned, and VerifyMode shows that asking for them in that state fails with -66.
  EXPECT_TRUE(Called("default", "attest_key algorithm=1 ids=0 result=0"));
}

// A keybox fits when its ID is a leading part of the phone's ID, compared with case. "mfgID_test"
// fits "mfgID_test_0001" but a longer keybox ID does not, and an empty one fits every phone.
TEST_F(Plendrix, DeviceIdPrefixMatching) {
  struct Case {
    const char* keybox_id;
    const char* phone_id;
    bool match;
  } cases[] = {
      {"mfgID_test_0001", "mfgID_test_0001", true},
      {"mfgID_test", "mfgID_test_0001", true},          // the phone's ID goes on
      {"mfgID_test_0001_x", "mfgID_test_0001", false},  // the keybox's ID goes on
      {"", "anything", true},
      {"mfgid_test_0001", "mfgID_test_0001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keybox_id) + " / " + c.phone_id);
    Phone fresh;
    keybox_fixture::File f;
    f.keyboxes = {{c.keybox_id}};
    fresh.Write(kKeyboxPath, Build(f));
    auto r = testkit::Run("Plendrix", {kKeyboxPath, c.phone_id, "false"});
    if (c.match) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      // Every keybox belongs to another device: a failed installation.
      EXPECT_EQ(r.status, kMalformed);
      EXPECT_TRUE(Has(r.err, std::string("Keybox for '") + c.phone_id + "' not found!\n")) << r.err;
      EXPECT_EQ(r.out, "Number of keyboxes 1\nInstallKeybox Failed!-2000\n");
      auto calls = fresh.JournalOf("keymaster");
      ASSERT_FALSE(calls.empty());
      // Finding no keybox counts as a failure after init, so the clean-up must be the last call,
      // and no key may be generated for a self-test.
      EXPECT_EQ(calls.back(), "default clean result=0");
      EXPECT_EQ(testkit::CountContaining(calls, "generate_key"), 0u);
    }
  }
}

// Line endings, indentation and key order all differ from the defaults at once. The run must still
// end in an installation, so the scanner has to hand over usable keys and certificates in spite of
// the extra whitespace.
TEST_F(Plendrix, LayoutTheScannerTolerates) {
  keybox_fixture::File f;
  f.keyboxes = {{kId, /*rsa_first=*/true}};
  f.eol = "\r\n";
  f.indent = "  \t";
  std::string text = Build(f);
  // Text on the private key's own tag line is dropped.
  text = Replace(text, "<PrivateKey format=\"pem\">", "<PrivateKey format=\"pem\"> junk on the tag line");
  auto r = Install(text, "false");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Called("default", "install_keybox device_id=mfgID_test_0001 result=0"));
}

// Each malformed input, the scanner's message and the clean-up that follows.
TEST_F(Plendrix, MalformedKeyboxes) {
  // Rows start from the same file that other tests install without error, so the replaced text is
  // what makes the run fail.
  const std::string good = Keybox(kId);
  // The scanner compares most tags as whole text. An encoding attribute in the declaration or a
  // comment ahead of the root is therefore an error, although both are legal XML.
  struct Case {
    std::string name;
    std::string text;
    // The count rows pin the limit at 2^28: 268435456 is refused at once, while one less is
    // accepted and fails later. -1 gets the same answer as a value too large, and 0 shares its
    // message with text that is no number.
    std::string message;
  } cases[] = {
      {"declaration attribute", Replace(good, "<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
       "Corrupt input, expected tag: '?xml version=\"1.0\"?' found '?xml version=\"1.0\" encoding=\"UTF-8\"?'\n"},
      {"comment before root", Replace(good, "<AndroidAttestation>", "<!-- keys --><AndroidAttestation>"),
       "Corrupt input, expected tag: 'AndroidAttestation' found '!-- keys --'\n"},
      {"device id head", Replace(good, "<Keybox DeviceID=", "<Keybox DeviceId="),
       "Failed to find 'Keybox DeviceID= in input\n"},
      {"algorithm head", Replace(good, "<Key algorithm=", "<Key type="), "Failed to find 'Key algorithm in input\n"},
      {"algorithm value", Replace(good, "algorithm=\"ecdsa\"", "algorithm=\"dsa\""),
       "KeyAlgorithm is not 'ecdsa' or 'rsa' in input\n"},
      {"key format head", Replace(good, "<PrivateKey format=", "<PrivateKey encoding="),
       "Failed to find 'PrivateKey format' in input\n"},
      {"key format value", Replace(good, "<PrivateKey format=\"pem\">", "<PrivateKey format=\"der\">"),
       "KeyFormat is not 'pem' in input\n"},
      {"chain tag", Replace(good, "<CertificateChain>", "<Chain>"),
       "Corrupt input, expected tag: 'CertificateChain' found 'Chain'\n"},
      {"zero certificates", Replace(good, "<NumberOfCertificates>3<", "<NumberOfCertificates>0<"),
       "certCount value is not valid\n"},
      {"no number", Replace(good, "<NumberOfCertificates>3<", "<NumberOfCertificates>three<"),
       "certCount value is not valid\n"},
      {"negative count", Replace(good, "<NumberOfCertificates>3<", "<NumberOfCertificates>-1<"),
       "Value too large to allocate memory\n"},
      {"count at the limit", Replace(good, "<NumberOfCertificates>3<", "<NumberOfCertificates>268435456<"),
       "Value too large to allocate memory\n"},
      // A huge count below the limit is read certificate by certificate and
      // ends where the certificates end.
      {"count beyond the certificates", Replace(good, "<NumberOfCertificates>3<", "<NumberOfCertificates>268435455<"),
       "Failed to find 'Certificate format' in input\n"},
      {"certificate format head", Replace(good, "<Certificate format=", "<Certificate kind="),
       "Failed to find 'Certificate format' in input\n"},
      {"certificate format value", Replace(good, "<Certificate format=\"pem\">", "<Certificate format=\"der\">"),
       "certFormat is not 'pem' in input\n"},
      {"chain not closed", Replace(good, "</CertificateChain>", "<Extra/>"),
       "Corrupt input, expected tag: '/CertificateChain' found 'Extra/'\n"},
      {"key not closed", Replace(good, "</Key>", "<Key>"), "Corrupt input, expected tag: '/Key' found 'Key'\n"},
      {"keybox not closed", Replace(good, "</Keybox>", "<Keybox>"),
       "Corrupt input, expected tag: '/Keybox' found 'Keybox'\n"},
      {"count below the keyboxes", Replace(good, "<NumberOfKeyboxes>2<", "<NumberOfKeyboxes>1<"),
       "Corrupt input, expected tag: '/AndroidAttestation' found 'Keybox DeviceID=\"mfgID_test_0001\"'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone fresh;
    fresh.Write(kKeyboxPath, c.text);
    // The word "false" keeps the properties and the modem out of the run, so that the file alone
    // decides the result.
    auto r = testkit::Run("Plendrix", {kKeyboxPath, kId, "false"});
    EXPECT_EQ(r.status, kMalformed);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    // Only this part of the output is compared, because the line with the number of keyboxes may
    // or may not come before it, depending on where the scan stops.
    EXPECT_TRUE(Has(r.out, "InstallKeybox Failed!-2000\n")) << r.out;
    auto calls = fresh.JournalOf("keymaster");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "default clean result=0");
    // The wanted keybox is the second in the file, so a fault in the first, or in the tags around
    // it, must keep it from being installed.
    EXPECT_EQ(testkit::CountContaining(calls, "install_keybox"), 0u);
  }
}

TEST_F(Plendrix, UnreadableFileAndRefusedKeybox) {
  // A file that cannot be opened ends like a malformed one, with the same status and a clean-up,
  // although no keybox was ever handed over.
  auto r = testkit::Run("Plendrix", {"/data/local/tmp/none.xml", kId, "false"});
  EXPECT_EQ(r.status, kMalformed);
  EXPECT_EQ(r.err, "ERROR: Unable to open xml keyfile!\n");
  EXPECT_TRUE(Called("default", "clean result=0"));

  // The library refuses a private key its certificate does not carry.
  keybox_fixture::File f;
  f.keyboxes = {{kId, false, /*foreign_rsa_key=*/true}};
  dev.ClearJournal();
  r = Install(Build(f), "false");
  // The library's own code -3003 appears only in the error text. The status is the general one for
  // a failed installation, 48, and not the 69 that -3003 would give.
  EXPECT_EQ(r.status, kMalformed);
  EXPECT_TRUE(Has(r.err, "KeyMasterInstallKeybox error-3003\n"));
  EXPECT_EQ(Calls("default").back(), "clean result=0");

  // An empty keybox list holds no keybox for this device: a failed
  // installation, and nothing already in the keymaster is self-tested.
  dev.ClearJournal();
  // Zero is accepted as a number of keyboxes, whereas zero certificates are refused as invalid.
  // The run fails only because no keybox matched.
  r = Install("<?xml version=\"1.0\"?><AndroidAttestation><NumberOfKeyboxes>0</NumberOfKeyboxes>", "false");
  EXPECT_EQ(r.status, kMalformed);
  EXPECT_EQ(r.out, "Number of keyboxes 0\nInstallKeybox Failed!-2000\n");
  EXPECT_EQ(r.err, std::string("Keybox for '") + kId + "' not found!\n");
  EXPECT_FALSE(Called("default", "generate_key"));
  EXPECT_FALSE(keymaster_sim::LoadState("default").provisioning_success());
}

// The rows draw the rule: a pass cleans up when it fails after init and before the keybox is in. A
// failed init, self-test or success mark leaves the keymaster as it is, and the path "!" turns the
// clean-up off.
TEST_F(Plendrix, CleanUpRule) {
  struct Case {
    std::string name;
    std::string path;
    std::string km;  // the TEE keymaster's description
    int status;
    bool clean;
  } cases[] = {
      {"init fails", kKeyboxPath, "fault { call: \"init\" result: -49 }", (-49) & 0xFF, false},
      {"installation fails", kKeyboxPath, "fault { call: \"install_keybox\" result: -1000 }", kMalformed, true},
      {"self-test fails after installation", kKeyboxPath, "fault { call: \"attest_key\" algorithm: 3 result: -66 }",
       (-66) & 0xFF, false},
      {"success mark fails", kKeyboxPath, "fault { call: \"set_success\" result: -7 }", (-7) & 0xFF, false},
      {"keep state", "!", "fault { call: \"install_keybox\" result: -1000 }", kMalformed, false},
      {"modem query fails", kKeyboxPath, "", kUsage, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone fresh;
    fresh.Write(kKeyboxPath, Keybox(kId));
    fresh.Write("/!", Keybox(kId));  // "!" is relative: found in the working folder
    fresh.Write(keymaster_sim::DescriptionPath("default"), c.km);
    // The status doubles as the switch for the modem row: it alone gets the modem fault here and
    // the word "true" below. A new row that expects 255 for another reason would need a switch of
    // its own.
    if (c.status == kUsage)
      fresh.Write("/sim/modem.textproto",
                  "service { name: \"dms\" id: 2 instance: 0 } fault { call: INIT result: -1 }");
    testkit::RunOptions opts;
    // The shell is needed to set the working folder for the relative path. exec replaces it with
    // the program, so the status is the program's own, and the quotes keep "!" literal.
    auto r = testkit::Run("/bin/sh",
                          {"-c", "cd " + fresh.root() + " && exec " + testkit::Bin("Plendrix") + " '" + c.path + "' " +
                                     kId + (c.status == kUsage ? " true" : " false")},
                          opts);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    auto calls = fresh.JournalOf("keymaster");
    // The spaces on both sides match the call name as a whole word, as in "default clean
    // result=0".
    bool cleaned = std::any_of(calls.begin(), calls.end(), [](const std::string& l) { return Has(l, " clean "); });
    EXPECT_EQ(cleaned, c.clean);
    // The call may well be made and fail, as in the "success mark fails" row, so the search
    // includes the result.
    EXPECT_FALSE(
        std::any_of(calls.begin(), calls.end(), [](const std::string& l) { return Has(l, "set_success result=0"); }));
  }
}

TEST_F(Plendrix, ModemFaults) {
  // A timeout while the client is created is tolerated: both numbers stay empty and the
  // installation goes on. The other faults end the pass with -1. In the timeout row the modem does
  // hold the IMEI "1", so an empty one shows that it was not read.
  struct Case {
    // Some checks in the loop are chosen by this name, so renaming a row without changing them
    // drops those checks silently.
    std::string name;
    std::string modem;
    int status;
    std::string err;
    std::string imei;
  } cases[] = {
      {"no device management service", "service { name: \"uim\" id: 11 instance: 0 }", kUsage, "service_object NULL\n",
       ""},
      {"client creation times out",
       "service { name: \"dms\" id: 2 instance: 0 } imei: \"1\" "
       "fault { call: INIT result: -3 }",
       0, "Imei: \nMeid: \n", ""},
      {"client creation fails", "service { name: \"dms\" id: 2 instance: 0 } fault { call: INIT result: -1 }", kUsage,
       "zpi_client_init_instance error-1\n", ""},
      {"request fails", "service { name: \"dms\" id: 2 instance: 0 } fault { call: SEND_SYNC result: -4 }", kUsage,
       "zpi_client_send_msg_sync error-4\n", ""},
      {"no MEID", "service { name: \"dms\" id: 2 instance: 0 } imei: \"490154203237518\"", 0,
       "Imei: 490154203237518\nMeid: \n", "490154203237518"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone fresh;
    fresh.Write("/sim/modem.textproto", c.modem);
    fresh.Write(kKeyboxPath, Keybox(kId));
    auto r = testkit::Run("Plendrix", {kKeyboxPath, kId, "true"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    auto zpi = fresh.JournalOf("zpi");
    if (c.status == 0) {
      // The identity still holds the property strings.
      auto st = keymaster_sim::LoadState("default");
      // The brand is checked as a sample of the property values, which empty modem answers must
      // not wipe out.
      EXPECT_EQ(st.device_ids().brand(), "brenmoor");
      EXPECT_EQ(st.device_ids().imei(), c.imei);
      EXPECT_EQ(st.device_ids().meid(), "");
      EXPECT_TRUE(st.provisioning_success());
    } else {
      // No number of keyboxes is printed, so the pass ended at the identifiers, before the file
      // was scanned.
      EXPECT_EQ(r.out, "InstallKeybox Failed!-1\n");
    }
    if (c.name == "request fails") {
      ASSERT_FALSE(zpi.empty());
      // The client was created, so it must be released even though its request failed.
      EXPECT_EQ(zpi.back(), "release dms");
    }
    if (c.name == "client creation fails" || c.name == "client creation times out") {
      // No request follows a failed creation, and nothing is released.
      EXPECT_EQ(zpi.size(), 1u);
    }
  }
}

TEST_F(Plendrix, VerifyMode) {
  // "prod" and "production" demand the production root and "any" does not, so the same test
  // hierarchy fails in the second row and passes in the third.
  struct Case {
    Hierarchy hierarchy;
    std::string mode;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {Hierarchy::kProduction, "prod", 0, "Attestation provisioning good\nVerifyKeybox is done!\n",
       "Production keys are the same\n"},
      {Hierarchy::kTest, "production", kSelfTestFailed,
       "verify_chain failed\nRsaAttestation failed -30\nVerifyKeybox Failed!\n", "Production keys not found\n"},
      {Hierarchy::kTest, "any", 0, "Attestation provisioning good\nVerifyKeybox is done!\n", "kRequireProdRoot 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Phone fresh;
    fresh.Write(kKeyboxPath, Keybox(kId, c.hierarchy));
    // Installing must succeed for the test hierarchy too: the self-test after an installation does
    // not insist on the production root, or two of the rows could not be set up.
    ASSERT_EQ(testkit::Run("Plendrix", {kKeyboxPath, kId, "true"}).status, 0);
    // The installation itself sets the success mark and provisions identifiers, calls that the
    // loop below forbids, so they have to leave the journal first.
    fresh.ClearJournal();
    auto r = testkit::Run("Plendrix", {"verify", c.mode});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    // The joined text requires the message right after the identity: verify reads the identifiers
    // but must not send them for provisioning.
    EXPECT_TRUE(Has(r.err, std::string(kIdentity) + "Only get DeviceID but not to provision it, return...\n"));
    auto calls = fresh.JournalOf("keymaster");
    for (const auto& l : calls) {
      EXPECT_FALSE(Has(l, "set_success") || Has(l, "clean") || Has(l, "provision_device_id")) << l;
    }
  }
  // Verify needs the identifiers provisioned: a keybox installed with
  // "false" cannot attest them.
  Phone fresh;
  fresh.Write(kKeyboxPath, Keybox(kId));
  ASSERT_EQ(testkit::Run("Plendrix", {kKeyboxPath, kId, "false"}).status, 0);
  auto r = testkit::Run("Plendrix", {"verify", "prod"});
  // -66 becomes the status 256 - 66 = 190. The RSA key is tested first, so its attestation is the
  // one that fails.
  EXPECT_EQ(r.status, (-66) & 0xFF);
  EXPECT_EQ(r.out, "RsaAttestation failed -66\nVerifyKeybox Failed!\n");

  // Identifiers that changed since they were provisioned (a model name
  // differing only in case) are refused by the keymaster.
  Phone changed;
  changed.Write(kKeyboxPath, Keybox(kId));
  ASSERT_EQ(testkit::Run("Plendrix", {kKeyboxPath, kId, "true"}).status, 0);
  // The file now has two lines for the model, and the error text expected below shows that the
  // later one counts.
  changed.Write("/sim/properties", changed.Read("/sim/properties") + "ro.product.model=velmo alvesk\n");
  r = testkit::Run("Plendrix", {"verify", "prod"});
  EXPECT_EQ(r.status, (-66) & 0xFF);
  EXPECT_TRUE(Has(r.err, "Model: velmo alvesk\n"));
  // The refused RSA attestation is the last call, so the run neither goes on to the EC key nor
  // cleans up.
  EXPECT_EQ(changed.JournalOf("keymaster").back(), "default attest_key algorithm=1 id_mismatch=717 result=-66");
}

// A keymaster that attests wrongly, and what the self-test says about it.
TEST_F(Plendrix, SelfTestFindsFaultyAttestations) {
  // Tampering that names no algorithm shows at the RSA key, which is tested first. With algorithm:
  // 3 the RSA key passes and the fault appears in EcAttestation.
  struct Case {
    std::string name;
    // Attestation version 2 fails on the default keymaster but passes on one of version 3, so the
    // expected version follows the keymaster's. Security level 2 can be parsed and then differs
    // from the expected 1, while 8 already stops the parser.
    std::string km;
    int status;
    // The texts tell which check stopped the run. Three certificates pass the count and fail at
    // the root, index 2, while two or five fail the count itself. "short" has 5 bytes instead of
    // 9, and "FacAttesT" has 9 and so reaches the byte comparison.
    std::string out;  // lines that must appear on standard output
    std::string err;  // and on standard error
  } cases[] = {
      {"chain out of order", "tamper { misorder_chain: true }", kSelfTestFailed,
       "verify_chain failed\nRsaAttestation failed -30\nInstallKeybox Failed!-30\n",
       "Verification of certificate0failed\n"},
      {"leaf signed by a stranger", "tamper { foreign_leaf_signer: true algorithm: 3 }", kSelfTestFailed,
       "verify_chain failed\nEcAttestation failed -30\n", "Verification of certificate0failed\n"},
      // Leaf, attestation key and intermediate only: the last one is no root.
      {"root not self-signed", "tamper { chain_length: 3 }", kSelfTestFailed,
       "verify_chain failed\nRsaAttestation failed -30\n", "Verification of certificate 2 (root) failed\n"},
      {"two certificates", "tamper { chain_length: 2 }", kSelfTestFailed, "entry_count failed2\n", ""},
      {"five certificates", "tamper { chain_length: 5 }", kSelfTestFailed, "entry_count failed5\n", ""},
      {"no record", "tamper { omit_record: true }", kSelfTestFailed,
       "get_attestation_record failed\nverify_attestation_record failed\n", ""},
      {"broken record", "tamper { corrupt_record: true }", kSelfTestFailed, "parse_attestation_record failed: -1000\n",
       ""},
      {"attestation version", "tamper { attestation_version: 2 }", kSelfTestFailed, "att_attestation_version failed2\n",
       ""},
      {"keymaster version", "tamper { keymaster_version: 3 }", kSelfTestFailed,
       "att_keymaster_version failed: 3expected_keymaster_version: 4\n", ""},
      {"security level", "tamper { keymaster_security_level: 2 }", kSelfTestFailed,
       "att_keymaster_security_level failed: 2expected_keymaster_security_level: 1\n", ""},
      {"security level beyond the defined ones", "tamper { keymaster_security_level: 8 }", kSelfTestFailed,
       "parse_attestation_record failed: -1000\n", ""},
      {"challenge length", "tamper { challenge: \"short\" }", kSelfTestFailed,
       "att_challenge.data_length failed: 5challenge.length(): 9\n", ""},
      {"challenge bytes", "tamper { challenge: \"FacAttesT\" }", kSelfTestFailed, "Challenge comparison failed\n", ""},
      {"software list", "tamper { extra_sw_entry: true }", kSelfTestFailed, "Tag: KM_TAG_ALL_APPLICATIONS Bool: 1\n",
       ""},
      {"TEE list", "tamper { drop_tee_tag: 805306371 }", kSelfTestFailed, "TEE enforced failed\natt_tee_enforced\n",
       ""},
      {"record already holds the copied tags", "tamper { keep_characteristics_only_tags: true }", 0,
       "InstallKeybox is done!\n", ""},
      {"keymaster 3 attests with version 2", "keymaster_version: 3", 0, "InstallKeybox is done!\n", ""},
      {"RSA generation fails", "fault { call: \"generate_key\" algorithm: 1 result: -6 }", (-6) & 0xFF,
       "RSA GenerateKey failed with ret-6\nRsaAttestation failed -6\n", ""},
      {"EC generation fails", "fault { call: \"generate_key\" algorithm: 3 result: -4 }", (-4) & 0xFF,
       "ECC GenerateKey failed with ret-4\nEcAttestation failed -4\n", ""},
      {"success mark fails", "fault { call: \"set_success\" result: -9 }", (-9) & 0xFF, "InstallKeybox Failed!-9\n",
       "SetProvisioniningSuccess error-9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone fresh;
    fresh.Write(kKeyboxPath, Keybox(kId));
    fresh.Write(keymaster_sim::DescriptionPath("default"), c.km);
    // The word "true" makes the attestations carry identifiers, so the parameter lists being
    // compared include them.
    auto r = testkit::Run("Plendrix", {kKeyboxPath, kId, "true"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    auto st = keymaster_sim::LoadState("default");
    // Installed either way; marked only when the self-test passed; never
    // withdrawn after a successful installation.
    EXPECT_TRUE(st.has_keybox());
    // Rows that end with 0 must carry the mark and all others must not, including the one where
    // set_success itself fails.
    EXPECT_EQ(st.provisioning_success(), c.status == 0);
  }
}
