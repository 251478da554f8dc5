/*
 * Exercises the simulated chip through its client and app stubs, and the image builder directly.
 * The chip tests save a description first and open a client afterwards, because the chip takes its
 * description when it connects. Faults, canned replies and an unreachable daemon are all scripted
 * through that description.
 */
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <fstream>
#include <sstream>

#include "devroot/sim.h"
#include "proto/kestrin_sim.pb.h"
#include "tamber/app/avb.h"
#include "testkit/device.h"
#include "zyb/app_client.h"
#include "zyb/kestrind_proxy_client.h"
#include "zyb/sim/firmware_image.h"
#include "zyb/sim/paths.h"
#include "zyb/status.h"

namespace {

using namespace tamber::app::avb;

// Starts from the description in the source tree, so a test changes only the fields it is about. A
// parse failure is recorded but does not stop the test.
zyb::sim::ChipDescription DefaultChip() {
  std::ifstream in(std::string(TESTKIT_SOURCE_DIR) + "/device/sim/kestrin.textproto");
  std::stringstream ss;
  ss << in.rdbuf();
  zyb::sim::ChipDescription d;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(ss.str(), &d));
  return d;
}

TEST(ZybChip, UnreachableDaemonNeverOpens) {
  testkit::Device dev;
  // The first round writes no description; the second writes one that declares the daemon
  // unreachable. Both must leave the client closed.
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
    EXPECT_EQ(client.CallApp(0, 0, {1}, &reply, 1152), zyb::kAppIo);
  }
}

TEST(ZybChip, LocksPersistAcrossClientsAndFaultsAreScripted) {
  testkit::Device dev;
  auto d = DefaultChip();
  auto* f = d.add_fault();
  f->set_app(zyb::kAvbAppId);
  f->set_param(kSetDeviceLock);
  f->set_status(0x70000000 + 12);
  // One matching call passes before the fault applies, so the first SetDeviceLock succeeds and the
  // second fails.
  f->set_after(1);
  ASSERT_TRUE(devroot::sim::SaveTextProto(zyb::sim::kDescriptionPath, d));
  {
    zyb::KestrindProxyClient client(nullptr, 0);
    client.Open();
    ASSERT_TRUE(client.IsOpen());
    Avb avb(client);
    CarrierLockRequest lock;
    lock.set_version(1);
    lock.set_device_data(std::string(32, 'h'));
    // A null response makes the stub skip parsing the reply, leaving just the status to check.
    EXPECT_EQ(avb.CarrierLock(lock, nullptr), 0u);
    SetDeviceLockRequest dl;
    dl.set_lock(1);
    EXPECT_EQ(avb.SetDeviceLock(dl, nullptr), 0u);
    EXPECT_EQ(avb.SetDeviceLock(dl, nullptr), 0x7000000Cu);  // second call hits the fault
  }
  // A new client has its own chip object, so the locks it reports must come from the saved state.
  zyb::KestrindProxyClient client(nullptr, 0);
  client.Open();
  Avb avb(client);
  GetStateResponse st;
  ASSERT_EQ(avb.GetState(GetStateRequest(), &st), 0u);
  // The explicit length keeps the two trailing zero bytes, which a plain C string would lose.
  EXPECT_EQ(st.locks(), std::string("\x01\x01\x00\x00", 4));
  EXPECT_EQ(st.number_of_locks(), 4u);
  zyb::sim::ChipState saved;
  ASSERT_TRUE(devroot::sim::LoadTextProto(zyb::sim::kStatePath, &saved));
  EXPECT_EQ(saved.carrier_device_data(), std::string(32, 'h'));
  EXPECT_EQ(zyb::StatusCodeString(0x7000000C), "app failure at line 12");
}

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
  // A made-up signature and, below, a selector without a key are refused with the same status.
  EXPECT_EQ(avb.ProductionResetTest(req, nullptr), zyb::kAppSpecificBase + 1);
  req.set_selector(3);  // no key for that selector
  EXPECT_EQ(avb.ProductionResetTest(req, nullptr), zyb::kAppSpecificBase + 1);
}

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
  // Reading as a C string stops at the zero after the version text; the 1024-byte header follows.
  // The whole reply is 22 + 1 + 1024 = 1047 bytes.
  std::string text(reinterpret_cast<const char*>(reply.data()));
  EXPECT_EQ(text, "kestrin_v0.4.2-default");
  ASSERT_EQ(reply.size(), text.size() + 1 + 1024);
  std::vector<uint8_t> header(reply.begin() + static_cast<long>(text.size()) + 1, reply.end());
  EXPECT_EQ(zyb::sim::GetHeaderWord(header, 0, zyb::sim::kWordMajor), 4u);
  EXPECT_EQ(app.Call(0, {2}, &reply, 1152), zyb::kAppBogusArgs);
  EXPECT_EQ(app.Call(0, {1}, &reply, 100), zyb::kAppIo);  // reply larger than accepted
  ASSERT_EQ(app.Call(7, {}, &reply, 1024), 0u);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "RW_B * x\n");
}

TEST(ZybImage, BuiltHeadersCarryConsistentGeometry) {
  zyb::sim::ImageSpec spec;
  spec.rw_a.epoch = 3;
  spec.rw_b.magic = 0xFFFFFFFD;
  spec.version_text = "3.0.0/abc";
  auto img = zyb::sim::BuildImage(spec);
  ASSERT_EQ(img.size(), zyb::sim::kKestrinImageSize);
  EXPECT_EQ(zyb::sim::GetHeaderWord(img, 0x4000, zyb::sim::kWordStart), 0x4000u + 0x40000u);
  // Slot B's magic selects base 0x80000, so its code address is 0xC4400, while slot A's start
  // above uses base 0x40000.
  EXPECT_EQ(zyb::sim::GetHeaderWord(img, 0x44000, zyb::sim::kWordCode), 0x44000u + 0x80000u + 1024u);
  EXPECT_EQ(zyb::sim::GetHeaderWord(img, 0x4000, zyb::sim::kWordEpoch), 3u);
  EXPECT_EQ(zyb::sim::GetWord(img, 0x4000 + 0x3BC + 1024), zyb::sim::kTrailerMagic1);
  EXPECT_EQ(zyb::sim::GetWord(img, 0x44000 + 0x3BC + 1060), zyb::sim::kTrailerMagic2);
}

}  // namespace
