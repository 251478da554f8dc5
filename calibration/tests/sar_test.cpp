// "tarevo sar" end to end through the built program and the simulated hub.
#include <gtest/gtest.h>

#include <algorithm>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// Runs the built command against two simulated SAR sensors that differ in hardware ID, and judges
// it by exit status, printed text and hub journal. Phone() writes the hub description and both
// registry groups, then empties the journal, so it has to come before the command and before
// changes a test makes to those files. In a good run the command configures the sensor, sends
// request 778, waits for event 779, adds 30 to both offsets, writes them to the group of that
// hardware ID and stops the sensor. The failure tests break one link of that chain and check that
// nothing was written.
const char kGroup0[] = "sx9331_0_platform.fac_cal";
const char kGroup1[] = "sx9331_1_platform.fac_cal";
const char kRegistryDir[] = "/mnt/vendor/persist/sensors/registry/registry/";
// The two numbers given to SensorEntry show up here in hex: 0x5a0 in the first half and 0x20 or
// 0x21 at the end. Change them together, or the journal counts that expect 0 pass without testing
// anything.
const char kUid0[] = "00000000-0000-05a0-0000-000000000020";
const char kUid1[] = "00000000-0000-05a0-0000-000000000021";

// The answer of a SAR sensor to request 778.
std::string Reply(const std::string& event, int delay_ms = 100) {
  return "  reply { msg_id: 778 delay_ms: " + std::to_string(delay_ms) + " " + event + " }\n";
}
// The offsets are passed as text so that a test can also send nan or -inf.
std::string Offsets(const std::string& top, const std::string& bottom) {
  return "event { msg_id: 779 payload_type: \"sns_sar_comp_resp\" payload_text: \"top_offset: " + top +
         " bottom_offset: " + bottom + "\" }";
}

class Sar : public ::testing::Test {
 protected:
  // Two SAR sensors, hardware IDs 0 and 1; `reply1` is what the second
  // answers to 778 (the first always answers 1, 2).
  void Phone(const std::string& reply1, const std::string& name1 = "SX9331 sar") {
    dev.Write("/sim/hub.textproto",
              HubWith(SensorEntry(0x20, 0x5a0, "sar", "SX9331 sar", 1, {}, "  hw_id: 0\n" + Reply(Offsets("1", "2"))) +
                      SensorEntry(0x21, 0x5a0, "sar", name1, 1, {}, "  hw_id: 1\n" + reply1)));
    // Both groups exist, so a write to the wrong sensor's group would go through and be seen in
    // the journal instead of failing for lack of a file.
    for (const char* group : {kGroup0, kGroup1}) WriteGroup(group, Group(7, true));
    dev.ClearJournal();
  }
  // Only the top item gets a version. One write therefore shows both branches of the version rule:
  // top goes from 7 to 8, and bottom, which has none, gets 1.
  static sns_registry_data Group(uint32_t version, bool both) {
    sns_registry_data data;
    auto* top = data.add_items();
    top->set_name("max_offset_top");
    top->set_version(version);
    top->set_flt(16383);
    if (both) {
      auto* bottom = data.add_items();
      bottom->set_name("max_offset_bottom");
      bottom->set_flt(16383);
    }
    return data;
  }
  // Counts lines that contain the text, so a trailing space in it matters: "msg=10 " does not
  // match msg=1025.
  size_t Journalled(const std::string& what) { return testkit::CountContaining(dev.JournalOf("hub"), what); }
  size_t Writes() { return Journalled("registry-write "); }

  testkit::Device dev;
};

