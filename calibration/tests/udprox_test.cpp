// "tarevo prox" on device types 3-5 (the under-display proximity sensor)
// end to end through the built program and the simulated hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// The registry group that Seed fills and the tool rewrites. Each expected write line starts with
// this name, followed by the whole group's items.
const char kGroup[] = "stk3a5_0_platform.prox.fac_cal";
// Text form of the id that Phone passes to SensorEntry as 0x40 and 0xc0c: the high half prints
// first, so 0xc0c lands in the third block and 0x40 at the end. Changing one means changing the
// other.
const char kUid[] = "00000000-0000-0c0c-0000-000000000040";
// Compared whole against stderr for each run that ends in status 234, and looked for in stdout
// with -h, so spacing and line breaks count.
const char kUsage[] =
    "Usage:\n\ntarevo prox [-h] [-s SAMPLES]\n             [sample | ppulse PDATA_TARGET |\n"
    "              pldrive PDATA_TARGET |\n              poffset [disable | enable] |\n"
    "              ore [disable | enable] PULSE_NUMBER PULSE_LEN]\n";

// Events 769, one per envelope: each raw ADC value with `extra` as its
// extra values (POFFSET, ORE), accuracy `status`.
std::string Events(const std::vector<unsigned>& adc, const std::string& extra = "10, 3", int status = 3) {
  std::string out;
  for (unsigned v : adc) {
    // The payload is a text-format message inside a quoted script string, so `extra` must not
    // contain double quotes.
    out += "  script { event { msg_id: 769 payload_type: \"sns_proximity_event\" payload_text: \"raw_adc: " +
           std::to_string(v) + " status: " + std::to_string(status);
    // An empty `extra` leaves the values field out altogether, which lets a test send an event
    // without POFFSET and ORE.
    if (!extra.empty()) out += " values: [" + extra + "]";
    out += "\" } }\n";
  }
  return out;
}

// The skipped first event, then ten of `adc`.
std::string Ten(unsigned adc, const std::string& extra = "10, 3") {
  // Eleven events are needed because the tool throws away the first accurate one and then averages
  // ten by default. With all of them equal, the average is exactly `adc`, and the sum used in the
  // formula comments is ten times that.
  return Events(std::vector<unsigned>(11, adc), extra);
}

// Scripts the answer to one request id. `event` must already be a complete event block, such as
// the one Response builds, or a hand-written one with a broken payload.
std::string Reply(uint32_t request, const std::string& event) {
  return "  reply { msg_id: " + std::to_string(request) + " delay_ms: 20 " + event + " }\n";
}
// The request is never answered.
std::string Drop(uint32_t request) { return "  reply { msg_id: " + std::to_string(request) + " drop: true }\n"; }
// `success` and `enabled` are separate fields, so a test can report a refused request together
// with either state of the feature.
std::string Response(uint32_t id, const char* type, bool success, bool enabled) {
  return std::string("event { msg_id: ") + std::to_string(id) + " payload_type: \"" + type +
         "\" payload_text: \"success: " + (success ? "true" : "false") + " enabled: " + (enabled ? "true" : "false") +
         "\" }";
}

// One registry item to seed. `value` is a double for both kinds; `integer` decides whether Seed
// stores it as sint or flt, which matters because the tool treats an item of the wrong kind as 0.
struct Item {
  const char* name;
  bool integer;
  double value;
};

