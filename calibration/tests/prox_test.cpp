// "tarevo prox" on device types 0-2 end to end through the built program and
// the simulated hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "hub_fixture.h"
#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// Serves both as the file name under the registry directory and as the start of the journal's
// registry-write lines, so the two uses must stay in step.
const char kGroup[] = "tmd2755_0_platform.prox.fac_cal";
// Spells out the 0x30 and 0xb0b that Phone() passes to SensorEntry; changing one side alone makes
// the request checks find nothing.
const char kProxUid[] = "00000000-0000-0b0b-0000-000000000030";

// One proximity event (message 769).
struct Ev {
  // The defaults describe an ordinary near event that the program accepts: status 3 counts as
  // accurate, while the tests show events with status 1 or 2 being skipped.
  unsigned raw = 0;
  int state = 1;  // 0 far, else near
  int status = 3;
  std::vector<float> extra;
  std::string hex;  // malformed payload instead
  double time = 0;  // hub seconds; 0: the hub's clock
};

// Builds the event as protobuf text. The payload is itself text inside a quoted string, so its
// fields must not contain unescaped quotes.
std::string EventText(const Ev& e) {
  std::string out = "event { msg_id: 769";
  // The cast drops any fraction of a tick. With time 0 the field is left out altogether, which is
  // what looping scripts need, since a fixed timestamp would repeat on each pass.
  if (e.time > 0) out += " timestamp: " + std::to_string(static_cast<uint64_t>(e.time * kTicksPerSecond));
  // A malformed payload replaces the typed one, so state, raw, status and extra are ignored once
  // hex is set.
  if (!e.hex.empty()) return out + " payload_hex: \"" + e.hex + "\" }";
  out += " payload_type: \"sns_proximity_event\" payload_text: \"proximity_event_type: " + std::to_string(e.state) +
         " raw_adc: " + std::to_string(e.raw) + " status: " + std::to_string(e.status);
  // Each extra value becomes another entry of the repeated field "values"; %g writes 12.5 as 12.5
  // and 31 as 31.
  for (float v : e.extra) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " values: %g", static_cast<double>(v));
    out += buf;
  }
  return out + "\" }";
}

// One envelope per inner list.
std::string Script(const std::vector<std::vector<Ev>>& envelopes) {
  std::string out;
  for (const auto& envelope : envelopes) {
    out += "  script {";
    for (const Ev& e : envelope) out += " " + EventText(e);
    out += " }\n";
  }
  return out;
}

// One event per envelope, 0.02 s apart from 1 s.
std::vector<std::vector<Ev>> Raw(const std::vector<unsigned>& values) {
  std::vector<std::vector<Ev>> out;
  // The 0.02 s spacing is what the "~50.000 Hz" in the expected output rests on: ten samples span
  // 0.18 s, and nine intervals over 0.18 s make 50.
  double t = 1.0;
  for (unsigned v : values) {
    Ev e;
    e.raw = v;
    e.time = t;
    out.push_back({e});
    t += 0.02;
  }
  return out;
}

// Scripts the answer to message 770 as an event 771. The flags are free of each other, so a test
// can pair a failure with enabled: true, and delay_ms can push the answer past the program's wait.
std::string PoffsetResponse(bool success, bool enabled, int delay_ms = 50) {
  return "  reply { msg_id: 770 delay_ms: " + std::to_string(delay_ms) +
         " event { msg_id: 771 payload_type: \"sns_oem_poffset_resp\" payload_text: \"success: " +
         (success ? "true" : "false") + " enabled: " + (enabled ? "true" : "false") + "\" } }\n";
}

