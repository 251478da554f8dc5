// Registry groups through the hub's registry sensor, and the calibration
// the sensors load from them.
#include <chrono>

#include "yol_test_util.h"

using namespace std::chrono_literals;
using yoltest::Als;
using yoltest::HubTest;
using yoltest::Recorder;
using yoltest::RegistrySensor;

namespace {

const yol::SensorUid kAls(yoltest::kAlsLow, yoltest::kAlsHigh);
const std::string kGroup = "tcs3701_0_platform.als.fac_cal";

// Items keep the order of the list, which lets the tests address them by index. No version is set,
// and a repeated name would give a second item, not replace the first.
sns_registry_data Group(std::initializer_list<std::pair<const char*, float>> items) {
  sns_registry_data d;
  for (const auto& [name, value] : items) {
    auto* item = d.add_items();
    item->set_name(name);
    item->set_flt(value);
  }
  return d;
}

// The group is written on one connection and read back on a second, so what the second one returns
// must come from storage and not from the first connection's memory.
TEST_F(HubTest, RegistryWriteReadPersistsAcrossConnections) {
  Connect(RegistrySensor());
  {
    yol::RegistryUtil reg(conn_.get());
    sns_registry_data data;
    // A group that was never written is no error: the read succeeds and gives an empty group.
    ASSERT_EQ(reg.Read(kGroup, &data), 0);  // never written
    EXPECT_EQ(data.items_size(), 0);
    data = Group({{"scale", 2.5f}});
    data.mutable_items(0)->set_version(4);
    auto* s = data.add_items();
    // The explicit lengths count the trailing NUL (6 letters + 1 = 7, 2 + 1 = 3). Without them the
    // string would stop at the NUL and the test would lose its point.
    s->set_name(std::string("orient\0", 7));
    s->set_str(std::string("+x\0", 3));
    ASSERT_EQ(reg.Write(kGroup, data), 0);
  }
  // The journal shows a version as a suffix, @v4, and leaves it out for the item that has none. A
  // NUL byte appears as the octal escape \000.
  EXPECT_TRUE(Journalled("registry-write " + kGroup + " scale=2.5@v4 orient\\000=\"+x\\000\""));
  std::string file = dev_.Read("/mnt/vendor/persist/sensors/registry/registry/" + kGroup);
  EXPECT_NE(file.find("name: \"scale\""), std::string::npos) << file;
  EXPECT_EQ(yol::RegistryUtil::RegistryPath(), dev_.Path("/mnt/vendor/persist/sensors/registry/registry/"));

  // The first RegistryUtil was built on this connection, so its block is closed before the
  // connection goes away.
  conn_.reset();
  Connect(RegistrySensor());
  yol::RegistryUtil reg(conn_.get());
  sns_registry_data back;
  ASSERT_EQ(reg.Read(kGroup, &back), 0);
  ASSERT_EQ(back.items_size(), 2);
  EXPECT_EQ(back.items(0).flt(), 2.5f);
  EXPECT_EQ(back.items(0).version(), 4u);
  // The NUL has to survive the text file as part of the value, which is why the comparison uses a
  // 3-byte string.
  EXPECT_EQ(back.items(1).str(), std::string("+x\0", 3));
  EXPECT_TRUE(Journalled("request suid=" + yol::SensorUid(yoltest::kRegLow, yoltest::kRegHigh).str() +
                         " type=registry msg=512 payload={name: \"" + kGroup + "\"}"));
}

TEST_F(HubTest, RegistryRefusesUnsafeGroupNames) {
  Connect(RegistrySensor());
  yol::RegistryUtil reg(conn_.get());
  // The data itself is fine, so a refusal in the loop can come from the name alone.
  sns_registry_data data = Group({{"scale", 1}});
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("../x"), std::string("a\0b", 3)}) {
    EXPECT_NE(reg.Read(name, &data), 0) << yoltest::HubTest::Escape(name);
    EXPECT_NE(reg.Write(name, data), 0);
    // Here the group name is good and the subgroup name is bad. The whole write has to fail, and
    // the check after the loop shows that "ok" was not stored first, so both names must be checked
    // before anything is written.
    EXPECT_NE(reg.Write("ok", data, &name, &data), 0);
  }
  EXPECT_FALSE(dev_.Exists("/mnt/vendor/persist/sensors/registry/registry/ok"));
  // Zero is also what a group that was never written gives, so this tells that the name was
  // accepted, not that a file was found.
  EXPECT_EQ(reg.Read("..x", &data), 0);  // only the exact names are special
}

