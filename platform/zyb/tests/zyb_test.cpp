/*
 * Tests the simulated chip from the client side: connection, lock state, signatures, raw core
 * replies and key provisioning, with a separate check of the image builder. Requests go through
 * the app stubs or AppClient into a KestrindProxyClient, whose chip works from a saved description
 * and state. Keymaster calls report on two levels, so those tests check that the call itself
 * returned zero and then read error_code in the response.
 */
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "devroot/sim.h"
#include "proto/kestrin_sim.pb.h"
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "keymaster/sim_keymaster.h"
#include "tamber/app/avb.h"
#include "tamber/app/keymaster.h"
#include "testkit/device.h"
#include "zyb/app_client.h"
#include "zyb/kestrind_proxy_client.h"
#include "zyb/sim/firmware_image.h"
#include "zyb/sim/paths.h"
#include "zyb/status.h"

namespace {

using namespace tamber::app::avb;

// Reads the shared description, which each test adjusts and saves before opening a client. A
// change made to the returned message has no effect until it is saved.
zyb::sim::ChipDescription DefaultChip() {
  std::ifstream in(std::string(TESTKIT_SOURCE_DIR) + "/device/sim/kestrin.textproto");
  std::stringstream ss;
  ss << in.rdbuf();
  zyb::sim::ChipDescription d;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(ss.str(), &d));
  return d;
}

// An unopened client must answer with the transport error whatever the app, and Open must not
// report success when there is nothing to reach.
TEST(ZybChip, UnreachableDaemonNeverOpens) {
  testkit::Device dev;
  for (bool described : {false, true}) {
    if (described) {
      auto d = DefaultChip();
      d.set_daemon_unreachable(true);
      ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, d));
    }
    zyb::KestrindProxyClient client(nullptr, 0);
    client.Open();
    EXPECT_FALSE(client.IsOpen());
    std::vector<uint8_t> reply;
    // The request never gets to an app here: CallApp clears the reply and returns at its open
    // check.
    EXPECT_EQ(client.CallApp(0, 0, {1}, &reply, 1152), zyb::kAppIo);
  }
}

// Covers two things that outlive a single call: locks kept in the state file, and a fault that
// counts earlier calls.
TEST(ZybChip, LocksPersistAcrossClientsAndFaultsAreScripted) {
  testkit::Device dev;
  auto d = DefaultChip();
  auto* f = d.add_fault();
  f->set_app(zyb::kAvbAppId);
  f->set_param(kSetDeviceLock);
  f->set_status(0x70000000 + 12);
  f->set_after(1);
  ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, d));
  {
    // The inner scope destroys the first client before the second is made, so nothing held in its
    // memory can supply the locks read below.
    zyb::KestrindProxyClient client(nullptr, 0);
    client.Open();
    ASSERT_TRUE(client.IsOpen());
    Avb avb(client);
    CarrierLockRequest lock;
    lock.set_version(1);
    lock.set_device_data(std::string(32, 'h'));
    EXPECT_EQ(avb.CarrierLock(lock, nullptr), 0u);
    SetDeviceLockRequest dl;
    dl.set_lock(1);
    EXPECT_EQ(avb.SetDeviceLock(dl, nullptr), 0u);
    EXPECT_EQ(avb.SetDeviceLock(dl, nullptr), 0x7000000Cu);  // second call hits the fault
  }
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  Avb avb(client);
  GetStateResponse st;
  ASSERT_EQ(avb.GetState(GetStateRequest(), &st), 0u);
  EXPECT_EQ(st.locks(), std::string("\x01\x01\x00\x00", 4));
  EXPECT_EQ(st.number_of_locks(), 4u);
  zyb::sim::ChipState saved;
  // Loads the state file directly, showing that the device data was stored as well as the locks.
  ASSERT_TRUE(devroot::sim::LoadTextProto(zyb::sim::kStatePath, &saved));
  EXPECT_EQ(saved.carrier_device_data(), std::string(32, 'h'));
  EXPECT_EQ(zyb::StatusCodeString(0x7000000C), "app failure at line 12");
}

