// wendle end to end: the built program against the simulated hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/device.h"
#include "testkit/journal.h"
#include "testkit/run.h"
#include "testkit/wait.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Exit statuses as the shell sees them.
constexpr int kBadOption = 256 - 22;
// A shell sees the low eight bits of the exit value, so -2 arrives as 254 and -22 as 234.
constexpr int kNoSensor = 256 - 2;

// One quarter second in hub ticks (19.2 MHz): exact in binary, so the
// printed nanoseconds are exact too.
constexpr uint64_t kQuarter = 4800000;

// Splits without the newline characters. Blank lines in the middle stay as empty strings, a final
// newline adds no entry, and empty text gives an empty vector, on which front() and back() must
// not be called.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// rfind with position 0 can match at the very start only, so "TS: " does not pick up a line that
// begins with "Sensor: accel.s TS: ".
std::vector<std::string> Matching(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// A sensor entry of the hub description.
std::string Sensor(uint64_t low, const std::string& type, const std::string& body, uint64_t high = 0x100) {
  // The body is pasted in as it stands, so it must be valid hub description text. The high half
  // defaults to 0x100, which makes the printed UIDs of such sensors start with 00000000-0000-0100.
  std::ostringstream s;
  s << "sensor { uid_low: " << low << " uid_high: " << high << " data_type: \"" << type << "\" " << body << " }\n";
  return s.str();
}

// An envelope of standard samples with timestamps k quarters, k from first.
std::string Samples(const std::vector<std::vector<float>>& values, int first = 1, int status = 3) {
  // Sample k gets k quarters: k = 1 is 4800000 ticks, printed as 250000000 ns. The default status
  // 3 equals the highest accuracy LEVEL, so such samples pass whatever -a asks for. The values of
  // one call share one script block and therefore one envelope.
  std::ostringstream s;
  s << "script {";
  int k = first;
  for (const auto& sample : values) {
    s << " sample { timestamp: " << k++ * kQuarter << " status: " << status;
    for (float v : sample) s << " value: " << v;
    s << " }";
  }
  s << " }";
  return s.str();
}

// One scripted event sent in reply to the configuration request.
std::string ReplyEvent(uint32_t to_msg_id, uint32_t msg_id, uint64_t timestamp, const std::string& type,
                       const std::string& text) {
  // to_msg_id names the request that sets the reply off. Streaming sensors are configured with 513
  // and on-change ones with 514, so the id has to fit the sensor's stream type.
  std::ostringstream s;
  s << "reply { msg_id: " << to_msg_id << " event { msg_id: " << msg_id << " timestamp: " << timestamp
    << " payload_type: \"" << type << "\" payload_text: \"" << text << "\" } }";
  return s.str();
}

// The whole usage text, as operators and station scripts see it.
const char kUsageText[] =
    "Usage: wendle [list] {[OPTIONS] DATATYPE{.(DATATYPE|INDEX)}}\n"
    "\n"
    "  Streams samples from the selected sensor(s). Sensors that require package\n"
    "  disambiguation (e.g., sensor_temperature) may specify a parent datatype\n"
    "  using a period (e.g., accel.sensor_temperature). If there are multiple\n"
    "  sensors of a given datatype (e.g., camera_vsync), provide an index after the\n"
    "  period (e.g., camera_vsync.2).\n"
    "\n"
    "Commands\n"
    "\n"
    "  list {[-cos] ...}  With no datatype arguments, this command lists all of the\n"
    "                     datatypes associated with existing sensors in the system.\n"
    "                     Otherwise, it displays attributes for each specified\n"
    "                     datatype.\n"
    "\n"
    "Options\n"
    "\n"
    "  --accuracy LEVEL   Only display sensor events at or above the given accuracy\n"
    "  -a LEVEL           level. The valid range is [0, 3]. Defaults to 0.\n"
    "\n"
    "  --count SAMPLES    Stop streaming after the given number of samples have\n"
    "  -n SAMPLES         been collected for any of the subsequent datatypes.\n"
    "\n"
    "  --diff             Show sample timestamp deltas.\n"
    "  -d\n"
    "\n"
    "  --help             Display usage info and exit.\n"
    "  -h\n"
    "\n"
    "  --on-change        Select the on-change endpoint of subsequent datatypes, if\n"
    "  -c                 available. This option is also supported by the 'list'\n"
    "                     command.\n"
    "\n"
    "  --one-shot         Select the one-shot endpoint of subsequent datatypes, if\n"
    "  -o                 available. This option is also supported by the 'list'\n"
    "                     command.\n"
    "\n"
    "  --passive          Request the next datatype as a passive client. This flag\n"
    "  -p                 is not cumulative.\n"
    "\n"
    "  --rate RATE_HZ     Request samples for subsequent datatypes at the given\n"
    "  -r RATE_HZ         rate in Hertz.\n"
    "\n"
    "  --streaming        Select the streaming endpoint of subsequent datatypes, if\n"
    "  -s                 available. If -c, -o, or -s are not specified, streaming\n"
    "                     endpoints will be selected by default. This option is\n"
    "                     also supported by the 'list' command.\n"
    "\n"
    "  --time SECONDS     Stop streaming after the given number of seconds. If this\n"
    "  -t SECONDS         option is specified multiple times, only the last one\n"
    "                     will take effect.\n"
    "\n"
    "  --verbose LEVEL    Set the output verbosity. Default is 2. If this option is\n"
    "  -v LEVEL           specified multiple times, only the last one will take\n"
    "                     effect.\n"
    "\n"
    "  --version          Display version info and exit.\n";

// Each test owns a device and describes its hub in a file there, then starts the real program as a
// process and judges its output, its exit status and the hub's journal. A second Hub call replaces
// the sensors for the runs after it.
class WendleTest : public ::testing::Test {
 protected:
  void Hub(const std::string& description) const { dev.Write("/sim/hub.textproto", description); }
  testkit::Result Wendle(const std::vector<std::string>& args) const {
    return testkit::Run("wendle", args, {"", 60, {}});
  }
  std::string Usage() const { return testkit::Run("wendle", {"-h"}).out; }

  testkit::Device dev;
};

// ---------------------------------------------------------------- options

struct OptionCase {
  std::vector<std::string> args;
  std::string message;  // the logged line
  bool usage;           // usage on standard error
};

// Feeds one faulty command line per case. Among the values, 4294967296 is one more than 32 bits
// hold, "10x" and "2x" have a tail after the number, and "nan" must fail the check for a
// non-negative rate. A bad verbosity reports its message without the usage text; the other cases
// also print usage on standard error.
TEST_F(WendleTest, OptionErrorsLogTheirMessageAndEndWithMinus22) {
  Hub(Sensor(1, "accel", "name: \"a\" hw_id: 0 rates: 10"));
  const std::string usage = Usage();
  ASSERT_THAT(usage, StartsWith("Usage: wendle [list] {[OPTIONS] DATATYPE{.(DATATYPE|INDEX)}}\n"));
  const OptionCase cases[] = {
      {{"-v", "0", "accel"}, "LEVEL must be between 1 and 4, inclusive", false},
      {{"-v", "5", "accel"}, "LEVEL must be between 1 and 4, inclusive", false},
      {{"--verbose", "2x"}, "LEVEL must be between 1 and 4, inclusive", false},
      {{"-a", "4", "accel"}, "Accuracy LEVEL must be in the range [0, 3]", true},
      {{"--accuracy", "-1", "accel"}, "Accuracy LEVEL must be in the range [0, 3]", true},
      {{"-n", "-1", "accel"}, "SAMPLES must be an unsigned integer", true},
      {{"-n", "+5", "accel"}, "SAMPLES must be an unsigned integer", true},
      {{"-n", "4294967296", "accel"}, "SAMPLES must be an unsigned integer", true},
      {{"-n", "10x", "accel"}, "SAMPLES must be an unsigned integer", true},
      {{"-r", "-1", "accel"}, "RATE must be non-negative", true},
      {{"-r", "fast", "accel"}, "RATE must be non-negative", true},
      {{"-r", "nan", "accel"}, "RATE must be non-negative", true},
      {{"-t", "0", "accel"}, "SECONDS must be a positive integer", true},
      {{"-t", "-3", "accel"}, "SECONDS must be a positive integer", true},
      {{"-t", "99999999999", "accel"}, "SECONDS must be a positive integer", true},
      {{"accel", "-n"}, "Missing argument for option '-n'", true},
      {{"--count"}, "Missing argument for option '--count'", true},
      {{"-x", "accel"}, "Invalid option '-x'", true},
      {{"-dx", "accel"}, "Invalid option '-dx'", true},
      {{"--bogus", "accel"}, "Invalid option '--bogus'", true},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::Result r = Wendle(c.args);
    EXPECT_EQ(r.status, kBadOption);
    // Datatypes before the faulty option were already added.
    EXPECT_THAT(Lines(r.out), ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Contains(c.message)));
    // The message has to be the final line: had a stream started despite the error, its summary
    // would follow.
    EXPECT_EQ(Lines(r.out).back(), c.message);
    EXPECT_EQ(r.err, c.usage ? usage : "");
  }
}