// Each test gets a fresh fixture and so its own simulated device, but the cases of a table share
// that device. They therefore call Phone and then Seed before each run, so that events, registry
// and journal start from a known state.
class UdProx : public ::testing::Test {
 protected:
  // Replaces the hub's whole script with a single proximity sensor. `script` normally holds the
  // sensor events and `extra` the replies or settings for one test. The range maximum of 6
  // reappears as the second column of the printed samples.
  void Phone(const std::string& script, const std::string& extra = "") {
    dev.Write("/sim/hub.textproto",
              HubWith(SensorEntry(0x40, 0xc0c, "proximity_raw", "STK3A5 prox", 0, {},
                                  "  selected_range { min: 0 max: 6 }\n  model: \"poffset\"\n" + script + extra)));
  }
  // The factory group, each item at version 3, and an item of someone else's.
  void Seed(const std::vector<Item>& items = {{"version", true, 1},
                                              {"ppulse", false, 31},
                                              {"pldrive", true, 18},
                                              {"ore", true, 0},
                                              {"poffset", true, 0}}) {
    sns_registry_data data;
    for (const Item& i : items) {
      auto* item = data.add_items();
      item->set_name(i.name);
      // Starting at version 3 makes rewritten items visible: the journal shows @v4 for an item the
      // tool changed and @v3 for one it carried over untouched.
      item->set_version(3);
      if (i.integer)
        item->set_sint(static_cast<int64_t>(i.value));
      else
        item->set_flt(static_cast<float>(i.value));
    }
    // Has no version, so it is journalled as a bare "other=2". Finding it in each expected write
    // proves that the tool writes back items it does not know instead of dropping them.
    auto* other = data.add_items();
    other->set_name("other");
    other->set_flt(2);
    WriteGroup(kGroup, data);
    // Must come after WriteGroup, and before the run, so that the counts in Journalled and Writes
    // cover only what the tool does from here on.
    dev.ClearJournal();
  }
  // Counts the hub journal lines that contain `what`. Callers end an id with a space, as in
  // "msg=770 ", so that a longer number starting with the same digits cannot match.
  size_t Journalled(const std::string& what) {
    auto lines = dev.JournalOf("hub");
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  }
  // Returns registry writes in journal order with the 15-character prefix "registry-write " cut
  // off, leaving the group name and its items. Comparing the full list also catches a second,
  // unexpected write.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const std::string& l : dev.JournalOf("hub"))
      if (l.rfind("registry-write ", 0) == 0) out.push_back(l.substr(15));
    return out;
  }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  // Puts the device option ahead of the command. `args` is taken by value, so the table row it
  // came from stays unchanged and can still be printed in a trace.
  static std::vector<std::string> With(const char* device, std::vector<std::string> args) {
    args.insert(args.begin(), {"-d", device});
    return args;
  }

  testkit::Device dev;
};

