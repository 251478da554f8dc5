// The pre-shared secret, its proof and the shared-HMAC agreement between the
// TEE and the chip's StrongBox.
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "fixture.h"
#include "keymaster/sim_keymaster.h"
#include "keymaster_steps.h"
#include "zyb/status.h"

namespace kptest {
namespace {

namespace km = tamber::app::keymaster;
using kestrin_provision::HmacSharingParameters;

std::string FromHex(const std::string& hex) {
  std::string out;
  base::HexDecode(hex, &out);
  return out;
}

// The nonce is copied into the fixed array of the struct without a bounds check, so a caller must
// not pass more bytes than the array holds. The calls here pass 32. The seed is assigned instead
// and takes whatever length is given, including none.
HmacSharingParameters Params(const std::string& seed, const std::string& nonce) {
  HmacSharingParameters p;
  p.seed.assign(seed.begin(), seed.end());
  std::copy(nonce.begin(), nonce.end(), p.nonce.begin());
  return p;
}

// Three steps: a derivation checked against fixed values, the same derivation checked against the
// keymasters' own for zero, one and two parameter sets, and refusal of secrets that are not 32
// bytes long.
TEST(SharedHmac, KeyDerivationKnownAnswer) {
  std::string secret;
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
  std::string nonce1;
  for (int i = 0x20; i < 0x40; ++i) nonce1.push_back(static_cast<char>(i));
  // One set without a seed and one with a 32-byte seed, so both shapes go through the derivation.
  // Together they contribute 32 + 64 = 96 bytes of context.
  std::vector<HmacSharingParameters> params = {Params("", nonce1),
                                               Params(std::string(32, '\xaa'), std::string(32, '\xbb'))};
  std::vector<uint8_t> key_secret(secret.begin(), secret.end());

  auto key = kestrin_provision::computeSharedHmacKey(key_secret, "KeymasterSharedMac", params);
  ASSERT_TRUE(key.first);
  const std::string kKey = FromHex("a41eab9efb8dfae41d9a9e6c7ca31f753058502e0afcbb6a7d5d4e56258c61b8");
  EXPECT_EQ(std::string(key.second.begin(), key.second.end()), kKey);
  // The sharing check is an HMAC of a fixed string under the derived key. This second known answer
  // therefore covers the step whose result the two keymasters later compare.
  auto check = kestrin_provision::hmacSha256(key.second, "Keymaster HMAC Verification");
  ASSERT_TRUE(check.first);
  EXPECT_EQ(std::string(check.second.begin(), check.second.end()),
            FromHex("780e66916416d0e21ef854cbc0b18b4a722c69ee1cfa1753be99a2e71d52fcdc"));

  // The keymasters' own derivation (the library's KDF) agrees for any context.
  for (size_t n : {0u, 1u, 2u}) {
    // With n = 0 the context is empty, with n = 1 it is the 32 bytes of the first nonce, and with
    // n = 2 it is all 96 bytes.
    std::vector<HmacSharingParameters> some(params.begin(), params.begin() + n);
    std::string context;
    // Seed and nonce are joined set after set with no lengths or separators between them. The
    // order of the sets thus changes the key, which is why both sides must use the same order.
    for (const auto& p : some)
      context += std::string(p.seed.begin(), p.seed.end()) + std::string(p.nonce.begin(), p.nonce.end());
    std::string theirs;
    // This derivation takes no label, while computeSharedHmacKey is given one. Equal keys
    // therefore also show that the label passed here is the one the keymasters use.
    ASSERT_TRUE(keymaster_sim::SharedHmacKey(secret, context, &theirs));
    auto ours = kestrin_provision::computeSharedHmacKey(key_secret, "KeymasterSharedMac", some);
    ASSERT_TRUE(ours.first);
    EXPECT_EQ(std::string(ours.second.begin(), ours.second.end()), theirs) << n;
  }

  // Empty, one byte short and one byte long: a secret of another length must be reported through
  // the first member of the pair and not padded or cut to fit.
  for (size_t size : {0u, 31u, 33u}) {
    auto bad = kestrin_provision::computeSharedHmacKey(std::vector<uint8_t>(size, 1), "KeymasterSharedMac", params);
    EXPECT_FALSE(bad.first) << size;
  }
}

// Replaces the chip keymaster's answer to one method.
void Reply(Phone& p, uint16_t method, const google::protobuf::Message& response) {
  // The answer is selected by app and method and carries an already serialised message, so a test
  // can give the program an error code or a response with no fields set.
  auto* r = p.chip.add_reply();
  r->set_app(zyb::kKeymasterAppId);
  r->set_param(method);
  r->set_data(response.SerializeAsString());
}

// Sets the flag along with the bytes, since the chip state holds them separately. The case of a
// chip without a secret in ParameterAndCheckFailures clears both again.
void PresetChipSecret(Phone& p, const std::string& secret) {
  p.chip.mutable_initial()->set_psk(secret);
  p.chip.mutable_initial()->set_psk_set(true);
}

// Runs the provisioning step in this process and captures its result and both output streams. The
// keymaster settings are saved before the client is made, so a test must finish its changes to
// p.tee and p.chip before calling this.
Output Step(Phone& p, bool rma) {
  p.SaveKeymasters();
  Chip chip(p);
  return Capture([&] { return kestrin_provision::ProvisionKeymasterPresharedSecret(chip.client, rma); });
}

// Picks the journal lines of one keymaster instance and cuts the name off: "default init result=0"
// becomes "init result=0". Matching the space after the name keeps out instances whose names
// merely begin with the same letters.
std::vector<std::string> Calls(const Phone& p, const std::string& instance) {
  std::vector<std::string> calls;
  for (const auto& l : p.dev.JournalOf("keymaster"))
    if (l.rfind(instance + " ", 0) == 0) calls.push_back(l.substr(instance.size() + 1));
  return calls;
}

// The standard output of a successful provisioning on a chip whose boot colour has not been
// changed. The proof is computed from the TEE's secret and not read from the chip, so a match
// shows that the chip received the right secret.
std::string Proved(const Phone& p) {
  return "  color: GREEN\n  received digest: " + PskProofHex(p.tee.preshared_secret()) +
         "\nSuccessfully provisioned pre-shared secret\n";
}

TEST(PresharedSecret, ProvisionedSecretIsProvedAndAgreedOn) {
  Phone p;
  auto o = Step(p, false);
  EXPECT_TRUE(o.result) << o.err;
  EXPECT_EQ(o.out, Proved(p));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(p.State().psk(), p.tee.preshared_secret());
  // The whole list is compared, so an extra, missing or reordered TEE call fails the test. The
  // secret is read before the parameters are exchanged, and sets=2 stands for one parameter set
  // from each side.
  EXPECT_EQ(Calls(p, "default"),
            (std::vector<std::string>{"init result=0", "get_preshared_secret result=0",
                                      "get_hmac_sharing_parameters result=0", "compute_shared_hmac sets=2 result=0"}));
  // The secret appears nowhere outside the keymasters.
  for (const auto& l : p.dev.JournalLines()) EXPECT_EQ(l.find(p.tee.preshared_secret()), std::string::npos) << l;
}

// Covers the ways the step can end without sending a secret. In RMA mode a refusal by the TEE is
// the expected answer and the step goes on to the agreement, while a TEE that still hands out its
// secret is an error. With the TEE missing, the failed read also counts as a refusal, hence the
// skip line, and the step fails later when the agreement needs the TEE.
TEST(PresharedSecret, SkippedOrRefusedSecrets) {
  struct Case {
    const char* name;
    bool rma;
    std::string keystore;
    bool tee_refuses;  // the TEE no longer hands out its secret
    bool tee_absent;
    int init_fault;  // nonzero: the provisioning library fails to start
    bool ok;
    std::string out, err;
  } cases[] = {
      {"sentrel keystore", false, "sentrel", false, false, 0, true, "", ""},
      {"RMA, TEE refuses", true, "kestrin", true, false, 0, true, "Skipping PSK provisioning (RMA)\n", ""},
      {"RMA, TEE hands out", true, "kestrin", false, false, 0, false, "",
       "RMA mode GetPreSharedSecret must FAIL, but got SUCCESS\n"},
      {"TEE refuses", false, "kestrin", true, false, 0, false, "", "GetPreSharedSecret error: -3004\n"},
      {"library fails", false, "", false, false, -7, false, "",
       "KeyMasterProvisionInit error: -7\nGetPreSharedSecret error: -7\n"},
      {"RMA, TEE missing", true, "kestrin", false, true, 0, false, "Skipping PSK provisioning (RMA)\n",
       "KeyMasterProvisionInit error: -49\nFaild to get KM(TEE) instance\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    if (!c.keystore.empty()) p.SetProperty("ro.hardware.keystore", c.keystore);
    // Needed for the cases that are to succeed: they send no secret but still run the agreement,
    // and a chip without one answers that with an error code.
    PresetChipSecret(p, p.tee.preshared_secret());  // as an earlier run left it
    p.tee.set_rma(c.tee_refuses);
    if (c.init_fault) {
      auto* f = p.tee.add_fault();
      f->set_call("init");
      f->set_result(c.init_fault);
    }
    if (c.tee_absent) p.dev.Remove(keymaster_sim::DescriptionPath("default"));
    // The chip's copy of the secret was taken from p.tee above, so clearing must come after that.
    if (c.tee_absent) p.tee.Clear();
    // Builds the client directly instead of through Step, which would call SaveKeymasters after
    // the TEE's description has been removed.
    Output o = c.tee_absent ? [&] {
      Chip chip(p);
      return Capture([&] { return kestrin_provision::ProvisionKeymasterPresharedSecret(chip.client, c.rma); });
    }()
                            : Step(p, c.rma);
    EXPECT_EQ(o.result, c.ok);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // Nothing is provisioned into the chip on any of these paths.
    for (const auto& call : p.AppCalls()) EXPECT_NE(call, "keymaster.ProvisionPresharedSecret");
    bool secret_read = false;
    // Only the name of the call is matched, without its result, because a refused read is in the
    // journal as well and must count as an attempt.
    for (const auto& l : Calls(p, "default")) secret_read |= l.rfind("get_preshared_secret", 0) == 0;
    // The read is expected unless the keystore is sentrel or the library could not start. That
    // includes both refusals, and the case where the TEE wrongly hands the secret out in RMA mode.
    EXPECT_EQ(secret_read, c.keystore != "sentrel" && !c.tee_absent && !c.init_fault);
  }
}

// The colour is only reported, so yellow, orange and red still succeed with a correct proof. A
// number outside the known colours fails even though the proof is right, and standard output then
// stops after the "color: " prefix.
TEST(PresharedSecret, ChipProofAndColour) {
  std::string short_digest(16, '\x5c');
  // The right proof with bytes after it is still no proof.
  std::string long_digest;
  {
    Phone p;
    // The proof plus 8 bytes. The expected output shows only the proof's own digits, so the
    // received and expected values print alike and the length is what makes the step fail. Taking
    // the proof from another Phone relies on each one starting with the same secret.
    long_digest = FromHex(PskProofHex(p.tee.preshared_secret())) + std::string(8, '\x01');
  }
  struct Case {
    const char* name;
    uint32_t status;            // transport status of the call
    uint32_t code;              // error code in the answer
    const std::string* digest;  // answered instead of the proof
    uint32_t color;
    std::string out, err;  // "@" stands for the proof in hexadecimal
  } cases[] = {
      {"yellow", 0, 0, nullptr, 1,
       "  color: YELLOW\n  received digest: @\nSuccessfully provisioned pre-shared secret\n", ""},
      {"orange", 0, 0, nullptr, 2,
       "  color: ORANGE\n  received digest: @\nSuccessfully provisioned pre-shared secret\n", ""},
      {"red", 0, 0, nullptr, 3, "  color: RED\n  received digest: @\nSuccessfully provisioned pre-shared secret\n", ""},
      {"colour out of range", 0, 0, nullptr, 4, "  color: ", "Unexpected boot color: 4\n"},
      {"short digest", 0, 0, &short_digest, 0, "  color: GREEN\n  received digest: 5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c\n",
       "Provisioned pre-shared secret failed, expected: \n@\n"},
      {"long digest", 0, 0, &long_digest, 0, "  color: GREEN\n  received digest: @\n",
       "Provisioned pre-shared secret failed, expected: \n@\n"},
      {"transport", zyb::kAppTimeout, 0, nullptr, 0, "",
       "KM ProvisionPresharedSecret() failed with status: " + zyb::StatusCodeString(zyb::kAppTimeout) + "\n"},
      {"error code", 0, 9, nullptr, 0, "", "KM ProvisionPresharedSecret() failed with code: 9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    std::string proof = PskProofHex(p.tee.preshared_secret());
    p.chip.mutable_keymaster()->set_boot_color(c.color);
    if (c.digest) p.chip.mutable_keymaster()->set_digest(*c.digest);
    // Two different layers: the fault makes the call itself fail with a transport status, while
    // the reply below arrives normally and carries an error code. The program reports them in
    // different words.
    if (c.status) p.Fault(zyb::kKeymasterAppId, km::kProvisionPresharedSecret, c.status);
    if (c.code) {
      km::ProvisionPresharedSecretResponse r;
      r.set_error_code(c.code);
      Reply(p, km::kProvisionPresharedSecret, r);
    }
    auto o = Step(p, false);
    std::string out = c.out, err = c.err;
    // Replaces the first "@" only, which is enough because no expected text contains more than
    // one.
    if (out.find('@') != std::string::npos) out.replace(out.find('@'), 1, proof);
    if (err.find('@') != std::string::npos) err.replace(err.find('@'), 1, proof);
    EXPECT_EQ(o.result, c.err.empty());
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, err);
  }
  {
    // A wrong digest of the right length.
    Phone p;
    // Here the length is right, so only a comparison of the contents can reject it. The zeros
    // appear in the output as 64 digits.
    p.chip.mutable_keymaster()->set_digest(std::string(32, '\0'));
    auto o = Step(p, false);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.out, "  color: GREEN\n  received digest: " + std::string(64, '0') + "\n");
    EXPECT_EQ(o.err,
              "Provisioned pre-shared secret failed, expected: \n" + PskProofHex(p.tee.preshared_secret()) + "\n");
    // Provisioning is the only call to the chip: after a failed proof the HMAC agreement is not
    // started.
    EXPECT_EQ(p.AppCalls(), std::vector<std::string>{"keymaster.ProvisionPresharedSecret"});
  }
}

// The cases follow the order of the agreement: the chip's parameters, the TEE's parameters, the
// chip's computation, the TEE's computation and finally the comparison of the two checks. Each
// stops the step at its own point, so exactly one message, or the two-line fatal text, is
// expected.
TEST(SharedHmac, ParameterAndCheckFailures) {
  // With transport set, the call fails as a communication error and the 0 passed as result is not
  // reported. Otherwise the result is the keymaster's error code, printed by name if it has one
  // and as a number if not, as with -12345.
  auto tee_fault = [](Phone& p, const char* call, int result, bool transport) {
    auto* f = p.tee.add_fault();
    f->set_call(call);
    f->set_result(result);
    f->set_transport(transport);
  };
  const std::string fatal = "FATAL TEE and SB do not agree on a common preshared secret.\nProvisioning Failed!\n";
  struct Case {
    const char* name;
    std::function<void(Phone&)> setup;
    std::string err;  // "" when the agreement holds
  } cases[] = {
      {"32-byte seed", [](Phone& p) { p.chip.mutable_keymaster()->set_hmac_seed(std::string(32, 's')); }, ""},
      {"16-byte seed", [](Phone& p) { p.chip.mutable_keymaster()->set_hmac_seed(std::string(16, 's')); },
       "KM(sb) GetHmacSharingParameters returned bogus seed size 16\n"},
      {"31-byte nonce", [](Phone& p) { p.chip.mutable_keymaster()->set_hmac_nonce(std::string(31, 'n')); },
       "KM(sb) GetHmacSharingParameters returned bogus nonce size 31\n"},
      {"no parameters",
       [](Phone& p) { Reply(p, km::kGetHmacSharingParameters, km::GetHmacSharingParametersResponse()); },
       "KM(sb) GetHmacSharingParameters returned bogus nonce size 0\n"},
      {"chip parameters transport",
       [](Phone& p) { p.Fault(zyb::kKeymasterAppId, km::kGetHmacSharingParameters, zyb::kAppBusy); },
       "KM GetHmacSharingParameters() failed with status: " + zyb::StatusCodeString(zyb::kAppBusy) + "\n"},
      {"chip parameters code",
       [](Phone& p) {
         // The reply has no nonce either. Getting the error code message and not the one about
         // nonce size 0 shows that the code is looked at before the sizes.
         km::GetHmacSharingParametersResponse r;
         r.set_error_code(3);
         Reply(p, km::kGetHmacSharingParameters, r);
       },
       "KM GetHmacSharingParameters() failed with code: 3\n"},
      {"TEE parameters transport", [&](Phone& p) { tee_fault(p, "get_hmac_sharing_parameters", 0, true); },
       "KM(TEE) getHmacSharingParameters() failed - communication error\n"},
      {"TEE parameters code",
       [&](Phone& p) { tee_fault(p, "get_hmac_sharing_parameters", KM_ERROR_KEYMASTER_NOT_CONFIGURED, false); },
       "KM(TEE) getHmacSharingParameters() failed: KEYMASTER_NOT_CONFIGURED\n"},
      {"chip compute transport", [](Phone& p) { p.Fault(zyb::kKeymasterAppId, km::kComputeSharedHmac, zyb::kAppIo); },
       "KM(sb) ComputeSharedHmac() failed with status: " + zyb::StatusCodeString(zyb::kAppIo) + "\n"},
      {"chip without a secret",
       [](Phone& p) {
         // Undoes PresetChipSecret, which the loop calls before setup.
         p.chip.mutable_initial()->clear_psk();
         p.chip.mutable_initial()->clear_psk_set();
       },
       "KM(sb) ComputeSharedHmac() failed with code: 2\n"},
      {"chip check of 31 bytes", [](Phone& p) { p.chip.mutable_keymaster()->set_sharing_check(std::string(31, 'c')); },
       "KM(sb) ComputeSharedHmac() returned bogus sharing check size: 31\n"},
      {"TEE compute transport", [&](Phone& p) { tee_fault(p, "compute_shared_hmac", 0, true); },
       "KM(TEE) computeSharedHmac() failed - communication error\n"},
      {"TEE compute code", [&](Phone& p) { tee_fault(p, "compute_shared_hmac", -12345, false); },
       "KM(TEE) computeSharedHmac() failed: -12345\n"},
      {"TEE check of 33 bytes", [](Phone& p) { p.tee.set_sharing_check(std::string(33, 'c')); },
       "KM(TEE) computeSharedHmac() returned bogus sharing check size: 33\n"},
      {"chip holds another secret", [](Phone& p) { p.chip.mutable_initial()->set_psk(std::string(32, 'x')); }, fatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    // No local check: the chip already holds the TEE's secret.
    p.SetProperty("ro.hardware.keystore", "sentrel");
    // Must come before setup, since some cases then replace or clear this secret. Without it,
    // every case that reaches the chip's computation would end in the error for a missing secret.
    PresetChipSecret(p, p.tee.preshared_secret());
    c.setup(p);
    auto o = Step(p, false);
    EXPECT_EQ(o.result, c.err.empty());
    // Empty even when the agreement holds: with this keystore no secret is sent, so there is no
    // colour or digest to print.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

// Sets are ordered by seed first and by nonce only when the seeds are equal. In the third case the
// chip has the smaller nonce but comes second because the TEE has no seed. In the fourth the chip
// has the larger nonce but comes first because its seed 0x10... is below 0x11....
TEST(SharedHmac, StrongBoxGetsTheSetsInSortedOrder) {
  struct Case {
    std::string chip_seed, chip_nonce, tee_seed, tee_nonce;
    // Index of the chip's own set in the sorted list of two, as the simulated chip reports it in
    // "own=".
    int chip_position;
  } cases[] = {
      {"", std::string(32, '\x01'), "", std::string(32, '\x02'), 0},
      {"", std::string(32, '\x02'), "", std::string(32, '\x01'), 1},
      {std::string(32, '\x01'), std::string(32, '\x01'), "", std::string(32, '\x02'), 1},  // no seed sorts first
      {std::string(32, '\x10'), std::string(32, '\x09'), std::string(32, '\x11'), std::string(32, '\x01'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip_position);
    Phone p;
    p.chip.mutable_keymaster()->set_hmac_seed(c.chip_seed);
    p.chip.mutable_keymaster()->set_hmac_nonce(c.chip_nonce);
    p.tee.set_hmac_seed(c.tee_seed);
    p.tee.set_hmac_nonce(c.tee_nonce);
    auto o = Step(p, false);  // with the local check, which must agree too
    EXPECT_TRUE(o.result) << o.err;
    EXPECT_EQ(o.err, "");
    // The computation is the last call the step makes to the chip, so its entry is at the back.
    EXPECT_EQ(p.AppCalls().back(), "keymaster.ComputeSharedHmac own=" + std::to_string(c.chip_position) + " sets=2");
  }
}

// The local check recomputes the expected value and warns about each side that differs, but the
// verdict comes only from comparing the two answers with each other. Two identical wrong answers
// therefore pass with two warnings, while a single wrong one gives its warning and the fatal text.
TEST(SharedHmac, LocalCheckOnlyWarns) {
  const std::string forged(32, 'f');
  const std::string fatal = "FATAL TEE and SB do not agree on a common preshared secret.\nProvisioning Failed!\n";
  struct Case {
    bool chip_forged, tee_forged;
    std::string err;
  } cases[] = {
      {true, true, "Warning: TEE computed wrong HMAC sharing check\nWarning: SB computed wrong HMAC sharing check\n"},
      {false, true, "Warning: TEE computed wrong HMAC sharing check\n" + fatal},
      {true, false, "Warning: SB computed wrong HMAC sharing check\n" + fatal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Phone p;
    if (c.chip_forged) p.chip.mutable_keymaster()->set_sharing_check(forged);
    if (c.tee_forged) p.tee.set_sharing_check(forged);
    auto o = Step(p, false);
    EXPECT_EQ(o.result, c.chip_forged && c.tee_forged);
    // The same in all cases, because forging a sharing check does not touch the earlier
    // provisioning and its proof.
    EXPECT_EQ(o.out, Proved(p));
    EXPECT_EQ(o.err, c.err);
  }
}

// Three situations: a chip that already has the secret, a chip whose query fails, and the whole
// program run twice in a row.
TEST(PresharedSecret, QueryAndSync) {
  {
    // Already provisioned: only the query goes to the chip.
    Phone p;
    PresetChipSecret(p, p.tee.preshared_secret());
    p.SaveKeymasters();
    Chip chip(p);
    auto o = Capture([&] { return kestrin_provision::SyncPresharedSecret(chip.client); });
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(p.AppCalls(), std::vector<std::string>{"keymaster.ProvisionPresharedSecret query"});
    // The TEE must not even be initialised when the chip reports that it has a secret.
    EXPECT_TRUE(Calls(p, "default").empty());
  }
  {
    Phone p;
    // The fault applies to the method and stays in force for each call below, whether it is a
    // query or a real provisioning.
    p.Fault(zyb::kKeymasterAppId, km::kProvisionPresharedSecret, zyb::kAppNotReady);
    Chip chip(p);
    const std::string line =
        "KM ProvisionPresharedSecret() failed with status: " + zyb::StatusCodeString(zyb::kAppNotReady) + "\n";
    auto o = Capture([&] { return kestrin_provision::IsKestrinPSKSet(chip.client); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.err, line);
    o = Capture([&] { return kestrin_provision::SyncPresharedSecret(chip.client); });
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.out, "Syncing preshared secret ...\n");
    // Once from the query and once from the provisioning. A failed query counts as "not set", so
    // the sync goes ahead and meets the same fault again.
    EXPECT_EQ(o.err, line + line);
  }
  {
    // The program's own resynchronisation, on a chip without a secret and again.
    Phone p;
    auto r = p.Run({"--fix-psk-sync"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Syncing preshared secret ...\n" + Proved(p) + Banner("Sync Preshared Secret", true));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(p.State().psk(), p.tee.preshared_secret());
    r = p.Run({"--fix-psk-sync"});
    // The chip state outlives the first run, so the second finds the secret in place and prints
    // only the banner.
    EXPECT_EQ(r.out, Banner("Sync Preshared Secret", true));
  }
}

// Runs the whole program along successful and failing paths, since error messages are as likely a
// place for a leak as normal output. The expected exit status confirms that each case took the
// path it is meant to cover.
TEST(PresharedSecret, NeverPrintedOrLoggedOnAnyPath) {
  auto hex = [](const std::string& bytes, const char* format) {
    std::string out;
    char two[3];
    // The bytes must be unsigned: a negative char would be widened, so that 0x9c would print as
    // ffffff9c and be cut to "ff" by the two-digit buffer.
    for (unsigned char c : bytes) {
      std::snprintf(two, sizeof two, format, c);
      out += two;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Phone&)> setup;
    int status;
  } cases[] = {
      {"commit", {"--type", "palduin", "--commit"}, [](Phone&) {}, 0},
      {"wrong digest",
       {"--type", "palduin"},
       [](Phone& p) { p.chip.mutable_keymaster()->set_digest(std::string(32, '\0')); },
       1},
      {"bad colour", {"--type", "palduin"}, [](Phone& p) { p.chip.mutable_keymaster()->set_boot_color(7); }, 1},
      {"keymasters disagree",
       {"--type", "palduin"},
       [](Phone& p) { p.chip.mutable_keymaster()->set_sharing_check(std::string(32, 'f')); },
       1},
      {"both wrong, warnings only",
       {"--type", "palduin"},
       [](Phone& p) {
         p.chip.mutable_keymaster()->set_sharing_check(std::string(32, 'f'));
         p.tee.set_sharing_check(std::string(32, 'f'));
       },
       0},
      {"chip refuses the secret",
       {"--type", "palduin"},
       [](Phone& p) { p.Fault(zyb::kKeymasterAppId, km::kProvisionPresharedSecret, zyb::kAppTimeout); },
       1},
      {"RMA while the TEE hands it out", {"--type", "palduin", "--rma"}, [](Phone&) {}, 1},
      {"sync", {"--fix-psk-sync"}, [](Phone&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    p.SetProperty("ro.boot.hardware.revision", "MP1.0");
    c.setup(p);
    // Both saves follow setup, because the program runs as a separate process and sees only what
    // has been stored.
    p.SaveChip();
    p.SaveKeymasters();
    auto r = p.Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& secret = p.tee.preshared_secret();
    // Guards the search below: an empty secret would be "found" at position 0 of any text, and the
    // 8-byte prefix needs a longer secret to be a prefix at all.
    ASSERT_EQ(secret.size(), 32u);
    std::string seen = r.out + r.err + p.dev.Journal() + p.dev.Read("/sim/logcat") + p.dev.Read("/sim/properties");
    // The raw bytes, both spellings in hexadecimal, and the first 8 bytes as 16 digits, which also
    // catches a value that was shortened before it was printed.
    for (const std::string& form : {secret, hex(secret, "%02x"), hex(secret, "%02X"), hex(secret.substr(0, 8), "%02x")})
      EXPECT_EQ(seen.find(form), std::string::npos) << form;
  }
}

// One block the scan found still holding the secret when it was freed:
// where it was freed, innermost first, as (module, offset).
struct UnwipedBlock {
  std::vector<std::pair<std::string, std::string>> frames;
};

// Runs a program with the freed-memory scan preloaded; the scan's reports.
std::vector<UnwipedBlock> UnwipedFrees(const Phone& p, const std::string& program, const std::vector<std::string>& args,
                                       const std::string& secret_hex, int* status) {
  const std::string report = p.dev.Path("/secret_scan.txt");
  // Removes the report of an earlier run on the same phone, so that its blocks are not counted
  // again.
  std::remove(report.c_str());
  // Options already in the environment are kept and placed in front of the two added below,
  // separated by a colon.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testkit::RunOptions opts;
  opts.timeout_s = 60;
  opts.extra_env = {std::string("LD_PRELOAD=") + SECRET_FREE_SCAN, "SECRET_SCAN_HEX=" + secret_hex,
                    "SECRET_SCAN_OUT=" + report,
                    // The scan comes before the sanitizer runtime, whose leak
                    // check it disturbs (every other test keeps that check).
                    std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0:detect_leaks=0"};
  auto r = testkit::Run(program, args, opts);
  *status = r.status;
  std::vector<UnwipedBlock> blocks;
  std::istringstream in(p.dev.Read("/secret_scan.txt"));
  for (std::string line; std::getline(in, line);) {
    // A header line opens a block and the indented lines after it are its frames. Indented lines
    // before the first header are ignored.
    if (line.rfind("unwiped block", 0) == 0) {
      blocks.emplace_back();
    } else if (!blocks.empty() && line.rfind("  ", 0) == 0) {
      // The last space separates the fields, so a module path may itself contain spaces. "  /bin/x
      // 0x1a2" gives the module "/bin/x" and the offset "0x1a2".
      auto space = line.rfind(' ');
      blocks.back().frames.emplace_back(line.substr(2, space - 2), line.substr(space + 1));
    }
  }
  return blocks;
}

// Source files (innermost first, inlined calls included) of addresses in
// one module, by address.
std::map<std::string, std::vector<std::string>> SourcesOf(const std::string& module,
                                                          const std::set<std::string>& offsets) {
  // With -a the tool prints each address before its sources, which marks where one answer ends and
  // the next begins. With -i it adds a line for each inlined caller, so one address can yield
  // several files.
  std::string cmd = "addr2line -a -i -e '" + module + "'";
  for (const std::string& o : offsets) cmd += " " + o;
  std::map<std::string, std::vector<std::string>> out;
  if (FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    std::vector<std::string>* current = nullptr;
    // Walks the set in the same order in which the command line was built. The answers are keyed
    // by these strings and not by the printed addresses, which may be padded with zeros and would
    // not match the offsets in the frames.
    auto it = offsets.begin();
    while (std::fgets(buf, sizeof buf, f)) {
      std::string line = buf;
      if (line.rfind("0x", 0) == 0 && it != offsets.end()) {
        current = &out[*it++];  // addresses come back in the order given
      } else if (current) {
        current->push_back(line.substr(0, line.rfind(':')));
      }
    }
    pclose(f);
  }
  return out;
}

// The blocks that the program's own code freed: the first frame in the
// project's sources decides (generated and system code is passed over), so
// copies that the simulated services keep and free are not the program's.
std::vector<std::string> FreedByProgram(const std::vector<UnwipedBlock>& blocks, bool* symbolized) {
  const std::string root = TESTKIT_SOURCE_DIR;
  const std::string program = testkit::Bin("kestrin_provision");
  // Offsets are gathered from all blocks first, so the tool runs once and an address shared by
  // several blocks is looked up once.
  std::set<std::string> offsets;
  for (const UnwipedBlock& b : blocks)
    for (const auto& [module, offset] : b.frames)
      if (module == program) offsets.insert(offset);
  auto sources = SourcesOf(program, offsets);
  std::vector<std::string> found;
  for (const UnwipedBlock& b : blocks) {
    bool decided = false;
    for (const auto& [module, offset] : b.frames) {
      if (module != program) continue;
      for (const std::string& file : sources[offset]) {
        // Only ever set to true, so the caller must start it as false. It tells an empty result
        // that was really examined from one where no source could be named.
        if (file != "??") *symbolized = true;
        if (file.rfind(root + "/provisioning/kestrin_provision/src/", 0) == 0) {
          found.push_back(file);
          // Each block adds at most one entry, since deciding ends both inner loops. A frame in
          // platform code reached first settles the block the other way, and files elsewhere leave
          // the question to the next frame out.
          decided = true;
        } else if (file.rfind(root + "/platform/", 0) == 0) {
          decided = true;
        }
        if (decided) break;
      }
      if (decided) break;
    }
  }
  return found;
}

TEST(PresharedSecret, EveryCopyTheProgramMakesIsWipedBeforeItIsFreed) {
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
  // clang links the sanitizer's allocator into the program itself, where a
  // preloaded free() is never called.
  GTEST_SKIP() << "a preloaded allocator hook cannot see frees of a clang AddressSanitizer build";
#endif
#endif
  // Supplies the secret to search for and a place for the probe's report. The runs below use new
  // phones but the same hex string, so they depend on each Phone starting with the same secret.
  Phone p;
  std::string hex;
  char two[3];
  for (unsigned char c : p.tee.preshared_secret()) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  // Starts as a value that is not success, so that the check after the probe cannot pass on an
  // unset status.
  int status = -1;
  // The scan itself: one copy freed as it is, one wiped first.
  EXPECT_EQ(UnwipedFrees(p, "secret_free_probe", {hex}, hex, &status).size(), 1u);
  EXPECT_EQ(status, 0);
  // The two ways of running the program that move the secret from the TEE to the chip: full
  // provisioning and the resynchronisation alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--type", "palduin", "--commit"}, std::vector<std::string>{"--fix-psk-sync"}}) {
    SCOPED_TRACE(args[0]);
    Phone fresh;
    fresh.SetProperty("ro.boot.hardware.revision", "MP1.0");
    fresh.SaveChip();
    fresh.SaveKeymasters();
    auto blocks = UnwipedFrees(fresh, "kestrin_provision", args, hex, &status);
    EXPECT_EQ(status, 0);
    // Shows that the secret really passed through the program. Otherwise a run that never handled
    // it would have nothing to wipe and would pass.
    EXPECT_EQ(fresh.State().psk(), fresh.tee.preshared_secret());
    bool symbolized = false;
    std::vector<std::string> program = FreedByProgram(blocks, &symbolized);
    // Without source names no block can be attributed, and the empty list would look like success.
    // The test is skipped instead, but only if the scan reported any blocks at all.
    if (!blocks.empty() && !symbolized) GTEST_SKIP() << "addr2line cannot read the program's debug information";
    EXPECT_EQ(program, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kptest
