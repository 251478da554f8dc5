// "tarevo color" end to end through the built program and the simulated hub.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

constexpr uint64_t kHigh = 0xc01;
constexpr uint64_t kColorLow = 0x1, kAlsLow = 0x2;
// The UID text is the high half followed by the low half: kHigh 0xc01 gives "00000000-0000-0c01"
// and the low half 1 fills the remaining groups. Change these strings together with the constants
// above, because the journal checks compare them as text.
const char kColorUid[] = "00000000-0000-0c01-0000-000000000001";
const char kAlsUid[] = "00000000-0000-0c01-0000-000000000002";
// Both group names start with the sensors' shared name prefix in lower case: "TCS3408 als" is cut
// at the blank and becomes "tcs3408".
const char kAlsGroupName[] = "tcs3408_platform.als.fac_cal";
const char kColorGroup[] = "tcs3408_platform.color.fac_cal";
const char kDataFile[] = "/data/app-ephemeral/tarevo_color";
const char kCsvFile[] = "/mnt/vendor/persist/sensors/color.csv";

// The values the simulated sensors report, not the true light. The reference lux and CCT are
// passed on the command line. Lamps are written as brace lists, so the field order matters.
struct Lamp {
  float lux, cct, c, r, g, b, ir, gain;
};
// The IR-only lamp, then 300 lux at 3000 K and 600 lux at 6000 K.
const Lamp kIrOnly = {2, 0, 100, 40, 30, 20, 200, 1};
// Reads 250 lux where the reference is 300, and kCold reads 500 where it is 600. Both give 1.2, so
// the expected lux scale is exact whichever way the lamps are combined.
const Lamp kWarm = {250, 2900, 1000, 400, 300, 200, 50, 2};
const Lamp kCold = {500, 6100, 1000, 300, 350, 450, 40, 2};