// The hub refuses the same names when a raw request bypasses the library's
// own check: nothing is written, above the registry folder or in it.
TEST_F(HubTest, HubRefusesUnsafeGroupNamesInRawRequests) {
  Connect(RegistrySensor());
  const yol::SensorUid reg(yoltest::kRegLow, yoltest::kRegHigh);
  // The first string is the name as sent, the second its form in the journal. They differ just for
  // the NUL, which the journal escapes.
  const std::pair<std::string, std::string> cases[] = {{"../escape", "../escape"},
                                                       {"..", ".."},
                                                       {std::string("a\0b", 3), "a\\000b"}};
  for (const auto& [name, journalled] : cases) {
    Recorder r(conn_.get());
    // One answer is due for the write and one for the read.
    r.wake_after = 2;
    sns_client_request_msg write = r.MakeRequest(reg);
    write.set_msg_id(SNS_REGISTRY_MSGID_WRITE_REQ);
    sns_registry_write_req w;
    w.set_name(name);
    *w.mutable_data() = Group({{"scale", 1}});
    write.mutable_request()->set_payload(w.SerializeAsString());
    sns_client_request_msg read = r.MakeRequest(reg);
    read.set_msg_id(SNS_REGISTRY_MSGID_READ_REQ);
    sns_registry_read_req q;
    q.set_name(name);
    read.mutable_request()->set_payload(q.SerializeAsString());
    // The write goes first and the checks below rely on the answers coming back in that order:
    // msgs[0] belongs to the write and msgs[1] to the read.
    ASSERT_EQ(r.SendRequestsAndWait({write.SerializeAsString(), read.SerializeAsString()}, 3s), 0);
    ASSERT_EQ(r.msgs.size(), 2u);
    sns_registry_write_event status;
    // A refused write is answered by its normal event with an error status inside, while a refused
    // read gets the standard error event instead.
    ASSERT_TRUE(status.ParseFromString(r.msgs[0].events(0).payload()));
    EXPECT_EQ(status.status(), SNS_REGISTRY_WRITE_STATUS_ERROR_INVALID_NAME);
    EXPECT_EQ(r.msgs[1].events(0).msg_id(), static_cast<uint32_t>(SNS_STD_MSGID_ERROR_EVENT));
    EXPECT_TRUE(Journalled("registry-refused \"" + journalled + "\"")) << journalled;
  }
  // "../escape" appended to the registry folder would end up one level higher, at this path.
  EXPECT_FALSE(dev_.Exists("/mnt/vendor/persist/sensors/registry/escape"));
  // A C file call would cut "a\0b" at the NUL and create a file named "a".
  EXPECT_FALSE(dev_.Exists("/mnt/vendor/persist/sensors/registry/registry/a"));
  // Refusals are journalled as registry-refused, so a single registry-write line would mean that
  // one of the three names got through.
  for (const auto& line : HubJournal()) EXPECT_EQ(line.find("registry-write"), std::string::npos) << line;
}

// With just the light sensor described there is nobody to ask. The read must give an error then,
// and not the 0 with an empty group that a working registry gives for an unknown name.
TEST_F(HubTest, RegistryNeedsTheRegistrySensor) {
  Connect(Als(""));
  yol::RegistryUtil reg(conn_.get());
  sns_registry_data data;
  EXPECT_EQ(reg.Read(kGroup, &data), -2);
}