// Runs each number through to something countable. 0x3 and 03 both mean three, leaving two of
// accel's five samples unprinted; 0x2 seconds of a looping 10 Hz gyro make 20 samples. For the
// verbosity cases the proof is the "-n2 -r10.0" line, which is logged at level 3 and absent at the
// default level 2.
TEST_F(WendleTest, NumbersAreReadWholeInTheBaseOfTheirPrefix) {
  // Counts stop inside accel's one envelope; gyro keeps a timed stream busy.
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples({{1}, {2}, {3}, {4}, {5}})) +
      Sensor(2, "gyro", "name: \"g\" rates: 10 loop: true " + Samples({{1}})));
  struct {
    std::vector<std::string> args;
    std::string line;  // start of a line the run shows
  } cases[] = {
      {{"-n", "0x3", "accel"}, "accel.s 3 samples"},
      {{"-n", "03", "accel"}, "accel.s 3 samples"},
      {{"-t", "0x2", "gyro"}, "gyro.s 20 samples"},
      // Levels go through strtoul as they stand: its sign and blanks too.
      {{"-a", "+3", "-n", "2", "accel"}, "accel.s 2 samples"},
      {{"-v", " 3", "-n", "2", "accel"}, "accel.s -n2 -r10.0"},
      {{"--verbose", "+3", "-n", "2", "accel"}, "accel.s -n2 -r10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::Result r = Wendle(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(Lines(r.out), ::testing::Contains(StartsWith(c.line)));
    EXPECT_EQ(r.err, "");
  }
}

