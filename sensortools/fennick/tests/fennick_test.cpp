// fennick end to end: self-test outcomes of the simulated hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testkit/device.h"
#include "testkit/run.h"

using ::testing::HasSubstr;

namespace {

// Describes one gyro to the simulated hub. Test type 0 fails and type 3 answers with an error
// event; types without an entry pass, which the cases for 1 and -7 rely on. The extra text lands
// inside the sensor's braces, so it can add reply rules.
std::string Gyro(const std::string& extra = "") {
  return "sensor { uid_low: 0x5a52000100000004 uid_high: 0x7a72343431300002 data_type: \"gyro\"\n"
         "  name: \"zr4410_gyro\" physical_sensor: true\n"
         "  self_test { test_type: 0 passed: false } self_test { test_type: 3 error_event: 1 }\n" +
         extra + "}\n";
}

// Timestamps differ from run to run. Replacing the digits with T lets the rest of the output be
// compared exactly.
std::string Normal(const std::string& out) {
  return std::regex_replace(out, std::regex("\\(ts: [0-9]+\\)"), "(ts: T)");
}

class Fennick : public ::testing::Test {
 protected:
  testkit::Result Run(const std::vector<std::string>& args) { return testkit::Run("fennick", args); }
  testkit::Device dev_;
};

TEST_F(Fennick, PassFailAndErrorEvent) {
  dev_.Write("/sim/hub.textproto", Gyro());
  // tail is what follows the lookup lines. Type 3 yields event 130 and an error line but no
  // verdict, and the exit status is still 0.
  struct Case {
    std::string type;
    std::string tail, err;
  } cases[] = {
      {"1", " event [0] msgid [1026] (ts: T)\n --\n result: passed\n", ""},
      {"0", " event [0] msgid [1026] (ts: T)\n --\n result: failed\n", ""},
      {"3", " event [0] msgid [130] (ts: T)\n", "error: 1\n"},
      {"-7", " event [0] msgid [1026] (ts: T)\n --\n result: passed\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Without this, a request left in the journal by an earlier case could satisfy the search
    // below.
    dev_.ClearJournal();
    testkit::Result r = Run({"gyro", c.type});
    EXPECT_EQ(r.status, 0);
    // The suid is printed with the high half first: 7a72343431300002, then 5a52000100000004.
    EXPECT_EQ(Normal(r.out), " sending selftest command (type: " + c.type +
                                 ") to sensor: gyro\n"
                                 " suid_cb: datatype = gyro, suids.size() = 1\n"
                                 " received suid: 7a723434313000025a52000100000004 for [gyro] sensor\n" +
                                 c.tail);
    EXPECT_EQ(r.err, c.err);
    // The output shows just what the tool says it sends. The hub's journal shows that message 515
    // arrived with the same test type in its payload.
    bool sent = false;
    for (const auto& l : dev_.JournalOf("hub"))
      sent |= l.find("type=gyro msg=515 payload={test_type: " + c.type + "}") != std::string::npos;
    EXPECT_TRUE(sent);
  }
}

TEST_F(Fennick, UnexpectedEventsNoSensorAndNoReply) {
  // Message 42 comes before the real reply, so the run can end in "passed" only if the tool
  // reports 42 and keeps waiting for 1026.
  dev_.Write("/sim/hub.textproto",
             Gyro("  reply { msg_id: 515 nth: 1 event { msg_id: 42 } event { msg_id: 1026 payload_type:\n"
                  "    \"sns_physical_sensor_test_event\" payload_text: \"test_passed: true\" } }\n"
                  "  reply { msg_id: 515 nth: 2 drop: true }\n"));
  testkit::Result r = Run({"gyro", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Normal(r.out), ::testing::EndsWith(" event [0] msgid [42] (ts: T)\n event [1] msgid [1026] (ts: T)\n"
                                                 " --\n result: passed\n"));
  EXPECT_EQ(r.err, "unexpected message id42\n");

  // The pass flag decodes before the payload breaks off: still no verdict.
  dev_.Write("/sim/hub.textproto", Gyro("  reply { msg_id: 515 event { msg_id: 1026 payload_hex: \"08 01 ff\" } }\n"));
  r = Run({"gyro", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Normal(r.out), ::testing::EndsWith(" for [gyro] sensor\n event [0] msgid [1026] (ts: T)\n"));
  EXPECT_EQ(r.err, "malformed response message\n");

  // The hub file describes a gyro alone, so the lookup for proximity returns no suids. That ends
  // the run at once with status 0, unlike a reply that never comes.
  r = Run({"proximity", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            " sending selftest command (type: 1) to sensor: proximity\n"
            " suid_cb: datatype = proximity, suids.size() = 0\n");
  EXPECT_EQ(r.err, "no matching sensor running on YOL\n");

  // Counted per run: every run is the first 515 again, so drop on the first.
  dev_.Write("/sim/hub.textproto", Gyro("  reply { msg_id: 515 drop: true }\n"));
  r = Run({"gyro", "1"});
  // The -1 of a wait that gave up appears as 255, because an exit status keeps the low 8 bits.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "no reply from the gyro sensor within 5 s\n");
}

TEST_F(Fennick, ArgumentErrors) {
  // The usage text repeats argv[0], so the expected text needs the same program path that the run
  // is started with.
  const std::string p = testkit::Bin("fennick");
  const std::string usage =
      " --\n usage:\n   " + p +
      " <sensor> <test_type>\n   available sensors:\n     \"accel\" or \"gyro\" for IMU\n     \"mag\" for "
      "geomagnetometer\n     \"pressure\" for barometer\n     \"ambient_light\" or \"proximity\" for ALS\n     "
      "\"tovask_raw\" for edge-sense\n   available test types:\n     0: SNS_PHYSICAL_SENSOR_TEST_TYPE_SW\n     1: "
      "SNS_PHYSICAL_SENSOR_TEST_TYPE_HW\n     2: SNS_PHYSICAL_SENSOR_TEST_TYPE_FACTORY\n     3: "
      "SNS_PHYSICAL_SENSOR_TEST_TYPE_COM\n   example:\n     to perform HW selftest on gyroscope\n     " +
      p + " gyro 1\n\n";
  // Missing operands fail in parse_args itself, the other two in std::stoi: "hw" is no number and
  // 99999999999 does not fit an int. The text expected for both is just "stoi", and the usage
  // follows on stdout each time.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no sensor specified"},
      {{"gyro"}, "no test type specified"},
      {{"gyro", "hw"}, "stoi"},
      {{"gyro", "99999999999"}, "stoi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testkit::Result r = Run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, usage);
  }
}

}  // namespace
