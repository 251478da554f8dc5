// lurvane end to end against the simulated spectral sensor: output, exit
// status and the library calls in the journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testkit/device.h"
#include "testkit/run.h"
#include "testkit/wait.h"

namespace {

// Compared with the tool's whole output, character for character, so a change of wording or
// spacing in the tool's help has to be made here too.
const char kUsage[] =
    "USAGE: Please power on/off the device before/after the test\n"
    "       lurvane [-a] [-f [-c n]] [-e n] [-g 0xn] [-x] [-s] [-v]\n"
    "To test software flicker solution <no need to power on/off>:lurvane -V\n"
    "To test hardware flicker solution <no need to power on/off>:lurvane -B\n"
    "To power on/off the device                  : lurvane -i 1 or lurvane -i 0\n"
    "To start ALS mode and read ALS values once  : lurvane -b\n"
    "To stop capture                             : lurvane -x\n"
    "To set Exposure Time before starting ALS    : lurvane -b -e 802738\n"
    "To set Gain before starting ALS             : lurvane -b -g 0x6400\n"
    "To enable Flicker(default channel = 2)      : lurvane -f\n"
    "To enable Flicker on channel ID 2           : lurvane -f -c 2\n"
    "To set pedestal value                       : lurvane -p 5\n"
    "To read a byte                              : lurvane -R 0xAA\n"
    "To write a byte                             : lurvane -W 0xAADD, (AA - addr, DD - data)\n"
    "To print out detect flicker frequency       : lurvane -o\n"
    "To dump one second flicker data to file     : lurvane -O\n"
    "To dump flicker data to file                : lurvane -d 1000, (1000 millisecond length of data)\n"
    "To get device serial number                 : lurvane -u\n"
    "\n"
    "Bare Driver Gain Values: 0x42AB(66.67), 0x3200(50.00), 0x2154(33.33), 0x1900(25.00), 0x10AB(16.67), "
    "0x0A00(10.00), 0x0723(7.14), 0x0500(5.00), 0x0354(3.33), 0x0280(2.50), 0x01AB(1.67), 0x0140(1.25), "
    "0x0100(1.00), 0x00D4(0.83), 0x00B5(0.71), 0x0000(0)\n"
    "Bare Driver Exposure values(microseconds) : 49, 98, 196, 392, 784, 1568, 3136, 6271, 12543, 25086, 50171, "
    "100342, 200684, 401369, 802738, 1605475\n"
    "Channel ID mapping with -c cmd: R:1, G:2, B:4, CLR1:8, IR:16, CLR2:32\n"
    "Version 2.6\n";

// Follows the identification lines after -i 1, even when enabling the sensor failed, and ends with
// an empty line that belongs to the expected text.
const char kMapping[] = "Channel ID mapping: R:1, G:2, B:4, CLR1:8, IR:16, CLR2:32\n\n";

// The text for the ALS values that Sensor() writes, so the two have to change together. The number
// in brackets is the value shifted right by eight bits: 0x5000 gives 80, raw 0x10 gives 0 and
// 0xFFFFFFFF gives 16777215.
const char kAlsLines[] =
    " Red : 0x100 (1), raw: 0x10 (0)\n"
    " Green : 0x200 (2), raw: 0x20 (0)\n"
    " Blue : 0x300 (3), raw: 0x300 (3)\n"
    " CLR1 : 0x400 (4), raw: 0x400 (4)\n"
    " IR : 0x500 (5), raw: 0x5000 (80)\n"
    " CLR2 : 0xFFFFFFFF (16777215), raw: 0x0 (0)\n"
    "\n\n";

// Drives the real command line against a simulator that is steered and observed through files. A
// test writes the sensor's configuration with Sensor(), runs the tool, then compares its output
// and the journal of library calls. googletest builds a new fixture for each test, so tests do not
// share the device object.
class LurvaneTest : public ::testing::Test {
 protected:
  // A powered sensor with known ALS values unless a test says otherwise.
  void Sensor(const std::string& extra = "", bool powered = true) const {
    // Only the configuration is written here. The journal and the power state left by an earlier
    // run stay as they are, so a test that depends on either clears it itself. The extra text goes
    // last and can add faults or further fields to the same message.
    dev.Write("/sim/spectral.textproto", std::string("registers_hex: \"70 bb\" uid: \"SN42\"\n") +
                                             (powered ? "powered: true\n" : "") +
                                             "als { value: [0x100, 0x200, 0x300, 0x400, 0x500, 0xFFFFFFFF]"
                                             " raw: [0x10, 0x20, 0x300, 0x400, 0x5000, 0] }\n" +
                                             extra);
  }
  // Gives back the exit status, so it suits only runs that end by themselves; the interrupt test
  // starts a testkit::Process instead.
  testkit::Result Lurvane(const std::vector<std::string>& args) const { return testkit::Run("lurvane", args); }
  // The library calls as journalled, without their results.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (std::string line : dev.JournalOf("spectral")) {
      // A line without an arrow is kept whole, because substr accepts npos as a length.
      // "VD6281_Stop mode=2 -> 0" becomes "VD6281_Stop mode=2".
      auto arrow = line.find(" -> ");
      out.push_back(line.substr(0, arrow));
    }
    return out;
  }
  // Drops the arguments as well, for tests that check only the order or number of calls:
  // "VD6281_Start mode=1 channel=2" becomes "VD6281_Start", and a bare "Create" stays as it is.
  std::vector<std::string> CallNames() const {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }
  // Matches from the start of the full journal line, result included, so a caller can also pin the
  // result by writing the prefix as far as "-> 0".
  bool Journalled(const std::string& prefix) const {
    for (const std::string& line : dev.JournalOf("spectral"))
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Needed when the tool runs alongside the test: the journal is the sign that it has reached a
  // certain call, so it is read again until the call turns up.
  bool WaitForCall(const std::string& prefix) const {
    return testkit::Eventually([&] { return Journalled(prefix); });
  }

  testkit::Device dev;
};