TEST_F(HubTest, VersionRuleAndKindChange) {
  sns_registry_data data = Group({{"scale", 1}});
  data.add_items()->set_name("count");
  data.mutable_items(1)->set_sint(3);
  data.mutable_items(1)->set_version(7);
  // A missing version counts as 0, so the item's first increment gives 1; "count" below goes from
  // 7 to 8. The returned pointer leads into data, so changes made through it change the group
  // itself.
  auto* item = yol::RegistryUtil::GetIncrementedDataItem("scale", &data);
  EXPECT_EQ(item->version(), 1u);
  item = yol::RegistryUtil::GetIncrementedDataItem("count", &data);
  EXPECT_EQ(item->version(), 8u);
  item->set_flt(2.0f);  // the oneof drops the integer
  EXPECT_FALSE(item->has_sint());
  // An unknown name is appended with version 1, which brings the group from two items to three.
  item = yol::RegistryUtil::GetIncrementedDataItem("new", &data);
  EXPECT_EQ(item->version(), 1u);
  EXPECT_EQ(data.items_size(), 3);
  // The plain search leaves the group alone and reports a missing name with null, so its callers
  // have to check.
  EXPECT_EQ(yol::RegistryUtil::FindDataItem("absent", &data), nullptr);
}

TEST_F(HubTest, VectorAndMatrixHelpers) {
  sns_registry_data v;
  yol::RegistryUtil::CreateRegistryVector({1, 2, 3}, &v);
  EXPECT_EQ(v.items(0).name(), "x");
  EXPECT_EQ(yol::RegistryUtil::GetRegistryVector(v), (std::vector<float>{1, 2, 3}));
  sns_registry_data m;
  // Three values are taken as the diagonal of a 3x3 matrix, and items are named row_column, from
  // 0_0 to 2_2.
  yol::RegistryUtil::CreateRegistryMatrix({4, 5, 6}, &m);
  EXPECT_EQ(m.items(0).name(), "0_0");
  // With true the diagonal alone comes back, three values. With false it is the whole matrix row
  // by row, so 4, 5 and 6 land at indexes 0, 4 and 8 with zeros between.
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(m, true), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(m, false), (std::vector<float>{4, 0, 0, 0, 5, 0, 0, 0, 6}));
  // m still holds the diagonal matrix from above. A size of 9 afterwards shows that the helper
  // replaces what is there and does not append to it.
  yol::RegistryUtil::CreateRegistryMatrix({1, 2, 3, 4, 5, 6, 7, 8, 9}, &m);
  EXPECT_EQ(m.items_size(), 9);
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(m, false), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(yol::RegistryUtil::GetRegistryVector(sns_registry_data()).empty());
}

// The content is handed to Write twice, inside the parent's item and as a separate name and group.
// It must then be readable under the separate name on its own.
TEST_F(HubTest, SubgroupIsStoredAsItsOwnGroup) {
  Connect(RegistrySensor());
  yol::RegistryUtil reg(conn_.get());
  sns_registry_data parent;
  auto* item = parent.add_items();
  item->set_name("corr_mat");
  yol::RegistryUtil::CreateRegistryMatrix({1, 1, 1}, item->mutable_subgroup());
  // A subgroup's group name is the parent's name, a dot and the item's name.
  std::string sub = "p_0_platform.mag.fac_cal.corr_mat";
  ASSERT_EQ(reg.Write("p_0_platform.mag.fac_cal", parent, &sub, &item->subgroup()), 0);
  sns_registry_data back;
  ASSERT_EQ(reg.Read(sub, &back), 0);
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(back, true), (std::vector<float>{1, 1, 1}));
  ASSERT_EQ(reg.Read("p_0_platform.mag.fac_cal", &back), 0);
  EXPECT_EQ(back.items(0).name(), "corr_mat");
}