// Checks how arguments select a mode: the exit status, a piece of the output, and the one vendor
// request that may be sent. A bare "poffset" means disable, while "ore" has no default and needs
// an action and two numbers.
TEST_F(UdProx, ModeTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string request;  // journalled vendor request, "" for none
  } cases[] = {
      {{"prox"}, 0, "\nADC_AVG:     500.000000\n", ""},
      {{"prox", "sample", "more"}, 0, "Ignoring extra argument 'more'\n", ""},
      {{"prox", "poffset"},
       0,
       "Disabling POFFSET calibration...\nPOFFSET disabled.\n",
       "msg=770 payload={action: SNS_OEM_POFFSET_DISABLE}"},
      {{"prox", "poffset", "enable"},
       0,
       "Enabling POFFSET calibration...\nPOFFSET enabled.\n",
       "msg=770 payload={action: SNS_OEM_POFFSET_ENABLE}"},
      {{"prox", "ore", "enable", "0", "0"},
       0,
       "Enabling ORE...\nORE enabled.\n",
       "msg=772 payload={action: SNS_OEM_ORE_ENABLE pulse_number: 0 pulse_length: 0}"},
      // Cut toward zero; what follows the two numbers is ignored.
      {{"prox", "ore", "disable", "3.9", "4", "9"},
       0,
       "Disabling ORE...\nORE disabled.\n",
       "msg=772 payload={action: SNS_OEM_ORE_DISABLE pulse_number: 3 pulse_length: 4}"},
      // The largest float below 2^32; 2^32 itself is no unsigned 32-bit number.
      {{"prox", "ore", "enable", "4294967040", "1"},
       0,
       "ORE enabled.\n",
       "msg=772 payload={action: SNS_OEM_ORE_ENABLE pulse_number: 4294967040 pulse_length: 1}"},
      {{"prox", "ore"}, 234, "No pulse number or length specified\n", ""},
      {{"prox", "ore", "3", "4"}, 234, "Invalid argument '3'\n", ""},
      {{"prox", "ore", "enable", "1"}, 234, "No pulse number or length specified\n", ""},
      {{"prox", "ore", "enable", "4294967296", "1"}, 234, "Pulse number must be greater than 0\n", ""},
      {{"prox", "ore", "enable", "inf", "1"}, 234, "Pulse number must be greater than 0\n", ""},
      {{"prox", "ore", "enable", "1", "nan"}, 234, "Pulse length must be greater than 0\n", ""},
      {{"prox", "ppulse", "0"}, 234, "PDATA target must be greater than 0\n", ""},
      {{"prox", "pldrive", "x"}, 234, "PDATA target must be greater than 0\n", ""},
      {{"prox", "ppulse"}, 234, "No pdata target specified\n", ""},
      {{"prox", "bogus"}, 234, "Invalid argument 'bogus'\n", ""},
      {{"prox", "poffset", "on"}, 234, "Invalid argument 'on'\n", ""},
      {{"prox", "-s", "0"}, 234, "SAMPLES must be a positive integer\n", ""},
      {{"prox", "-q"}, 234, "Invalid 'prox' command option '?'\n", ""},
      {{"prox", "-h"}, 0, std::string(kUsage) + "Options:\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Phone(Ten(500));
    Seed();
    auto r = testkit::Run("tarevo", With("j9", c.args));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    // Status 234 marks a usage error: stderr then holds exactly the usage text, while the specific
    // message is expected in stdout. Other runs, -h included, must leave stderr empty.
    EXPECT_EQ(r.err, c.status == 234 ? kUsage : "");
    // Both ids are counted for each case, so a case without a request proves that neither was
    // sent, and an ORE case that no POFFSET request slipped in, or the reverse.
    EXPECT_EQ(Journalled("msg=770 "), Has(c.request, "msg=770") ? 1u : 0u);
    EXPECT_EQ(Journalled("msg=772 "), Has(c.request, "msg=772") ? 1u : 0u);
    if (!c.request.empty()) {
      // Matches sensor id, type and payload on one journal line, which the bare counts above do
      // not tie together.
      EXPECT_EQ(Journalled(std::string("suid=") + kUid + " type=proximity_raw " + c.request), 1u);
    }
    // Holds for the whole table: no case here passes -w, and the ppulse and pldrive cases all fail
    // on their target before calibrating.
    EXPECT_TRUE(Writes().empty());
  }
}