// A damaged state file must stop the chip instead of being taken for an empty one, since a fresh
// state written over it would lose the stored locks.
TEST(ZybChip, UnreadableStateFailsEveryCallAndIsNeverReplaced) {
  testkit::Device dev;
  ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, DefaultChip()));
  {
    // A successful call stores the state, readable by its owner only.
    zyb::KestrindProxyClient client(nullptr, 0);
    client.Open();
    Avb avb(client);
    SetDeviceLockRequest dl;
    dl.set_lock(1);
    ASSERT_EQ(avb.SetDeviceLock(dl, nullptr), 0u);
    struct stat st;
    ASSERT_EQ(::stat(dev.Path(zyb::sim::kStatePath).c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The open brace is never closed, so the text does not parse although its first field is well
  // formed.
  const std::string broken = "locks: \"\\001\" production_state: {";
  dev.Write(zyb::sim::kStatePath, broken);
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  Avb avb(client);
  GetStateResponse st;
  EXPECT_EQ(avb.GetState(GetStateRequest(), &st), zyb::kAppInternal);
  SetDeviceLockRequest dl;
  dl.set_lock(0);
  // A call that would change the locks is the one most likely to rewrite the file, so it is tried
  // as well as the read.
  EXPECT_EQ(avb.SetDeviceLock(dl, nullptr), zyb::kAppInternal);
  zyb::AppClient core(client, zyb::kCoreAppId);
  std::vector<uint8_t> reply;
  // The core app fails too, even though its version request asks for no lock.
  EXPECT_EQ(core.Call(0, {1}, &reply, 1152), zyb::kAppInternal);
  // Compares the whole file, so even a partial rewrite would be noticed.
  EXPECT_EQ(dev.Read(zyb::sim::kStatePath), broken);
  bool reported = false;
  for (const std::string& line : dev.JournalOf("zyb"))
    if (line.rfind("unreadable state", 0) == 0) reported = true;
  EXPECT_TRUE(reported);
}

// Both requests are well formed in size but must be refused: one has a signature that cannot
// verify, the other names a selector with no key. The caller sees the same app-specific status for
// both.
TEST(ZybChip, SignaturesAreCheckedWithTheDescribedKeys) {
  testkit::Device dev;
  auto d = DefaultChip();
  ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, d));
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  Avb avb(client);
  ProductionResetTestRequest req;
  req.set_selector(1);
  req.set_device_data(std::string(32, 'x'));
  req.set_signature(std::string(256, 's'));
  EXPECT_EQ(avb.ProductionResetTest(req, nullptr), zyb::kAppSpecificBase + 1);
  req.set_selector(3);  // no key for that selector
  EXPECT_EQ(avb.ProductionResetTest(req, nullptr), zyb::kAppSpecificBase + 1);
}

// Shows a built-in core reply next to one scripted in the description. The scripted entry is
// matched by app 0 and argument 7, so calls with argument 0 still get the built-in answer.
TEST(ZybChip, CoreRepliesAndOverrides) {
  testkit::Device dev;
  auto d = DefaultChip();
  auto* o = d.add_reply();
  o->set_app(0);
  o->set_param(7);
  o->set_data("RW_B * x\n");
  ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, d));
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  zyb::AppClient app(client, zyb::kCoreAppId);
  std::vector<uint8_t> reply;
  ASSERT_EQ(app.Call(0, {1}, &reply, 1152), 0u);
  // The conversion relies on the zero byte that ends the version text; the size check that follows
  // proves where the header begins.
  std::string text(reinterpret_cast<const char*>(reply.data()));
  EXPECT_EQ(text, "kestrin_v0.4.2-default");
  ASSERT_EQ(reply.size(), text.size() + 1 + 1024);
  std::vector<uint8_t> header(reply.begin() + static_cast<long>(text.size()) + 1, reply.end());
  // The header's major word, 4, agrees with the middle number of the version text 0.4.2.
  EXPECT_EQ(zyb::sim::GetHeaderWord(header, 0, zyb::sim::kWordMajor), 4u);
  // The request byte picks what is asked for: 1 is answered above, 2 is refused.
  EXPECT_EQ(app.Call(0, {2}, &reply, 1152), zyb::kAppBogusArgs);
  EXPECT_EQ(app.Call(0, {1}, &reply, 100), zyb::kAppIo);  // reply larger than accepted
  ASSERT_EQ(app.Call(7, {}, &reply, 1024), 0u);
  // The scripted data comes back exactly, with no terminating zero added, so the string is built
  // from the full range.
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "RW_B * x\n");
}