// Simulated phone with one proximity sensor. A test calls Phone() for the hub's script and, for
// device type 0, Thresholds() for the registry, then runs the program and reads the journal. Both
// setup calls clear the journal, so Writes() and Journalled() count only what happened after the
// last of them, across every program run since then.
class Prox : public ::testing::Test {
 protected:
  // script and extra both land inside the sensor entry, while faults belongs to the hub as a
  // whole. The range maximum of 7 is the distance expected for far events.
  void Phone(const std::string& script, const std::string& extra = "", const std::string& faults = "") {
    dev.Write("/sim/hub.textproto",
              HubWith(SensorEntry(0x30, 0xb0b, "proximity", "TMD2755 proximity", 0, {},
                                  "  selected_range { min: 0 max: 7 }\n  model: \"poffset\"\n" + script + extra),
                      faults));
    dev.ClearJournal();
  }
  // The factory group: near and far thresholds, as floats unless `far_int`.
  void Thresholds(float near, float far, bool far_int = false) {
    // The items start at versions 3 and 5, so an expected @v4 or @v6 shows that the item was
    // rewritten once and @v3 or @v5 that it was left alone.
    sns_registry_data data;
    auto* n = data.add_items();
    n->set_name("near_threshold");
    n->set_version(3);
    n->set_flt(near);
    auto* f = data.add_items();
    f->set_name("far_threshold");
    f->set_version(5);
    if (far_int)
      f->set_sint(static_cast<int64_t>(far));
    else
      f->set_flt(far);
    // An item the calibration has no business with; it must come through each write unchanged, and
    // the expected lines end with it.
    auto* other = data.add_items();
    other->set_name("persist");
    other->set_sint(1);
    WriteGroup(kGroup, data);
    dev.ClearJournal();
  }
  // Returns the registry writes in the order they happened, each as the group name followed by its
  // items. The 15 dropped characters are the prefix "registry-write " with its space.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const std::string& l : dev.JournalOf("hub"))
      if (l.rfind("registry-write ", 0) == 0) out.push_back(l.substr(15));
    return out;
  }
  // Matches plain substrings, so callers end a message number with a space: "msg=10 " would
  // otherwise also count a longer number starting with 10.
  size_t Journalled(const std::string& what) { return testkit::CountContaining(dev.JournalOf("hub"), what); }
  size_t FactoryTests() { return Journalled("type=proximity msg=515 "); }

  testkit::Device dev;
};

std::string Group(const std::string& items) { return std::string(kGroup) + " " + items; }

// ---- device type 0: ProxCalibrator ----