// kUsageText pins the -h output once, and the later cases need only match that. Help and version
// win over the rest of the command line: "--help accel" streams nothing, and "list -h" prints the
// full usage rather than a listing.
TEST_F(WendleTest, HelpAndVersion) {
  Hub(Sensor(1, "accel", "name: \"a\""));
  const std::string usage = Usage();
  EXPECT_EQ(usage, kUsageText);
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-h"}, usage},
      {{"--help", "accel"}, usage},
      {{"--version"}, "wendle version 2.0\n"},
      {{"list", "-h"}, usage},
      {{"list", "--version"}, "wendle version 2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::Result r = Wendle(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  testkit::Result r = Wendle({"list", "-x"});
  EXPECT_EQ(r.status, kBadOption);
  EXPECT_EQ(r.out, "Invalid 'list' option '-x'\n");
  EXPECT_EQ(r.err, "Usage: wendle list {[-cos] DATATYPE{.(DATATYPE|INDEX)}}\n");
}

// A refused connection prints nothing at all, so the status is the sole sign: -111 becomes 145.
TEST_F(WendleTest, RefusedConnectionEndsWithTheLibraryCode) {
  Hub("faults { connect_error: -111 }\n" + Sensor(1, "accel", "name: \"a\""));
  testkit::Result r = Wendle({"-t", "1", "accel"});
  EXPECT_EQ(r.status, 256 - 111);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The stream has to run and end with 0 although the log cannot be opened. The warning comes first
// in the output, ahead of what adding and sampling the sensor print.
TEST_F(WendleTest, AnUnopenableLogFileIsOnlyAWarning) {
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples({{1}})));
  // A folder where the log file should be.
  dev.Write("/data/app-ephemeral/wendle.log/x", "");
  testkit::Result r = Wendle({"-t", "1", "accel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Lines(r.out),
              ::testing::IsSupersetOf({"Failed to open log file", "Sampling from sensor type accel.s: a."}));
  ASSERT_FALSE(Lines(r.out).empty());
  EXPECT_EQ(Lines(r.out).front(), "Failed to open log file");
}

// ---------------------------------------------------------------- selectors

// Lookup order is description order.
std::string SelectorHub() {
  // The sensors are arranged so that the selection rules give different answers. The accel listed
  // first has index 1, while two others share index 0 and differ in stream type. The temperature
  // sensors have no hw_id, join their parents by NAME and stand in the reverse order of the
  // accels. The gyros lack an index 0, and mag lacks a name.
  return Sensor(1, "accel", "name: \"icm\" display_name: \"ICM accel 1\" hw_id: 1 rates: 10") +
         Sensor(2, "accel", "name: \"bmi\" display_name: \"BMI accel 0\" hw_id: 0 rates: 10") +
         Sensor(3, "accel", "name: \"bmi\" display_name: \"BMI accel change\" hw_id: 0 stream_type: 1") +
         Sensor(4, "sensor_temperature", "name: \"bmi\" display_name: \"BMI temp\" rates: 1") +
         Sensor(5, "sensor_temperature", "name: \"icm\" display_name: \"ICM temp\" rates: 1") +
         Sensor(6, "camera_vsync", "name: \"cam\" display_name: \"Vsync 0\" hw_id: 0 rates: 30") +
         Sensor(7, "camera_vsync", "name: \"cam\" display_name: \"Vsync 1\" hw_id: 1 rates: 30") +
         Sensor(8, "gyro", "name: \"gy\" display_name: \"Gyro 1\" hw_id: 1 rates: 10") +
         Sensor(9, "gyro", "name: \"gy\" display_name: \"Gyro 2\" hw_id: 2 rates: 10") +
         Sensor(10, "mag", "display_name: \"Nameless\" hw_id: 0 rates: 10");
}

// For plain "accel", uid 1 is passed over because its index is not 0, and uid 2 wins; with -c, uid
// 2 fails on stream type and uid 3 wins. "accel.7.sensor_temperature" finds no index 7, falls back
// to the first accel, named icm, and ends at the ICM temperature sensor. The display name proves
// which sensor was taken, since the selector is echoed unchanged: "accel." shows as "accel..s".
TEST_F(WendleTest, StreamerSelectsOneSensorPerSelector) {
  Hub(SelectorHub());
  struct {
    std::vector<std::string> args;
    std::string chosen;   // the "Sampling from" line, or empty
    std::string message;  // a line the lookup logs, or empty
  } cases[] = {
      {{"accel"}, "accel.s: BMI accel 0", ""},
      {{"accel."}, "accel..s: BMI accel 0", ""},
      {{"accel.1"}, "accel.1.s: ICM accel 1", ""},
      {{"-c", "accel"}, "accel.c: BMI accel change", ""},
      {{"gyro"}, "gyro.s: Gyro 1", ""},
      {{"camera_vsync.1"}, "camera_vsync.1.s: Vsync 1", ""},
      {{"camera_vsync.2"}, "camera_vsync.2.s: Vsync 0", "Unable to find sensor index 2; performing auto-selection"},
      {{"accel.sensor_temperature"}, "accel.sensor_temperature.s: BMI temp", ""},
      {{"accel.1.sensor_temperature"}, "accel.1.sensor_temperature.s: ICM temp", ""},
      {{"accel.7.sensor_temperature"},
       "accel.7.sensor_temperature.s: ICM temp",
       "Unable to find sensor index 7; performing auto-selection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"-t", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testkit::Result r = Wendle(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(Matching(r.out, "Sampling from"), ElementsAre("Sampling from sensor type " + c.chosen + "."));
    // Plain "gyro" also falls back, but silently, as no index was asked for. The rate notice says
    // "Auto-selected", so it does not trip this check.
    if (c.message.empty())
      EXPECT_THAT(r.out, Not(HasSubstr("auto-selection")));
    else
      EXPECT_THAT(Lines(r.out), ::testing::Contains(c.message));
  }
}

// The exact line lists show how far each lookup got. baro has no sensor at all. gyro falls back to
// a sensor named gy, for which no temperature sensor exists, so the child message comes first. mag
// fails on its missing NAME before children are sought and so lacks that message. No time limit is
// needed, because Stream returns -2 at once when configs is empty.
TEST_F(WendleTest, UnresolvedSelectorsOnlyLoseTheirDatatype) {
  Hub(SelectorHub());
  struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // expected lines before the stream
  } cases[] = {
      {{"baro"}, {"Unable to find baro.s"}},
      {{"baro.sensor_temperature"}, {"Unable to find baro.sensor_temperature.s"}},
      {{"gyro.sensor_temperature"},
       {"No children of type \"sensor_temperature\"", "Unable to find gyro.sensor_temperature.s"}},
      {{"-o", "accel"}, {"Unable to find accel.o"}},
      {{"mag.sensor_temperature"}, {"Unable to find mag.sensor_temperature.s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::Result r = Wendle(c.args);
    EXPECT_EQ(r.status, kNoSensor);
    std::vector<std::string> expected = c.lines;
    expected.push_back("No sensors were found for the given datatypes");
    EXPECT_THAT(Lines(r.out), ElementsAreArray(expected));
  }
  // One good datatype is enough to stream.
  testkit::Result r = Wendle({"-t", "1", "baro", "gyro.2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Lines(r.out), AllOf(::testing::Contains("Unable to find baro.s"),
                                  ::testing::Contains("Sampling from sensor type gyro.2.s: Gyro 2.")));
}

// Multi mode keeps what single mode would choose among: "accel.0" yields both sensors with index
// 0, and "accel.sensor_temperature" follows all three accels. Two of those are named bmi and reach
// uid 4 twice, which the set stores once; it also orders uid 4 before uid 5 although the icm
// parent is searched first.
TEST_F(WendleTest, ListerMatchesEverySensorOfASelector) {
  Hub(SelectorHub());
  // Builds the printed form of a UID from the default high half 0x100 and a low half padded to its
  // last twelve hex digits.
  auto uid = [](int low) {
    char text[64];
    std::snprintf(text, sizeof text, "00000000-0000-0100-0000-%012x", low);
    return std::string(text);
  };
  // With -c before accel, both gyros still appear, so the filter holds for the next selector
  // alone. A selector without matches adds nothing and leaves the status 0.
  struct {
    std::vector<std::string> args;
    std::vector<std::string> uids;
  } cases[] = {
      {{"list", "accel"}, {uid(1), uid(2), uid(3)}},
      {{"list", "accel.0"}, {uid(2), uid(3)}},
      {{"list", "-c", "accel", "gyro"}, {uid(3), uid(8), uid(9)}},
      {{"list", "-s", "accel"}, {uid(1), uid(2)}},
      {{"list", "accel.sensor_temperature"}, {uid(4), uid(5)}},
      {{"list", "accel.0.sensor_temperature"}, {uid(4)}},
      {{"list", "gyro.sensor_temperature"}, {}},
      {{"list", "baro", "camera_vsync.1"}, {uid(7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::Result r = Wendle(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(Matching(r.out, "00000000-"), ElementsAreArray(c.uids));
  }
}

// ---------------------------------------------------------------- list

TEST_F(WendleTest, ListAllGroupsPhysicalSensorsByName) {
  // Checks grouping, order and filtering in one listing. Groups sort by character code, which puts
  // Zeta before bmi. The bmi camera_vsync entries with 2, 0, no index and 1 merge into
  // camera_vsync.1.2: indices are sorted, and 0 or a missing one adds no suffix. gravity and
  // rotation are dropped because they are not marked physical, and pressure because it has no
  // name.
  Hub(Sensor(1, "camera_vsync", "name: \"bmi\" hw_id: 2 physical_sensor: true") +
      Sensor(2, "accel", "name: \"bmi\" hw_id: 0 physical_sensor: true") +
      Sensor(3, "camera_vsync", "name: \"bmi\" hw_id: 0 physical_sensor: true") +
      Sensor(4, "camera_vsync", "name: \"bmi\" physical_sensor: true") +
      Sensor(5, "camera_vsync", "name: \"bmi\" hw_id: 1 physical_sensor: true") +
      Sensor(6, "gyro", "name: \"Zeta\" hw_id: 3 physical_sensor: true") +
      Sensor(7, "ambient_light", "name: \"Zeta\" physical_sensor: true") +
      Sensor(8, "gravity", "name: \"bmi\" physical_sensor: false") + Sensor(9, "rotation", "name: \"bmi\"") +
      Sensor(10, "pressure", "physical_sensor: true") +
      Sensor(11, "humidity", "name: \"Alpha\" physical_sensor: true"));
  testkit::Result r = Wendle({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Alpha\n  humidity\n\n"
            "Zeta\n  ambient_light\n  gyro.3\n\n"
            "bmi\n  accel\n  camera_vsync.1.2\n\n");
  EXPECT_EQ(r.err, "");
  // Options alone still list everything.
  EXPECT_EQ(Wendle({"list", "-c"}).out, r.out);
}

// The expected block starts with type, vendor and the two names; the other labels follow in
// character-code order, not in the order of the description, which is why PHYS_SNS_TESTS comes
// after PHYSICAL_SENSOR. The UID prints its high half first. Fractions such as 0.125 and -0.25 are
// exact in binary, so six decimals show them unrounded.
TEST_F(WendleTest, ListPrintsEveryAttributeOfASelectedSensor) {
  Hub(Sensor(0x0123456789abcdefULL, "accel",
             "name: \"bmi_accel\" display_name: \"BMI accel\" vendor: \"Bosk\" "
             "stream_type: 0 hw_id: 4 physical_sensor: true available: true "
             "rates: 5 rates: 50.5 ranges { min: -16 max: 16 } ranges { min: -8 max: 8 } "
             "resolutions: 0.5 placement: 1 placement: -0.25 api: \"sns_accel.proto\" "
             "api: \"sns_std.proto\" op_modes: \"LPM\" op_modes: \"NORMAL\" "
             "active_current: 150 active_current: 25 sleep_current: 3 version: 65536 "
             "fifo_size: 1024 event_size: 12 dri: true stream_sync: false dynamic: false "
             "rigid_body: 1 physical_sensor_tests: 0 physical_sensor_tests: 2 "
             "selected_range { min: -4 max: 4 } selected_resolution: 0.125 "
             "additional_low_latency_rates: 400 passive_request: true",
             0xfedcba9876543210ULL) +
      Sensor(2, "gyro", "available: false rigid_body: 7 stream_type: 9") +
      Sensor(3, "mag", "rigid_body: 2 stream_type: 2"));
  testkit::Result r = Wendle({"list", "accel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "fedcba98-7654-3210-0123-456789abcdef\n"
            "TYPE              accel\n"
            "VENDOR            Bosk\n"
            "NAME              bmi_accel\n"
            "DISPLAY_NAME      BMI accel\n"
            "ACTIVE_CURRENT    [ 150 25 ]\n"
            "API               [ \"sns_accel.proto\" \"sns_std.proto\" ]\n"
            "AVAILABLE         true\n"
            "DRI               true\n"
            "DYNAMIC           false\n"
            "EVENT_SIZE        12\n"
            "FIFO_SIZE         1024\n"
            "HW_ID             4\n"
            "LOW_LAT_RATES     [ 400.000000 ]\n"
            "OP_MODES          [ \"LPM\" \"NORMAL\" ]\n"
            "PASSIVE_REQUEST   true\n"
            "PHYSICAL_SENSOR   true\n"
            "PHYS_SNS_TESTS    [ 0 2 ]\n"
            "PLACEMENT         [ 1.000000 -0.250000 ]\n"
            "RANGES            [ (-16.000000, 16.000000) (-8.000000, 8.000000) ]\n"
            "RATES             [ 5.000000 50.500000 ]\n"
            "RESOLUTIONS       [ 0.500000 ]\n"
            "RIGID_BODY        KEYBOARD\n"
            "SELECTED_RANGE    (-4.000000, 4.000000)\n"
            "SEL_RESOLUTION    0.125000\n"
            "SLEEP_CURRENT     3\n"
            "STREAM_SYNC       false\n"
            "STREAM_TYPE       STREAMING\n"
            "VERSION           65536\n"
            "\n");
  // Unknown enumerations, and a sensor with only a few attributes.
  r = Wendle({"list", "gyro", "mag"});
  EXPECT_EQ(r.status, 0);
  // The unlisted numbers 7 and 9 on gyro must print as <unknown> and not stop the listing; mag's
  // two values of 2 show that each attribute has its own names.
  EXPECT_THAT(Lines(r.out), ::testing::IsSupersetOf({"RIGID_BODY        <unknown>", "STREAM_TYPE       <unknown>",
                                                     "RIGID_BODY        EXTERNAL", "STREAM_TYPE       SINGLE_OUTPUT",
                                                     "AVAILABLE         false"}));
}

// uid 1 is found but cannot be printed, so one line takes the place of its block and uid 2 still
// follows. gyro loses its attribute replies from the start: its lookup fails and prints nothing.
// The first failure, -110, becomes the status 146.
TEST_F(WendleTest, ListGoesOnPastSensorsWithoutAttributes) {
  // uid 1 answers the lookup's attribute read but not the lister's.
  Hub(Sensor(1, "accel", "name: \"a\" physical_sensor: true reply { msg_id: 1 nth: 2 drop: true }") +
      Sensor(2, "accel", "name: \"b\" hw_id: 1 physical_sensor: true") +
      Sensor(3, "gyro", "name: \"c\" physical_sensor: true reply { msg_id: 1 drop: true }"));
  testkit::Result r = Wendle({"list", "accel", "gyro"});
  EXPECT_EQ(r.status, 256 - 110);
  EXPECT_EQ(r.out,
            "No attributes for 00000000-0000-0100-0000-000000000001\n"
            "\n"
            "00000000-0000-0100-0000-000000000002\n"
            "TYPE              accel\n"
            "NAME              b\n"
            "AVAILABLE         true\n"
            "HW_ID             1\n"
            "PHYSICAL_SENSOR   true\n"
            "STREAM_TYPE       STREAMING\n"
            "\n");
  EXPECT_EQ(r.err, "");
  // Without selectors a sensor whose attributes do not load is left out.
  r = Wendle({"list"});
  // In a fresh run uid 1's first read succeeds again, so "a" is listed; gyro is left out, and this
  // time that does not affect the status.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a\n  accel\n\nb\n  accel.1\n\n");
}

// ---------------------------------------------------------------- streaming

// The summary's measured time and rate vary; everything else is exact.
std::string Steady(const std::string& out) {
  // Replaces the two figures that depend on measured time. The average period is left alone
  // because it comes from the hub's timestamps.
  std::string s = std::regex_replace(out, std::regex("Time: [0-9.]+ seconds"), "Time: T seconds");
  return std::regex_replace(s, std::regex("@ ~[0-9.]+ Hz"), "@ ~R Hz");
}

// The journal grows over the runs of a test until ClearJournal, so counts span earlier runs too. A
// trailing space in what closes a number: "rate=10 " does not match rate=100.
std::vector<std::string> Requests(const testkit::Device& dev, const std::string& what) {
  std::vector<std::string> out;
  for (const std::string& line : dev.JournalOf("hub"))
    if (line.find("request ") == 0 && line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

// Sample k holds k, 2k and 1. The first ten values of k add up to 55 and their squares to 385, so
// the mean is 5.5 and the deviation the root of (385 - 302.5) / 9, which is 3.027650; the second
// column doubles both, and the constant third has deviation 0.
TEST_F(WendleTest, SampleLimitStopsTheStreamAndSummarises) {
  std::vector<std::vector<float>> samples;
  for (int k = 1; k <= 12; ++k) samples.push_back({float(k), float(2 * k), 1});
  // All twelve arrive in one envelope: the rest after the tenth is dropped.
  Hub(Sensor(1, "accel", "name: \"bmi\" display_name: \"BMI accel\" rates: 10 " + Samples(samples)));
  testkit::Result r = Wendle({"-n", "10", "accel"});
  EXPECT_EQ(r.status, 0);
  std::string expected =
      "Auto-selected 10.0 Hz sample rate for accel.s\n"
      "Sampling from sensor type accel.s: BMI accel.\n";
  for (int k = 1; k <= 10; ++k)
    expected += "TS: " + std::to_string(k * 250000000L) + " Data: " + std::to_string(k) + ".000000 " +
                std::to_string(2 * k) + ".000000 1.000000\n";
  expected +=
      "\nTime: T seconds\n"
      "accel.s 10 samples @ ~R Hz, average period = 250000000\n"
      "\nAverage:\n"
      "accel.s  5.500000 11.000000 1.000000\n"
      "\nStandard Deviation:\n"
      "accel.s  3.027650 6.055301 0.000000\n";
  EXPECT_EQ(Steady(r.out), expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Requests(dev, "type=accel msg=513 rate=10 ").size(), 1u);
  EXPECT_EQ(Requests(dev, "type=accel msg=10 ").size(), 1u);
}

// -n stands before both datatypes, so each gets a limit of 10. accel, with twelve samples, reaches
// it at 10 * 250000000 ns; gyro has three and cannot, and may even be cut off before its envelope
// arrives, hence the upper bound. Both still get their disable request.
TEST_F(WendleTest, SeveralSensorsArePrefixedAndTheFirstLimitEndsTheStream) {
  std::vector<std::vector<float>> many, few;
  for (int k = 1; k <= 12; ++k) many.push_back({float(k)});
  for (int k = 1; k <= 3; ++k) few.push_back({0.5f});
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples(many)) +
      Sensor(2, "gyro", "name: \"g\" rates: 10 " + Samples(few)));
  testkit::Result r = Wendle({"-t", "5", "-n", "10", "accel", "gyro"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Matching(r.out, "Sensor: accel.s TS: ").size(), 10u);
  EXPECT_LE(Matching(r.out, "Sensor: gyro.s TS: ").size(), 3u);
  EXPECT_THAT(r.out, HasSubstr("Sensor: accel.s TS: 2500000000 Data: 10.000000\n"));
  EXPECT_THAT(Lines(r.out), ::testing::Contains(::testing::StartsWith("accel.s 10 samples @ ~")));
  EXPECT_EQ(Requests(dev, "msg=10 ").size(), 2u);

  // A count given between the datatypes limits only the later one: accel
  // shows its whole envelope or, when gyro ended the stream first, nothing.
  r = Wendle({"accel", "-n", "2", "gyro"});
  EXPECT_EQ(r.status, 0);
  // With no -t, this run waits on the condition variable and ends by gyro's limit of 2, which
  // leaves its third sample unprinted.
  EXPECT_EQ(Matching(r.out, "Sensor: gyro.s TS: ").size(), 2u);
  EXPECT_THAT(Matching(r.out, "Sensor: accel.s TS: ").size(), ::testing::AnyOf(0u, 12u));
}

// Reaching 5 samples wakes the timed wait. The count is a lower bound, since an envelope that
// arrives before the disable takes effect still prints; 10000 is what 1000 s at 10 Hz would give.
TEST_F(WendleTest, SampleLimitEndsATimedWaitEarly) {
  // A looping script would fill all the (simulated) 1000 s at 10 Hz.
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 loop: true " + Samples({{1}})));
  testkit::Result r = Wendle({"-t", "1000", "-n", "5", "accel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(Matching(r.out, "TS: ").size(), 5u);
  EXPECT_LT(Matching(r.out, "TS: ").size(), 10000u);

  // The other way round: the time ends the stream before any count is met.
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 loop: true " + Samples({{1}})) +
      Sensor(2, "gyro", "name: \"g\" rates: 10 loop: true " + Samples({{2}})));
  // 2 s at 10 Hz give 20 samples each, short of 100, and the timeout itself counts as success.
  r = Wendle({"-t", "2", "-n", "100", "accel", "gyro"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Lines(r.out), ::testing::IsSupersetOf({::testing::StartsWith("accel.s 20 samples @ ~"),
                                                     ::testing::StartsWith("gyro.s 20 samples @ ~")}));
}

// accel offers 0, 50 and 5 and gets the lowest positive one; gyro lists none and mag just 0, so
// both fall back to 1 Hz. -r comes after those three and applies to pressure alone, which is asked
// for 20 Hz though it lists 5.
TEST_F(WendleTest, RateChoiceAndPassiveScope) {
  Hub(Sensor(1, "accel", "name: \"a\" rates: 0 rates: 50 rates: 5") + Sensor(2, "gyro", "name: \"g\"") +
      Sensor(3, "mag", "name: \"m\" rates: 0") + Sensor(4, "pressure", "name: \"p\" rates: 5"));
  testkit::Result r = Wendle({"-t", "1", "-p", "accel", "gyro", "mag", "-r", "20", "pressure"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Lines(r.out), ::testing::IsSupersetOf({"Auto-selected 5.0 Hz sample rate for accel.s",
                                                     "Unable to retrieve supported rates for gyro.s",
                                                     "Unable to retrieve supported rates for mag.s"}));
  // Either rate notice would end in "pressure.s" and a newline; the sampling and summary lines go
  // on after the name, so they do not match.
  EXPECT_THAT(r.out, Not(HasSubstr("pressure.s\n")));
  // Passive applies to the next datatype only.
  EXPECT_EQ(Requests(dev, "type=accel msg=513 rate=5 passive ").size(), 1u);
  EXPECT_EQ(Requests(dev, " passive").size(), 1u);
  EXPECT_EQ(Requests(dev, "type=gyro msg=513 rate=1 ").size(), 1u);
  EXPECT_EQ(Requests(dev, "type=mag msg=513 rate=1 ").size(), 1u);
  EXPECT_EQ(Requests(dev, "type=pressure msg=513 rate=20 ").size(), 1u);
}

// 2e-38 is a tiny but positive float, so it is sent as given and not replaced by an automatic
// rate. In the second part, 2^64 - 1 ticks at 19.2 MHz are about 9.6e20 ns, beyond the 9.2e18 that
// a signed 64-bit count holds, so the printed timestamp stops at the maximum.
TEST_F(WendleTest, ExtremeRatesAndTimestampsStayInRange) {
  // A rate whose period does not fit the hub clock streams nothing within the time limit.
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples({{1}, {2}})));
  testkit::Result r = Wendle({"-r", "2e-38", "-t", "1", "accel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Matching(r.out, "TS: ").empty()) << r.out;
  EXPECT_EQ(Requests(dev, "type=accel msg=513 rate=2e-38 ").size(), 1u);

  // The last hub tick is later than signed nanoseconds reach: it saturates.
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 script { sample { timestamp: 18446744073709551615 value: 1 } }"));
  r = Wendle({"-n", "1", "accel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Lines(r.out), ::testing::Contains("TS: 9223372036854775807 Data: 1.000000"));
}

// The sensor lists a rate, yet with -c no rate is chosen, announced or printed in the summary, and
// the request is 514 instead of 513. Event type 1 gives the first value 0, and the raw reading
// follows. A single sample has a mean but no deviation, so that heading stays empty.
TEST_F(WendleTest, OnChangeSensorsAreRequestedWithoutRate) {
  Hub(Sensor(1, "proximity",
             "name: \"p\" stream_type: 1 rates: 10 " + ReplyEvent(514, 769, kQuarter, "sns_proximity_event",
                                                                  "proximity_event_type: 1 raw_adc: 40 status: 3")));
  testkit::Result r = Wendle({"-t", "1", "-c", "proximity"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Steady(r.out),
            "Sampling from sensor type proximity.c: p.\n"
            "TS: 250000000 Data: 0.000000 40.000000\n"
            "\nTime: T seconds\n"
            "proximity.c 1 samples\n"
            "\nAverage:\n"
            "proximity.c  0.000000 40.000000\n"
            "\nStandard Deviation:\n");
  EXPECT_EQ(Requests(dev, "type=proximity msg=514").size(), 1u);
  EXPECT_EQ(Requests(dev, "type=proximity msg=10").size(), 1u);
}

TEST_F(WendleTest, EventKindsAndTheAccuracyFilter) {
  auto event = [](uint32_t id, int k, const std::string& type, const std::string& text) {
    std::ostringstream s;
    s << " event { msg_id: " << id << " timestamp: " << k * kQuarter << " payload_type: \"" << type
      << "\" payload_text: \"" << text << "\" }";
    return s.str();
  };
  // Like event, but with raw bytes. A lone ff is an unfinished varint, so protobuf parsing fails
  // whatever the message type.
  auto raw = [](uint32_t id, int k, const std::string& hex) {
    std::ostringstream s;
    s << " event { msg_id: " << id << " timestamp: " << k * kQuarter << " payload_hex: \"" << hex << "\" }";
    return s.str();
  };
  // With -a 2, events 1 and 4 are dropped for low accuracy; activity, inactivity and vsync events
  // have no accuracy check. Id 999 and the rate event leave no line in this run. Of the
  // undecodable events 11 to 16, only activity and inactivity are reported.
  const std::string reply =
      "reply { msg_id: 514" + event(769, 1, "sns_proximity_event", "proximity_event_type: 0 raw_adc: 7 status: 1") +
      event(769, 2, "sns_proximity_event", "proximity_event_type: 0 raw_adc: 77 status: 2 values: 1.5 values: -2") +
      event(769, 3, "sns_proximity_event", "proximity_event_type: 1 raw_adc: 9 status: 3") +
      event(1025, 4, "sns_std_sensor_event", "data: 3 status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_LOW") +
      event(1025, 5, "sns_std_sensor_event", "data: 3 status: SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_MEDIUM") +
      event(778, 6, "sns_activity_event", "value: 4") + event(779, 7, "sns_inactivity_event", "value: 2") +
      event(1041, 8, "sns_camera_vsync_interrupt_info", "frame_id: 7 timestamp: 1000 interrupt_count: 3") +
      event(768, 9, "sns_std_sensor_physical_config_event", "sample_rate: 25") +
      event(999, 10, "sns_std_sensor_event", "data: 1") + raw(778, 11, "ff") + raw(779, 12, "ff") +
      raw(1025, 13, "ff") + raw(769, 14, "ff") + raw(1041, 15, "ff") + raw(768, 16, "ff") + " }";
  Hub(Sensor(1, "proximity", "name: \"p\" stream_type: 1 " + reply));
  testkit::Result r = Wendle({"-t", "1", "-a", "2", "-c", "proximity"});
  EXPECT_EQ(r.status, 0);
  // Six events were counted. The first column is 21 / 6 = 3.5. Later columns are divided by six as
  // well although fewer events fill them: 1.5 + 3 in the third gives 0.75, and the lone -2 in the
  // fourth gives -0.333333.
  EXPECT_EQ(Steady(r.out),
            "Sampling from sensor type proximity.c: p.\n"
            "TS: 500000000 Data: 5.000000 77.000000 1.500000 -2.000000\n"
            "TS: 750000000 Data: 0.000000 9.000000\n"
            "TS: 1250000000 Data: 3.000000\n"
            "TS: 1500000000 Data: 4.000000\n"
            "TS: 1750000000 Data: 2.000000\n"
            "TS: 2000000000 Data: 7.000000 1000.000000 3.000000\n"
            "failed to parse received activity event\n"
            "failed to parse received inactivity event\n"
            "\nTime: T seconds\n"
            "proximity.c 6 samples\n"
            "\nAverage:\n"
            "proximity.c  3.500000 181.000000 0.750000 -0.333333\n"
            "\nStandard Deviation:\n"
            "proximity.c  2.428992 402.354073 1.254990 0.816497\n");

  // The rate event speaks only for streaming sensors, the unexpected id
  // only in debug output.
  Hub(Sensor(1, "accel",
             "name: \"a\" rates: 10 "
             "reply { msg_id: 513" +
                 event(768, 1, "sns_std_sensor_physical_config_event", "sample_rate: 25") +
                 event(768, 2, "sns_std_sensor_physical_config_event", "sample_rate: 10") +
                 event(999, 3, "sns_std_sensor_event", "data: 1") + " }"));
  r = Wendle({"-v", "3", "-t", "1", "accel"});
  EXPECT_EQ(r.status, 0);
  // 25 Hz differs from the 10 Hz requested and is reported; the second rate event confirms 10 and
  // must stay silent.
  EXPECT_THAT(Lines(r.out), ::testing::IsSupersetOf(
                                {"accel.s -n0 -r10.0", "Configured accel.s for 25.0 Hz", "Unexpected message id 999"}));
  EXPECT_THAT(r.out, Not(HasSubstr("for 10.0 Hz")));
  EXPECT_THAT(Wendle({"-t", "1", "accel"}).out, Not(HasSubstr("Unexpected")));
}

// Each sensor measures deltas against its own last timestamp, so its first is 0: gyro starts at
// quarter 3 yet shows 0, not a difference to accel. The average period of accel is (750000000 -
// 250000000) / 2.
TEST_F(WendleTest, DiffsOneSampleAndIdenticalSamples) {
  // Sums over a hundred values of 0.1f pick up rounding; without the clamp in PrintSummary, the
  // square root of a negative number would print as nan.
  std::vector<std::vector<float>> same(100, {0.1f});
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples({{1}, {2}, {4}})) +
      Sensor(2, "gyro", "name: \"g\" rates: 10 " + Samples({{6}}, 3)) +
      Sensor(3, "mag", "name: \"m\" rates: 10 " + Samples(same)));
  testkit::Result r = Wendle({"-d", "-t", "1", "accel"});
  EXPECT_THAT(Matching(r.out, "TS: "),
              ElementsAre("TS: 250000000 Delta: 0 Data: 1.000000", "TS: 500000000 Delta: 250000000 Data: 2.000000",
                          "TS: 750000000 Delta: 250000000 Data: 4.000000"));
  EXPECT_THAT(Lines(r.out), ::testing::Contains(::testing::MatchesRegex("accel.s 3 samples @ ~[0-9.]+ Hz, "
                                                                        "average period = 250000000")));

  // With several sensors each keeps its own deltas behind its prefix.
  r = Wendle({"-t", "1", "--diff", "gyro", "accel"});
  EXPECT_THAT(Matching(r.out, "Sensor: accel.s "),
              ElementsAre("Sensor: accel.s TS: 250000000 Delta: 0 Data: 1.000000",
                          "Sensor: accel.s TS: 500000000 Delta: 250000000 Data: 2.000000",
                          "Sensor: accel.s TS: 750000000 Delta: 250000000 Data: 4.000000"));
  EXPECT_THAT(Matching(r.out, "Sensor: gyro.s "), ElementsAre("Sensor: gyro.s TS: 750000000 Delta: 0 Data: 6.000000"));
  EXPECT_THAT(Matching(r.out, "TS: "), ::testing::IsEmpty());

  // One sample leaves out the average period and the deviation line, both of which divide by count
  // - 1.
  r = Wendle({"-t", "1", "gyro"});
  EXPECT_THAT(Steady(r.out), ::testing::EndsWith("gyro.s 1 samples @ ~R Hz\n"
                                                 "\nAverage:\ngyro.s  6.000000\n"
                                                 "\nStandard Deviation:\n"));

  // Rounding would give a negative variance here.
  r = Wendle({"-t", "1", "mag"});
  EXPECT_THAT(r.out, ::testing::EndsWith("\nAverage:\nmag.s  0.100000\n"
                                         "\nStandard Deviation:\nmag.s  0.000000\n"));
}

// The sensors are picked for the level of their notices: accel's automatic rate is logged at 2 and
// gyro's missing rates at 1, while the configuration line needs 3 and the OnEvent arrows show at
// 4. Level 1 thus keeps the gyro line and loses the accel one.
TEST_F(WendleTest, VerbositySetBeforeTheFirstDatatype) {
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples({{1}})) + Sensor(2, "gyro", "name: \"g\""));
  struct {
    std::vector<std::string> args;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {{"-t", "1", "accel", "gyro"},
       {"Auto-selected 10.0 Hz sample rate for accel.s", "Unable to retrieve supported rates for gyro.s"},
       {"accel.s -n0 -r10.0", "--> OnEvent"}},
      {{"-v", "1", "-t", "1", "accel", "gyro"},
       {"Unable to retrieve supported rates for gyro.s"},
       {"Auto-selected 10.0 Hz sample rate for accel.s"}},
      {{"-v", "4", "-t", "1", "accel"}, {"accel.s -n0 -r10.0", "--> OnEvent", "<-- OnEvent"}, {}},
      // Too late: the level is set before anything is added.
      {{"-t", "1", "accel", "-v", "4", "gyro"}, {}, {"--> OnEvent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::Result r = Wendle(c.args);
    EXPECT_EQ(r.status, 0);
    for (const std::string& line : c.shown) EXPECT_THAT(Lines(r.out), ::testing::Contains(line));
    for (const std::string& line : c.hidden) EXPECT_THAT(Lines(r.out), Not(::testing::Contains(line)));
  }
}

// Names from the hub and a selector from the command line contain printf conversions. They must
// come out as typed; used as a format string, %n would write through a missing argument and %s
// would read one.
TEST_F(WendleTest, HubNamesArePrintedAsText) {
  Hub(Sensor(1, "accel", "name: \"%s%n\" display_name: \"%n%s%x\" rates: 10 " + Samples({{1}})));
  testkit::Result r = Wendle({"-t", "1", "accel", "%n%s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Lines(r.out),
              ::testing::IsSupersetOf({"Sampling from sensor type accel.s: %n%s%x.", "Unable to find %n%s.s"}));
  r = Wendle({"list", "accel"});
  EXPECT_THAT(Lines(r.out), ::testing::Contains("NAME              %s%n"));
}

// ---------------------------------------------------------------- signals and faults

// Waits until wendle's own log file holds the text: what it says goes there
// too, so it shows how far a running stream got.
bool AwaitLog(const testkit::Device& dev, const std::string& text) {
  // Polls, since the process writes the file while the test runs; false means that the text did
  // not turn up in time.
  return testkit::Eventually(
      [&] { return dev.Read("/data/app-ephemeral/wendle.log").find(text) != std::string::npos; });
}

// A case waits for the last scripted sample before it signals, which fixes the summary: 1 and 3
// have mean 2 and deviation sqrt((10 - 8) / 1) = 1.414214. In "accel -n 1" the limit comes after
// its datatype, and -n 0 means no limit, so both streams need the signal.
TEST_F(WendleTest, SignalsEndAnUnlimitedStream) {
  Hub(Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples({{1}, {3}})));
  struct {
    int signal;
    std::vector<std::string> args;
  } cases[] = {
      {SIGINT, {"accel"}},
      {SIGHUP, {"accel"}},
      // A count no sensor carries cannot end the stream either.
      {SIGINT, {"accel", "-n", "1"}},
      {SIGHUP, {"-n", "0", "accel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // An old log would satisfy AwaitLog at once with the previous case's samples, and an old
    // journal would spoil the count of disables.
    dev.ClearJournal();
    dev.Remove("/data/app-ephemeral/wendle.log");
    testkit::Process p("wendle", c.args);
    ASSERT_TRUE(AwaitLog(dev, "Data: 3.000000\n"));
    p.Signal(c.signal);
    testkit::Result r = p.Wait(30);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(Steady(r.out), ::testing::EndsWith("accel.s 2 samples @ ~R Hz, average period = 250000000\n"
                                                   "\nAverage:\naccel.s  2.000000\n"
                                                   "\nStandard Deviation:\naccel.s  1.414214\n"));
    EXPECT_EQ(Requests(dev, "type=accel msg=10").size(), 1u);
  }
}

// The fault hits message 513 only, so the disable request still goes out. The loop covers the
// timed and the counted wait; neither may hang after a failed send, and -5 must survive the later
// disable as status 251.
TEST_F(WendleTest, FailedSendIsTheExitStatusAfterDisablesAndSummary) {
  Hub("faults { send { code: -5 msg_id: 513 } }\n" + Sensor(1, "accel", "name: \"a\" rates: 10 " + Samples({{1}})));
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "3", "accel"}, {"-n", "3", "accel"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    dev.ClearJournal();
    testkit::Result r = Wendle(args);
    EXPECT_EQ(r.status, 256 - 5);
    EXPECT_THAT(Steady(r.out), ::testing::EndsWith("\nTime: T seconds\n"
                                                   "accel.s 0 samples @ ~R Hz\n"
                                                   "\nAverage:\n"
                                                   "\nStandard Deviation:\n"));
    EXPECT_EQ(Requests(dev, "type=accel msg=10").size(), 1u);
  }

  // Without limits the failed send still waits for the operator's signal.
  dev.ClearJournal();
  testkit::Process p("wendle", {"accel"});
  // Waiting for the journal entry makes sure that the send has already failed when Running is
  // checked.
  ASSERT_TRUE(testkit::Eventually([&] { return testkit::CountContaining(dev.JournalOf("hub"), "send-failed") > 0; }));
  EXPECT_TRUE(p.Running());
  p.Signal(SIGINT);
  testkit::Result r = p.Wait(30);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 256 - 5);
  EXPECT_THAT(Steady(r.out), ::testing::EndsWith("accel.s 0 samples @ ~R Hz\n"
                                                 "\nAverage:\n"
                                                 "\nStandard Deviation:\n"));
  EXPECT_EQ(Requests(dev, "type=accel msg=10").size(), 1u);
}

}  // namespace

// The station turns the phone between runs: each run of a program plays the
// sensor's script of that run, and replies scripted for that run come first.
TEST_F(WendleTest, EachRunPlaysTheScriptOfItsRunNumber) {
  // Of the three run blocks, the first plays 1, the second is empty and falls back to the sensor's
  // own script with 9, and the third plays 3. The fourth launch, number 3, plays 1 again, so the
  // blocks repeat from the start.
  Hub(Sensor(1, "accel",
             "name: \"bmi\" rates: 10 " + Samples({{9}}) + " run { " + Samples({{1}}) + " } run { } run { " +
                 Samples({{3}}) + " }"));
  auto data = [](const testkit::Result& r) { return Matching(r.out, "TS: "); };
  std::vector<std::string> seen;
  for (int k = 0; k < 4; ++k) {
    testkit::Result r = Wendle({"-n", "1", "accel"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(data(r).size(), 1u) << r.out;
    seen.push_back(data(r)[0]);
  }
  // A run without a script of its own keeps the sensor's.
  EXPECT_EQ(seen, (std::vector<std::string>{"TS: 250000000 Data: 1.000000", "TS: 250000000 Data: 9.000000",
                                            "TS: 250000000 Data: 3.000000", "TS: 250000000 Data: 1.000000"}));
  // The file holds the number of the next run: four launches have used 0 to 3.
  EXPECT_EQ(dev.Read("/sim/hub_run"), "4\n");
  std::vector<std::string> runs;
  for (const std::string& line : dev.JournalOf("hub"))
    if (line.rfind("run ", 0) == 0) runs.push_back(line);
  EXPECT_EQ(runs, (std::vector<std::string>{"run 0", "run 1", "run 2", "run 3"}));

  // A test chooses the run by writing the counter.
  dev.Write("/sim/hub_run", "2\n");
  testkit::Result r = Wendle({"-n", "1", "accel"});
  ASSERT_EQ(data(r).size(), 1u) << r.out;
  EXPECT_EQ(data(r)[0], "TS: 250000000 Data: 3.000000");
}
