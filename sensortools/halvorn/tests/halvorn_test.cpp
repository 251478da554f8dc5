// halvorn end to end: lookups repeated for what is still missing, the end
// as soon as the last sensor appears, and signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testkit/device.h"
#include "testkit/run.h"
#include "testkit/wait.h"

namespace {

// Lines of one sensor per (datatype, extra) entry.
std::string Hub(const std::vector<std::pair<std::string, std::string>>& sensors) {
  std::string out;
  // A running number as uid_low keeps sensors of the same type apart, so that two ambient_light
  // entries count as two.
  int n = 1;
  for (const auto& [type, extra] : sensors)
    out += "sensor { uid_low: " + std::to_string(n++) + " uid_high: 0x99 data_type: \"" + type + "\" name: \"" + type +
           "\" " + extra + " }\n";
  return out;
}

// The full K07 set; `skip` leaves out one of the sensors of that type.
std::vector<std::pair<std::string, std::string>> K07(const std::string& skip = "") {
  // Written out again here rather than shared with the tool, so a changed count on one side shows
  // up as a failure. It comes to 13 types and 19 sensors.
  const std::map<std::string, int> counts = {{"accel", 1},
                                             {"accel_cal", 1},
                                             {"ambient_light", 2},
                                             {"camera_vsync", 3},
                                             {"tovask_raw", 1},
                                             {"gyro", 1},
                                             {"gyro_cal", 1},
                                             {"mag", 1},
                                             {"mag_cal", 1},
                                             {"pressure", 1},
                                             {"proximity", 2},
                                             {"resampler", 1},
                                             {"sensor_temperature", 3}};
  std::vector<std::pair<std::string, std::string>> out;
  // Skipping ambient_light leaves 2 - 1 = 1 of them, so the type is present but short. A type with
  // a count of 1 would vanish altogether.
  for (const auto& [type, count] : counts)
    for (int i = 0; i < count - (type == skip ? 1 : 0); ++i) out.push_back({type, ""});
  return out;
}

class Halvorn : public ::testing::Test {
 protected:
  // Lookups the hub received, by data type.
  std::map<std::string, int> Lookups() {
    std::map<std::string, int> out;
    for (const auto& l : dev_.JournalOf("hub")) {
      auto at = l.find("type=suid msg=512 payload={data_type: \"");
      if (at == std::string::npos) continue;
      // The match contains one quote, the one that opens the data type. The step past it lands on
      // the first letter, and the next quote found ends the name.
      at = l.find('"', at) + 1;
      ++out[l.substr(at, l.find('"', at) - at)];
    }
    return out;
  }
  // Waits until the tool has made n lookups of a data type.
  bool AwaitLookups(const std::string& type, int n) {
    // Each try reads the journal anew. Lookups returns a copy, so indexing a type not yet seen
    // just gives 0.
    return testkit::Eventually([&] { return Lookups()[type] >= n; });
  }
  testkit::Device dev_;
};

TEST_F(Halvorn, OneDatatypePresent) {
  dev_.Write("/sim/hub.textproto", Hub({{"accel", ""}}));
  // The second operand has no effect, since the tool looks at argv[1] alone.
  testkit::Result r = testkit::Run("halvorn", {"accel", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Exactly one lookup: the first answer completes the set and wakes the wait before a second
  // round.
  EXPECT_EQ(Lookups(), (std::map<std::string, int>{{"accel", 1}}));
}

TEST_F(Halvorn, EndsRightAfterTheLastSensorAppears) {
  // The second ambient light sensor shows up at the third lookup; the tool
  // asks for nothing after that answer.
  auto sensors = K07("ambient_light");
  sensors.push_back({"ambient_light", "hidden_lookups: 2"});
  dev_.Write("/sim/hub.textproto", Hub(sensors));
  testkit::Result r = testkit::Run("halvorn", {"all-k07"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto lookups = Lookups();
  // Two lookups do not show the sensor, so the third is the earliest that can. More are allowed,
  // as a slow answer may let the retry period run out.
  EXPECT_GE(lookups["ambient_light"], 3);
  lookups.erase("ambient_light");
  // 13 types less ambient_light leaves 12. Each was complete after the first round, so it must not
  // be asked for again.
  EXPECT_EQ(lookups.size(), 12u);
  for (const auto& [type, n] : lookups) EXPECT_EQ(n, 1) << type;

  // A sensor that registers late in time is waited for too.
  dev_.ClearJournal();
  // With a retry period of 200 ms, a sensor hidden for 500 ms is missed by the first round and
  // found by a later one. Asking for at least 2 lookups leaves room for slow machines.
  dev_.Write("/sim/hub.textproto", Hub({{"mag", "appear_after_ms: 500"}}));
  r = testkit::Run("halvorn", {"mag"});
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(Lookups()["mag"], 2);
}

TEST_F(Halvorn, KeepsAskingOnlyForWhatIsMissingUntilASignal) {
  struct Case {
    int sig;
    const char* text;
  } cases[] = {{SIGINT, "signal [2] received, exiting program\n"},
               {SIGTERM, "signal [15] received, exiting program\n"},
               {SIGABRT, "signal [6] received, exiting program\n"}};
  // With one ambient_light sensor short, the tool cannot finish by itself and only the signal ends
  // it.
  dev_.Write("/sim/hub.textproto", Hub(K07("ambient_light")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    dev_.ClearJournal();
    testkit::Process p("halvorn", {"all-k07"});
    // The handlers are installed before the first lookup, so a third lookup proves that they are
    // in place and the tool is in its retry loop when the signal arrives.
    ASSERT_TRUE(AwaitLookups("ambient_light", 3));
    p.Signal(c.sig);
    testkit::Result r = p.Wait(10);
    // No terminating signal and status 255 together show that the process returned -1 from main
    // instead of being killed.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.text);
    auto lookups = Lookups();
    EXPECT_GE(lookups["ambient_light"], 3);
    // proximity needs two sensors and camera_vsync three. Both are complete in the first answer,
    // so later rounds leave them out.
    EXPECT_EQ(lookups["proximity"], 1);
    EXPECT_EQ(lookups["camera_vsync"], 1);
  }
}

// Needs no hub file, because the missing operand ends the run before a lookup is made.
TEST_F(Halvorn, NoArgument) {
  testkit::Result r = testkit::Run("halvorn", {});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "no sensor specified\n");
  const std::string p = testkit::Bin("halvorn");
  EXPECT_EQ(r.out, " --\n usage:\n   " + p +
                       " <sensor>\n   return value:\n     returns 0 if specified sensor is available, -1 if "
                       "encountered error.\n   example:\n     to wait for accelerometer to come up:\n     > " +
                       p + " accel\n     to wait for all K07 (Velmo Alvesk) sensors to come up:\n     > " + p +
                       " all-k07\n   list of valid <sensor> field:\n     \"accel\" or \"gyro\" for IMU\n     \"mag\" "
                       "for geomagnetometer\n     \"pressure\" for barometer\n     \"ambient_light\" or "
                       "\"proximity\" for ALS\n     \"tovask_raw\" for edge-sense\n     \"all-k07\" for all Velmo 07 "
                       "sensors\n\n");
}

}  // namespace