// A subgroup's content lives in its own group: the parent reads it from
// there, a merged write keeps the parent's other items, and once the
// subgroup's file is gone the item reads empty.
TEST_F(HubTest, SubgroupModel) {
  Connect(RegistrySensor());
  yol::RegistryUtil reg(conn_.get());
  const std::string dir = "/mnt/vendor/persist/sensors/registry/registry/";
  const std::string group = "p_0_platform.mag.fac_cal";
  sns_registry_data data = Group({{"mean_temp", 20}});
  auto* bias = data.add_items();
  bias->set_name("bias");
  yol::RegistryUtil::CreateRegistryVector({1, 2, 3}, bias->mutable_subgroup());
  // No subgroup is passed separately here, yet the write has to split "bias" off into its own file
  // by itself.
  ASSERT_EQ(reg.Write(group, data), 0);
  EXPECT_TRUE(dev_.Exists(dir + group + ".bias"));
  // The search is for 3 because 2 would not do: "flt: 2" is also the start of the parent's own
  // "flt: 20".
  EXPECT_EQ(dev_.Read(dir + group).find("flt: 3"), std::string::npos);  // not inline

  // A new subgroup item, named with a NUL as the hub's C side takes it.
  sns_registry_data added;
  auto* corr = added.add_items();
  // Nine bytes, the eight letters and the NUL. The name comes back below without the NUL, and the
  // subgroup's group name has none either.
  corr->set_name(std::string("corr_mat\0", 9));
  yol::RegistryUtil::CreateRegistryMatrix({2, 2, 2}, corr->mutable_subgroup());
  std::string sub = group + ".corr_mat";
  // added holds just the new item. The merge keeps mean_temp and bias, so the read below finds
  // three items, with the new one last.
  ASSERT_EQ(reg.Write(group, added, &sub, &corr->subgroup()), 0);
  // The diagonal {2, 2, 2} is stored as nine items, the zeros written out.
  EXPECT_TRUE(Journalled("registry-write " + sub + " 0_0=2 0_1=0 0_2=0 1_0=0 1_1=2 1_2=0 2_0=0 2_1=0 2_2=2"));
  sns_registry_data back;
  ASSERT_EQ(reg.Read(group, &back), 0);
  ASSERT_EQ(back.items_size(), 3);
  EXPECT_EQ(back.items(0).flt(), 20.0f);
  EXPECT_EQ(yol::RegistryUtil::GetRegistryVector(back.items(1).subgroup()), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(back.items(2).name(), "corr_mat");
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(back.items(2).subgroup(), true), (std::vector<float>{2, 2, 2}));

  // Written in place through the subgroup's own group.
  sns_registry_data matrix;
  yol::RegistryUtil::CreateRegistryMatrix({5, 5, 5}, &matrix);
  // Group and subgroup have the same name in this call, so the matrix is replaced in its own group
  // and the parent is not named at all. The parent must show the new values all the same.
  ASSERT_EQ(reg.Write(sub, matrix, &sub, &matrix), 0);
  ASSERT_EQ(reg.Read(group, &back), 0);
  EXPECT_EQ(yol::RegistryUtil::GetRegistryMatrix(back.items(2).subgroup(), true), (std::vector<float>{5, 5, 5}));

  // The file is removed while the connection stays open, so the next read has to notice the change
  // without a reconnect.
  dev_.Remove(dir + sub);
  ASSERT_EQ(reg.Read(group, &back), 0);
  ASSERT_EQ(back.items_size(), 3);
  // The parent still lists the item and marks it as a subgroup; what is gone is its content. A
  // reader must therefore be ready for a subgroup without items.
  EXPECT_TRUE(back.items(2).has_subgroup());
  EXPECT_EQ(back.items(2).subgroup().items_size(), 0);

  // A file that holds its subgroups inline reads as it stands.
  dev_.Write(dir + "inline", "items { name: \"bias\" subgroup { items { name: \"x\" flt: 4 } } }\n");
  ASSERT_EQ(reg.Read("inline", &back), 0);
  // No separate file exists for this subgroup, so the inline content counts. With x alone present
  // the vector has one element, not three.
  EXPECT_EQ(yol::RegistryUtil::GetRegistryVector(back.items(0).subgroup()), (std::vector<float>{4}));
}