TEST_F(Prox, NearThresholdWithMinDiffAdjustment) {
  // Mean 100.4: threshold 100; far at 95 is too close and becomes 90 first.
  Phone(Script(Raw({100, 101, 100, 101, 100, 100, 101, 100, 101, 100})));
  // The ten samples add up to 1004, hence the mean of 100.4. With a minimum gap of 10, far may be
  // at most 100 - 10 = 90, so 95 has to move.
  Thresholds(140, 95);
  auto r = testkit::Run("tarevo", {"prox"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Searching for proximity sensor...\n"
            "Proximity calibration begins.\n"
            "Collecting samples...\n"
            "\n"
            "Proximity Samples:\n"
            "1.000000     100.000000       0.000000       0.000000\n"
            "1.020000     101.000000       0.000000       0.000000\n"
            "1.040000     100.000000       0.000000       0.000000\n"
            "1.060000     101.000000       0.000000       0.000000\n"
            "1.080000     100.000000       0.000000       0.000000\n"
            "1.100000     100.000000       0.000000       0.000000\n"
            "1.120000     101.000000       0.000000       0.000000\n"
            "1.140000     100.000000       0.000000       0.000000\n"
            "1.160000     101.000000       0.000000       0.000000\n"
            "1.180000     100.000000       0.000000       0.000000\n"
            "(count 10 @ ~50.000 Hz)\n"
            "\n"
            "NEAR_THRESHOLD: 100\n"
            "Set default threshold with MIN_DIFF\n"
            "Writing registry...\n"
            "Proximity sensor calibration succeeded.\n");
  // Two separate writes in a fixed order: the other threshold is moved while near still holds
  // 140@v3, and only then is the calibrated one stored. One factory test message follows for both.
  EXPECT_EQ(Writes(), (std::vector<std::string>{
                          Group("near_threshold=140@v3 far_threshold=90@v6 persist=1"),
                          Group("near_threshold=100@v4 far_threshold=90@v6 persist=1"),
                      }));
  EXPECT_EQ(Journalled(std::string("request suid=") + kProxUid + " type=proximity msg=513 rate=50 "), 1u);
  EXPECT_EQ(FactoryTests(), 1u);

  // Far far enough away: only near is written.
  Thresholds(140, 90);
  // Naming "near" behaves like the default mode. A far of 90 is exactly 10 below 100, so it keeps
  // its value and its version 5.
  r = testkit::Run("tarevo", {"prox", "near"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("MIN_DIFF"), std::string::npos);
  EXPECT_EQ(Writes(), (std::vector<std::string>{Group("near_threshold=100@v4 far_threshold=90@v5 persist=1")}));
}

// The moved threshold also has limits. In near mode far becomes near - 10, but not below 10 and
// not above near: 15 gives 10 rather than 5, and 8 gives 8. In far mode near becomes far + 10, but
// not above 245 and not below far: 100 gives 110, 240 gives 245, and 250 gives 250. The first case
// writes 10 over 10, yet the version still rises to 6.
TEST_F(Prox, OtherThresholdKeptMinDiffAway) {
  struct Case {
    const char* mode;
    unsigned raw;
    float near, far;
    std::vector<std::string> writes;
  } cases[] = {
      {"near",
       15,
       140,
       10,
       {Group("near_threshold=140@v3 far_threshold=10@v6 persist=1"),
        Group("near_threshold=15@v4 far_threshold=10@v6 persist=1")}},
      {"near",
       8,
       140,
       5,
       {Group("near_threshold=140@v3 far_threshold=8@v6 persist=1"),
        Group("near_threshold=8@v4 far_threshold=8@v6 persist=1")}},
      {"far",
       240,
       245,
       100,
       {Group("near_threshold=245@v4 far_threshold=100@v5 persist=1"),
        Group("near_threshold=245@v4 far_threshold=240@v6 persist=1")}},
      {"far",
       250,
       255,
       100,
       {Group("near_threshold=250@v4 far_threshold=100@v5 persist=1"),
        Group("near_threshold=250@v4 far_threshold=250@v6 persist=1")}},
      {"far",
       100,
       105,
       60,
       {Group("near_threshold=110@v4 far_threshold=60@v5 persist=1"),
        Group("near_threshold=110@v4 far_threshold=100@v6 persist=1")}},
      // Exactly MIN_DIFF apart is far enough.
      {"far", 100, 110, 60, {Group("near_threshold=110@v3 far_threshold=100@v6 persist=1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.raw));
    // Ten equal samples make the mean exactly c.raw, so rounding plays no part in these cases.
    Phone(Script(Raw(std::vector<unsigned>(10, c.raw))));
    Thresholds(c.near, c.far);
    auto r = testkit::Run("tarevo", {"-q", "prox", c.mode});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string(c.mode[0] == 'n' ? "NEAR" : "FAR") + "_THRESHOLD: " + std::to_string(c.raw) +
                         "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Writes(), c.writes);
  }
}

TEST_F(Prox, MeanRoundsHalfAwayFromZero) {
  // The mean is 100.5. Rounding half to even would give 100, so the expected 101 tells the two
  // rules apart. Far at 50 is distant enough to stay out of the way.
  Phone(Script(Raw({100, 101})));
  Thresholds(140, 50);
  auto r = testkit::Run("tarevo", {"-q", "prox", "-s", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("NEAR_THRESHOLD: 101\n"), std::string::npos) << r.out;
}

// A far threshold stored as an integer is not read as a float and counts as 0. With raw 50 the gap
// is then 50, so the stored 95 stays although it lies above near. With raw 8 the gap is only 8, so
// far is moved to 8 first.
TEST_F(Prox, IntegerOtherThresholdCountsAsZero) {
  struct Case {
    unsigned raw;
    std::vector<std::string> writes;
  } cases[] = {
      {50, {Group("near_threshold=50@v4 far_threshold=95@v5 persist=1")}},
      {8,
       {Group("near_threshold=140@v3 far_threshold=8@v6 persist=1"),
        Group("near_threshold=8@v4 far_threshold=8@v6 persist=1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Phone(Script(Raw(std::vector<unsigned>(10, c.raw))));
    Thresholds(140, 95, true);
    auto r = testkit::Run("tarevo", {"-q", "prox"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Writes(), c.writes);
  }
}

TEST_F(Prox, SamplesFromAccurateEventsWithDistanceAndExtraValue) {
  // Far then near in one message, an inaccurate one dropped.
  Ev far_ev{120, 0, 3, {31, 9}, "", 1.0};
  // State 2 is neither 0 nor 1 but still counts as near, so its distance is 0. The far event
  // before it gets the range maximum 7 and shows only the first of its two extra values.
  Ev near_ev{130, 2, 3, {}, "", 1.02};
  Ev dropped{999, 1, 2, {}, "", 1.03};
  // All three events travel in one envelope. The mean is (120 + 130) / 2 = 125; had the event with
  // status 2 been counted, the 999 would show at once.
  Phone(Script({{far_ev, dropped, near_ev}}));
  Thresholds(140, 50);
  auto r = testkit::Run("tarevo", {"-n", "prox", "-s", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Proximity Samples:\n"
                       "1.000000     120.000000       7.000000      31.000000\n"
                       "1.020000     130.000000       0.000000       0.000000\n"
                       "(count 2 @ ~50.000 Hz)\n\n"
                       "NEAR_THRESHOLD: 125\n"
                       "Skipping registry write due to dry run.\n"
                       "Proximity sensor calibration succeeded.\n"),
            std::string::npos)
      << r.out;
  // A dry run goes as far as computing the threshold, then neither writes the registry nor sends
  // the factory test.
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(FactoryTests(), 0u);
}

TEST_F(Prox, EventsBeyondTheSampleCountAreIgnored) {
  // Three accurate events in one message and a fourth after it: two asked for.
  std::vector<std::vector<Ev>> script = {{Ev{100, 1, 3, {}, "", 1.0}, Ev{110, 1, 3, {}, "", 1.125},
                                          Ev{250, 1, 3, {}, "", 1.25}},
                                         {Ev{250, 1, 3, {}, "", 1.375}}};
  Phone(Script(script));
  Thresholds(140, 50);
  auto r = testkit::Run("tarevo", {"-n", "prox", "-s", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Events 0.125 s apart give 8 Hz, and (100 + 110) / 2 = 105. Counting either 250 would raise the
  // mean and also print a sample line, which the next check rules out.
  EXPECT_NE(r.out.find("(count 2 @ ~8.000 Hz)\n\nNEAR_THRESHOLD: 105\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("250.000000"), std::string::npos) << r.out;

  // The same script on the other calibrator, which must also stop in the middle of a message. It
  // prints no rate and no fourth column for events without an extra value.
  r = testkit::Run("tarevo", {"-d", "e2", "prox", "-s", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1.000000     100.000000       0.000000\n"
                       "1.125000     110.000000       0.000000\n"
                       "\n"
                       "ADC_AVG:     105.000000\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("250.000000"), std::string::npos) << r.out;
}

TEST_F(Prox, RangeMaximumDefaultsToFive) {
  // Written without Phone(), because the sensor entry here must lack a selected_range. The single
  // event is far, so the distance column shows the fallback maximum.
  dev.Write("/sim/hub.textproto", HubWith(SensorEntry(0x30, 0xb0b, "proximity", "TMD2755 proximity", 0, {},
                                                      Script({{Ev{1, 0, 3, {}, "", 1}}}))));
  Thresholds(140, 50);
  auto r = testkit::Run("tarevo", {"-n", "prox", "-s", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1.000000       1.000000       5.000000       0.000000\n"), std::string::npos) << r.out;
}

TEST_F(Prox, CollectionFailures) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {"too few samples",
       Script(Raw({100, 100, 100})),
       {"prox"},
       146,
       "Timed out waiting for proximity sensor samples\n"},
      {"malformed event",
       Script({{Ev{100, 1, 3, {}, "", 1}}, {Ev{0, 0, 0, {}, "ffff", 1.02}}}),
       {"prox"},
       1,
       "Received malformed proximity event\n"},
      // 100 samples at 25 accurate a second take 4 s: within 100/50 + 3 s.
      {"long collection",
       Script([] {
         // Time 0 lets the hub stamp each event, and every second one has status 1 and is skipped.
         // This halves the useful rate, so the run lasts twice as long as 100 samples would at 50
         // Hz.
         std::vector<std::vector<Ev>> v;
         for (int i = 0; i < 2; ++i) v.push_back({Ev{100, 1, i == 0 ? 3 : 1, {}, "", 0}});
         return v;
       }()) +
           "  loop: true\n",
       {"prox", "-s", "100"},
       0,
       "NEAR_THRESHOLD: 100\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone(c.script);
    Thresholds(140, 50);
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testkit::Run("tarevo", args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.status == 0 ? "Proximity sensor calibration succeeded.\n"
                                       : "Proximity sensor calibration failed.\n"),
              std::string::npos);
    // Far at 50 is well clear of 100, so a successful run writes once, for near alone. A failed
    // collection must leave the registry untouched.
    EXPECT_EQ(Writes().size(), c.status == 0 ? 1u : 0u);
    // Message 10 is expected exactly once in every case, whether collection succeeded, timed out
    // or met a malformed event.
    EXPECT_EQ(Journalled("type=proximity msg=10 "), 1u);
  }
}

TEST_F(Prox, FactoryTestSendFailure) {
  Phone(Script(Raw(std::vector<unsigned>(10, 100))), "", "send { code: -32 msg_id: 515 }");
  Thresholds(140, 50);
  auto r = testkit::Run("tarevo", {"-q", "prox"});
  // The injected send error -32 becomes the exit status 224, which is -32 modulo 256. The same
  // pair appears wherever a send fault is scripted.
  EXPECT_EQ(r.status, 224) << r.out;
  EXPECT_NE(r.out.find("Writing registry...\n"
                       "Notification failed; device may require reboot for calibration to take effect\n"
                       "Proximity sensor calibration failed.\n"),
            std::string::npos)
      << r.out;
  // The thresholds stay written.
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(Prox, RegistryReadOrWriteFails) {
  struct Case {
    const char* what;
    std::string faults;
    bool corrupt;
    int status;
  } cases[] = {
      {"unreadable group", "", true, 251},
      // The second 513 sent: after the stream configuration, the registry write.
      {"write refused", "send { code: -32 msg_id: 513 nth: 2 }", false, 224},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone(Script(Raw(std::vector<unsigned>(10, 100))), "", c.faults);
    Thresholds(140, 50);
    // Must come after Thresholds(), which writes a valid group to the same place and would replace
    // the garbage.
    if (c.corrupt) dev.Write(std::string("/mnt/vendor/persist/sensors/registry/registry/") + kGroup, "garbage\n");
    auto r = testkit::Run("tarevo", {"-q", "prox"});
    EXPECT_EQ(r.status, c.status) << r.out;
    // The threshold is printed before the registry is touched, so it appears even though nothing
    // gets stored. The factory test must not be sent after a failed read or write.
    EXPECT_NE(r.out.find("NEAR_THRESHOLD: 100\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Proximity sensor calibration failed.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(FactoryTests(), 0u);
  }
}

TEST_F(Prox, MissingThresholdItems) {
  Phone(Script(Raw(std::vector<unsigned>(10, 100))));
  // Only far_threshold exists, and it has no version. Its first rewrite is therefore expected as
  // @v1.
  sns_registry_data data;
  auto* f = data.add_items();
  f->set_name("far_threshold");
  f->set_flt(95);
  WriteGroup(kGroup, data);
  dev.ClearJournal();
  // The far threshold is moved first; the missing near one fails afterwards.
  auto r = testkit::Run("tarevo", {"-q", "prox"});
  EXPECT_EQ(r.status, 234);
  EXPECT_NE(r.out.find("Set default threshold with MIN_DIFF\n"
                       "Invalid registry; missing \"near_threshold\"\n"
                       "Proximity sensor calibration failed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Writes(), (std::vector<std::string>{Group("far_threshold=90@v1")}));

  // Starts from the registry the previous run left, with far at 90. In far mode and on reset the
  // missing near item must be reported as well.
  r = testkit::Run("tarevo", {"-q", "prox", "far"});
  EXPECT_EQ(r.status, 234);
  EXPECT_NE(r.out.find("Invalid registry; missing \"near_threshold\"\n"), std::string::npos) << r.out;

  r = testkit::Run("tarevo", {"--reset", "prox"});
  EXPECT_EQ(r.status, 234);
  EXPECT_NE(r.out.find("Invalid registry; missing \"near_threshold\"\n"), std::string::npos) << r.out;
}

TEST_F(Prox, Reset) {
  Phone(Script(Raw({100})));
  Thresholds(120, 80, true);
  // Neither extra word narrows a reset: despite -n it writes, and despite "far" it restores both
  // thresholds, 140 and 100, in a single write. Far was an integer before and is replaced all the
  // same.
  auto r = testkit::Run("tarevo", {"-n", "--reset", "prox", "far"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Searching for proximity sensor...\nResetting proximity sensor calibration...\n");
  EXPECT_EQ(Writes(), (std::vector<std::string>{Group("near_threshold=140@v4 far_threshold=100@v6 persist=1")}));
  EXPECT_EQ(FactoryTests(), 1u);
  // A reset takes no samples, so no request carrying a rate may appear.
  EXPECT_EQ(Journalled(" rate="), 0u);

  // When only the factory test message fails, the program asks for a reboot and still exits with
  // an error. The last line checked replaces the notification text seen after a calibration.
  Phone(Script(Raw({100})), "", "send { code: -32 msg_id: 515 }");
  r = testkit::Run("tarevo", {"-r", "prox"});
  EXPECT_EQ(r.status, 224);
  EXPECT_EQ(r.out,
            "Searching for proximity sensor...\nResetting proximity sensor calibration...\n"
            "Reboot device for default calibration to take effect.\n");
}

TEST_F(Prox, ArgumentsOnDeviceTypeZero) {
  Phone(Script(Raw(std::vector<unsigned>(10, 100))));
  Thresholds(140, 50);
  const char kUsage[] = "Usage: tarevo prox [-h] [-s SAMPLES] [near | far]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;
    std::string err;
  } cases[] = {
      {{"prox", "-s", "0"}, 234, "SAMPLES must be a positive integer\n", kUsage},
      {{"prox", "-s", "ten"}, 234, "SAMPLES must be a positive integer\n", kUsage},
      {{"prox", "-x"}, 234, "Invalid 'prox' command option '?'\n", kUsage},
      {{"prox", "middle"}, 234, "Invalid argument 'middle'\n", kUsage},
      {{"prox", "far", "near"}, 0, "Ignoring extra argument 'near'\nSearching for proximity sensor...\n", ""},
      {{"prox", "-h"},
       0,
       std::string(kUsage) + "Options:\n"
                             "  -h           Print this help and exit.\n"
                             "  -s SAMPLES   Specify the number of samples to collect. Ten (10) samples are\n"
                             "                 collected by default.\n"
                             "Arguments:\n"
                             "  near         Perform calibration for the near threshold. If no argument is\n"
                             "                 given, this is the default mode.\n"
                             "  far          Perform calibration for the far threshold.\n"
                             "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // Compares only the start of the output, because the run with an extra argument goes on to a
    // full calibration. The usage text goes to stderr for bad arguments but to stdout for -h.
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // "far near" calibrated far.
  EXPECT_EQ(Journalled(" far_threshold=100@v6"), 1u);
}

// ---- device types 1 and 2: ProxPoffset ----

const std::vector<std::vector<Ev>> kFive = {
    {Ev{100, 1, 3, {}, "", 1.0}},   {Ev{102, 0, 3, {12.5f}, "", 1.125}}, {Ev{104, 1, 3, {}, "", 1.25}},
    {Ev{106, 1, 3, {}, "", 1.375}}, {Ev{108, 1, 3, {}, "", 1.5}},
};
// The second event is far, hence the distance 7, and it alone has an extra value and so a fourth
// column. The mean is (100 + 102 + 104 + 106 + 108) / 5 = 104.
const char kFiveLines[] =
    "1.000000     100.000000       0.000000\n"
    "1.125000     102.000000       7.000000      12.500000\n"
    "1.250000     104.000000       0.000000\n"
    "1.375000     106.000000       0.000000\n"
    "1.500000     108.000000       0.000000\n"
    "\n"
    "ADC_AVG:     104.000000\n";

// No mode follows "poffset", so the request must ask to disable. The offset exchange has to finish
// before sampling starts, which the order of the output lines shows.
TEST_F(Prox, PoffsetDisablesByDefaultThenSamples) {
  Phone(Script(kFive));
  auto r = testkit::Run("tarevo", {"-d", "e2", "prox", "poffset"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string("Searching for proximity sensor...\n"
                               "Disabling POFFSET calibration...\n"
                               "POFFSET disabled.\n"
                               "Collecting samples...\n") +
                       kFiveLines);
  EXPECT_EQ(Journalled(std::string("request suid=") + kProxUid +
                       " type=proximity msg=770 payload={action: SNS_OEM_POFFSET_DISABLE}"),
            1u);
  // Sampling runs at 8 Hz on these device types, against 50 Hz on type 0; the 0.125 s steps in
  // kFive match that.
  EXPECT_EQ(Journalled("type=proximity msg=513 rate=8 "), 1u);
  // No registry at all on these device types.
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Journalled("type=registry"), 0u);
}

// Each mode ends in the same sampling; only the request before it differs. Without "poffset" no
// message 770 may be sent, and a surplus word such as "again" does not stop the command.
TEST_F(Prox, PoffsetModesAndTheirRequests) {
  struct Case {
    std::vector<std::string> args;
    const char* first;
    int requests;  // of message 770
    const char* action;
  } cases[] = {
      {{"-d", "trazzle", "prox", "poffset", "enable"},
       "Enabling POFFSET calibration...\nPOFFSET enabled.\n",
       1,
       "ENABLE"},
      {{"-d", "o6", "prox", "poffset", "disable", "again"},
       "Disabling POFFSET calibration...\nPOFFSET disabled.\n",
       1,
       "DISABLE"},
      {{"-d", "e2", "prox"}, "Collecting samples...\n", 0, ""},
      {{"-d", "e2", "prox", "sample"}, "Collecting samples...\n", 0, ""},
      // No reset of its own: the sampling runs.
      {{"-d", "e2", "-r", "prox"}, "Collecting samples...\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Phone(Script(kFive));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.first), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kFiveLines), std::string::npos) << r.out;
    EXPECT_EQ(Journalled("msg=770 "), static_cast<size_t>(c.requests));
    if (c.requests) {
      // The closing brace belongs to the match, so the action has to end right after the expected
      // word.
      EXPECT_EQ(Journalled(std::string("payload={action: SNS_OEM_POFFSET_") + c.action + "}"), 1u);
    }
    // The factory test message belongs to the threshold calibration and must not be sent here.
    EXPECT_EQ(Journalled("msg=515 "), 0u);
  }
}

// Any failure of the exchange ends the command before sampling. An answer after 3.5 s is treated
// like none at all, with the same status 146.
TEST_F(Prox, PoffsetExchangeFailures) {
  struct Case {
    const char* what;
    std::string reply;
    int status;
    const char* message;
  } cases[] = {
      {"no response", "  reply { msg_id: 770 drop: true }\n", 146, "POFFSET request failed\n"},
      {"late response", PoffsetResponse(true, false, 3500), 146, "POFFSET request failed\n"},
      {"malformed response", "  reply { msg_id: 770 event { msg_id: 771 payload_hex: \"ff\" } }\n", 1,
       "Received malformed poffset response\nPOFFSET request failed\n"},
      // The sensor says it failed: the exchange failed.
      {"failure response", PoffsetResponse(false, true), 251, "Failed to enable POFFSET\nPOFFSET request failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone(Script(kFive), c.reply);
    auto r = testkit::Run("tarevo", {"-d", "e2", "prox", "poffset"});
    EXPECT_EQ(r.status, c.status) << r.out;
    // Joining the two texts checks that the message comes directly after the announcement, with no
    // "POFFSET disabled." between them.
    EXPECT_NE(r.out.find(std::string("Disabling POFFSET calibration...\n") + c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Collecting samples"), std::string::npos) << r.out;
    EXPECT_EQ(Journalled(" rate="), 0u);
  }

  // Kept out of the table because it needs a hub fault rather than a scripted reply: the request
  // itself cannot be sent.
  Phone(Script(kFive), "", "send { code: -32 msg_id: 770 }");
  auto r = testkit::Run("tarevo", {"-d", "e2", "prox", "poffset"});
  EXPECT_EQ(r.status, 224) << r.out;
  EXPECT_NE(r.out.find("POFFSET request failed\n"), std::string::npos) << r.out;
}

// Sampling without a "poffset" argument, so no exchange comes first. Each failure has its own
// status and message, and the average may be printed only on success.
TEST_F(Prox, PoffsetSamplingFailures) {
  struct Case {
    const char* what;
    std::string script, extra;
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {"too few samples",
       Script({kFive[0], kFive[1]}),
       "",
       {"prox"},
       146,
       "Timed out waiting for proximity sensor samples\n"},
      {"malformed event",
       Script({kFive[0], {Ev{0, 0, 0, {}, "ffff", 1.1}}}),
       "",
       {"prox"},
       1,
       "Received malformed proximity event\n"},
      // An answer during the sampling ends it before any sample came.
      {"no sample taken",
       "",
       "  reply { msg_id: 513 event { msg_id: 771 payload_type: \"sns_oem_poffset_resp\""
       " payload_text: \"success: true enabled: true\" } }\n",
       {"prox"},
       195,
       "No proximity samples were taken\n"},
      // 40 samples at 8 Hz take 5 s: within 40/8 + 3 s.
      {"long collection",
       Script({{Ev{100, 1, 3, {}, "", 0}}}) + "  loop: true\n",
       "",
       {"prox", "-s", "40"},
       0,
       "ADC_AVG:     100.000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // extra carries the reply that arrives during sampling; it is empty in the cases where the
    // event script alone decides the outcome.
    Phone(c.script, c.extra);
    std::vector<std::string> args = {"-d", "e2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testkit::Run("tarevo", args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("ADC_AVG"), std::string::npos) << r.out;
    }
  }
}

// None of these command lines reaches the sensor, so the whole output can be compared and not just
// its start. The "-3" is taken as the value of -s and rejected as a count, not read as an option.
TEST_F(Prox, PoffsetArguments) {
  Phone(Script(kFive));
  const char kUsage[] = "Usage: tarevo prox [-h] [-s SAMPLES] [sample | poffset [disable | enable]]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"prox", "poffset", "sometimes"}, 234, "Invalid argument 'sometimes'\n", kUsage},
      {{"prox", "sampled"}, 234, "Invalid argument 'sampled'\n", kUsage},
      {{"prox", "-s", "-3"}, 234, "SAMPLES must be a positive integer\n", kUsage},
      {{"prox", "-h"},
       0,
       std::string(kUsage) + "Options:\n"
                             "  -h           Print this help and exit.\n"
                             "  -s SAMPLES   Specify the number of samples to collect. Five (5) samples are\n"
                             "                 collected by default.\n"
                             "Arguments:\n"
                             "  poffset ...  Triggers a POFFSET calibration and disables or enables auto-\n"
                             "                 matic POFFSET calibrations. Disables by default.\n"
                             "  sample       Samples the proximity sensor.\n"
                             "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-d", "e2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testkit::Run("tarevo", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // "poffset sometimes" must be refused while the arguments are parsed, before a request could
  // change the sensor's setting.
  EXPECT_EQ(Journalled("msg=770 "), 0u);
}

}  // namespace
