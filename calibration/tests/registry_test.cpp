// Registry conventions: the version rule, kind changes, never-written groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "hub_fixture.h"
#include "notifier.h"
#include "registry.h"
#include "testkit/device.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// Checks registry bookkeeping on in-memory groups, through the built command, and through a
// notifier connected to the simulated hub. The in-memory tests show that an update reuses the
// existing item, raises its version and may change its kind. The device tests write the hub
// description first, then act, then read the hub journal, so the description has to be in place
// before a command or connection starts.
TEST(RegistryRules, VersionRuleAndKindChange) {
  sns_registry_data data;
  auto* fresh = data.add_items();
  fresh->set_name("bias");
  fresh->set_flt(1);
  auto* seven = data.add_items();
  seven->set_name("scale");
  seven->set_sint(1000);
  seven->set_version(7);

  // Found by hand: the caller applies the rule.
  auto* found = yol::RegistryUtil::FindDataItem("bias", &data);
  ASSERT_NE(found, nullptr);
  // The item has no version yet and the bump counts that as 0, giving 1. SetFloat below leaves the
  // version alone, so a caller that skips the bump stores a new value under the old version.
  tarevo::registry::BumpVersion(found);
  tarevo::registry::SetFloat(found, 2);
  EXPECT_TRUE(found->has_version());
  EXPECT_EQ(found->version(), 1u);

  // An integer item updated with a float ends as a float with version 8.
  auto* scale = yol::RegistryUtil::GetIncrementedDataItem("scale", &data);
  EXPECT_FLOAT_EQ(tarevo::registry::FloatValue(*scale), 0) << "another kind reads as 0";
  tarevo::registry::SetFloat(scale, 2.5f);
  EXPECT_EQ(scale->version(), 8u);
  EXPECT_EQ(scale->data_case(), sns_registry_data_item::kFlt);
  EXPECT_FLOAT_EQ(tarevo::registry::FloatValue(*scale), 2.5f);
  EXPECT_FALSE(scale->has_sint());
  // Both lookups changed items in place; a third item here would mean that an update had appended
  // a duplicate.
  EXPECT_EQ(data.items_size(), 2);
}

TEST(RegistryRules, PackageNamesThatCanNameAFile) {
  for (const char* good : {"tmd3725", "ak0991x", "a.b-c", "Upper"})
    EXPECT_TRUE(tarevo::registry::IsSafePackageName(good)) << good;
  // The explicit length 3 keeps the embedded NUL. Built from the bare literal, the string would
  // end after the first letter and test nothing.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3), "tab\there"})
    EXPECT_FALSE(tarevo::registry::IsSafePackageName(bad)) << bad;
}

TEST(RegistryRules, NeverWrittenGroupFailsBeforeSampling) {
  testkit::Device dev;
  dev.Write("/sim/hub.textproto", HubWith(AlsSensor(Samples({100, 100, 100, 100, 100}))));
  EXPECT_EQ(ReadGroup(kAlsGroup).items_size(), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"als", "200"}, std::vector<std::string>{"--reset", "als"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Emptied per command, so that the journal checks below see the lines of this run alone.
    dev.ClearJournal();
    auto r = testkit::Run("tarevo", args);
    EXPECT_EQ(r.status, 234) << r.out;
    EXPECT_NE(r.out.find("Invalid registry; missing \"scale\"\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Collecting samples"), std::string::npos) << r.out;
    for (const std::string& line : dev.JournalOf("hub")) {
      EXPECT_EQ(line.find("registry-write"), std::string::npos) << line;
      EXPECT_EQ(line.find(" msg=515 "), std::string::npos) << line;
    }
  }
  // A refused command must not leave an empty group file behind either.
  EXPECT_FALSE(std::filesystem::exists(yol::RegistryUtil::RegistryPath() + kAlsGroup));
}

}  // namespace

namespace {

TEST(CalibrationNotice, WaitsForEveryAcknowledgement) {
  struct Case {
    const char* name;
    std::string second_extra;
    int rc;
  } cases[] = {
      {"both acknowledge", "", 0},
      {"second stays silent", "  reply { msg_id: 610 drop: true }\n", -110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Device dev;
    dev.Write("/sim/hub.textproto", HubWith(SensorEntry(0x21, 0xb, "accel", "A accel", 0) +
                                            SensorEntry(0x22, 0xb, "gyro", "A gyro", 0, {}, c.second_extra)));
    // Locals are destroyed in reverse order: the notifier goes before the connection whose raw
    // pointer it was given, and the connection before the device.
    std::unique_ptr<yol::Connection> connection;
    ASSERT_EQ(yol::Connection::Create(&connection), 0);
    Notifier notifier(connection.get());
    EXPECT_EQ(notifier.NotifyCalibrationCompleted({yol::SensorUid(0x21, 0xb), yol::SensorUid(0x22, 0xb)}), c.rc);
    // An empty set succeeds at once and sends nothing, which is why the count below stays at 2.
    EXPECT_EQ(notifier.NotifyCalibrationCompleted(std::set<yol::SensorUid>{}), 0);
    size_t notices = 0;
    for (const std::string& line : dev.JournalOf("hub")) notices += line.find(" msg=610 ") != std::string::npos;
    EXPECT_EQ(notices, 2u);
  }
}

}  // namespace