// Collects one sample and returns its first value.
float OneSample(yol::Connection* conn) {
  // A fresh recorder for each call, so values from an earlier call cannot be taken for the new
  // one.
  Recorder r(conn);
  r.wake_after = 1;
  EXPECT_EQ(r.SendRequestsAndWait({r.MakeConfigRequest(kAls, 10.0f, false)}, 3s), 0);
  // The script may loop, so the stream is switched off before the recorder goes out of scope.
  r.SendRequest(r.MakeDisableRequest(kAls));
  auto v = r.Values();
  // The callers expect values above zero, so -1 stands out as "no sample came".
  return v.empty() ? -1.0f : v[0];
}

// Calibration is loaded when a connection starts, after a factory test and after the notice. A
// registry write alone leaves the loaded values as they are, and the test walks through these
// cases in turn.
TEST_F(HubTest, FactoryTestAndNoticeReloadCalibration) {
  // Value 0 is multiplied by scale / divisor and value 1 gets bias added. With scale 3000 the
  // first becomes 100 * 3000 / 1000 = 300. OneSample returns value 0, so the checks below follow
  // the scale.
  Connect(RegistrySensor() + Als("  loop: true script { sample { value: [100, 7] } }\n"
                                 "  calibration { index: 0 group: \"" +
                                 kGroup +
                                 "\" item: \"scale\" divisor: 1000 }\n"
                                 "  calibration { index: 1 op: ADD group: \"" +
                                 kGroup + "\" item: \"bias\" }\n"));
  EXPECT_EQ(OneSample(conn_.get()), 100.0f);  // no group yet: raw values
  yol::RegistryUtil reg(conn_.get());
  ASSERT_EQ(reg.Write(kGroup, Group({{"scale", 3000}, {"bias", 2}})), 0);
  EXPECT_EQ(OneSample(conn_.get()), 100.0f);  // not reloaded yet

  Recorder r(conn_.get());
  // The test does not wait for the factory test's answer. The next config is sent after it, and
  // its sample must already carry the new calibration.
  ASSERT_EQ(r.SendRequest(r.MakeFactoryTestRequest(kAls)), 0);
  EXPECT_EQ(OneSample(conn_.get()), 300.0f);
  EXPECT_TRUE(Journalled("request suid=" + kAls.str() + " type=ambient_light msg=515 payload={test_type: 2}"));

  // The notice reloads too, and is acknowledged with 1110.
  ASSERT_EQ(reg.Write(kGroup, Group({{"scale", 500}})), 0);
  sns_client_request_msg notice = r.MakeRequest(kAls);
  notice.set_msg_id(610);
  r.wake_after = 1;
  ASSERT_EQ(r.SendRequestsAndWait({notice.SerializeAsString()}, 3s), 0);
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0].events(0).msg_id(), 1110u);
  // 100 * 500 / 1000 = 50, from the scale written just before the notice.
  EXPECT_EQ(OneSample(conn_.get()), 50.0f);
  EXPECT_EQ(r.connection, conn_.get());

  // A new connection loads what the registry holds.
  conn_.reset();
  // A connection that goes away clears the pointer in its clients, so a client that outlives it
  // does not keep a dangling one.
  EXPECT_EQ(r.connection, nullptr);
  // Sending through a client without a connection fails with a code of its own instead of
  // following the old pointer.
  EXPECT_EQ(r.SendRequest(r.MakeDisableRequest(kAls)), -107);
  // The description changes to a first value of 10, but the registry files stay. Scale 500 is
  // loaded on connecting, without a factory test or notice: 10 * 500 / 1000 = 5.
  Connect(RegistrySensor() + Als("  script { sample { value: [10, 7] } }\n"
                                 "  calibration { index: 0 group: \"" +
                                 kGroup + "\" item: \"scale\" divisor: 1000 }\n"));
  EXPECT_EQ(OneSample(conn_.get()), 5.0f);
}

}  // namespace