TEST_F(UdProx, SamplesAfterTheFirstAccurateOne) {
  // A dropped event, the skipped first, then exactly -s 3 printed; the rest unused.
  Phone(Events({1}, "1, 2", 1) + Events({2, 3, 4, 5, 6, 7}, "1, 2") + Events({8}, "1") + Events({9}, ""));
  Seed();
  auto r = testkit::Run("tarevo", {"-d", "y4", "prox", "-s", "3"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "     3.000000       6.000000       1.000000       2.000000\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "     5.000000       6.000000       1.000000       2.000000\n")) << r.out;
  // Neither neighbour of the wanted range may be printed: 2 would mean the first accurate event
  // was kept, 6 that collection ran past -s.
  EXPECT_FALSE(Has(r.out, "     2.000000       6.000000")) << r.out;
  EXPECT_FALSE(Has(r.out, "     6.000000       6.000000")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nADC_AVG:       4.000000\n")) << r.out;
  // One line means the sensor was switched on a single time, at rate 8, for the whole collection.
  EXPECT_EQ(Journalled("type=proximity_raw msg=513 rate=8 "), 1u);
}

// Checks n = (stored + 1) x target x 10 / sum of ten samples, rounded, with n - 1 written and held
// to at most 63. For "n of 63", (62 + 1) x 400 x 10 / 4000 = 63, so 62 is written; for "n of 2",
// 32 x 50 x 10 / 8000 = 2 gives 1.
TEST_F(UdProx, PulseNumberFormula) {
  struct Case {
    const char* what;
    Item stored;
    const char* target;
    unsigned adc;
    int status;
    float ppulse;  // written
  } cases[] = {
      // (31 + 1) x 400 x 10 / 8000 = 16, less one.
      {"the example", {"ppulse", false, 31}, "400", 800, 0, 15},
      {"n of 64 clamps to 63", {"ppulse", false, 31}, "400", 200, 0, 63},
      {"n of 63", {"ppulse", false, 62}, "400", 400, 0, 62},
      {"n of 2", {"ppulse", false, 31}, "50", 800, 0, 1},
      {"n of 1 gives 0", {"ppulse", false, 31}, "25", 800, 0, 0},
      // A zero sum gives infinity: clamped, never converted out of range.
      {"zero sum", {"ppulse", false, 31}, "400", 0, 0, 63},
      // An integer item counts as no pulse number: 1 x 400 x 10 / 8000 = 0.5, rounded away to 1.
      {"integer item", {"ppulse", true, 31}, "400", 800, 0, 0},
      {"zero over zero", {"ppulse", false, -1}, "400", 0, 195, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone(Ten(c.adc));
    // Only the version and the item under test are seeded, so the calibration must work without
    // the group's other items.
    Seed({{"version", true, 1}, c.stored});
    auto r = testkit::Run("tarevo", {"-d", "j9", "prox", "ppulse", c.target});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out,
                    "Searching for proximity sensor...\nEnabling pulse number calibration...\n"
                    "Proximity pulse number calibration begins.\nCollecting samples...\n"))
        << r.out;
    // With a stored -1 the factor is 0, and 0 divided by a zero sum is not a number. Unlike
    // infinity it cannot be clamped, so the run fails with 195 and must leave the registry alone.
    if (c.status != 0) {
      EXPECT_TRUE(Has(r.out, "Proximity pulse number calibration failed.\n")) << r.out;
      EXPECT_TRUE(Writes().empty());
      continue;
    }
    char line[64];
    std::snprintf(line, sizeof line, "PPULSE:   %14.6f\nWriting registry...\n", static_cast<double>(c.ppulse));
    EXPECT_TRUE(Has(r.out, line)) << r.out;
    EXPECT_TRUE(Has(r.out, "Proximity pulse number calibration succeeded.\n")) << r.out;
    char write[96];
    // Only ppulse moves to @v4; version stays at @v3 because calibrating does not touch it.
    std::snprintf(write, sizeof write, "%s version=1@v3 ppulse=%.7g@v4 other=2", kGroup, static_cast<double>(c.ppulse));
    EXPECT_EQ(Writes(), std::vector<std::string>{write});
    // The write must be followed by exactly one notice to the sensor, message 610. DryRun checks
    // that it disappears together with the write.
    EXPECT_EQ(Journalled(std::string("suid=") + kUid + " type=proximity_raw msg=610 "), 1u);
  }
}

// Checks target / average x stored, limited to 2 through 25 and written as an integer. With the
// fixed target of 300, an average of 100 gives 3 x 18 = 54, stored as 25; an average of 5000 gives
// 1.08, stored as 2.
TEST_F(UdProx, PulseCurrentFormula) {
  struct Case {
    const char* what;
    Item stored;
    unsigned adc;
    int status;
    int pldrive;
  } cases[] = {
      {"300 / 600 x 18", {"pldrive", true, 18}, 600, 0, 9},
      {"54 clamps to 25", {"pldrive", true, 18}, 100, 0, 25},
      {"1.08 clamps to 2", {"pldrive", true, 18}, 5000, 0, 2},
      {"zero average", {"pldrive", true, 18}, 0, 0, 25},
      {"float item counts as 0", {"pldrive", false, 18}, 600, 0, 2},
      {"zero average and 0", {"pldrive", true, 0}, 0, 195, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone(Ten(c.adc));
    Seed({{"version", true, 1}, c.stored});
    auto r = testkit::Run("tarevo", {"-d", "z0", "prox", "pldrive", "300"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, "Enabling pulse current calibration...\nProximity pulse current calibration begins.\n"))
        << r.out;
    // A zero average alone gives infinity, which clamps to 25. With a stored 0 as well, infinity
    // times 0 is not a number, so the run fails with 195 instead of writing a limit.
    if (c.status != 0) {
      EXPECT_TRUE(Has(r.out, "Proximity pulse current calibration failed.\n")) << r.out;
      EXPECT_TRUE(Writes().empty());
      continue;
    }
    char line[64];
    std::snprintf(line, sizeof line, "NEW PLDRIVE:   %14.6f\n", static_cast<double>(c.pldrive));
    EXPECT_TRUE(Has(r.out, line)) << r.out;
    EXPECT_EQ(Writes(), std::vector<std::string>{std::string(kGroup) +
                                                 " version=1@v3 pldrive=" + std::to_string(c.pldrive) + "@v4 other=2"});
    EXPECT_EQ(Journalled("msg=610 "), 1u);
  }
}

// Each calibration needs the item it is going to replace; it does not add a missing one. With -w,
// poffset needs both of its items, so the last two rows remove one at a time.
TEST_F(UdProx, RegistryProblems) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Item> items;
    const char* out;
  } cases[] = {
      {{"prox", "ppulse", "400"}, {{"pldrive", true, 18}}, "Invalid registry; missing \"ppulse\"\n"},
      {{"prox", "pldrive", "400"}, {{"ppulse", false, 31}}, "Invalid registry; missing \"pldrive\"\n"},
      {{"prox", "-w", "poffset"}, {{"ore", true, 0}}, "Invalid registry; missing \"poffset\"\n"},
      {{"prox", "-w", "poffset"}, {{"poffset", true, 0}}, "Invalid registry; missing \"ore\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Phone(Ten(500));
    Seed(c.items);
    auto r = testkit::Run("tarevo", With("j9", c.args));
    EXPECT_EQ(r.status, 234) << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    // In the last row poffset itself is present, so this also rules out a half-done update.
    EXPECT_TRUE(Writes().empty());
  }
}

TEST_F(UdProx, DryRun) {
  // The calibrations skip the write and the notice ...
  Phone(Ten(800));
  Seed();
  auto r = testkit::Run("tarevo", {"-n", "-d", "y4", "prox", "ppulse", "400"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "PPULSE:        15.000000\nSkipping registry write due to dry run.\n"
                  "Proximity pulse number calibration succeeded.\n"))
      << r.out;
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Journalled("msg=610 "), 0u);
  // ... while storing POFFSET and ORE does not look at it.
  r = testkit::Run("tarevo", {"-n", "-d", "y4", "prox", "-w", "poffset"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The journal is not cleared between the two runs. The first wrote nothing, so the single write
  // found here belongs to the second, despite -n.
  EXPECT_EQ(Writes().size(), 1u);
}

// Follows the two extra values from event to registry: the first is POFFSET, the second ORE. They
// print as floats but are stored cut toward zero, so 10.75 and 3.5 become 10 and 3. Storing
// happens only with -w and disable, given or implied; "-w poffset enable" just prints.
TEST_F(UdProx, PoffsetValuesStored) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    int status;
    std::string out;
    std::string write;  // "" for none
  } cases[] = {
      {{"prox", "-w", "poffset", "disable"},
       "10.75, 3.5",
       0,
       "ADC_AVG:     500.000000\nADC_ORE:       3.500000\nADC_POFFSET:      10.750000\n\n"
       "NEW ORE:             3.500000\nNEW POFFSET:        10.750000\n\nWriting registry...\n"
       "Proximity poffset calibration succeeded.\n",
       "version=1@v3 ppulse=31@v3 pldrive=18@v3 ore=3@v4 poffset=10@v4 other=2"},
      // Missing extra values count as 0.
      {{"prox", "-w", "poffset"},
       "7",
       0,
       "ADC_ORE:       0.000000\nADC_POFFSET:       7.000000\n",
       "version=1@v3 ppulse=31@v3 pldrive=18@v3 ore=0@v4 poffset=7@v4 other=2"},
      {{"prox", "-w", "poffset"},
       "",
       0,
       "ADC_ORE:       0.000000\nADC_POFFSET:       0.000000\n",
       "version=1@v3 ppulse=31@v3 pldrive=18@v3 ore=0@v4 poffset=0@v4 other=2"},
      {{"prox", "-w", "poffset", "enable"}, "10, 3", 0, "ADC_POFFSET:      10.000000\n\n", ""},
      {{"prox", "poffset"}, "10, 3", 0, "ADC_POFFSET:      10.000000\n\n", ""},
      // Only values that fit a 32-bit integer are stored.
      {{"prox", "-w", "poffset"}, "3e9, 1", 234, "Invalid poffset value\nProximity poffset calibration failed.\n", ""},
      {{"prox", "-w", "poffset"}, "1, -inf", 234, "Invalid ore value\nProximity poffset calibration failed.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.extra);
    Phone(Ten(500, c.extra));
    Seed();
    auto r = testkit::Run("tarevo", With("z0", c.args));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    // Comparing complete lists covers both outcomes: one write with both items at @v4 and the rest
    // at @v3, or none. A value such as 3e9, above 2147483647, must stop the write of the valid
    // value next to it too.
    EXPECT_EQ(Writes(), c.write.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{std::string(kGroup) + " " + c.write});
    EXPECT_EQ(Journalled("msg=610 "), c.write.empty() ? 0u : 1u);
  }
}

// Three ways an exchange can fail, each with its own status: 146 when no answer comes, 251 when
// the sensor reports success: false, and 1 when the payload cannot be parsed. The lone byte ff is
// an unfinished protobuf tag, so parsing it fails.
TEST_F(UdProx, ExchangeFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    int status;
    const char* out;
  } cases[] = {
      {{"prox", "-w", "poffset"}, Drop(770), 146, "POFFSET request failed\n"},
      {{"prox", "ore", "enable", "1", "2"}, Drop(772), 146, "ORE request failed\n"},
      {{"prox", "-w", "poffset"},
       Reply(770, Response(771, "sns_oem_poffset_resp", false, false)),
       251,
       "Failed to disable POFFSET\nPOFFSET request failed\n"},
      {{"prox", "ore", "enable", "1", "2"},
       Reply(772, Response(773, "sns_oem_ore_resp", false, true)),
       251,
       "Failed to enable ORE\nORE request failed\n"},
      {{"prox", "poffset", "enable"},
       Reply(770, "event { msg_id: 771 payload_hex: \"ff\" }"),
       1,
       "Received malformed poffset response\nPOFFSET request failed\n"},
      {{"prox", "ore", "disable", "1", "2"},
       Reply(772, "event { msg_id: 773 payload_hex: \"ff\" }"),
       1,
       "Received malformed ore response\nORE request failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The sensor has a full set of good events ready, so a missing collection below can only be
    // due to the failed request.
    Phone(Ten(500), c.reply);
    Seed();
    auto r = testkit::Run("tarevo", With("j9", c.args));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << r.out;
    EXPECT_EQ(Journalled("msg=513 rate="), 0u);  // nothing collected after a failed request
    EXPECT_TRUE(Writes().empty());
  }
}

// Here the sensor is the one that fails. Three events leave two samples after the skipped one,
// short of the ten wanted, so the tool times out with 146; an event that does not parse ends the
// run at once with 1.
TEST_F(UdProx, CollectionFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string script;
    int status;
  } cases[] = {
      {{"prox", "-w", "poffset"}, Events({500, 500, 500}), 146},
      {{"prox", "ppulse", "400"}, Events({500, 500, 500}), 146},
      {{"prox", "sample"}, Events({500}) + "  script { event { msg_id: 769 payload_hex: \"ff\" } }\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Phone(c.script);
    Seed();
    auto r = testkit::Run("tarevo", With("y4", c.args));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(Has(r.out, c.status == 146 ? "Timed out waiting for proximity sensor samples\n"
                                           : "Received malformed proximity event\n"))
        << r.out;
    // Samples gathered before the failure must not be used for a partial result.
    EXPECT_TRUE(Writes().empty());
  }
}

// A reset restores version to 1 and one emitter item: ppulse to 31 on j9 and y4, pldrive to 18 on
// z0. The other emitter item keeps its value and its @v3.
TEST_F(UdProx, ResetPerDeviceType) {
  struct Case {
    const char* device;
    std::string write;
  } cases[] = {
      {"j9", "version=1@v4 ppulse=31@v4 pldrive=5@v3 other=2"},
      {"y4", "version=1@v4 ppulse=31@v4 pldrive=5@v3 other=2"},
      {"z0", "version=1@v4 ppulse=7@v3 pldrive=18@v4 other=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Phone(Ten(500));
    // Seeded values differ from the reset values, so an item left alone cannot be mistaken for one
    // that was restored.
    Seed({{"version", true, 9}, {"ppulse", false, 7}, {"pldrive", true, 5}});
    // The -n is deliberate: a reset writes even in a dry run, as the expected write below shows.
    auto r = testkit::Run("tarevo", {"-n", "-d", c.device, "-r", "prox"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Compared whole, so a dry run message or any sample output would fail the test.
    EXPECT_EQ(r.out, "Searching for proximity sensor...\nResetting Prox calibration...\n");
    EXPECT_EQ(Writes(), std::vector<std::string>{std::string(kGroup) + " " + c.write});
    EXPECT_EQ(Journalled("type=proximity_raw msg=515 payload={test_type: 2}"), 1u);
  }
  // Each needs its items.
  const std::pair<const char*, std::vector<Item>> missing[] = {{"j9", {{"ppulse", false, 7}}},
                                                               {"j9", {{"version", true, 1}}},
                                                               {"z0", {{"version", true, 1}, {"ppulse", false, 7}}}};
  // Rows lack version, ppulse and pldrive in that order. The z0 row does hold ppulse, showing that
  // the required items depend on the device.
  for (const auto& [device, items] : missing) {
    SCOPED_TRACE(device);
    Phone(Ten(500));
    Seed(items);
    auto r = testkit::Run("tarevo", {"-d", device, "-r", "prox"});
    EXPECT_EQ(r.status, 234) << r.out;
    EXPECT_TRUE(Has(r.out, "Invalid registry; missing ")) << r.out;
    EXPECT_TRUE(Writes().empty());
  }
}

// The hub's ADC follows the emitter setting: a pulse number calibration
// meets its target on the next run.
TEST_F(UdProx, CalibrationMeetsTheTarget) {
  // The events loop so that the second run finds samples too. Each prox_setting ties a stored
  // pulse number to the ADC values the hub then reports: 800 at 31, and 396 and 404 in turn at 15.
  Phone(Events(std::vector<unsigned>(11, 800)) + "  loop: true\n",
        "  prox_setting { value: 31 raw_adc: [800] }\n  prox_setting { value: 15 raw_adc: [396, 404] }\n");
  Seed();
  auto r = testkit::Run("tarevo", {"-d", "j9", "prox", "ppulse", "400"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "ADC_AVG:     800.000000\nPPULSE:        15.000000\n")) << r.out;
  // Phone and Seed are not called again, so this run sees the 15 written by the first. Ten
  // alternating samples hold five of 396 and five of 404, averaging the target of 400.
  r = testkit::Run("tarevo", {"-d", "j9", "prox"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "ADC_AVG:     400.000000\n")) << r.out;
}

}  // namespace