// Checks addresses and trailer positions against hand-computed sums instead of calling FlashBase
// or TrailerOffset, so a mistake in those helpers shows up.
TEST(ZybImage, BuiltHeadersCarryConsistentGeometry) {
  zyb::sim::ImageSpec spec;
  spec.rw_a.epoch = 3;
  spec.rw_b.magic = 0xFFFFFFFD;
  spec.version_text = "3.0.0/abc";
  auto img = zyb::sim::BuildImage(spec);
  ASSERT_EQ(img.size(), zyb::sim::kKestrinImageSize);
  EXPECT_EQ(zyb::sim::GetHeaderWord(img, 0x4000, zyb::sim::kWordStart), 0x4000u + 0x40000u);
  EXPECT_EQ(zyb::sim::GetHeaderWord(img, 0x44000, zyb::sim::kWordCode), 0x44000u + 0x80000u + 1024u);
  EXPECT_EQ(zyb::sim::GetHeaderWord(img, 0x4000, zyb::sim::kWordEpoch), 3u);
  // The trailer starts past the 1024-byte header: 0x4000 + 0x3BC + 0x400 is 0x47BC. The closing
  // magic comes 36 bytes later, after the opening word and the 32-byte text field.
  EXPECT_EQ(zyb::sim::GetWord(img, 0x4000 + 0x3BC + 1024), zyb::sim::kTrailerMagic1);
  EXPECT_EQ(zyb::sim::GetWord(img, 0x44000 + 0x3BC + 1060), zyb::sim::kTrailerMagic2);
}

}  // namespace

