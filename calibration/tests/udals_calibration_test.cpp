// "tarevo als" on device types 3-5: the procedures that compute from the
// collected records (lux scale, verification, delay and TE2 scans, gain, IR
// gain, PWM and display pattern), the reset, and the panel's TE2 table.
#include "udals_fixture.h"

using namespace udals_test;

namespace {

// Drives the ambient light command through whole calibration procedures and checks the printed
// results, the registry group, the record file and the panel node. Arrange() sets up a case:
// scripted sensor samples, a full registry group, no leftover output files, and a run counter at
// 0. Procedures that need several program runs take their samples from Runs() and gather records
// in a file that survives between the runs; delay scans take theirs from Steps() within one run.
// The expected numbers follow from the scripted readings, so a change to a script means working
// them out again.
const char kGroup[] = "tcs3720_0_platform.als.fac_cal";
const char kGroupFile[] = "/mnt/vendor/persist/sensors/registry/registry/tcs3720_0_platform.als.fac_cal";
const char kTe2Node[] = "/sys/devices/platform/soc/soc:zarn,dsi-display-primary/te2_table";

// lux, C, R, G, B, IR, gain, integration time.
using Values = std::vector<float>;

// n envelopes of one sample each, 0.1 s apart from 1 s.
std::string Script(const Values& v, int n = 12) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "    script { sample {";
    for (float x : v) out += " value: " + std::to_string(x);
    // With the default of 12 envelopes the timestamps go from 1.0 s to 2.1 s.
    out += " timestamp: " + std::to_string(static_cast<uint64_t>((1.0 + 0.1 * i) * kTicksPerSecond)) + " } }\n";
  }
  return out;
}

// One block per start of the program. The counter in /sim/hub_run chooses the block, so a test
// that inserts an extra start has to set it back.
std::string Runs(const std::vector<Values>& runs) {
  std::string out;
  for (const Values& v : runs) out += "  run {\n" + Script(v) + "  }\n";
  return out;
}

// One block per step of a scan, with request 7804 marking the steps. Unlike Runs(), this needs no
// restart of the program.
std::string Steps(const std::vector<Values>& steps) {
  std::string out = "  step_msg_id: 7804\n";
  for (const Values& v : steps) out += "  step {\n" + Script(v) + "  }\n";
  return out;
}

// Every item of the group, each at version 3 with a value no reset writes.
sns_registry_data FullGroup(const std::vector<std::string>& leave_out = {}) {
  // The order matters: "scale" is at index 1, and the lux test reaches it there through items(1)
  // and mutable_items(1).
  std::vector<std::string> names = {"version", "scale"};
  for (const char* ch : {"c", "r", "g", "b"})
    for (const char* n : {"8", "9", "10"}) names.push_back(std::string(ch) + "_gain_ratio_" + n);
  for (const char* n : {"delay", "c_coeff", "r_coeff", "g_coeff", "b_coeff", "pwm_boundary"}) names.push_back(n);
  for (const char* ch : {"c", "r", "g", "b"})
    for (const char* n : {"0", "1"}) names.push_back(std::string("pattern_w_") + ch + "_coef" + n);
  for (const char* n : {"delay_te2", "ir_gain_ratio_8", "ir_gain_ratio_9", "ir_gain_ratio_10", "corr_factor"})
    names.push_back(n);
  sns_registry_data data;
  for (const std::string& name : names) {
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    auto* item = data.add_items();
    item->set_name(name);
    // Starting at 3 makes a single update visible as version 4, while an untouched item still
    // shows 5.0 at version 3.
    item->set_version(3);
    item->set_flt(5.0f);
  }
  return data;
}