TEST_F(Sar, CalibratesTheSensorOfTheGivenHardwareId) {
  Phone(Reply(Offsets("1000", "2000")));
  auto r = testkit::Run("tarevo", {"sar", "-i", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Searching for SAR sensor...\n"
            "SAR calibration begins.\n"
            "TOP_OFFSET:  1030\n"
            "BOT_OFFSET:  2030\n"
            "Writing registry...\n"
            "SAR calibration succeeded.\n");
  // Both items appear in a single write line, so the two offsets are stored together. The values
  // are 1000 + 30 and 2000 + 30.
  EXPECT_EQ(Journalled(std::string("registry-write ") + kGroup1 + " max_offset_top=1030@v8 max_offset_bottom=2030@v1"),
            1u);
  EXPECT_EQ(Writes(), 1u);
  // Started, asked for its compensation, stopped; the other sensor untouched.
  EXPECT_EQ(Journalled(std::string("request suid=") + kUid1 + " type=sar msg=514 "), 1u);
  EXPECT_EQ(Journalled(std::string("request suid=") + kUid1 + " type=sar msg=778 payload={}"), 1u);
  EXPECT_EQ(Journalled(std::string("request suid=") + kUid1 + " type=sar msg=10 "), 1u);
  EXPECT_EQ(Journalled(std::string("request suid=") + kUid0 + " type=sar msg=778"), 0u);
  // Neither a notice nor a factory test.
  EXPECT_EQ(Journalled("msg=610 "), 0u);
  EXPECT_EQ(Journalled("msg=515 "), 0u);

  // Without -i the sensor with hardware ID 0.
  r = testkit::Run("tarevo", {"sar"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The first sensor answers 1 and 2, which become 31 and 32 with the margin of 30.
  EXPECT_NE(r.out.find("TOP_OFFSET:    31\nBOT_OFFSET:    32\n"), std::string::npos) << r.out;
}

// With the margin of 30 an offset may be at most 16353, since 16353 + 30 = 16383 still passes. The
// unrounded value is compared: 16353.01 is refused although the message prints 16353. The top
// offset is checked first, so the 99999 beside 16353.5 is not reported. A nan is not greater than
// any limit and -inf lies below it, so an upper bound alone would let both through.
TEST_F(Sar, OffsetLimitAndMargin) {
  struct Case {
    const char* top;
    const char* bottom;
    int status;
    std::string out;
  } cases[] = {
      {"16353", "100", 0, "TOP_OFFSET: 16383\nBOT_OFFSET:   130\nWriting registry...\nSAR calibration succeeded.\n"},
      {"16353.5", "99999", 234, "Top offset is too high (16354)\nSAR calibration failed.\n"},
      {"0", "16353.01", 234, "Bottom offset is too high (16353)\nSAR calibration failed.\n"},
      // Not numbers at all: refused like bad data, nothing written.
      {"nan", "100", 234, "SAR calibration failed.\n"},
      {"100", "-inf", 234, "SAR calibration failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.top) + " " + c.bottom);
    // Written anew for each case, which puts the top item back to version 7 and empties the
    // journal.
    Phone(Reply(Offsets(c.top, c.bottom)));
    auto r = testkit::Run("tarevo", {"sar", "-i", "1"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("SAR calibration begins.\n"), std::string::npos);
    // The size test comes first because the subtraction is unsigned and would wrap if the output
    // were shorter than the expected tail.
    EXPECT_TRUE(r.out.size() >= c.out.size() && r.out.compare(r.out.size() - c.out.size(), c.out.size(), c.out) == 0)
        << r.out;
    EXPECT_EQ(Writes(), c.status == 0 ? 1u : 0u);
    if (c.status == 0) {
      EXPECT_EQ(Journalled(std::string(kGroup1) + " max_offset_top=16383@v8 max_offset_bottom=130@v1"), 1u);
    }
  }
}

// A reply that is absent and one that comes after 3500 ms end alike, with status 146, the low byte
// of -110. An answer that does not parse and one that lacks an offset share status 1 and one
// message. The wait does not end at the first event: 1025 is passed over and the 779 behind it
// gives 5 + 30 and 6 + 30.
TEST_F(Sar, CompensationResponseMissingLateOrMalformed) {
  struct Case {
    const char* what;
    std::string reply;
    int status;
    const char* message;
  } cases[] = {
      {"missing", "", 146, ""},
      {"late", Reply(Offsets("1", "2"), 3500), 146, ""},
      {"malformed", Reply("event { msg_id: 779 payload_hex: \"ffff\" }"), 1,
       "Received malformed SAR compensation response\n"},
      // The top offset (1.0) alone.
      {"without the bottom offset", Reply("event { msg_id: 779 payload_hex: \"0d0000803f\" }"), 1,
       "Received malformed SAR compensation response\n"},
      // Another event first: only 779 counts.
      {"after another event",
       Reply("event { msg_id: 1025 payload_type: \"sns_std_sensor_event\" payload_text: \"data: 1\" } " +
             Offsets("5", "6")),
       0, "TOP_OFFSET:    35\nBOT_OFFSET:    36\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone(c.reply);
    auto r = testkit::Run("tarevo", {"sar", "-i", "1"});
    EXPECT_EQ(r.status, c.status) << r.out;
    // The message must follow the opening line directly. For the two timeouts it is empty, so just
    // the opening line is checked here.
    EXPECT_NE(r.out.find(std::string("SAR calibration begins.\n") + c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.status == 0 ? "SAR calibration succeeded.\n" : "SAR calibration failed.\n"),
              std::string::npos);
    // The sensor is stopped whatever the answer.
    EXPECT_EQ(Journalled(std::string("request suid=") + kUid1 + " type=sar msg=10 "), 1u);
    EXPECT_EQ(Writes(), c.status == 0 ? 1u : 0u);
  }
}

TEST_F(Sar, ConfigurationNotSent) {
  Phone(Reply(Offsets("1000", "2000")));
  // Appended after Phone(), which writes the whole description and would drop the fault. The send
  // of 514 fails with -32, and the exit status keeps its low byte, 256 - 32 = 224.
  dev.Write("/sim/hub.textproto", dev.Read("/sim/hub.textproto") + "faults { send { code: -32 msg_id: 514 } }\n");
  auto r = testkit::Run("tarevo", {"sar", "-i", "1"});
  EXPECT_EQ(r.status, 224) << r.out;
  EXPECT_EQ(r.out, "Searching for SAR sensor...\nSAR calibration begins.\nSAR calibration failed.\n");
  EXPECT_EQ(Journalled("msg=778 "), 0u);
  EXPECT_EQ(Writes(), 0u);
}

// The dry run leaves out the registry write alone: the sensor is still asked and the offsets are
// still computed and printed.
TEST_F(Sar, DryRunStillAsksTheSensor) {
  Phone(Reply(Offsets("1000", "2000")));
  auto r = testkit::Run("tarevo", {"-n", "sar", "-i", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("TOP_OFFSET:  1030\nBOT_OFFSET:  2030\nSkipping registry write due to dry run.\n"
                       "SAR calibration succeeded.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Journalled("type=sar msg=778 "), 1u);
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(Sar, MissingItemWritesNothing) {
  Phone(Reply(Offsets("1000", "2000")));
  // Replaces the group from Phone() with one that has no bottom item, hence the second emptying of
  // the journal. The top item is present but must not be written by itself.
  WriteGroup(kGroup1, Group(7, false));
  dev.ClearJournal();
  auto r = testkit::Run("tarevo", {"sar", "-i", "1"});
  EXPECT_EQ(r.status, 234);
  EXPECT_NE(r.out.find("Invalid registry; missing \"max_offset_bottom\"\nSAR calibration failed.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(Writes(), 0u);
}

// A bad option ends the command before the search line is printed, with the message on standard
// output and the usage on standard error. An ID that is well formed but unknown gets as far as the
// search and ends with 254. "1x" shows that the whole argument has to be a number.
TEST_F(Sar, SensorSelectionAndOptionErrors) {
  Phone(Reply(Offsets("1", "2")));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"sar", "-i", "2"}, 254, "Searching for SAR sensor...\n", ""},
      {{"sar", "-i", "-1"}, 234, "ID must start from 0\n", "Usage: tarevo sar [-h] [-i ID]\n"},
      {{"sar", "-i", "1x"}, 234, "ID must start from 0\n", "Usage: tarevo sar [-h] [-i ID]\n"},
      {{"sar", "-q"}, 234, "Invalid 'sar' command option '?'\n", "Usage: tarevo sar [-h] [-i ID]\n"},
      {{"sar", "-h"},
       0,
       "Usage: tarevo sar [-h] [-i ID]\n"
       "Options:\n"
       "  -h         Print this help and exit.\n"
       "  -i ID      Calibrate the sensor with the given hardware ID.\n"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The journal is not emptied between the cases, so this one check covers them together. It has
  // to stay ahead of the run below, which does calibrate.
  EXPECT_EQ(Journalled("msg=778 "), 0u);

  auto r = testkit::Run("tarevo", {"sar", "-i", "0", "extra"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Searching from position 0 for a match at 0 makes this a prefix test.
  EXPECT_EQ(r.out.rfind("Ignoring extra argument 'extra'\nSearching for SAR sensor...\n", 0), 0u) << r.out;
}

TEST_F(Sar, ResetRemovesTheGroupFile) {
  Phone(Reply(Offsets("1", "2")));
  const std::string file1 = std::string(kRegistryDir) + kGroup1;
  const std::string file0 = std::string(kRegistryDir) + kGroup0;
  ASSERT_TRUE(dev.Exists(file1));
  // The dry-run flag does not matter to a reset.
  auto r = testkit::Run("tarevo", {"-n", "-r", "sar", "-i", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Searching for SAR sensor...\nResetting SAR calibration...\n");
  EXPECT_FALSE(dev.Exists(file1));
  EXPECT_TRUE(dev.Exists(file0));
  EXPECT_EQ(Journalled("msg=778 "), 0u);

  r = testkit::Run("tarevo", {"-r", "sar", "-i", "1"});
  // The file is already gone, so a second reset fails, with the same printed text as the first.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Searching for SAR sensor...\nResetting SAR calibration...\n");
  EXPECT_TRUE(dev.Exists(file0));
}

TEST_F(Sar, UnusableSensorNameTouchesNoFile) {
  // A package name that would lead the group file out of the registry folder.
  Phone(Reply(Offsets("1", "2")), "../sx9331 sar");
  // Registry folder plus "../sx9331_1_platform.fac_cal" resolves to this path. The file is put
  // there so that a reset that followed the name would delete it.
  dev.Write("/mnt/vendor/persist/sensors/registry/sx9331_1_platform.fac_cal", "keep");
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    std::vector<std::string> args = {"sar", "-i", "1"};
    // The reset flag belongs to the main command and has to stand before "sar".
    if (reset) args.insert(args.begin(), "-r");
    auto r = testkit::Run("tarevo", args);
    EXPECT_EQ(r.status, 234) << r.out;
    EXPECT_EQ(r.out.find("Resetting"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(dev.Exists("/mnt/vendor/persist/sensors/registry/sx9331_1_platform.fac_cal"));
  EXPECT_EQ(Journalled("msg=778 "), 0u);
}

}  // namespace