namespace {

namespace km = tamber::app::keymaster;

// Returns the 32 raw digest bytes, not hex, which is the form the certificate requests and the
// file's checksum use.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// Follows the secret from absent to provisioned, then checks the shared HMAC against the host-side
// routines. The order matters: the first ComputeSharedHmac must run before any secret exists to
// see error 2.
TEST(ZybKeymaster, SecretProofAndSharedHmac) {
  testkit::Device dev;
  auto d = DefaultChip();
  d.mutable_keymaster()->set_boot_color(2);
  ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, d));
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  km::Keymaster keymaster(client);

  km::ProvisionPresharedSecretRequest query;
  query.set_query(true);
  km::ProvisionPresharedSecretResponse resp;
  ASSERT_EQ(keymaster.ProvisionPresharedSecret(query, &resp), 0u);
  EXPECT_EQ(resp.secret_status(), 0u);

  km::GetHmacSharingParametersResponse params;
  ASSERT_EQ(keymaster.GetHmacSharingParameters(km::GetHmacSharingParametersRequest(), &params), 0u);
  EXPECT_EQ(params.hmac_sharing_params().nonce().size(), 32u);
  EXPECT_TRUE(params.hmac_sharing_params().seed().empty());
  // This request is kept and extended later, so the chip must still recognise the nonce it gave
  // out before the secret was provisioned.
  km::ComputeSharedHmacRequest compute;
  *compute.add_hmac_sharing_params() = params.hmac_sharing_params();
  km::ComputeSharedHmacResponse check;
  ASSERT_EQ(keymaster.ComputeSharedHmac(compute, &check), 0u);
  EXPECT_EQ(check.error_code(), 2u);  // no secret yet

  km::ProvisionPresharedSecretRequest provision;
  // One byte short of the required 32: the call succeeds but the response carries error 1.
  provision.set_preshared_secret(std::string(31, 'k'));
  ASSERT_EQ(keymaster.ProvisionPresharedSecret(provision, &resp), 0u);
  EXPECT_EQ(resp.error_code(), 1u);
  const std::string secret(32, 'k');
  provision.set_preshared_secret(secret);
  ASSERT_EQ(keymaster.ProvisionPresharedSecret(provision, &resp), 0u);
  EXPECT_EQ(resp.error_code(), 0u);
  EXPECT_EQ(resp.boot_color(), 2u);
  unsigned char md[32];
  unsigned int n = 0;
  // The label has 20 characters; the length 21 takes in its terminating zero, which is part of the
  // proof. Passing 20 would give a different digest.
  HMAC(EVP_sha256(), secret.data(), 32, reinterpret_cast<const unsigned char*>("kestrin-psk-proof-v1"), 21, md, &n);
  EXPECT_EQ(resp.digest(), std::string(reinterpret_cast<char*>(md), n));
  ASSERT_EQ(keymaster.ProvisionPresharedSecret(query, &resp), 0u);
  EXPECT_EQ(resp.secret_status(), 1u);

  // The chip's check is the negotiation's, over the sets as sent.
  km::HmacSharingParameters other;
  other.set_nonce(std::string(32, 'o'));
  *compute.add_hmac_sharing_params() = other;
  ASSERT_EQ(keymaster.ComputeSharedHmac(compute, &check), 0u);
  std::string key, expected;
  // With both seeds empty, the sets contribute just their nonces, 64 bytes joined in the order
  // they were added to the request.
  ASSERT_TRUE(keymaster_sim::SharedHmacKey(secret, params.hmac_sharing_params().nonce() + other.nonce(), &key));
  ASSERT_TRUE(keymaster_sim::SharingCheck(key, &expected));
  EXPECT_EQ(check.sharing_check(), expected);
  // Removes the chip's own set and leaves the other one, so the request is not empty but still has
  // to be refused.
  compute.mutable_hmac_sharing_params()->DeleteSubrange(0, 1);
  ASSERT_EQ(keymaster.ComputeSharedHmac(compute, &check), 0u);
  EXPECT_EQ(check.error_code(), 1u);  // its own set is missing
  // Neither the secret nor anything derived from it reaches the journal.
  for (const auto& l : dev.JournalLines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

// Sends a certificate file in blocks numbered 0 to 6, with bad blocks mixed in, and checks that a
// complete file with an unusable payload installs nothing.
TEST(ZybKeymaster, DeviceIdsAndCertificateBlocks) {
  testkit::Device dev;
  auto d = DefaultChip();
  d.mutable_keymaster()->set_chip_fusing(4);
  d.mutable_keymaster()->set_nodelocked(true);
  ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, d));
  // Gives strongbox a state without a keybox, so the final check can tell whether one was added.
  dev.Write("/sim/keymaster/strongbox.textproto", "keymaster_version: 4");
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  km::Keymaster keymaster(client);

  km::ProvisionDeviceIdsRequest ids;
  ids.set_product_brand("b");
  ids.set_meid("m");
  km::ProvisionDeviceIdsResponse ids_resp;
  ASSERT_EQ(keymaster.ProvisionDeviceIds(ids, &ids_resp), 0u);
  EXPECT_EQ(ids_resp.chip_fusing(), 4u);
  EXPECT_TRUE(ids_resp.nodelocked_ro());

  // A file whose payload the chip cannot parse, with a good checksum.
  std::string file;
  // Values run from 1 to 251 and repeat out of step with the block size, so neighbouring blocks
  // differ: byte 1024 is 21, while byte 0 is 1.
  for (unsigned i = 0; i < zyb::sim::kCertPayloadSize; ++i) file.push_back(static_cast<char>(i % 251 + 1));
  file += Sha256(file);
  // The rows run in order against one chip. The first is accepted and supplies block 0 for the
  // loop further down; the rest are refused for a wrong digest, an index past the last block and a
  // short block.
  struct Case {
    uint32_t index;
    std::string block, digest;
    uint32_t code, status;
  } cases[] = {
      {0, file.substr(0, 1024), Sha256(file.substr(0, 1024)), 0, 1},
      {1, file.substr(1024, 1024), Sha256(file.substr(0, 1024)), 3, 0},  // digest of another block
      {7, file.substr(0, 1024), Sha256(file.substr(0, 1024)), 1, 0},
      {1, file.substr(1024, 1000), Sha256(file.substr(1024, 1000)), 1, 0},
  };
  for (const auto& c : cases) {
    km::ProvisionCertificatesRequest req;
    req.set_cert_block_index(c.index);
    req.set_cert_block(c.block);
    req.set_digest(c.digest);
    km::ProvisionCertificatesResponse resp;
    ASSERT_EQ(keymaster.ProvisionCertificates(req, &resp), 0u);
    EXPECT_EQ(resp.error_code(), c.code) << c.index;
    // A refused block reports status 0, even though block 0 has already been accepted by then.
    EXPECT_EQ(resp.cert_status(), c.status) << c.index;
  }
  km::ProvisionCertificatesResponse resp;
  // Starts at 1 because block 0 is already held. Block 1 was refused twice above and must still be
  // accepted now.
  for (uint32_t i = 1; i < 7; ++i) {
    km::ProvisionCertificatesRequest req;
    req.set_cert_block_index(i);
    req.set_cert_block(file.substr(1024 * i, 1024));
    req.set_digest(Sha256(req.cert_block()));
    ASSERT_EQ(keymaster.ProvisionCertificates(req, &resp), 0u);
    EXPECT_EQ(resp.error_code(), 0u);
  }
  // resp still holds the reply to block 6, the one that completes the file.
  EXPECT_EQ(resp.cert_status(), 2u);  // all there, but nothing to install
  EXPECT_FALSE(keymaster_sim::LoadState("strongbox").has_keybox());
}

}  // namespace