// Nine significant digits are enough to bring any float back unchanged, so the text description
// does not disturb the exact comparisons made later.
std::string Values(const std::vector<float>& v) {
  std::ostringstream s;
  s.precision(9);
  s << "[";
  for (size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
  s << "]";
  return s.str();
}

// Colour samples alternate IR and G samples (IR negative marks G).
std::string ColorScript(const Lamp& l) {
  // Nine values per sample. The two samples differ only in the IR position, and the trailing 100
  // and 0.5 come back as the int_t and irc_ratio columns of the CSV file.
  return "script { sample { value: " + Values({l.cct, l.c, l.r, l.g, l.b, l.ir, l.gain, 100, 0.5f}) +
         " } } script { sample { value: " + Values({l.cct, l.c, l.r, l.g, l.b, -1, l.gain, 100, 0.5f}) + " } }";
}
// The light sensor has only seven values, with lux first and IR and gain in the last two places.
// The four zeros keep those positions.
std::string AlsScript(const Lamp& l) {
  return "script { sample { value: " + Values({l.lux, 0, 0, 0, 0, l.ir, l.gain}) + " } }";
}

// Used without "loop: true" to play a sample pair a fixed number of times, where a looped script
// would also repeat whatever comes before it.
std::string Repeat(const std::string& script, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += script + " ";
  return out;
}

// One run per lamp, chosen by the run counter.
std::string Runs(const std::vector<std::string>& scripts) {
  std::string out;
  for (const std::string& s : scripts) out += "  run { loop: true " + s + " }\n";
  return out;
}

// Settings from which Describe builds the hub description. A default Phone plays the three
// calibration lamps, so a test sets only what it wants to differ.
struct Phone {
  // The index in this list is the run number given to Step: 0 is the IR-only lamp, 1 the 3000 K
  // lamp and 2 the 6000 K lamp.
  std::vector<Lamp> lamps = {kIrOnly, kWarm, kCold};
  std::string color_runs;  // replaces the lamps' colour runs
  // Works as color_runs does, but for the light sensor. Each is replaced on its own, so one sensor
  // can misbehave while the other still plays the lamps.
  std::string als_runs;
  // Hub description text appended to an entry, such as a reply rule that drops or fails a request.
  std::string color_extra, als_extra, registry_extra;
};

// An empty runs string selects the runs made from the lamps. The extra text is added in both
// cases, so replies can be changed without rewriting the samples.
std::string Describe(const Phone& p) {
  std::vector<std::string> color, als;
  for (const Lamp& l : p.lamps) {
    color.push_back(ColorScript(l));
    als.push_back(AlsScript(l));
  }
  return SensorEntry(0x7, 0x7e6, "registry", "registry", 2, {}, p.registry_extra) +
         SensorEntry(kColorLow, kHigh, "color_raw", "TCS3408 color", 0, {},
                     (p.color_runs.empty() ? Runs(color) : p.color_runs) + p.color_extra) +
         SensorEntry(kAlsLow, kHigh, "ambient_light_raw", "TCS3408 als", 0, {},
                     (p.als_runs.empty() ? Runs(als) : p.als_runs) + p.als_extra);
}

// A missing item gives -12345, a value none of the tests expects. Returning 0 would let the checks
// for a zero coefficient pass on an item that was never written.
float Float(const sns_registry_data& data, const std::string& name) {
  for (const auto& item : data.items())
    if (item.name() == name) return item.flt();
  return -12345;
}
// The pointer leads into the given message and is valid only as long as that message. Passing a
// temporary is fine when the result is used within the same expression.
const sns_registry_data_item* Find(const sns_registry_data& data, const std::string& name) {
  for (const auto& item : data.items())
    if (item.name() == name) return &item;
  return nullptr;
}

// Each test gets a new fixture and so its own device. The usual path is Install, one or more Step
// calls that run the program as a separate command, then checks on the output, the data file, the
// registry groups and the hub journal.
class Color : public ::testing::Test {
 protected:
  // Also called again inside loops over cases, so it removes what an earlier round left. The steps
  // append to the data file, and an old record would otherwise enter the next calculation. Old
  // registry groups would raise the item versions.
  void Install(const Phone& p) {
    dev.Write("/sim/hub.textproto", Describe(p));
    dev.Remove(kDataFile);
    dev.Remove(kCsvFile);
    for (const char* g : {kAlsGroupName, kColorGroup})
      dev.Remove(std::string("/mnt/vendor/persist/sensors/registry/registry/") + g);
    dev.ClearJournal();
  }
  // Selects the lamp through the run counter, then runs the command. Global options must stand
  // before "color" and the command's own arguments after it. Without "-d e2" the command is
  // refused, as ArgumentsAreChecked shows.
  testkit::Result Step(int run, const std::vector<std::string>& args) {
    dev.Write("/sim/hub_run", std::to_string(run) + "\n");
    std::vector<std::string> full = {"-d", "e2", "-q", "color"};
    full.insert(full.end(), args.begin(), args.end());
    return testkit::Run("tarevo", full);
  }
  // The three steps of a calibration; the last computes and writes.
  void Procedure() {
    // An ASSERT in a helper leaves only the helper, not the test. Callers therefore check
    // last.status before they look at the results.
    ASSERT_EQ(Step(0, {"-c"}).status, 0);
    ASSERT_EQ(Step(1, {"300", "3000"}).status, 0);
    // Cleared here so that the journal counts after Procedure cover the third step alone.
    dev.ClearJournal();
    last = Step(2, {"-w", "600", "6000"});
  }
  // Counts lines, not occurrences. Search texts such as "msg=610 " end in a blank so that a longer
  // number with the same first digits does not match.
  size_t Journalled(const std::string& what) {
    auto lines = dev.JournalOf("hub");
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  }
  // Records of nine floats as the data file holds them.
  void WriteRecords(const std::vector<std::vector<float>>& records) {
    std::string bytes;
    for (const auto& r : records) bytes.append(reinterpret_cast<const char*>(r.data()), r.size() * sizeof(float));
    dev.Write(kDataFile, bytes);
  }
  // Returns all records as one flat list. The division drops a trailing part of a float, and
  // memcpy avoids reading the string's bytes through a float pointer.
  std::vector<float> ReadRecords() {
    std::string bytes = dev.Read(kDataFile);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }
  // lux_ref, cct_ref, lux, CCT, C, R, B, IR, gain.
  static std::vector<float> Record(float lux_ref, float cct_ref, const Lamp& l) {
    // For example, Record(300, 3000, kWarm) is {300, 3000, 250, 2900, 1000, 400, 200, 50, 2}. The
    // lamp's G of 300 is left out.
    return {lux_ref, cct_ref, l.lux, l.cct, l.c, l.r, l.b, l.ir, l.gain};
  }
  // Puts an earlier calibration into the registry for the verification tests. The parameter is the
  // value of the item called "version", which is separate from the version number each registry
  // item carries.
  void SeedGroups(int64_t version) {
    sns_registry_data als, color;
    auto add = [](sns_registry_data* d, const char* name, float v) {
      auto* i = d->add_items();
      i->set_name(name);
      i->set_version(3);
      i->set_flt(v);
    };
    auto* v = als.add_items();
    v->set_name("version");
    v->set_sint(version);
    *color.add_items() = *v;
    // Chosen to turn kWarm into its reference: 250 * 1.2 = 300 lux, and 1500 + 3000 * (200 / 400)
    // = 3000 K.
    add(&als, "scale", 1.2f);
    add(&color, "ratio_coef0", 1500.0f);
    add(&color, "ratio_coef1", 3000.0f);
    WriteGroup(kAlsGroupName, als);
    WriteGroup(kColorGroup, color);
  }

  testkit::Device dev;
  // Result of the third step, set by Procedure.
  testkit::Result last;
};

TEST_F(Color, ThreeStepsWriteBothGroups) {
  Install(Phone());
  Procedure();
  ASSERT_EQ(last.status, 0) << last.out;
  // The B/R fit is a line through CCT against B / R. The warm lamp has 200 / 400 = 0.5 and the
  // cold one 450 / 300 = 1.5, so 1500 + 3000 * 0.5 = 3000 and 1500 + 3000 * 1.5 = 6000.
  EXPECT_NE(last.out.find("Reading data file...\nGot 3 records\n\n"
                          "CROSSTALK:       0.150000\n\n"
                          "IR_RATIO:        0.400000\n"
                          "LUX_SCALE:       1.200000\n"
                          "BM_SCALE:        1.857143\n\n"
                          "BR_FIT:       1500.000000    3000.000000\n"),
            std::string::npos)
      << last.out;
  EXPECT_NE(last.out.find("Reading registry...\nWriting registry...\nCalibration succeeded.\n"), std::string::npos);

  auto als = ReadGroup(kAlsGroupName);
  EXPECT_EQ(Find(als, "version")->sint(), 4);
  // Install removed the groups, so each item is written for the first time and starts at version
  // 1. The value 4 checked above is the item's content and does not count writes.
  EXPECT_EQ(Find(als, "version")->version(), 1u);
  EXPECT_FLOAT_EQ(Float(als, "scale"), 1.2f);
  // The mean of one value per lamp: (2 + 1.714286) / 2 = 1.857143, as printed above.
  EXPECT_NEAR(Float(als, "bm_scale"), (2.0f + 600.0f / 350.0f) / 2, 1e-5);
  auto color = ReadGroup(kColorGroup);
  EXPECT_FLOAT_EQ(Float(color, "xtalk"), 0.15f);
  EXPECT_NEAR(Float(color, "ratio_coef0"), 1500.0f, 1e-2);
  EXPECT_NEAR(Float(color, "ratio_coef1"), 3000.0f, 1e-2);
  // (C - R) / (C - B): 0.75 at 3000 K, 700 / 550 at 6000 K.
  const float bmrm_slope = 3000.0f / (700.0f / 550.0f - 0.75f);
  // The same two CCTs, now fitted against (C - R) / (C - B). The slope is 3000 / 0.522727, about
  // 5739.13, and the offset 3000 - 0.75 * 5739.13, about -1304.35. The tolerance is wider because
  // float errors grow with these sizes.
  EXPECT_NEAR(Float(color, "bmrm_coef1"), bmrm_slope, 1e-1);
  EXPECT_NEAR(Float(color, "bmrm_coef0"), 3000.0f - 0.75f * bmrm_slope, 1e-1);
  // These coefficients fit CCT against B / C: 600 + 12000 * 0.2 = 3000 for the warm lamp and 600 +
  // 12000 * 0.45 = 6000 for the cold one.
  EXPECT_NEAR(Float(color, "boc_low_coef0"), 600.0f, 1e-2);
  EXPECT_NEAR(Float(color, "boc_low_coef1"), 12000.0f, 1e-1);
  EXPECT_EQ(Float(color, "boc_low_coef2"), 0.0f);
  EXPECT_FLOAT_EQ(Float(color, "irc_ratio"), 0.4f);
  EXPECT_EQ(Find(color, "irc_ratio")->version(), 1u);
  // Without "_0" in the names.
  EXPECT_FALSE(dev.Exists("/mnt/vendor/persist/sensors/registry/registry/tcs3408_0_platform.als.fac_cal"));

  // The notice reaches both sensors.
  EXPECT_EQ(Journalled(std::string("request suid=") + kColorUid + " type=color_raw msg=610 "), 1u);
  EXPECT_EQ(Journalled(std::string("request suid=") + kAlsUid + " type=ambient_light_raw msg=610 "), 1u);

  // Data file: three records of nine floats, G not stored.
  std::vector<float> expected = Record(0, 0, kIrOnly);
  for (const auto& r : {Record(300, 3000, kWarm), Record(600, 6000, kCold)})
    expected.insert(expected.end(), r.begin(), r.end());
  // Exact comparison is possible because the inputs are whole numbers that a float holds without
  // rounding, and the mean of equal samples is the sample itself.
  EXPECT_EQ(ReadRecords(), expected);
  // The CSV file keeps G, which the data file lacks, but not the measured lux and CCT. Three
  // separate program runs produce one header and three rows.
  EXPECT_EQ(dev.Read(kCsvFile),
            "lux_ref,cct_ref,c,r,g,b,ir,gain,int_t,irc_ratio\n"
            "0.000000,0.000000,100.000000,40.000000,30.000000,20.000000,200.000000,1.000000,100.000000,0.500000\n"
            "300.000000,3000.000000,1000.000000,400.000000,300.000000,200.000000,50.000000,2.000000,100.000000,"
            "0.500000\n"
            "600.000000,6000.000000,1000.000000,300.000000,350.000000,450.000000,40.000000,2.000000,100.000000,"
            "0.500000\n");

  // A second calibration raises every version.
  Procedure();
  ASSERT_EQ(last.status, 0) << last.out;
  EXPECT_EQ(Find(ReadGroup(kAlsGroupName), "version")->version(), 2u);
  EXPECT_EQ(Find(ReadGroup(kColorGroup), "xtalk")->version(), 2u);
}

// Without LUX and CCT arguments both references are stored as 0, and this is what marks a record
// as the IR-only one for the later calculation.
TEST_F(Color, StepOutputAndIrOnlyRecord) {
  Install(Phone());
  auto r = Step(0, {"-c"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Searching for sensors...\nCollecting samples...\n"
            "LUX_MEAN:        2.000000\nCCT_MEAN:        0.000000\nC_MEAN:        100.000000\n"
            "R_MEAN:         40.000000\nG_MEAN:         30.000000\nB_MEAN:         20.000000\n"
            "IR_MEAN:       200.000000\nGAIN:            1.000000\n\n"
            "Saving data to file...\nPlease proceed to the next step.\n");
  EXPECT_EQ(ReadRecords(), Record(0, 0, kIrOnly));
  EXPECT_EQ(Journalled("type=color_raw msg=513 rate=10 "), 1u);
  EXPECT_EQ(Journalled("type=ambient_light_raw msg=513 rate=10 "), 1u);
  // The notice belongs to a finished calibration. A step that only collects must not send it.
  EXPECT_EQ(Journalled("msg=610 "), 0u);
}

// With -W the lamps play no part: the result must come from the prepared records, and no streaming
// request may reach the hub.
TEST_F(Color, WriteOnlyUsesTheStoredRecords) {
  Install(Phone());
  WriteRecords({Record(0, 0, kIrOnly), Record(300, 3000, kWarm), Record(600, 6000, kCold)});
  auto r = Step(0, {"-W"});
  ASSERT_EQ(r.status, 0) << r.out;
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the text and nothing was printed in between.
  EXPECT_EQ(r.out.rfind("Searching for sensors...\nReading data file...\nGot 3 records\n", 0), 0u) << r.out;
  EXPECT_EQ(Journalled("msg=513 rate="), 0u);
  EXPECT_FLOAT_EQ(Float(ReadGroup(kAlsGroupName), "scale"), 1.2f);
}

// The IR ratio doubles with each step of gain between the IR-only record and the first lamp. It is
// 0.4 at a difference of 1, so a difference of 2 gives 0.8 and a difference of -2 gives 0.4 / 8 =
// 0.05.
TEST_F(Color, DerivedValuesFromTheRecords) {
  Install(Phone());
  struct Case {
    const char* what;
    std::vector<std::vector<float>> records;
    const char* text;
  } cases[] = {
      // The first lamp's gain 3 against the IR-only gain 1: IR times 4.
      {"gain shift of the IR ratio",
       {Record(0, 0, kIrOnly), Record(300, 3000, {250, 2900, 1000, 400, 300, 200, 50, 3}), Record(600, 6000, kCold)},
       "IR_RATIO:        0.800000\n"},
      {"gain shift downwards",
       {Record(0, 0, {2, 0, 100, 40, 30, 20, 200, 3}), Record(300, 3000, {250, 2900, 1000, 400, 300, 200, 50, 1}),
        Record(600, 6000, kCold)},
       "IR_RATIO:        0.050000\n"},
      // A lamp with R 0 takes no part in the B/R fit only.
      {"R of zero",
       {Record(0, 0, kIrOnly), Record(300, 3000, kWarm), Record(600, 6000, kCold),
        Record(900, 9000, {500, 6100, 1000, 0, 350, 450, 40, 2})},
       "BR_FIT:       1500.000000    3000.000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRecords(c.records);
    // Called directly because -n is a global option that Step does not pass. The dry run still
    // computes and prints everything but leaves the registry alone, so the cases cannot affect
    // each other.
    auto r = testkit::Run("tarevo", {"-d", "e2", "-n", "color", "-W"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Skipping registry write due to dry run.\nCalibration succeeded.\n"), std::string::npos);
    EXPECT_EQ(Journalled("registry-write "), 0u);
  }
}

// The cases follow the needs of the calculation: whole records, one IR-only record with a non-zero
// IR, then two lamps that differ in B / R. Two equal lamps both have 0.5, which leaves no spread
// to fit a slope over.
TEST_F(Color, CalibrationFailures) {
  Install(Phone());
  struct Case {
    const char* what;
    std::vector<std::vector<float>> records;  // empty: no data file
    // Forty bytes are one record of 36 and four bytes of a second, so the length is what makes
    // this file incomplete.
    std::string raw;                          // or these bytes
    int status;
    const char* message;
  } cases[] = {
      {"no data file", {}, "", 255, "Failed to open color calibration data file\n"},
      {"an incomplete record", {}, std::string(40, '\0'), 195, "Data file is incomplete\n"},
      {"no IR-only step",
       {Record(300, 3000, kWarm), Record(600, 6000, kCold)},
       "",
       195,
       "Missing IR-only data (reference lux = 0)\n"},
      {"an IR-only step without IR",
       {Record(0, 0, {2, 0, 100, 40, 30, 20, 0, 1}), Record(300, 3000, kWarm)},
       "",
       234,
       "Invalid IR-only data\n"},
      {"one lamp only",
       {Record(0, 0, kIrOnly), Record(300, 3000, kWarm)},
       "",
       195,
       "Insufficient data to compute lux scale\n"},
      {"two lamps of one colour",
       {Record(0, 0, kIrOnly), Record(300, 3000, kWarm), Record(600, 6000, kWarm)},
       "",
       195,
       "Insufficient data to compute linear B/R fit\n"},
      {"no R anywhere",
       {Record(0, 0, kIrOnly), Record(300, 3000, {250, 0, 1000, 0, 0, 200, 50, 2}),
        Record(600, 6000, {500, 0, 1000, 0, 0, 450, 40, 2})},
       "",
       195,
       "Insufficient data to compute linear B/R fit\n"},
      // Each of these would divide by zero.
      {"a lux of zero",
       {Record(0, 0, kIrOnly), Record(300, 3000, {0, 2900, 1000, 400, 300, 200, 50, 2}), Record(600, 6000, kCold)},
       "",
       195,
       "Colour data is insufficient for calibration\n"},
      {"a C of zero",
       {Record(0, 0, kIrOnly), Record(300, 3000, kWarm), Record(600, 6000, {500, 6100, 0, 300, 350, 450, 40, 2})},
       "",
       195,
       "Colour data is insufficient for calibration\n"},
      {"C equal to R",
       {Record(0, 0, kIrOnly), Record(300, 3000, kWarm), Record(600, 6000, {500, 6100, 300, 300, 350, 450, 40, 2})},
       "",
       195,
       "Colour data is insufficient for calibration\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed for the first case, which must find no file, and to keep the records of one case out
    // of the next.
    dev.Remove(kDataFile);
    if (!c.records.empty()) WriteRecords(c.records);
    if (!c.raw.empty()) dev.Write(kDataFile, c.raw);
    dev.ClearJournal();
    auto r = Step(0, {"-W"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(std::string(c.message)), std::string::npos) << r.out;
    const std::string failed = "Calibration failed.\n";
    // Without this check, output shorter than the text would make the subtraction below wrap
    // around and substr throw.
    ASSERT_GE(r.out.size(), failed.size());
    EXPECT_EQ(r.out.substr(r.out.size() - failed.size()), failed) << r.out;
    EXPECT_EQ(Journalled("registry-write "), 0u);
  }
}

TEST_F(Color, DataFileThatCannotBeReadOrWritten) {
  Install(Phone());
  // A folder opens but does not read.
  ASSERT_EQ(::mkdir(dev.Path(kDataFile).c_str(), 0755), 0);
  // Opening a directory for reading succeeds and the read then fails, which reaches a different
  // message than a missing file.
  auto r = Step(0, {"-W"});
  EXPECT_EQ(r.status, 2) << r.out;  // 0x80000002
  EXPECT_NE(r.out.find("Failed to read data from file\n"), std::string::npos) << r.out;
  ::rmdir(dev.Path(kDataFile).c_str());

  // A full device takes no record.
  ASSERT_EQ(::symlink("/dev/full", dev.Path(kDataFile).c_str()), 0);
  // The data file is now a link to /dev/full, where opening works and writes fail for lack of
  // space. The samples arrive normally, so the failure comes only when the record is saved.
  r = Step(0, {});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Failed to write data to file\nCalibration failed.\n"), std::string::npos) << r.out;
}

// A step needs enough full, accurate samples of both kinds from the colour sensor, and enough from
// the light sensor, all at one gain. The rejected samples carry values such as 9000 or 9999, so
// counting even one would move the expected means.
TEST_F(Color, CollectionRules) {
  struct Case {
    const char* what;
    // Twelve repeats of ColorScript give twelve IR and twelve G samples, which is enough for the
    // default count even though the script is not looped.
    std::string color_runs, als_runs;
    int status;
    const char* text;
  } cases[] = {
      // The light sensor never reaches its count: the colour one alone does not end the wait.
      {"one sensor silent", Runs({ColorScript(kWarm)}), "  run { }\n", 146, "Calibration failed.\n"},
      {"no G sample",
       "  run { loop: true script { sample { value: [2900, 1000, 400, 300, 200, 50, 2, 100, 0.5] } } }\n",
       Runs({AlsScript(kWarm)}), 195, "Colour data is insufficient for calibration\nCalibration failed.\n"},
      // Short and low-accuracy samples do not count; gains change the count.
      {"short and low-accuracy samples dropped",
       Runs({"script { sample { value: [1, 2, 3, 4, 5, 6] } } script { sample { value: [9000, 1000, 400, 300, 200, "
             "50, 2, 100, 0.5] status: 2 } } " +
             ColorScript(kWarm)}),
       Runs({AlsScript(kWarm)}), 0, "CCT_MEAN:     2900.000000\n"},
      // Played once: gain 8 first, then the lamp at gain 2.
      {"a gain change restarts the count",
       "  run { script { sample { value: [9999, 1, 1, 1, 1, 7, 8, 100, 0.5] } } "
       "script { sample { value: [9999, 1, 1, 1, 1, -1, 8, 100, 0.5] } } " +
           Repeat(ColorScript(kWarm), 12) + " }\n",
       "  run { " + AlsScript({999, 0, 0, 0, 0, 7, 8, 0}) + " " + Repeat(AlsScript(kWarm), 12) + " }\n", 0,
       "LUX_MEAN:      250.000000\nCCT_MEAN:     2900.000000\nC_MEAN:       1000.000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p;
    p.color_runs = c.color_runs;
    p.als_runs = c.als_runs;
    Install(p);
    auto r = Step(0, {"-c", "300", "3000"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // A failed collection must leave no record behind, or a later calculation would use it.
    EXPECT_EQ(dev.Exists(kDataFile), c.status == 0);
  }
}

TEST_F(Color, LoopedGainChangesNeverSettle) {
  // Gain alternating every sample: the count never grows, the wait times out.
  Phone p;
  // Each ColorScript is an IR and G pair, so the gain runs 2, 2, 4, 4 and then starts again.
  p.color_runs = Runs({ColorScript(kWarm) + " " + ColorScript({250, 2900, 1000, 400, 300, 200, 50, 4})});
  Install(p);
  auto r = Step(1, {"300", "3000"});
  EXPECT_EQ(r.status, 146) << r.out;  // -110
}

TEST_F(Color, MalformedEventFailsTheStep) {
  Phone p;
  // In the protobuf wire format a byte of 0xff says that another byte follows, so this payload
  // ends inside its first tag and cannot be parsed. The light sensor still plays its normal lamps.
  p.color_runs = "  run { loop: true script { sample { payload_hex: \"ffff\" } } }\n";
  Install(p);
  auto r = Step(0, {});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Calibration failed.\n"), std::string::npos);
  EXPECT_FALSE(dev.Exists(kDataFile));
}

// Verification applies the stored calibration to a new measurement and compares the result with
// the reference. SeedGroups maps kWarm exactly onto 300 lux and 3000 K, hence the differences of
// 0%.
TEST_F(Color, Verification) {
  struct Case {
    const char* what;
    int64_t version;
    float tolerance_percent;
    int status;
    const char* text;
  } cases[] = {
      {"within tolerance", 4, 5, 0,
       "LUX_MEAN:     300.000000\nCCT_MEAN:    3000.000000\nLUX_DIFF:       0.000000%\n"
       "CCT_DIFF:       0.000000%\nVerification succeeded.\n"},
      {"an old calibration", 0, 5, 234, "Cannot verify with old calibration\nVerification failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install(Phone());
    SeedGroups(c.version);
    auto r = Step(1, {"-v", "5", "300", "3000"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    // A verification step appends its record too.
    if (c.status == 0) {
      // The record holds the raw readings of 250 lux and 2900 K, not the corrected 300 and 3000
      // that were printed.
      EXPECT_EQ(ReadRecords(), Record(300, 3000, kWarm));
    }
  }

  // The 6000 K lamp against a 3000 K reference: both differences too large.
  Install(Phone());
  SeedGroups(4);
  // kCold corrects to 500 * 1.2 = 600 lux and 1500 + 3000 * 1.5 = 6000 K. Both are twice the
  // reference, which is a difference of 100%.
  auto r = Step(2, {"-v", "5", "300", "3000"});
  EXPECT_EQ(r.status, 234) << r.out;
  EXPECT_NE(r.out.find("LUX_DIFF:     100.000000%\nCCT_DIFF:     100.000000%\n"
                       "Lux difference exceeds |5.000%| tolerance.\nCCT difference exceeds |5.000%| tolerance.\n"
                       "Verification failed.\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Color, ArgumentsAreChecked) {
  Install(Phone());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-v", "5"}, "No reference lux was specified\n"},
      {{"-v", "5", "300"}, "No reference CCT was specified\n"},
      {{"-v", "0", "300", "3000"}, "PERCENT must be in the range (0.0, 100.0]\n"},
      {{"-v", "100.5", "300", "3000"}, "PERCENT must be in the range (0.0, 100.0]\n"},
      {{"-s", "0"}, "SAMPLES must be a positive integer\n"},
      {{"-s"}, "Missing argument to option 's'\n"},
      {{"-x"}, "Invalid 'color' command option '?'\n"},
      {{"300x"}, "Reference lux must be a non-negative number\n"},
      {{"300", "abc"}, "Reference CCT must be a non-negative number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Step(0, c.args);
    EXPECT_EQ(r.status, 234) << r.out;
    // The message goes to standard output and the usage line to standard error. Exact equality
    // also shows that the arguments are refused before the search for sensors is announced.
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, "Usage: tarevo color [-CchWw] [-s SAMPLES] [-v PERCENT] [LUX CCT]\n");
  }
  auto help = Step(0, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: tarevo color [-CchWw] [-s SAMPLES] [-v PERCENT] [LUX CCT]\nOptions:\n\n  -c ", 0),
            0u);
  const std::string tail = "               an IR-only light source.\n\n";
  ASSERT_GE(help.out.size(), tail.size());
  EXPECT_EQ(help.out.substr(help.out.size() - tail.size()), tail);

  // Only device type 1 serves the command: no usage text, no hub traffic.
  dev.ClearJournal();
  auto other = testkit::Run("tarevo", {"-q", "color", "300", "3000"});
  EXPECT_EQ(other.status, 218);  // -38
  EXPECT_EQ(other.out, "'color' command is not supported for the specified device type\n");
  EXPECT_EQ(other.err, "");
  EXPECT_EQ(Journalled("type=color_raw"), 0u);
}

// -C works without the hub and touches only the data file. The CSV file must survive it.
TEST_F(Color, ClearOnlyRemovesTheDataFile) {
  Install(Phone());
  WriteRecords({Record(0, 0, kIrOnly)});
  dev.Write(kCsvFile, "kept\n");
  dev.ClearJournal();
  auto r = Step(0, {"-C"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Removing data file...\n");
  EXPECT_FALSE(dev.Exists(kDataFile));
  EXPECT_EQ(dev.Read(kCsvFile), "kept\n");
  EXPECT_EQ(Journalled("request "), 0u);
}

TEST_F(Color, ResetWritesTheDefaults) {
  // Both rounds expect the same output and registry content, so a reset writes its defaults even
  // when -n is given.
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "reset");
    Install(Phone());
    Procedure();
    ASSERT_EQ(last.status, 0) << last.out;
    dev.ClearJournal();
    // Procedure left the counter at 2, and this direct call bypasses Step, which would have set
    // it.
    dev.Write("/sim/hub_run", "0\n");
    auto r = testkit::Run("tarevo", dry ? std::vector<std::string>{"-d", "e2", "-n", "-r", "color"}
                                        : std::vector<std::string>{"-d", "e2", "-r", "color"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Searching for sensors...\nResetting calibration...\nWriting registry...\n");
    auto als = ReadGroup(kAlsGroupName);
    EXPECT_EQ(Float(als, "scale"), 1.0f);
    // The calibration wrote the item once and the reset once more, giving version 2. Install
    // removed the group at the start of the round, so the second round counts from 1 again.
    EXPECT_EQ(Find(als, "scale")->version(), 2u);
    EXPECT_EQ(Find(als, "version")->sint(), 4);
    // bm_scale and irc_ratio keep the calibration's values.
    EXPECT_NEAR(Float(als, "bm_scale"), 1.857143f, 1e-5);
    auto color = ReadGroup(kColorGroup);
    for (const char* name : {"xtalk", "ratio_coef0", "bmrm_coef0", "boc_low_coef0", "boc_low_coef2"})
      EXPECT_EQ(Float(color, name), 0.0f) << name;
    // An offset of 0 with a slope of 1 makes each fit return its input unchanged.
    for (const char* name : {"ratio_coef1", "bmrm_coef1", "boc_low_coef1"}) EXPECT_EQ(Float(color, name), 1.0f) << name;
    EXPECT_FLOAT_EQ(Float(color, "irc_ratio"), 0.4f);
    // One notice for each of the two sensors.
    EXPECT_EQ(Journalled("msg=610 "), 2u);
  }
}

TEST_F(Color, UnacknowledgedNoticeOnlyWarns) {
  Phone p;
  // Only the colour sensor stays silent. One missing answer is enough for the warning, but the
  // registry is already written by then, so the step still succeeds.
  p.color_extra = "  reply { msg_id: 610 drop: true }\n";
  Install(p);
  Procedure();
  EXPECT_EQ(last.status, 0) << last.out;
  EXPECT_NE(last.out.find("Unable to notify sensor of completed calibration\n"
                          "A reboot may be required for the calibration to take effect\nCalibration succeeded.\n"),
            std::string::npos)
      << last.out;
  dev.Write("/sim/hub_run", "0\n");
  auto r = testkit::Run("tarevo", {"-d", "e2", "-r", "color"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Unable to notify sensor that calibration was reset\nA reboot may be required\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Color, RegistryWriteFailureFailsTheCalibration) {
  Phone p;
  // The registry answers the write request with an error status. The calibration must then fail,
  // and the sensors must not be told to load values that were not stored.
  p.registry_extra =
      "  reply { msg_id: 513 event { msg_id: 769 payload_type: \"sns_registry_write_event\" "
      "payload_text: \"status: SNS_REGISTRY_WRITE_STATUS_ERROR_OTHER\" } }\n";
  Install(p);
  WriteRecords({Record(0, 0, kIrOnly), Record(300, 3000, kWarm), Record(600, 6000, kCold)});
  auto r = Step(0, {"-W"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Writing registry...\nCalibration failed.\n"), std::string::npos) << r.out;
  EXPECT_EQ(Journalled("msg=610 "), 0u);
}

// Uses the device's built-in defaults instead of Install, to check that they carry a whole
// calibration. The run counter is set once and this test does not change it between the steps.
TEST(ColorDefaultPhone, ThreeStepsAsItStands) {
  testkit::Device dev(/*with_defaults=*/true);
  dev.Write("/sim/hub_run", "0\n");
  for (auto args : {std::vector<std::string>{"-d", "e2", "-q", "color", "-c"},
                    std::vector<std::string>{"-d", "e2", "-q", "color", "300", "3000"},
                    std::vector<std::string>{"-d", "e2", "-q", "color", "-w", "600", "6000"}}) {
    auto r = testkit::Run("tarevo", args);
    ASSERT_EQ(r.status, 0) << r.out;
    // Only the last argument list has seven entries, so this picks out the step that computes and
    // writes.
    if (args.size() == 7) {
      EXPECT_NE(r.out.find("CROSSTALK:       0.150000\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Calibration succeeded.\n"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
