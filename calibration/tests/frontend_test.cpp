// The command line: global options, device names, dispatch, number parsers.
#include <gtest/gtest.h>

#include <climits>

#include "calibrator.h"
#include "codes.h"
#include "hub_fixture.h"
#include "parse.h"
#include "testkit/device.h"
#include "testkit/run.h"

using namespace tarevo_test;

namespace {

// Compared as a whole with standard output for -h and with standard error after a bad option or an
// unknown command word, so a change of one word or blank in the program's help has to be repeated
// here.
const char kHelp[] =
    "Usage: tarevo [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "  Runs the sensor calibration command specified by <command>.\n"
    "\n"
    "Commands:\n"
    "\n"
    "  als              Calibrate the ambient light sensor.\n"
    "\n"
    "  baro             Calibrate the barometer.\n"
    "\n"
    "  color            Calibrate the color sensor.\n"
    "\n"
    "  imu-multipoint   Calibrate the inertial measurement unit using a 6-point\n"
    "                   procedure.\n"
    "\n"
    "  imu-thermal      Calibrate the inertial measurement unit thermal response.\n"
    "\n"
    "  mag              Calibrate the magnetometer.\n"
    "\n"
    "  mag-orient       Adjust the magnetometer orientation.\n"
    "\n"
    "  mag-softiron     Adjust the magnetometer Soft-Iron correct matrix.\n"
    "\n"
    "  mag-sensitivity  Adjust the magnetometer Current Sensitivity.\n"
    "\n"
    "  prox             Calibrate the proximity sensor.\n"
    "\n"
    "Options:\n"
    "\n"
    "  --device TYPE    Specify the device type codename to select the appropriate\n"
    "  -d TYPE          calibration algorithm. Example: palduin\n"
    "\n"
    "  --help, -h       Display usage info and exit.\n"
    "\n"
    "  --dry-run, -n    Perform a dry run of the command. This typically skips any\n"
    "                   write operations, but the interpretation may vary by\n"
    "                   command.\n"
    "\n"
    "  --quiet, -q      Do not print sample data.\n"
    "\n"
    "  --reset, -r      Reset calibration to default values.\n"
    "\n"
    "  --verbose LEVEL  Set trace message verbosity to LEVEL. All trace messages up\n"
    "  -v LEVEL         to the specified verbosity level will be output to stdout.\n"
    "                     1 = WARN\n"
    "                     2 = INFO    (default)\n"
    "                     3 = DEBUG\n"
    "                     4 = VERBOSE\n"
    "\n"
    "  --version        Display version info and exit.\n"
    "\n";

// The same first line as kHelp, but on its own: a run without a command word gets this short form
// on standard error, not the full help.
const char kUsageLine[] = "Usage: tarevo [OPTIONS] COMMAND [ARGS...]\n";

// A phone whose hub refuses connections: whatever gets past the global
// options fails with the hub's code, so these cases show they stop earlier.
class FrontEnd : public ::testing::Test {
 protected:
  // The registry sensor alone is described, since no case here gets far enough to look for another
  // one. The refusal code -111 is what later shows up as the exit status.
  void SetUp() override { dev.Write("/sim/hub.textproto", HubWith("", "connect_error: -111")); }
  testkit::Device dev;
};

// Help goes to standard output with status 0 and leaves standard error empty, the reverse of the
// error cases, and the word "bogus" after -h is never judged.
TEST_F(FrontEnd, HelpAndVersionEndBeforeTheHub) {
  auto help = testkit::Run("tarevo", {"-h", "bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kHelp);
  EXPECT_EQ(help.err, "");

  auto version = testkit::Run("tarevo", {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarevo version 20.14\n");

  // Past the options the refused connection's code is the exit status.
  auto refused = testkit::Run("tarevo", {"als", "300"});
  // An exit status keeps only the low eight bits, so -111 comes back as 145.
  EXPECT_EQ(refused.status, (-111) & 0xff);
  EXPECT_EQ(refused.out, "");
}

// Two streams are checked apart: the logged error arrives on standard output and the help text on
// standard error. A bad device name prints no help at all. Status 234 is -22 in eight bits.
TEST_F(FrontEnd, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // logged error
    std::string err;
  } cases[] = {
      {{}, "Missing command\n", kUsageLine},
      {{"--bogus", "als", "300"}, "Invalid option '?'\n", kHelp},
      {{"-x", "als"}, "Invalid option '?'\n", kHelp},
      {{"-d"}, "Invalid option '?'\n", kHelp},
      {{"-y", "1", "als", "300"}, "Invalid option 'y'\n", kHelp},
      {{"-d", "Nowhere", "als", "300"}, "Invalid device type specified: 'Nowhere'\n", ""},
      // The first bad name ends the run even when a good one follows.
      {{"-d", "nowhere", "-d", "palduin", "als"}, "Invalid device type specified: 'nowhere'\n", ""},
      {{"-n", "--", "-q"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = testkit::Run("tarevo", c.args);
    // An empty expected output marks the row that passes the options. Its real output is not
    // compared, only its status, which must be the hub's refusal and not 234.
    if (c.out.empty()) {
      // "--" ends the options: "-q" is the command word, and the hub is
      // reached (and refuses) before the word is looked at.
      EXPECT_EQ(r.status, (-111) & 0xff);
      continue;
    }
    EXPECT_EQ(r.status, 234);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The hub accepts connections here, so the run reaches the command word. The match is exact:
// another case ("ALS") or a longer word ("als2") is unknown, and the full help follows on standard
// error.
TEST(FrontEndDispatch, UnknownCommandWord) {
  testkit::Device dev;
  dev.Write("/sim/hub.textproto", HubWith(""));
  for (const char* word : {"frobnicate", "ALS", "als2"}) {
    SCOPED_TRACE(word);
    auto r = testkit::Run("tarevo", {word, "300"});
    EXPECT_EQ(r.status, 234);
    EXPECT_EQ(r.out, std::string("Unknown command '") + word + "'\n");
    EXPECT_EQ(r.err, kHelp);
  }
}

TEST(FrontEndDispatch, CommandLineGoesToTheLogFile) {
  testkit::Device dev;
  dev.Write("/sim/hub.textproto", HubWith(""));
  auto r = testkit::Run("tarevo", {"-q", "frobnicate", "a b"});
  EXPECT_EQ(r.status, 234);
  std::string log = dev.Read("/data/app-ephemeral/tarevo.log");
  // rfind with position 0 can match only at the start, so this tests that the log begins with the
  // command line. Arguments are joined with blanks and not quoted: "a b" reads like two words, and
  // a blank follows the last one.
  EXPECT_EQ(log.rfind("$ " + testkit::Bin("tarevo") + " -q frobnicate a b \n", 0), 0u) << log;
}

// A refused level is a warning, not an error: it must be the first output and the calibration
// still succeeds. In the last row "0x3" is read as 3 and stays in force after "0" is refused, so
// the debug trace appears; in the other rows it does not.
TEST(FrontEndDispatch, BadVerbosityWarnsAndTheRunGoesOn) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
    bool debug_shown;  // a level-3 trace of the run appears
  } cases[] = {
      {{"-v", "9", "als", "200"}, "Invalid verbosity '9'; using default\n", false},
      {{"--verbose", "loud", "als", "200"}, "Invalid verbosity 'loud'; using default\n", false},
      {{"-v", "0x3", "-v", "0", "als", "200"}, "Invalid verbosity '0'; using default\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::Device dev;
    dev.Write("/sim/hub.textproto", HubWith(AlsSensor(Samples({100, 100, 100, 100, 100}))));
    // Must come after the hub description, because the group is written through the hub. The scale
    // 1000 over the sensor's divisor 1000 gives a factor of 1, so the readings stay at 100.
    WriteGroup(kAlsGroup, AlsGroup(1000, false));
    auto r = testkit::Run("tarevo", c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.warning, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("ALS calibration succeeded.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Notifying ALS of completed calibration") != std::string::npos, c.debug_shown) << r.out;
  }
}

// Letter case does not matter, but blanks do: "palduin " with its trailing blank is unknown, as is
// the cut-off "p7q". Type 6 is the answer for an unknown or empty name.
TEST(DeviceNames, CodeNamesMapToDeviceTypes) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {
      {"palduin", 0}, {"PALDUIN", 0},  {"p7q7", 0},    {"Quintaro", 0}, {"o6w6", 1},    {"wenlott", 1}, {"t8", 2},
      {"hepwin", 2},  {"E2", 1},       {"brelloq", 1}, {"j9k9", 3},     {"kelvarn", 3}, {"z0", 4},      {"zumbrel", 4},
      {"y4", 5},      {"ostrinay", 5}, {"", 6},        {"palduin ", 6}, {"p7q", 6},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Calibrator::Arguments::DeviceNameToDeviceType(c.name), c.type) << "'" << c.name << "'";
}

// The integer rows fix three rules: the prefix picks the base ("0x10" is 16, "010" is 8), an empty
// text counts as 0 without error, and a number out of range gets another code than text with stray
// characters, even a trailing blank.
TEST(NumberParsers, Table) {
  struct IntCase {
    const char* text;
    int rc;
    int value;  // when rc == 0
  } ints[] = {
      {"12", 0, 12},
      {"0x10", 0, 16},
      {"010", 0, 8},
      {"-5", 0, -5},
      {"", 0, 0},
      {"2147483647", 0, INT_MAX},
      {"-2147483648", 0, INT_MIN},
      {"2147483648", kErrInvalid, 0},
      {"-2147483649", kErrInvalid, 0},
      {"12345678901234567890", kErrInvalid, 0},
      {"12ab", kErrMalformed, 0},
      {"12 ", kErrMalformed, 0},
      {"abc", kErrMalformed, 0},
  };
  for (const IntCase& c : ints) {
    // 777 is not the value of any row, so a parser that writes its result before it fails would be
    // noticed.
    int v = 777;
    EXPECT_EQ(parseInt(c.text, &v), c.rc) << c.text;
    EXPECT_EQ(v, c.rc == 0 ? c.value : 777) << c.text;
    // A null result pointer is allowed and must give the same code, which lets a caller merely
    // check a text.
    EXPECT_EQ(parseInt(c.text, nullptr), c.rc) << c.text;
  }

  struct FloatCase {
    const char* text;
    int rc;
    double value;
  } floats[] = {
      {"1e3", 0, 1000},           {"2.5", 0, 2.5},         {"", 0, 0},
      {"1.5 ", kErrMalformed, 0}, {"x", kErrMalformed, 0}, {"1e999", kErrInvalid, 0},
  };
  for (const FloatCase& c : floats) {
    // 7 plays the same part as 777 above: after a failure the variable must still hold it.
    float f = 7;
    EXPECT_EQ(parseFloat(c.text, &f), c.rc) << c.text;
    EXPECT_FLOAT_EQ(f, c.rc == 0 ? static_cast<float>(c.value) : 7.0f) << c.text;
    double d = 7;
    int drc = parseDouble(c.text, &d);
    // 1e999 overflows both; the others behave alike.
    EXPECT_EQ(drc, c.rc) << c.text;
    EXPECT_DOUBLE_EQ(d, c.rc == 0 ? c.value : 7.0) << c.text;
  }
  // 1e300 fits a double but exceeds the largest float, about 3.4e38, so the two parsers must
  // differ here; the table holds only texts on which they agree.
  double big = 0;
  EXPECT_EQ(parseDouble("1e300", &big), 0);
  EXPECT_EQ(parseFloat("1e300", nullptr), kErrInvalid);
}

}  // namespace