// One printed value line, as the command formats it.
std::string Fmt(const char* format, double value) {
  char buf[128];
  // The value arrives as a double, so callers may pass plain integers such as 8; an int handed
  // straight to snprintf would not match %f.
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// The pointer leads into the given message, so that message has to outlive it. Null means that no
// item has the name.
const sns_registry_data_item* Item(const sns_registry_data& data, const std::string& name) {
  for (const auto& item : data.items())
    if (item.name() == name) return &item;
  return nullptr;
}

// Holds the steps shared by the calibration tests. Registry values are read back from the group
// file on each call, so the helpers see what the program left there and not what the test wrote in
// memory.
class UdAlsCal : public UdAlsFixture {
 protected:
  // The sensor with `extra` (scripts, runs, steps, replies) and its group.
  void Arrange(const std::string& extra, const sns_registry_data& group = FullGroup()) {
    Phone({}, extra);
    // Leftovers of an earlier case would mix with new results: records are appended to the data
    // file, and rows to the lux table. A test that needs the panel node has to write it after this
    // call.
    for (const char* file : {kDataFile, kLuxCsv, kTe2Node}) dev.Remove(file);
    WriteGroup(kGroup, group);
    // Back to the first block of Runs().
    dev.Write("/sim/hub_run", "0\n");
    dev.ClearJournal();
  }
  sns_registry_data Group() { return ReadGroup(kGroup); }
  float Flt(const std::string& name) {
    // The local copy keeps the message alive while the item pointer is in use. A missing item
    // gives -12345, but an item that holds an integer gives 0, the protobuf default for a kind
    // that is not set.
    sns_registry_data data = Group();
    const auto* item = Item(data, name);
    return item ? item->flt() : -12345.0f;
  }
  uint32_t Version(const std::string& name) {
    sns_registry_data data = Group();
    // 0 stands both for a missing item and for an item without a version.
    const auto* item = Item(data, name);
    return item ? item->version() : 0;
  }
  size_t Journalled(const std::string& component, const std::string& what) {
    auto lines = dev.JournalOf(component);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  }
  size_t Writes() { return Journalled("hub", "registry-write "); }
  size_t Notices() { return Journalled("hub", "type=ambient_light_raw msg=610 "); }
};

// ---- reset ----

TEST_F(UdAlsCal, ResetPerDeviceType) {
  struct Case {
    const char* device;
    std::vector<std::string> leave_out;
    int status;
    float pwm;  // expected pwm_boundary after the reset
    bool pattern;
    std::string missing;
  } cases[] = {
      {"j9", {}, 0, 60.0f, true, ""},
      {"y4", {}, 0, 60.0f, true, ""},
      {"z0", {"pattern_w_c_coef0", "pattern_w_b_coef1"}, 0, 0.0f, false, ""},
      {"j9", {"pattern_w_b_coef1"}, kInvalid, 0, false, "pattern_w_b_coef1"},
      {"y4", {"delay"}, kInvalid, 0, false, "delay"},
      {"z0", {"version"}, kInvalid, 0, false, "version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.missing);
    Arrange(Script({1, 2, 3, 4, 5, 6, 7, 8}), FullGroup(c.leave_out));
    // Kept to show that a refused reset changes no byte, even for items that come before the
    // missing one.
    const std::string before = dev.Read(kGroupFile);
    auto r = testkit::Run("tarevo", {"-d", c.device, "--reset", "-n", "als"});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.missing.empty()) {
      EXPECT_EQ(r.out,
                "Searching for ambient light sensor...\nResetting ALS calibration...\nInvalid registry; missing \"" +
                    c.missing + "\"\n");
      EXPECT_EQ(dev.Read(kGroupFile), before);
      EXPECT_EQ(Writes(), 0u);
      // The checks below dereference items by name and hold for a completed reset only.
      continue;
    }
    EXPECT_EQ(r.out, "Searching for ambient light sensor...\nResetting ALS calibration...\n");
    sns_registry_data data = Group();
    // "version" and "scale" turn from floats into integers here; sint() would give 0 if the kind
    // had stayed float.
    EXPECT_EQ(Item(data, "version")->sint(), 1);
    EXPECT_EQ(Item(data, "scale")->sint(), 1);
    EXPECT_EQ(Item(data, "scale")->version(), 4u);
    // The default ratios halve with each gain step: 8 at gain 8, 4 at gain 9 and 2 at gain 10, all
    // relative to gain 11.
    EXPECT_EQ(Item(data, "c_gain_ratio_8")->flt(), 8.0f);
    EXPECT_EQ(Item(data, "b_gain_ratio_9")->flt(), 4.0f);
    EXPECT_EQ(Item(data, "g_gain_ratio_10")->flt(), 2.0f);
    EXPECT_EQ(Item(data, "delay")->flt(), 0.0f);
    EXPECT_EQ(Item(data, "r_coeff")->flt(), -0.711f);
    EXPECT_EQ(Item(data, "g_coeff")->flt(), 1.729f);
    EXPECT_EQ(Item(data, "b_coeff")->flt(), -1.999f);
    EXPECT_EQ(Item(data, "pwm_boundary")->flt(), c.pwm);
    EXPECT_EQ(Item(data, "pwm_boundary")->version(), 4u);
    if (c.pattern) {
      EXPECT_EQ(Item(data, "pattern_w_r_coef0")->flt(), 0.0f);
      EXPECT_EQ(Item(data, "pattern_w_r_coef1")->flt(), 1.0f);
    } else if (Item(data, "pattern_w_r_coef1")) {
      // On z0 a pattern item that does exist is left as it was, in value and in version.
      EXPECT_EQ(Item(data, "pattern_w_r_coef1")->flt(), 5.0f);
      EXPECT_EQ(Item(data, "pattern_w_r_coef1")->version(), 3u);
    }
    // Not reset.
    for (const char* kept : {"delay_te2", "ir_gain_ratio_8", "corr_factor"}) {
      EXPECT_EQ(Item(data, kept)->flt(), 5.0f) << kept;
      EXPECT_EQ(Item(data, kept)->version(), 3u) << kept;
    }
    EXPECT_EQ(Journalled("hub", "type=ambient_light_raw msg=515 "), 1u);
  }
}

// ---- lux calibration and verification ----

TEST_F(UdAlsCal, LuxCalibrationAfterReset) {
  // Raw lux 250, scaled by the registry item the way the sensor does.
  sns_registry_data group = FullGroup();
  for (auto& item : *group.mutable_items())
    if (item.name() == "corr_factor") item.set_flt(1.0f);
  // The calibration entry makes the simulated sensor multiply value 0, the lux, by the stored
  // scale. That closes the loop: once 1.2 is stored, the raw 250 reads as 300.
  Arrange("  loop: true\n" + Script({250, 1000, 500, 400, 300, 100, 11, 100}) +
              "  calibration { index: 0 op: MULTIPLY group: \"tcs3720_0_platform.als.fac_cal\" item: \"scale\" }\n",
          group);
  // The reset leaves the scale as integer 1 at version 4, the state the next run has to convert.
  // Its own writes and requests are then dropped from the journal.
  ASSERT_EQ(testkit::Run("tarevo", {"-d", "j9", "--reset", "als"}).status, 0);
  dev.ClearJournal();

  auto r = Quiet({"-W", "300"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(EndsWith(r.out,
                       "Saving data to file...\n"
                       "Reading data file...\n"
                       "Got 1 records\n"
                       "LUX_SCALE:       1.200000\n"
                       "Writing registry...\n"
                       "Calibration succeeded.\n"))
      << r.out;
  EXPECT_EQ(r.out.find("Collecting samples...\n"), r.out.rfind("Collecting samples...\n"));  // one collection
  // Integer 1 became float 1.0 (announced) before the collection, then the scale.
  auto writes = dev.JournalOf("hub");
  // Cuts the text from "scale=" up to the next space out of each write line, for example
  // scale=1.2@v6. The versions continue from 4: the conversion gives 5 and the result, 300 / 250 =
  // 1.2, gives 6.
  std::vector<std::string> scale_writes;
  for (const auto& l : writes)
    if (l.rfind("registry-write ", 0) == 0)
      scale_writes.push_back(l.substr(l.find("scale="), l.find(' ', l.find("scale=")) - l.find("scale=")));
  EXPECT_EQ(scale_writes, (std::vector<std::string>{"scale=1@v5", "scale=1.2@v6"}));
  // One notice for the conversion and one for the result. Without the first, the sensor could
  // still be applying an older scale during the collection.
  EXPECT_EQ(Notices(), 2u);
  // Index 1 is "scale" in the order set by FullGroup().
  EXPECT_EQ(Group().items(1).flt(), 1.2f);
  // One record is 12 floats, however many samples went into it.
  EXPECT_EQ(Floats(dev.Read(kDataFile)).size(), 12u);

  // The sensor now reads the reference: verification within 1 %.
  r = Als({"-s", "3", "-v", "1", "300"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("MEAN:      300.000000\nSTDEV:       0.000000\nDIFF:        0.000000%\n"
                       "Verification succeeded.\n"),
            std::string::npos)
      << r.out;
  std::string csv = dev.Read(kLuxCsv);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 10 + 3);  // header, lux rows, verification rows

  // With the scale already float 1.0: no write and no notice before the
  // collection; -w collects twice.
  WriteGroup(kGroup, [] {
    sns_registry_data data = FullGroup();
    data.mutable_items(1)->set_flt(1.0f);
    return data;
  }());
  dev.ClearJournal();
  // The journal was emptied after the group was replaced, so the single write and notice counted
  // below belong to the result.
  r = Quiet({"-s", "2", "-w", "300"});
  EXPECT_EQ(r.status, 0) << r.out;
  size_t collections = 0;
  for (size_t p = r.out.find("Collecting samples..."); p != std::string::npos;
       p = r.out.find("Collecting samples...", p + 1))
    ++collections;
  EXPECT_EQ(collections, 2u);
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(Notices(), 1u);
  // The scale was 1.0 at version 3 and needed no conversion, so the result is the first bump and
  // ends at version 4.
  EXPECT_EQ(Flt("scale"), 300.0f / 250.0f);
  EXPECT_EQ(Version("scale"), 4u);
}

TEST_F(UdAlsCal, LuxCalibrationRefusals) {
  // Dry run: the scale is printed, the group stays byte for byte.
  Arrange("  loop: true\n" + Script({250, 1000, 500, 400, 300, 100, 11, 100}));
  // The stored scale is 5.0 here. A dry run also skips setting it to 1.0 before the collection,
  // hence the comparison of the whole file.
  std::string before = dev.Read(kGroupFile);
  auto r = testkit::Run("tarevo", {"-q", "-n", "-d", "j9", "als", "-s", "2", "-W", "300"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(
      EndsWith(r.out, "LUX_SCALE:       1.200000\nSkipping registry write due to dry run.\nCalibration succeeded.\n"))
      << r.out;
  EXPECT_EQ(dev.Read(kGroupFile), before);
  EXPECT_EQ(Writes() + Notices(), 0u);

  // The notice after the scale was set to 1.0 is the run's result; after
  // the calibration's own write it only warns.
  Arrange("  loop: true\n" + Script({250, 1000, 500, 400, 300, 100, 11, 100}) +
          "  reply { msg_id: 610 nth: 1 drop: true }\n");
  // The first notice goes unanswered, so the run ends before collecting. The scale has already
  // been changed from 5.0 to 1.0 and stays that way.
  r = Quiet({"-s", "2", "-W", "300"});
  EXPECT_EQ(r.status, kTimedOut) << r.out;
  EXPECT_EQ(r.out.find("Collecting"), std::string::npos) << r.out;
  EXPECT_EQ(Flt("scale"), 1.0f);
  Arrange("  loop: true\n" + Script({250, 1000, 500, 400, 300, 100, 11, 100}) +
          "  reply { msg_id: 610 nth: 2 drop: true }\n");
  // Now the conversion's notice is answered and the one for the result is not. The result 1.2 is
  // already stored, so the run succeeds and suggests a reboot.
  r = Quiet({"-s", "2", "-W", "300"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(EndsWith(r.out,
                       "Writing registry...\nUnable to notify sensor of completed calibration\n"
                       "A reboot may be required for the calibration to take effect\nCalibration succeeded.\n"))
      << r.out;
  EXPECT_EQ(Flt("scale"), 1.2f);

  // In the dark: nothing to compute the scale from.
  Arrange("  loop: true\n" + Script({0, 0, 0, 0, 0, 0, 11, 100}));
  r = Quiet({"-s", "2", "-W", "300"});
  EXPECT_EQ(r.status, kTooLittle) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "Insufficient data to compute lux coefficients\nCalibration failed.\n")) << r.out;
  // A calibration that fails after the conversion does not bring the old 5.0 back; the neutral 1.0
  // remains.
  EXPECT_EQ(Flt("scale"), 1.0f);

  // A reference of 0 would make the sensor read nothing.
  Arrange("  loop: true\n" + Script({250, 1000, 500, 400, 300, 100, 11, 100}));
  // 0 / 250 gives a scale of 0, which is refused before the result is written.
  r = Quiet({"-s", "2", "-W", "0"});
  EXPECT_EQ(r.status, kInvalid) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "Computed lux scale is not a positive number\nCalibration failed.\n")) << r.out;
  EXPECT_EQ(Flt("scale"), 1.0f);
}

// The sensor reads 300 and the correction factor multiplies that: 300 * 1.03 = 309, and 9 / 300 is
// 3 %. A tolerance of 3 passes and 2.9 fails. A reference of 0 makes the difference infinite,
// which exceeds the tolerance like any large number. With one sample no STDEV line is printed
// between MEAN and DIFF.
TEST_F(UdAlsCal, Verification) {
  struct Case {
    std::vector<std::string> args;
    float corr;
    int status;
    const char* tail;
  } cases[] = {
      // Mean 309 against 300 is exactly 3 %: not above the tolerance.
      {{"-s", "2", "-v", "3", "300"}, 1.03f, 0, "DIFF:        3.000000%\nVerification succeeded.\n"},
      {{"-s", "2", "-v", "2.9", "300"},
       1.03f,
       kInvalid,
       "DIFF:        3.000000%\nDifference exceeds |2.900%| tolerance.\nVerification failed.\n"},
      // -c: no registry read, no correction.
      {{"-c", "-s", "2", "-v", "1", "300"}, 1.03f, 0, "DIFF:        0.000000%\nVerification succeeded.\n"},
      {{"-s", "1", "-v", "5", "300"},
       1.0f,
       0,
       "MEAN:      300.000000\nDIFF:        0.000000%\nVerification succeeded.\n"},
      {{"-s", "1", "-v", "5", "0"},
       1.0f,
       kInvalid,
       "DIFF:             inf%\nDifference exceeds |5.000%| tolerance.\nVerification failed.\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    sns_registry_data group = FullGroup();
    for (auto& item : *group.mutable_items())
      if (item.name() == "corr_factor") item.set_flt(c.corr);
    Arrange("  loop: true\n" + Script({300, 1000, 500, 400, 300, 100, 11, 100}), group);
    const std::string before = dev.Read(kGroupFile);
    auto r = Quiet(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(EndsWith(r.out, c.tail)) << r.out;
    // The registry is read in exactly those cases that do not start with -c.
    EXPECT_EQ(r.out.find("Reading registry...") == std::string::npos, c.args[0] == std::string("-c"));
    EXPECT_EQ(dev.Read(kGroupFile), before);
    // Verification saves no calibration record; its samples go to the lux table alone.
    EXPECT_FALSE(dev.Exists(kDataFile));
    std::string csv = dev.Read(kLuxCsv);
    // One row per sample and no header. The second argument is the sample count except in the -c
    // case, where it is "-s" and the comparison rightly falls to 2 rows.
    EXPECT_EQ(static_cast<size_t>(std::count(csv.begin(), csv.end(), '\n')), c.args[1] == std::string("1") ? 1u : 2u)
        << csv;
  }
}

// ---- gain, IR gain, PWM and pattern: one record per run ----

TEST_F(UdAlsCal, GainCalibrationOverFourRuns) {
  // C readings 10, 20, 40, 80 at gains 8-11; R, G, B and IR in proportion.
  Arrange(Runs({{1, 10, 5, 4, 2, 1, 8, 100},
                {1, 20, 10, 8, 4, 4, 9, 100},
                {1, 40, 20, 16, 8, 8, 10, 100},
                {1, 80, 40, 32, 16, 32, 10.5f, 100}}));
  // The -r starts the record file afresh and the next three runs add to it. Only the last run has
  // -w, which computes from the four records together.
  ASSERT_EQ(Quiet({"-r", "-s", "2", "calgain", "100", "8"}).status, 0);
  ASSERT_EQ(Quiet({"-s", "2", "calgain", "100", "9"}).status, 0);
  ASSERT_EQ(Quiet({"-s", "2", "calgain", "100", "10"}).status, 0);
  auto r = Quiet({"-s", "2", "-w", "calgain", "100", "11"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string expected = "Got 4 records\n";
  // Rows are C, R, G and B; columns are gains 8 to 11. The last script gives gain 10.5, which is
  // rounded to 11.
  const double means[4][4] = {{10, 20, 40, 80}, {5, 10, 20, 40}, {4, 8, 16, 32}, {2, 4, 8, 16}};
  for (const auto& m : means) {
    // Every block carries the clear channel's labels.
    expected += Fmt("gain_8_c_mean  %14.6f\n", m[0]) + Fmt("gain_9_c_mean  %14.6f\n", m[1]) +
                Fmt("gain_10_c_mean %14.6f\n", m[2]) + Fmt("gain_11_c_mean %14.6f\n", m[3]);
  }
  expected += "Reading registry...\nWriting registry...\n";
  // Each ratio is the mean at gain 11 over the mean at the lower gain. For C that is 80 / 10 = 8,
  // 80 / 20 = 4 and 80 / 40 = 2, and the other channels were chosen in proportion, so the same
  // three numbers repeat.
  for (const char* ch : {"c", "r", "g", "b"}) {
    expected += Fmt((std::string(ch) + "_gain_ratio_8  %14.6f\n").c_str(), 8) +
                Fmt((std::string(ch) + "_gain_ratio_9  %14.6f\n").c_str(), 4) +
                Fmt((std::string(ch) + "_gain_ratio_10 %14.6f\n").c_str(), 2);
  }
  EXPECT_TRUE(EndsWith(r.out, expected + "Calibration succeeded.\n")) << r.out;
  EXPECT_EQ(Flt("c_gain_ratio_8"), 8.0f);
  EXPECT_EQ(Version("c_gain_ratio_8"), 4u);
  EXPECT_EQ(Flt("ir_gain_ratio_8"), 5.0f);  // untouched
  EXPECT_EQ(Notices(), 1u);
  // Four records of 12 floats.
  EXPECT_EQ(Floats(dev.Read(kDataFile)).size(), 48u);

  // The IR procedure on the same records.
  dev.ClearJournal();
  // -W works from the saved records without collecting again. The IR means 1, 4, 8 and 32 give 32
  // / 1 = 32, 32 / 4 = 8 and 32 / 8 = 4.
  r = Quiet({"-W", "calgain", "ir", "100", "11"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(EndsWith(r.out, Fmt("gain_8_ir_mean  %14.6f\n", 1) + Fmt("gain_9_ir_mean  %14.6f\n", 4) +
                                  Fmt("gain_10_ir_mean %14.6f\n", 8) + Fmt("gain_11_ir_mean %14.6f\n", 32) +
                                  "Reading registry...\nWriting registry...\n" + Fmt("ir_gain_ratio_8  %14.6f\n", 32) +
                                  Fmt("ir_gain_ratio_9  %14.6f\n", 8) + Fmt("ir_gain_ratio_10 %14.6f\n", 4) +
                                  "Calibration succeeded.\n"))
      << r.out;
  EXPECT_EQ(Flt("ir_gain_ratio_9"), 8.0f);
  // The IR procedure leaves the colour ratios alone.
  EXPECT_EQ(Flt("c_gain_ratio_8"), 8.0f);
}

// Gain 11 is the numerator of each ratio, so without a record there, or with a clear reading of 0,
// nothing can be computed. In the 0 case the other channels read 80, so one bad channel is enough
// to refuse. A missing lower gain is tolerated, but a single record is too little.
TEST_F(UdAlsCal, GainRatiosNeedAReadingAtGain11) {
  struct Case {
    std::vector<Values> runs;
    int status;
    const char* tail;
  } cases[] = {
      // No gain 9: its ratio keeps the default.
      {{{1, 10, 10, 10, 10, 10, 8, 100}, {1, 80, 80, 80, 80, 80, 11, 100}},
       0,
       "c_gain_ratio_8        8.000000\nc_gain_ratio_9        4.000000\n"},
      // A gain of 10.4 is 10: no record at 11.
      {{{1, 10, 10, 10, 10, 10, 8, 100}, {1, 80, 80, 80, 80, 80, 10.4f, 100}},
       kTooLittle,
       "No usable reading at gain 11 to compute gain ratios against\nCalibration failed.\n"},
      {{{1, 10, 10, 10, 10, 10, 8, 100}, {1, 0, 80, 80, 80, 80, 11, 100}},
       kTooLittle,
       "No usable reading at gain 11 to compute gain ratios against\nCalibration failed.\n"},
      {{{1, 10, 10, 10, 10, 10, 8, 100}}, kTooLittle, "Insufficient data to compute gain ratio\nCalibration failed.\n"},
  };
  for (const Case& c : cases) {
    Arrange(Runs(c.runs));
    // The first step starts the record file afresh.
    for (size_t i = 0; i + 1 < c.runs.size(); ++i)
      ASSERT_EQ(Quiet({i == 0 ? "-r" : "-c", "-s", "2", "calgain", "100", "8"}).status, 0);
    // A case with one run skips the loop above, so this run has to start the record file itself.
    // Otherwise -c takes the place of -r and the record is added.
    auto r = Quiet({c.runs.size() == 1 ? "-r" : "-c", "-s", "2", "-w", "calgain", "100", "11"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.tail), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(Writes(), 0u);
    }
  }
}

// The clear reading falls from 30 at PWM 50 to 12 at 100 and stays at 12 at 150. The reported
// boundary is 150, the second of the two equal settings.
TEST_F(UdAlsCal, PwmBoundaryOverThreeRuns) {
  Arrange(Runs({{1, 30, 1, 1, 1, 1, 9, 100}, {1, 12, 1, 1, 1, 1, 9, 100}, {1, 12, 1, 1, 1, 1, 9, 100}}));
  ASSERT_EQ(Quiet({"-r", "-s", "2", "pwm", "100", "9", "50"}).status, 0);
  ASSERT_EQ(Quiet({"-s", "2", "pwm", "100", "9", "100"}).status, 0);
  auto r = Quiet({"-s", "2", "-w", "pwm", "100", "9", "150"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "PWM boundary: 150\nReading registry...\nWriting registry...\nCalibration succeeded.\n"))
      << r.out;
  sns_registry_data data = Group();
  // The group held a float before; the calibration stores the boundary as an integer, while the
  // reset stores a float.
  EXPECT_EQ(Item(data, "pwm_boundary")->data_case(), sns_registry_data_item::kSint);
  EXPECT_EQ(Item(data, "pwm_boundary")->sint(), 150);
  EXPECT_EQ(Item(data, "pwm_boundary")->version(), 4u);
  // The journal is not emptied between the runs, so the count covers the three starts.
  EXPECT_EQ(Journalled("hub", "msg=7808 payload={gain: 9 itime: 100}"), 3u);
}

TEST_F(UdAlsCal, PatternCoefficientsOverThreeRuns) {
  // Gain 9 with ratio 4 and integration time 100: readings times 0.04.
  sns_registry_data group = FullGroup();
  // Ratio 4 over integration time 100 is the factor 0.04. Ratios 8 and 10 keep the 5.0 of the full
  // group, which the printed list shows.
  for (auto& item : *group.mutable_items())
    if (item.name() == "c_gain_ratio_9") item.set_flt(4.0f);
  Arrange(Runs({{1, 100, 50, 25, 10, 1, 9, 100}, {1, 200, 100, 50, 20, 1, 9, 100}, {1, 300, 150, 75, 30, 1, 9, 100}}),
          group);
  ASSERT_EQ(Quiet({"-r", "-s", "2", "white", "50"}).status, 0);
  ASSERT_EQ(Quiet({"-s", "2", "white", "100"}).status, 0);
  const std::string before = dev.Read(kGroupFile);
  // The dry run computes and prints but still adds its record to the data file and uses up the
  // third block of samples. Both have to be undone before the real run.
  auto dry = testkit::Run("tarevo", {"-q", "-n", "-d", "j9", "als", "-s", "2", "-w", "blue", "150"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(dev.Read(kGroupFile), before);
  // Two records of 12 floats at 4 bytes each are 96 bytes.
  dev.Write(kDataFile, dev.Read(kDataFile).substr(0, 96));  // the dry run's record out again
  // Blocks are counted from 0, so 2 selects the third one again.
  dev.Write("/sim/hub_run", "2\n");
  // The fit goes over brightness 50, 100 and 150. C becomes 100 * 0.04 = 4, then 8 and 12, a line
  // through 0 with slope 4 / 50 = 0.08. R, G and B give 0.04, 0.02 and 0.008 in the same way. The
  // two white records and the blue one enter the same fit.
  auto r = Quiet({"-s", "2", "-w", "blue", "150"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(
      EndsWith(r.out,
               "c_gain_ratio_8 :        5.000000\nc_gain_ratio_9 :        4.000000\nc_gain_ratio_10:        5.000000\n"
               "BC_FIT:          0.000000       0.080000\n"
               "BR_FIT:          0.000000       0.040000\n"
               "BG_FIT:          0.000000       0.020000\n"
               "BB_FIT:          0.000000       0.008000\n"
               "Reading registry...\nWriting registry...\nCalibration succeeded.\n"))
      << r.out;
  // coef1 is the slope and coef0 the intercept. The fit is floating-point arithmetic, so the
  // values are compared with a small margin.
  EXPECT_NEAR(Flt("pattern_w_c_coef1"), 0.08f, 1e-6);
  EXPECT_NEAR(Flt("pattern_w_b_coef1"), 0.008f, 1e-6);
  EXPECT_NEAR(Flt("pattern_w_g_coef0"), 0.0f, 1e-5);
  EXPECT_EQ(Version("c_gain_ratio_9"), 4u);  // taken with the version rule
  EXPECT_EQ(Version("pattern_w_r_coef0"), 4u);
}

// Both runs use brightness 50, so even two sound records lie on one vertical line and have no
// slope, which is the first case. The other cases fail earlier, while the records are scaled: a
// time of 0 cannot be divided by, and a gain of 6 takes ratio 8 from the registry, which has to
// exist and be above 0. The last case has just one record.
TEST_F(UdAlsCal, PatternRefusals) {
  struct Case {
    std::vector<Values> runs;
    std::vector<std::string> leave_out;
    float ratio_8;
    int status;
    const char* tail;
  } cases[] = {
      {{{1, 100, 1, 1, 1, 1, 11, 100}, {1, 200, 1, 1, 1, 1, 11, 100}},
       {},
       5,
       kTooLittle,
       "Insufficient data to compute linear B/C fit\nCalibration failed.\n"},
      {{{1, 100, 1, 1, 1, 1, 11, 0}, {1, 200, 1, 1, 1, 1, 11, 100}},
       {},
       5,
       kTooLittle,
       "Calibration record without integration time\nCalibration failed.\n"},
      // A gain below 8 needs ratio 8, which must be a real ratio.
      {{{1, 100, 1, 1, 1, 1, 6, 100}, {1, 200, 1, 1, 1, 1, 11, 100}},
       {"c_gain_ratio_8"},
       5,
       kInvalid,
       "Invalid registry; missing \"c_gain_ratio_8\"\nCalibration failed.\n"},
      {{{1, 100, 1, 1, 1, 1, 6, 100}, {1, 200, 1, 1, 1, 1, 11, 100}},
       {},
       0,
       kInvalid,
       "Invalid registry; \"c_gain_ratio_8\" is not a positive number\nCalibration failed.\n"},
      {{{1, 100, 1, 1, 1, 1, 6, 100}},
       {},
       5,
       kTooLittle,
       "Insufficient data to compute screen pattern coefficietns\nCalibration failed.\n"},
  };
  for (const Case& c : cases) {
    sns_registry_data group = FullGroup(c.leave_out);
    for (auto& item : *group.mutable_items())
      if (item.name() == "c_gain_ratio_8") item.set_flt(c.ratio_8);
    Arrange(Runs(c.runs), group);
    const std::string before = dev.Read(kGroupFile);
    // No case has more than two runs, so this body runs at most once and -r does not discard a
    // record that is still needed.
    for (size_t i = 0; i + 1 < c.runs.size(); ++i) ASSERT_EQ(Quiet({"-r", "-s", "2", "red", "50"}).status, 0);
    auto r = Quiet({c.runs.size() == 1 ? "-r" : "-c", "-s", "2", "-w", "red", "50"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(EndsWith(r.out, c.tail)) << r.out;
    // A successful run raises the versions of the gain ratios it reads; a refused one must not
    // save even that.
    EXPECT_EQ(dev.Read(kGroupFile), before);
  }
}

// ---- delay scans and the TE2 table ----

TEST_F(UdAlsCal, DelayScanFindsTheMinimum) {
  // C = 100 - 2 d + 0.1 d^2 at d = 0, 5, 10: vertex 10, hence the steps.
  Arrange(Steps({{1, 100, 1, 1, 1, 1, 11, 100}, {1, 92.5f, 1, 1, 1, 1, 11, 100}, {1, 90, 1, 1, 1, 1, 11, 100}}));
  // The scan has to replace an old record file. If it added to it, the float count below would be
  // off.
  dev.Write(kDataFile, "stale bytes");
  // The arguments after the command are integration time, gain, first delay, last delay and step,
  // as the request payload below shows. The result is written without -w.
  auto r = Quiet({"-s", "2", "caldelay", "100", "8", "0", "10", "5"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Requests().size(), 3u * 3 + 1);  // request, start, stop per step; the notice
  EXPECT_EQ(Journalled("hub", "msg=7804 payload={gain: 8 itime: 100 delay: 5}"), 1u);
  EXPECT_NE(r.out.find("Delay = 0.000000\n"), std::string::npos);
  EXPECT_NE(r.out.find("Delay = 10.000000\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(r.out,
                       "Got 3 records\n"
                       "DELAY FIT:        100.000000      -2.000000       0.100000\n"
                       "Delay of minimum clear value:      10.000000\n"
                       "Reading registry...\nWriting registry...\nCalibration succeeded.\n"))
      << r.out;
  EXPECT_EQ(Flt("delay"), 10.0f);
  EXPECT_EQ(Version("delay"), 4u);
  std::vector<float> records = Floats(dev.Read(kDataFile));
  ASSERT_EQ(records.size(), 36u);
  // Slot 2 of a record holds the delay of its step, and records are 12 floats apart, hence 2, 14
  // and 26.
  EXPECT_EQ((std::vector<float>{records[2], records[14], records[26]}), (std::vector<float>{0, 5, 10}));
  // Two rows per step, as -s 2 asks, with the delay in the last column. The samples themselves are
  // listed, not their means.
  EXPECT_EQ(dev.Read("/persist/sensors/als_delay_cal.csv"),
            "lux,c,r,g,b,ir,gain,int_t,delay\n"
            "1.000000,100.000000,1.000000,1.000000,1.000000,1.000000,11.000000,100.000000,0.000000\n"
            "1.000000,100.000000,1.000000,1.000000,1.000000,1.000000,11.000000,100.000000,0.000000\n"
            "1.000000,92.500000,1.000000,1.000000,1.000000,1.000000,11.000000,100.000000,5.000000\n"
            "1.000000,92.500000,1.000000,1.000000,1.000000,1.000000,11.000000,100.000000,5.000000\n"
            "1.000000,90.000000,1.000000,1.000000,1.000000,1.000000,11.000000,100.000000,10.000000\n"
            "1.000000,90.000000,1.000000,1.000000,1.000000,1.000000,11.000000,100.000000,10.000000\n");
}

// The exact vertex 3.4567 is rounded to three decimals before use, so the printed and the stored
// delay agree.
TEST_F(UdAlsCal, DelayIsKeptToMilliseconds) {
  // (d - 3.4567)^2 + 50 at 0, 5, 10: the vertex is stored as 3.457.
  Arrange(Steps({{1, 61.948775f, 1, 1, 1, 1, 11, 100},
                 {1, 52.381775f, 1, 1, 1, 1, 11, 100},
                 {1, 92.814775f, 1, 1, 1, 1, 11, 100}}));
  auto r = Quiet({"-s", "2", "caldelay", "100", "8", "0", "10", "5"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Delay of minimum clear value:       3.457000\n"), std::string::npos) << r.out;
  EXPECT_EQ(Flt("delay"), 3.457f);
}

TEST_F(UdAlsCal, Te2DelayIsRoundedToWholeSteps) {
  // TE2 delays 2, 3, 4; a vertex half-way between two values goes up.
  const struct {
    Values c;
    const char* table;
  } cases[] = {
      {{1, 1, 3}, "2055 -1180 3240 3 2354 13 2354 13"},                             // vertex 2.5
      {{52.121975f, 50.208575f, 50.295175f}, "2055 -1180 3240 3 2354 13 2354 13"},  // vertex 3.4567
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    std::vector<Values> steps;
    // Only the clear reading changes from step to step; the fit uses nothing else.
    for (float v : c.c) steps.push_back({1, v, 1, 1, 1, 1, 11, 100});
    Arrange(Steps(steps));
    // Arrange() removed the node, and the program does not create it, so it has to exist before
    // the scan.
    dev.Write(kTe2Node, "");
    dev.Write("/sim/sysfs.textproto", "");
    // The third number, 5, is the fixed sensor delay; 2, 4 and 1 are the first TE2 delay, the last
    // one and the step. For readings 1, 1, 3 the fit is d^2 - 5d + 7 with its vertex at 2.5, which
    // becomes 3.
    auto r = Quiet({"-s", "2", "caldelay_te2", "100", "8", "5", "2", "4", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Delay of minimum clear value:       3.000000\n"), std::string::npos) << r.out;
    EXPECT_EQ(Flt("delay_te2"), 3.0f);
    // The second and fourth numbers of the table follow the delay: 3 goes with -1180 here, and 103
    // goes with -1080 in the scan test below.
    EXPECT_EQ(dev.Read(kTe2Node), c.table);
  }
}

// The fit is a parabola and needs enough points: 0 to 4 in steps of 5 visits delay 0 alone. The
// curve also has to open upwards, since otherwise the vertex is a maximum or, for a straight line,
// does not exist. A first delay above the last runs no step, so no record file is created and
// opening it fails.
TEST_F(UdAlsCal, DelayScanRefusals) {
  struct Case {
    std::vector<Values> steps;
    std::vector<std::string> args;
    int status;
    const char* tail;
  } cases[] = {
      {{{1, 100, 1, 1, 1, 1, 11, 100}},
       {"0", "4", "5"},
       kTooLittle,
       "Insufficient data to compute delay\nCalibration failed.\n"},
      // Opens downwards: a maximum, not a minimum.
      {{{1, 100, 1, 1, 1, 1, 11, 100}, {1, 107.5f, 1, 1, 1, 1, 11, 100}, {1, 110, 1, 1, 1, 1, 11, 100}},
       {"0", "10", "5"},
       kTooLittle,
       "Delay fit has no minimum\nCalibration failed.\n"},
      // A straight line has no vertex either.
      {{{1, 100, 1, 1, 1, 1, 11, 100}, {1, 90, 1, 1, 1, 1, 11, 100}, {1, 80, 1, 1, 1, 1, 11, 100}},
       {"0", "10", "5"},
       kTooLittle,
       "Delay fit has no minimum\nCalibration failed.\n"},
      {{{1, 100, 1, 1, 1, 1, 11, 100}},
       {"6", "5", "1"},
       255,
       "Failed to open calibration data file\nCalibration failed.\n"},
  };
  for (const Case& c : cases) {
    Arrange(Steps(c.steps));
    const std::string before = dev.Read(kGroupFile);
    std::vector<std::string> args = {"-s", "2", "caldelay", "100", "8"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Quiet(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(EndsWith(r.out, c.tail)) << r.out;
    EXPECT_EQ(dev.Read(kGroupFile), before);
  }

  // The step's request answered with a failure stops the scan.
  Arrange(Steps({{1, 100, 1, 1, 1, 1, 11, 100}}) +
          Answer(7804, "sns_oem_delay_calib_resp\" payload_text: \"success: false"));
  // The single script would serve a further step too, so it is the answer with success false that
  // ends the scan. The run stops without trying a fit or printing the closing calibration line.
  auto r = Quiet({"-s", "2", "caldelay", "100", "8", "0", "10", "5"});
  EXPECT_EQ(r.status, kRequestFailed) << r.out;
  EXPECT_TRUE(
      EndsWith(r.out, "Delay = 0.000000\nFailed to complete delay calibration\nDelay calibration request failed\n"))
      << r.out;
  // The scan had three delays to visit; one request shows that it stopped at the first.
  EXPECT_EQ(Journalled("hub", "msg=7804 "), 1u);
}

TEST_F(UdAlsCal, SetTe2WritesTheTable) {
  Arrange("");
  // The old text is longer than the new one, so a write that did not replace the whole content
  // would leave a tail.
  dev.Write(kTe2Node, "2055 0872 3240 2055 2354 13 2354 13 and more");
  auto r = Als({"set_te2", "5", "10"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Searching for ambient light sensor...\n"
            "Rising  Edge Delay : 0005\n"
            "Falling Edge Delay : 0010\n"
            "Set TE2 succeeded.\n\n");
  // The pair of edge delays, padded to four digits, is repeated four times.
  EXPECT_EQ(dev.Read(kTe2Node), "0005 0010 0005 0010 0005 0010 0005 0010");

  struct Case {
    std::string fault;  // empty: the node is missing
    const char* log;
  } cases[] = {
      {"", "Failed to open panel register file.\n"},
      {"op: OPEN error: 13", "Failed to open panel register file.\n"},
      {"op: WRITE error: 5", "Failed to write panel register file. Error: Input/output error\n"},
      {"op: CLOSE error: 5", "Failed to close panel register file. Error: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Without a fault text the case is about a missing node, which gives the same message as a
    // refused open.
    if (c.fault.empty())
      dev.Remove(kTe2Node);
    else
      dev.Write(kTe2Node, "old");
    // Rewritten for each case so that the fault of the previous one does not carry over.
    dev.Write("/sim/sysfs.textproto",
              c.fault.empty() ? "" : "fault { path: \"" + std::string(kTe2Node) + "\" " + c.fault + " }\n");
    r = Als({"set_te2", "5", "10"});
    EXPECT_EQ(r.status, 255) << r.out;
    // Both edge delays are printed before the node is opened, so they appear in the failing cases
    // too.
    EXPECT_EQ(r.out,
              std::string(
                  "Searching for ambient light sensor...\nRising  Edge Delay : 0005\nFalling Edge Delay : 0010\n") +
                  c.log + "Set TE2 failed.\n\n");
  }
}

TEST_F(UdAlsCal, Te2ScanSetsTheTableAndTheRegistry) {
  // TE2 delays 100, 102, 104: C lowest at 103 after the fit.
  const std::vector<Values> steps = {{1, 109, 1, 1, 1, 1, 11, 100},
                                     {1, 101, 1, 1, 1, 1, 11, 100},
                                     {1, 101, 1, 1, 1, 1, 11, 100}};
  // Each of the three steps opens the node once, so the fourth open is the one that sets the final
  // table. A failure there changes the log but not the outcome: the status stays 0 and the
  // registry is still written.
  struct Case {
    std::string fault;
    const char* log;  // after the calibration's own TE2 write
  } cases[] = {
      {"", "Start setting TE2 table...\n"},
      {"op: OPEN from_open: 4", "Failed to open TE2 table node.\n"},
      {"op: CLOSE from_open: 4", "Start setting TE2 table...\nFailed to close TE2 table node.\n"},
      // Only the open and the close of this write are checked.
      {"op: WRITE from_open: 4", "Start setting TE2 table...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Arrange(Steps(steps));
    dev.Write(kTe2Node, "");
    dev.Write("/sim/sysfs.textproto",
              c.fault.empty() ? "" : "fault { path: \"" + std::string(kTe2Node) + "\" " + c.fault + " }\n");
    auto r = Quiet({"-s", "2", "caldelay_te2", "100", "8", "5", "100", "104", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    // At TE2 delay 100 the falling edge is 100 and the rising edge 98, two lower.
    EXPECT_NE(r.out.find(
                  "ALS Delay = 5.000000\nRising  Edge Delay : 0098\nFalling Edge Delay : 0100\nSet TE2 succeeded.\n\n"),
              std::string::npos)
        << r.out;
    // The readings 109, 101 and 101 fit (d - 103)^2 + 100, so the minimum lies between the last
    // two steps.
    EXPECT_TRUE(EndsWith(r.out, std::string("Delay of minimum clear value:     103.000000\nReading registry...\n") +
                                    c.log + "Writing registry...\nCalibration succeeded.\n"))
        << r.out;
    EXPECT_EQ(Flt("delay_te2"), 103.0f);
    EXPECT_EQ(Flt("delay"), 5.0f);
    // The sensor gets the same delay of 5 in the three steps; the TE2 delay reaches the panel
    // through the node instead.
    EXPECT_EQ(Journalled("hub", "msg=7804 payload={gain: 8 itime: 100 delay: 5}"), 3u);
    std::vector<float> records = Floats(dev.Read(kDataFile));
    ASSERT_EQ(records.size(), 36u);
    // In a TE2 scan slot 2 of the record holds the TE2 delay, not the fixed sensor delay.
    EXPECT_EQ((std::vector<float>{records[2], records[14], records[26]}), (std::vector<float>{100, 102, 104}));
    // Collects the accepted writes in order. Refused ones are left out, so that a WRITE fault
    // looks like a table that was not set.
    std::vector<std::string> writes;
    const std::string prefix = std::string("write ") + kTe2Node + " ";
    for (const auto& l : dev.JournalOf("sysfs"))
      if (l.rfind(prefix, 0) == 0 && l.find(" refused: ") == std::string::npos)
        writes.push_back(l.substr(prefix.size()));
    std::vector<std::string> expected = {"0098 0100 0098 0100 0098 0100 0098 0100",
                                         "0100 0102 0100 0102 0100 0102 0100 0102",
                                         "0102 0104 0102 0104 0102 0104 0102 0104"};
    // A failing close comes after the write has gone through, so the final table is expected there
    // as well as without a fault.
    if (c.fault.empty() || c.fault.rfind("op: CLOSE", 0) == 0)
      expected.push_back("2055 -1080 3240 103 2354 13 2354 13");
    EXPECT_EQ(writes, expected);
    if (c.fault.empty()) {
      EXPECT_EQ(dev.Read(kTe2Node), "2055 -1080 3240 103 2354 13 2354 13");
    }
  }

  // Dry run: the steps still set the table, the result sets nothing.
  Arrange(Steps(steps));
  dev.Write(kTe2Node, "");
  dev.Write("/sim/sysfs.textproto", "");
  const std::string before = dev.Read(kGroupFile);
  auto r = testkit::Run("tarevo",
                        {"-q", "-n", "-d", "j9", "als", "-s", "2", "caldelay_te2", "100", "8", "5", "100", "104", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  // This is the table of the last step, TE2 delay 104, left in the node because the final write is
  // skipped.
  EXPECT_EQ(dev.Read(kTe2Node), "0102 0104 0102 0104 0102 0104 0102 0104");
  EXPECT_EQ(dev.Read(kGroupFile), before);

  // A step whose table write fails ends the scan with -1.
  Arrange(Steps(steps));
  dev.Write(kTe2Node, "");
  dev.Write("/sim/sysfs.textproto",
            "fault { path: \"" + std::string(kTe2Node) + "\" op: WRITE error: 5 from_open: 2 }\n");
  // The fault hits the second open, which belongs to the second step.
  r = Quiet({"-s", "2", "caldelay_te2", "100", "8", "5", "100", "104", "2"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "Failed to write panel register file. Error: Input/output error\nSet TE2 failed.\n\n"))
      << r.out;
  // Only the first step got as far as its request: the table is set before the sensor is asked, so
  // the failed write kept the second request from being sent.
  EXPECT_EQ(Journalled("hub", "msg=7804 "), 1u);
}

}  // namespace