using Strings = std::vector<std::string>;

// The journal must hold Create and nothing after it, so a rejected option ends the run without the
// Term and Destroy of a normal end. The case with -b before -h shows that a valid option ahead of
// a bad one is not carried out either.
TEST_F(LurvaneTest, RejectedOptionsPrintTheUsageAndExitWithOne) {
  Sensor();
  // -v is shown in the usage but not accepted.
  for (const Strings& args : {Strings{"-h"}, Strings{"-r"}, Strings{"-v"}, Strings{"-q"}, Strings{"-b", "-h"}}) {
    // The exact comparison with a single Create holds only if the calls of the previous round are
    // gone.
    dev.ClearJournal();
    testkit::Result r = Lurvane(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, kUsage) << args[0];
    EXPECT_EQ(CallNames(), Strings{"Create"}) << args[0];
  }
}

// The same usage text as for a rejected option, but with status 0 and with the sensor released in
// the normal way.
TEST_F(LurvaneTest, NoOptionPrintsTheUsageAndOnlyReleasesTheSensor) {
  Sensor();
  testkit::Result r = Lurvane({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(CallNames(), (Strings{"Create", "VD6281_Term", "Destroy"}));
  // Accepted options that do nothing else.
  dev.ClearJournal();
  // The value 2 for -i is neither on nor off, so no enable call may appear in the journal.
  r = Lurvane({"-k", "-s", "-S", "-x", "-i", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CallNames(), (Strings{"Create", "VD6281_Term", "Destroy"}));
}

// The first register byte is reported as the device and the second as the revision, each looked up
// on its own. Every run is also expected to print the channel mapping, including the one where
// neither byte is known.
TEST_F(LurvaneTest, PowerOnIdentifiesTheSensor) {
  struct Case {
    std::string registers;
    std::string lines;
  };
  // Both 0x70 and 0x75 are known devices with different names. The last case has an unknown value
  // in both places and shows that the revision is printed without padding, 01 as 0x1.
  const Case cases[] = {
      {"75 aa", "Quorrin - Golden/GO1 variant (0x75), cut1.0 (0xaa)\n"},
      {"70 ab", "Quorrin - Golden variant (0x70), cut1.1 (0xab)\n"},
      {"70 ba", "Quorrin - Golden variant (0x70), cut2.0 (0xba)\n"},
      {"70 bb", "Quorrin - Golden variant (0x70), cut2.1 (0xbb)\n"},
      {"75 bc", "Quorrin - Golden/GO1 variant (0x75), cut2.2(vd6282) (0xbc)\n"},
      {"71 01", "Quorrin device not detected : deviceId = 0x71\nQuorrin revision unknown: revisionId = 0x1\n"},
  };
  for (const Case& c : cases) {
    // Power state outlives a run in this file, so without the removal every case after the first
    // would start with a sensor that is already on.
    dev.Remove("/sim/spectral_state.textproto");
    dev.Write("/sim/spectral.textproto", "registers_hex: \"" + c.registers + "\"\n");
    testkit::Result r = Lurvane({"-i", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n\nvd6281 enabled\n" + c.lines + kMapping) << c.registers;
  }
  // The state file shows that the power really changed, which the printed line alone would not
  // prove.
  EXPECT_NE(dev.Read("/sim/spectral_state.textproto").find("powered: true"), std::string::npos);

  testkit::Result r = Lurvane({"-i", "0"});
  EXPECT_EQ(r.out, "\n\nvd6281 diabled\n\n");
  EXPECT_EQ(dev.Read("/sim/spectral_state.textproto").find("powered: true"), std::string::npos);
}

// Neither a failed enable nor a failed init stops the later steps: the registers are still read,
// the mapping is still printed and the exit status stays 0.
TEST_F(LurvaneTest, PowerFailuresAreReportedAndTheRunGoesOn) {
  // Failed reads leave the identification at 0.
  Sensor(
      "fault { op: \"VD6281_Enable\" result: -3 }\nfault { op: \"VD6281_Init\" result: -7 }\n"
      "fault { op: \"VD6281_RdByte\" }\n");
  testkit::Result r = Lurvane({"-i", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("\n\nvd6281 enabled failed: -3\nError at main(276) - -7\n"
                               "Quorrin device not detected : deviceId = 0x0\n"
                               "Quorrin revision unknown: revisionId = 0x0\n") +
                       kMapping);
  // The result -3 is configured for VD6281_Enable alone, so seeing it here means that switching
  // off goes through that same call.
  r = Lurvane({"-i", "0"});
  EXPECT_EQ(r.out, "\n\nvd6281 disable failed: -3\n\n");
}

// The argument of -W carries two bytes, the address in the high one and the data in the low one:
// 0x1234 writes 0x34 to register 0x12. Register contents last from one run to the next, which is
// why the later read finds 0x34.
TEST_F(LurvaneTest, RegistersAndSerialNumber) {
  Sensor();
  testkit::Result r = Lurvane({"-W", "0x1234"});
  EXPECT_EQ(r.out, "I2C write addr: 0x12, data: 0x34\n");
  // Index 0 is the Create call that opens the run.
  EXPECT_EQ(Calls()[1], "VD6281_WrByte reg=0x12 data=0x34");
  r = Lurvane({"-R", "0x112"});  // low eight bits
  EXPECT_EQ(r.out, "I2C read addr: 0x12, data: 0x34\n");
  r = Lurvane({"-u"});
  EXPECT_EQ(r.out, "Device_SN - SN42\n\n");

  // This configuration has no uid, which separates a serial number that reads as empty from a read
  // that fails.
  dev.Write("/sim/spectral.textproto", "powered: true\n");
  r = Lurvane({"-u"});
  EXPECT_EQ(r.out, "Device_SN is empty\n\n");

  // The configuration still says powered, so the failures that follow show that the state left by
  // -i 0 wins over it. All three accesses fail and the status is still 0.
  Lurvane({"-i", "0"});
  r = Lurvane({"-u", "-R", "0x12", "-W", "0x1234"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Device_SN read failed\n\nread failed (is device powered on?)\nwrite failed (is device powered on?)\n");
}

// The options are given roughly backwards, with the power option last, while the journal must show
// power on first and the two detection steps at the end.
TEST_F(LurvaneTest, StepsRunInTheirFixedOrderWhateverTheOptionOrder) {
  Sensor();
  testkit::Result r =
      Lurvane({"-B", "-V", "-o", "-O", "-d", "100", "-f", "-b", "-a", "-W", "0x0102", "-R", "3", "-u", "-i", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  Strings names = CallNames();
  Strings firsts;
  // Joins neighbouring repeats only, since a polled call such as VD6281_GetAlsValues appears
  // several times in a row. A name that returns later, like VD6281_Start, keeps its own entry for
  // each step.
  for (const std::string& n : names)
    if (firsts.empty() || firsts.back() != n) firsts.push_back(n);
  // VD6281_RdByte appears twice for two reasons: first the identification after power on, then the
  // -R option, with the serial number read between them. The detection steps come after
  // VD6281_Term and Destroy, and each opens and closes a library object of its own.
  EXPECT_EQ(firsts, (Strings{"Create",
                             "VD6281_Enable",
                             "VD6281_Init",
                             "VD6281_RdByte",
                             "VD6281_GetUid",
                             "VD6281_RdByte",
                             "VD6281_WrByte",
                             "VD6281_Start",  // -a
                             "VD6281_GetAlsValues",
                             "VD6281_Start",  // -b
                             "VD6281_GetAlsValues",
                             "VD6281_SetFlickerOutputType",  // -f
                             "VD6281_Start",
                             "VD6281_SprevoInit",  // -d
                             "VD6281_SprevoTunnelSetup",
                             "VD6281_SprevoDumpFlickerDataToFile",
                             "VD6281_SprevoTunnelTerminate",
                             "VD6281_SprevoInit",  // -O
                             "VD6281_SprevoTunnelSetup",
                             "VD6281_GetFlickerDataBuffer",
                             "VD6281_SprevoTunnelTerminate",
                             "VD6281_GetFlickerFrequency",  // -o
                             "VD6281_Term",
                             "Destroy",
                             "Create",  // -V
                             "Init",
                             "Process",
                             "Uninit",
                             "Destroy",
                             "Create",  // -B
                             "Init",
                             "VD6281_GetFlickerFrequency_Ref",
                             "Uninit",
                             "Destroy"}));
}

// The two ALS modes differ in order as well as in mode number: -a starts capture with mode 1 and
// then applies exposure and gain, while -b applies both and then starts with mode 0. The output
// follows the same order.
TEST_F(LurvaneTest, AlsSynchronousStartsFirstAndSingleShotSetsFirst) {
  Sensor();
  testkit::Result r = Lurvane({"-a", "-e", "802738", "-g", "0x6400"});
  EXPECT_EQ(r.out, std::string("\nStart Capture Mode for ALS - VD6281_MODE_ALS_SYNCHRONOUS\n"
                               "Requested Exposure Time = 802738, Applied Exposure Time = 802738\n"
                               "Requested Gaiqqqn = 0x6400, Applied Gain = 0x42AB\n") +
                       kAlsLines);
  // A requested gain of 0x6400 lies above the largest value in the usage's list, so 0x42AB is what
  // gets applied. Without -c the channel is 2.
  Strings calls = Calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[1], "VD6281_Start mode=1 channel=2");
  EXPECT_EQ(calls[2], "VD6281_SetExposureTime requested=802738 applied=802738");
  EXPECT_EQ(calls[3], "VD6281_SetGain channel=2 requested=0x6400 applied=0x42ab");
  // Polled until ready: two polls before the result.
  EXPECT_EQ(calls[4], "VD6281_GetAlsValues channel=2 ready=0");
  EXPECT_EQ(calls[6], "VD6281_GetAlsValues channel=2 ready=1");

  dev.ClearJournal();
  // The gain is read as hexadecimal even without 0x, so 6400 means 0x6400. An exposure of 800000
  // is not in the usage's list and becomes 802738, and -c reaches the gain, start and read calls
  // alike.
  r = Lurvane({"-b", "-e", "800000", "-g", "6400", "-c", "8"});
  EXPECT_EQ(r.out, std::string("Requested Exposure Time = 800000, Applied Exposure Time = 802738\n"
                               "Requested Gain = 0x6400, Applied Gain = 0x42AB\n"
                               "\nStart Capture Mode for ALS - VD6281_MODE_ALS_SINGLE_SHOT\n") +
                       kAlsLines);
  calls = Calls();
  // Must be an ASSERT, because a shorter list would be indexed past its end below.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[1], "VD6281_SetExposureTime requested=800000 applied=802738");
  EXPECT_EQ(calls[2], "VD6281_SetGain channel=8 requested=0x6400 applied=0x42ab");
  EXPECT_EQ(calls[3], "VD6281_Start mode=0 channel=8");
  EXPECT_EQ(calls[4], "VD6281_GetAlsValues channel=8 ready=0");
}

// A pedestal of 255 behaves as if -p were absent, while 0 is a real value that is sent to the
// sensor. Of a larger number only the low byte counts: 261 is 0x105 and gives 5.
TEST_F(LurvaneTest, FlickerChannelPedestalAndGain) {
  struct Case {
    Strings args;
    std::string out;
    Strings calls;  // after Create
  };
  // With every option present the order is gain, then control 0, then control 1 with the pedestal
  // value, then the output type, and the start last.
  const Case cases[] = {
      {{"-f"},
       "Start Capture Mode for Flicker channel = 2\n",
       {"VD6281_SetFlickerOutputType type=1", "VD6281_Start mode=2 channel=2"}},
      {{"-f", "-p", "255", "-c", "8"},
       "Start Capture Mode for Flicker channel = 8\n",
       {"VD6281_SetFlickerOutputType type=1", "VD6281_Start mode=2 channel=8"}},
      {{"-f", "-p", "0"},
       "Enable pedestal for flicker data with value = 0\nStart Capture Mode for Flicker channel = 2\n",
       {"VD6281_SetControl control=0 value=1", "VD6281_SetControl control=1 value=0",
        "VD6281_SetFlickerOutputType type=1", "VD6281_Start mode=2 channel=2"}},
      {{"-f", "-p", "261", "-g", "0x100", "-c", "16"},  // low eight bits: 5
       "Requested Gain = 0x100, Applied Gain = 0x100\n"
       "Enable pedestal for flicker data with value = 5\nStart Capture Mode for Flicker channel = 16\n",
       {"VD6281_SetGain channel=16 requested=0x0100 applied=0x0100", "VD6281_SetControl control=0 value=1",
        "VD6281_SetControl control=1 value=5", "VD6281_SetFlickerOutputType type=1", "VD6281_Start mode=2 channel=16"}},
  };
  for (const Case& c : cases) {
    Sensor();
    dev.ClearJournal();
    testkit::Result r = Lurvane(c.args);
    EXPECT_EQ(r.out, c.out);
    Strings calls = Calls();
    // The full list is built, from Create to Destroy, so that an unwanted extra call fails the
    // test just as a missing one does.
    Strings expected = {"Create"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    expected.push_back("VD6281_Term");
    expected.push_back("Destroy");
    EXPECT_EQ(calls, expected);
  }
}

// The simulated buffer offers 20000 bytes, more than the tool may write, so the file size shows
// where the tool cuts it off.
TEST_F(LurvaneTest, OneSecondDumpWritesTheFirst16000Bytes) {
  Sensor("flicker_data_hex: \"01 02 03\" flicker_buffer_bytes: 20000\n");
  testkit::Result r = Lurvane({"-f", "-O"});
  EXPECT_EQ(r.out, "Start Capture Mode for Flicker channel = 2\ndumping flicker data to /data/flicker_data.wav\n");
  std::string file = dev.Read("/data/flicker_data.wav");
  ASSERT_EQ(file.size(), 16000u);
  // The pattern 1, 2, 3 repeats through the file: byte 2 is 3 and byte 3 is 1 again. Checking each
  // position would reveal a block that was shifted, for example.
  for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i], static_cast<char>(1 + i % 3)) << i;

  // A length-limited dump goes through the library's own file.
  r = Lurvane({"-d", "250"});
  EXPECT_EQ(r.out, "dumping flicker data to /data/flicker_data.wav\n");
  EXPECT_TRUE(Journalled("VD6281_SprevoDumpFlickerDataToFile length_ms=250 -> 0"));
  // 250 milliseconds at 16 bytes each make 4000 bytes, the same rate that gives 16000 for one
  // second.
  EXPECT_EQ(dev.Read("/data/vendor/spectral/sprevo_dump.raw").size(), 4000u);
}

// A failed early step makes the later tunnel steps fail too, and each one prints its own line: a
// failed init leads to three messages and a failed setup to two. None of this changes the exit
// status.
TEST_F(LurvaneTest, TunnelAndDumpFailures) {
  struct Case {
    std::string faults;
    Strings args;
    std::string out;
  };
  // The place of the dump line tells how far a run got. A terminate fault shows up only after the
  // dump was announced, whereas a buffer fault comes before the announcement, so that line is
  // absent.
  const Case cases[] = {
      {"fault { op: \"VD6281_SprevoInit\" }",
       {"-f", "-O"},
       "Failed to initialize sprevo\nFailed to setup sprevo\nFailed to terminate sprevo\n"},
      {"fault { op: \"VD6281_SprevoTunnelSetup\" }",
       {"-f", "-d", "10"},
       "Failed to setup sprevo\nFailed to terminate sprevo\n"},
      {"fault { op: \"VD6281_SprevoTunnelTerminate\" }",
       {"-f", "-d", "10"},
       "dumping flicker data to /data/flicker_data.wav\nFailed to terminate sprevo\n"},
      {"fault { op: \"VD6281_GetFlickerDataBuffer\" }", {"-f", "-O"}, "Failed to dump flicker data\n"},
  };
  for (const Case& c : cases) {
    Sensor(c.faults);
    testkit::Result r = Lurvane(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Start Capture Mode for Flicker channel = 2\n" + c.out) << c.faults;
  }
  // Holds even for the case that announced a dump, because -d leaves the writing to the library
  // and its own file.
  EXPECT_FALSE(dev.Exists("/data/flicker_data.wav"));

  // A file that cannot be written.
  Sensor();
  // A file below this path turns the path itself into a directory, so it cannot be opened for
  // writing. Here the announcement comes first and the failure after it.
  dev.Write("/data/flicker_data.wav/keep", "");
  testkit::Result r = Lurvane({"-f", "-O"});
  EXPECT_EQ(r.out,
            "Start Capture Mode for Flicker channel = 2\ndumping flicker data to /data/flicker_data.wav\n"
            "Failed to dump flicker data\n");
}

TEST_F(LurvaneTest, FlickerFrequencyPollsUntilConfident) {
  Sensor("flicker_frequency: 120 flicker_confidence: 2 flicker_not_ready_polls: 3\n");
  Lurvane({"-f"});  // a capture started by an earlier run keeps running
  dev.ClearJournal();
  testkit::Result r = Lurvane({"-o"});
  EXPECT_EQ(r.out,
            "GetFlickerFrequency, polling on confidence level...\n\nflicker frequency: 120 Hz, confident level: 2\n");
  Strings names = CallNames();
  // Three polls that are not ready and the one that brings the result make four.
  EXPECT_EQ(std::count(names.begin(), names.end(), "VD6281_GetFlickerFrequency"), 4);
}

// The sensor is left unpowered, as both detections have to work without a power on step. The gain
// of 66.9 is printed as the whole number 66 in hexadecimal, 0x42, while the hardware gain 0x280
// appears unchanged.
TEST_F(LurvaneTest, SoftwareAndHardwareDetection) {
  Sensor(
      "sw_detection { channel: 8 frequency: [100, 120, 0, 50] confidence: [3, 1, 0, 2] gain: 66.9 }\n"
      "hw_detection { channel: 4 gain: 0x0280 frequency: 60 confidence: 1 }\n",
      false);
  testkit::Result r = Lurvane({"-V", "-B"});
  EXPECT_EQ(r.out,
            "sw detection config: channel =0x8, gain=0x42\n"
            "sw detected result: freq[0]=100, conf[0]=3,freq[1]=120, conf[1]=1,freq[2]=0, conf[2]=0, freq[3]=50, "
            "conf[3]=2\n"
            "hw detection config: channel =0x4, gain=0x280\n"
            "hw detection result: freq=60, conf=1\n");
  EXPECT_TRUE(Journalled("VD6281_GetFlickerFrequency_Ref channel=0 gain=0 frequency=50 confidence=3 samples=81920"));

  // A failed detection prints this one line in place of both the configuration and the result, and
  // the code -2 is not shown.
  Sensor("hw_detection { result: -2 }\n", false);
  r = Lurvane({"-B"});
  EXPECT_EQ(r.out, "hw detecte fail\n");
}

// The number in brackets tells apart calls to the same function: a failed VD6281_SetGain reports
// 372 with -a, 404 with -b and 435 with -f. The expected numbers are fixed here, so they have to
// follow when the tool reports others.
TEST_F(LurvaneTest, EachFailedCaptureCallNamesItsCallSite) {
  struct Case {
    std::string op;
    Strings args;
    int line;
  };
  const Case cases[] = {
      {"VD6281_Init", {"-i", "1"}, 276},
      {"VD6281_Start", {"-a"}, 357},
      {"VD6281_SetExposureTime", {"-a", "-e", "100"}, 364},
      {"VD6281_SetGain", {"-a", "-g", "100"}, 372},
      {"VD6281_GetAlsValues", {"-a"}, 379},
      {"VD6281_SetExposureTime", {"-b", "-e", "100"}, 396},
      {"VD6281_SetGain", {"-b", "-g", "100"}, 404},
      {"VD6281_Start", {"-b"}, 411},
      {"VD6281_GetAlsValues", {"-b"}, 417},
      {"VD6281_SetGain", {"-f", "-g", "100"}, 435},
      {"VD6281_Start", {"-f"}, 454},
      {"VD6281_GetFlickerFrequency", {"-f", "-o"}, 523},
  };
  for (const Case& c : cases) {
    Sensor("fault { op: \"" + c.op + "\" result: -9 nth: 1 }\n");
    testkit::Result r = Lurvane(c.args);
    EXPECT_EQ(r.status, 0);
    std::string line = "Error at main(" + std::to_string(c.line) + ") - -9\n";
    // Searches for the line instead of comparing everything, because the text around it differs
    // with the options.
    EXPECT_NE(r.out.find(line), std::string::npos) << c.op << " " << c.line << "\n" << r.out;
  }
  // A failed setting still prints what was applied (nothing).
  Sensor("fault { op: \"VD6281_SetGain\" result: -9 }\n");
  testkit::Result r = Lurvane({"-f", "-g", "0x100"});
  // The error line lands between the two halves of the gain line, as the requested value is
  // printed before the call and the applied one after it. The cut at "Start" leaves the capture
  // messages out of the comparison.
  EXPECT_EQ(r.out.substr(0, r.out.find("Start")),
            "Requested Gain = 0x100, Error at main(435) - -9\nApplied Gain = 0x0\n");
}

// The stop call has to name the mode that was started, 2 for flicker and 0 for single shot. Its
// result becomes the exit status, of which the system keeps eight bits, so -4 arrives as 256 - 4 =
// 252.
TEST_F(LurvaneTest, InterruptStopsTheSensorInTheCurrentMode) {
  struct Case {
    std::string extra;
    Strings args;
    std::string wait_for;
    std::string stop;
    int status;
  };
  const Case cases[] = {
      {"", {"-f", "-T"}, "VD6281_Start mode=2", "VD6281_Stop mode=2 -> 0", 0},
      {"fault { op: \"VD6281_Stop\" result: -4 }",
       {"-f", "-c", "8", "-T"},
       "VD6281_Start mode=2",
       "VD6281_Stop mode=2 -> -4",
       252},
      // Inside a poll that never ends by itself.
      {"als_not_ready_polls: 4000000000", {"-b"}, "VD6281_GetAlsValues", "VD6281_Stop mode=0 -> 0", 0},
  };
  for (const Case& c : cases) {
    Sensor(c.extra);
    dev.ClearJournal();
    testkit::Process p("lurvane", c.args);
    // An earlier signal could arrive before any mode was started, and the expected stop call would
    // then depend on timing.
    ASSERT_TRUE(WaitForCall(c.wait_for)) << c.args[0];
    p.Signal(SIGINT);
    testkit::Result r = p.Wait();
    EXPECT_EQ(r.status, c.status);
    std::string tail = std::string("Received Signal = 2\nStopping the sensor\n") +
                       (c.status != 0 ? "Failed to Stop VD6281 sensor\n" : "");
    // Guards the subtraction below: with output shorter than the tail it would wrap around to a
    // huge position and substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    if (c.args.back() == "-T") {
      EXPECT_NE(r.out.find("wait forever\n"), std::string::npos);
    }
    EXPECT_TRUE(Journalled(c.stop)) << c.stop;
    // The interrupted run ends after the stop call and skips the VD6281_Term of a normal end.
    EXPECT_FALSE(Journalled("VD6281_Term"));
  }
}

// Uses a device built with true and writes no configuration, so it covers the simulator's own
// defaults. The second run passes no -i and relies on the power state left by the first. The
// brackets again drop eight bits: 0x1F400 is 128000, and divided by 256 that is 500.
TEST(LurvaneDefaultPhone, PowerOnThenReadAls) {
  testkit::Device dev(true);
  testkit::Result r = testkit::Run("lurvane", {"-i", "1"});
  EXPECT_EQ(r.out, std::string("\n\nvd6281 enabled\nQuorrin - Golden variant (0x70), cut2.1 (0xbb)\n") + kMapping);
  r = testkit::Run("lurvane", {"-b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" Red : 0x1F400 (500), raw: 0xC800 (200)\n"), std::string::npos) << r.out;
}

}  // namespace
