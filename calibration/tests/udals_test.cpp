// "tarevo als" on device types 3-5 (the light sensor under the display) end
// to end through the built program and the simulated hub: the command line,
// the vendor requests, collection and the data files.
#include "udals_fixture.h"

using namespace udals_test;

namespace {

// Runs the built program against a scripted hub and judges it from outside, by exit status,
// printed text, the hub's journal and the files left on the simulated device. Phone writes the
// sensor script and clears the journal, Als or Quiet then runs one command, and Requests or
// AnyRequests reads back what that command sent. Files persist between runs within one test, so
// tests with several steps rely on their order and remove or clear whatever would blur the next
// check. The last two tests use the ready-made device instead of a scripted one.
class UdAls : public UdAlsFixture {};

// The whole expected usage text, compared byte for byte. Refused command lines must print exactly
// this on stderr, while -h must begin its stdout with it, so a change to the program's usage has
// to be mirrored here or both tests fail.
std::string Usage() {
  return "Usage:\n"
         "\n"
         "tarevo als [[[-chRrWw] [-s SAMPLES] [-v PERCENT] LUX [CCT]] |\n"
         "             [autogain [disable | enable] |\n"
         "              caldelay ITIME GAIN DELAY_START DELAY_END DELAY_STEP |\n"
         "              caldelay_te2 ITIME GAIN DELAY DELAY_START DELAY_END DELAY_STEP |\n"
         "              calgain [ir] ITIME GAIN |\n"
         "              gain GAIN | itime ITIME | delay DELAY |\n"
         "              pwm ITIME GAIN BRIGHTNESS |\n"
         "              white | red | green | blue BRIGHTNESS |\n"
         "              sample | set_te2 RISING_EDGE_DELAY FALLING_EDGE_DELAY |\n"
         "              trigger [disable | enable DELAY]]\n"
         "\n";
}

// ---- command line ----

TEST_F(UdAls, RefusedCommandLinesSendNothing) {
  // Each entry pairs a command line with its message, without the line end. The nan entries matter
  // because comparisons with NaN are false, so a plain "below minimum or above maximum" check
  // would let it through. A scan from 0 to 16 in steps of 0.001 would need 16000 steps, over the
  // limit of 10000. In the entry with -s 2 between the operands, the option and its value are
  // taken out first, which leaves 300 as the brightness.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"300", "4000", "w", "128", "9"}, "Invalid argument '9'"},
      {{"trigger", "enable", "20"}, "Delay must be in the range [0, 16.7] (ms)"},
      {{"trigger", "enable"}, "No ALS delay specified"},
      {{"trigger", "on"}, "Invalid argument 'on'"},
      {{"autogain", "maybe"}, "Invalid argument 'maybe'"},
      {{"delay"}, "No ALS delay specified"},
      {{"delay", "-s", "2"}, "No ALS delay specified"},
      {{"calgain"}, "No gain or integration time specified"},
      {{"calgain", "ir", "100"}, "No gain or integration time specified"},
      {{"gain", "12"}, "GAIN must be in the range [-1, 11]"},
      {{"gain", "5", "itime", "182001"}, "Integration time must be in the range [0, 182000] (us)"},
      {{"itime", "nan"}, "Integration time must be in the range [0, 182000] (us)"},
      {{"caldelay", "100", "12", "0", "10", "5"}, "Gain must be in the range [-1, 11]"},
      {{"caldelay", "2", "8", "1", "5", "1"}, "Integration time must be in the range [2.78, 182000] (us)"},
      {{"caldelay", "100", "8", "x", "5", "1"}, "Delay start time must be greater than 0"},
      {{"caldelay", "100", "8", "0", "0", "1"}, "Delay end time must be greater than 0"},
      {{"caldelay", "100", "8", "0", "inf", "1"}, "Delay end time must be greater than 0"},
      {{"caldelay", "100", "8", "0", "10", "0"}, "Delay step must be greater than 0"},
      {{"caldelay", "100", "8", "0", "10"}, "No gain or integration time or start end step of delay specified"},
      // A step that cannot move the delay, or a scan without end in sight.
      {{"caldelay", "100", "8", "1", "10", "1e-9"}, "Delay step is too small to change the delay"},
      {{"caldelay", "100", "8", "0", "16", "0.001"}, "Delay scan would take more than 10000 steps"},
      {{"caldelay_te2", "100", "8", "5", "4000", "4095", "0.00001"}, "Delay step is too small to change the delay"},
      {{"caldelay_te2", "100", "8", "17", "2", "10", "1"}, "Delay must be in the range [0, 16.7] (ms)"},
      {{"caldelay_te2", "100", "8", "5", "1", "10", "1"}, "Delay start time must be in the range [2, 4095] (h)"},
      {{"caldelay_te2", "100", "8", "5", "2", "4096", "1"}, "Delay end time must be in the range [2, 4095] (h)"},
      {{"caldelay_te2", "100", "8", "5", "2", "10", "0"}, "Delay step must be greater than 0"},
      {{"caldelay", "100", "8", "0", "10", "nan"}, "Delay step must be greater than 0"},
      {{"caldelay_te2", "100", "8", "5", "2", "10"},
       "No gain or integration time or start end step of delay specified"},
      {{"pwm", "100", "8"}, "No gain or integration time or brightness level specified"},
      {{"pwm", "100", "8", "255.5"}, "Brightness must be in the range [0, 255]"},
      {{"blue"}, "No brightness level specified"},
      {{"set_te2", "5"}, "No rising or falling edge delay specified"},
      {{"set_te2", "4096", "1"}, "Rising edge delay must be in the range [0, 4095] (h)"},
      {{"set_te2", "1", "2.5"}, "Falling edge delay must be in the range [0, 4095] (h)"},
      {{"abc"}, "Reference lux must be a non-negative number"},
      {{"inf"}, "Reference lux must be a non-negative number"},
      {{"300", "nan"}, "Reference cct must be a non-negative number"},
      {{"300", "4000", "w", "-s", "2", "300"}, "Brightness must be in the range [0, 255]"},
      {{"300", "4000", "a,b"}, "Display colour must not contain separators or control characters"},
      {{"300", "4000", "a\"b"}, "Display colour must not contain separators or control characters"},
      {{"300", "4000", "a\nb"}, "Display colour must not contain separators or control characters"},
      {{"300", "4000", "a\rb"}, "Display colour must not contain separators or control characters"},
      {{"300", "4000", "%s\t"}, "Display colour must not contain separators or control characters"},
      {{"-R"}, "No reference lux was specified"},
      {{"-s", "0", "300"}, "SAMPLES must be a positive integer"},
      {{"300", "-v", "0"}, "PERCENT must be in the range (0.0, 100.0]"},
      {{"-v", "100.5", "300"}, "PERCENT must be in the range (0.0, 100.0]"},
      {{"-v", "nan", "300"}, "PERCENT must be in the range (0.0, 100.0]"},
      {{"-x", "300"}, "Invalid 'als' command option '?'"},
      {{"300", "-s"}, "Invalid 'als' command option ':'"},
  };
  // A working sensor with plenty of samples is set up even though no case should reach it, so that
  // silence in the journal can only come from the refusal and not from an absent sensor.
  Phone(Steady(20));
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Clearing inside the loop ties the request count below to this one command, so a case that
    // does send something cannot make the following ones fail too.
    dev.ClearJournal();
    auto r = Als(c.args);
    EXPECT_EQ(r.status, kInvalid);
    // The reason goes to stdout and the usage to stderr. Comparing both streams whole also proves
    // that no search or mode line was printed before the refusal.
    EXPECT_EQ(r.out, std::string(c.message) + "\n");
    EXPECT_EQ(r.err, Usage());
    // AnyRequests counts sensor lookups as well, which Requests leaves out. Zero here therefore
    // means that the arguments are checked before the sensor is even searched for.
    EXPECT_EQ(AnyRequests(), 0u);
  }
}

// Help asked for with -h is a success, so the usage goes to stdout here with status 0 and stderr
// stays empty, the reverse of a refused command line. The 300 after it must not start a lux step.
TEST_F(UdAls, HelpPrintsUsageAndOptions) {
  Phone(Steady(20));
  auto r = Als({"-h", "300"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // rfind with position 0 can match only at the start, which makes this a "begins with" test. The
  // options must follow the usage directly, with nothing printed ahead of either.
  ASSERT_EQ(r.out.rfind(Usage() + "Options:\n\n  -c           Print corrected lux samples.\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  -r           Clear previously collected data. This option should be\n"
                       "               specified on the first step of the calibration procedure.\n\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Arguments:\n\n  LUX          Reference lux.\n\n"), std::string::npos);
  const std::string last = "\n  trigger      Enables or disables trigger mode. Disables by default.\n\n";
  // Guards the subtraction in the next check: sizes are unsigned, so a shorter output would wrap
  // round to a huge offset and substr would throw instead of reporting a plain failure.
  ASSERT_GT(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  EXPECT_EQ(AnyRequests(), 0u);
}

// Each setting mode: what it prints, and the one request it sends.
TEST_F(UdAls, SettingModesSendTheirRequest) {
  // The out field leaves off the search line, which the loop adds, and request is the exact
  // journal text from "msg=" onwards. Some entries pin down less obvious parsing: of two trigger
  // delays the last one wins, so 3 and 4.5 send 4.5, and gain and itime together become one
  // request 7814 in either order.
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* request;
  } cases[] = {
      {{"trigger"},
       "Disabling ALS TRIGGER...\nALS trigger disabled.\n",
       "msg=7800 payload={enable: SNS_OEM_ALS_DISABLE delay: 0}"},
      {{"trigger", "enable", "16.7"},
       "Enabling ALS TRIGGER...\nALS trigger enabled.\n",
       "msg=7800 payload={enable: SNS_OEM_ALS_ENABLE delay: 16.7}"},
      {{"trigger", "enable", "3", "4.5"},
       "Enabling ALS TRIGGER...\nALS trigger enabled.\n",
       "msg=7800 payload={enable: SNS_OEM_ALS_ENABLE delay: 4.5}"},
      {{"delay", "0"},
       "Set ALS delay time...\nALS trigger enabled.\n",
       "msg=7800 payload={enable: SNS_OEM_ALS_ENABLE delay: 0}"},
      {{"autogain"}, "Disabling Auto gain...\nAuto gain disabled.\n", "msg=7802 payload={enable: SNS_OEM_ALS_DISABLE}"},
      {{"autogain", "disable"},
       "Disabling Auto gain...\nAuto gain disabled.\n",
       "msg=7802 payload={enable: SNS_OEM_ALS_DISABLE}"},
      {{"autogain", "enable"},
       "Enabling Auto gain...\nAuto gain enabled.\n",
       "msg=7802 payload={enable: SNS_OEM_ALS_ENABLE}"},
      {{"gain", "5"}, "Set gain...\nSet gain succeeded.\n", "msg=7810 payload={gain: 5}"},
      {{"gain", "5", "-s", "3"}, "Set gain...\nSet gain succeeded.\n", "msg=7810 payload={gain: 5}"},
      {{"itime", "2"}, "Set integration time...\nSet integration time succeeded.\n", "msg=7812 payload={itime: 2}"},
      {{"gain", "5", "itime", "100"},
       "Set gain and integration time...\nSet gain & integration time succeeded.\n",
       "msg=7814 payload={gain: 5 itime: 100}"},
      {{"itime", "100", "gain", "5"},
       "Set gain and integration time...\nSet gain & integration time succeeded.\n",
       "msg=7814 payload={gain: 5 itime: 100}"},
      // A value not given goes out as -1.
      {{"itime", "gain", "7"},
       "Set gain and integration time...\nSet gain & integration time succeeded.\n",
       "msg=7814 payload={gain: 7 itime: -1}"},
  };
  Phone(Steady(20));
  // Checked apart from the table because its warning comes before the search line, where the
  // table's comparison has no room for it. The surplus word is reported and ignored, and the
  // trigger is still disabled.
  auto r = Als({"trigger", "disable", "later"});
  EXPECT_EQ(r.out,
            "Ignoring extra argument 'later'\nSearching for ambient light sensor...\nDisabling ALS TRIGGER...\n"
            "ALS trigger disabled.\n");
  // The same table runs on three device names and must give identical text and payloads on each,
  // so a change that makes one of them behave differently shows up with its name in the trace.
  for (const char* device : {"j9", "z0", "y4"}) {
    for (const Case& c : cases) {
      std::string line = std::string(device) + ": ";
      for (const auto& a : c.args) line += a + " ";
      SCOPED_TRACE(line);
      dev.ClearJournal();
      r = Als(c.args, device);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, std::string("Searching for ambient light sensor...\n") + c.out);
      EXPECT_EQ(r.err, "");
      // Comparing with a one-element list also proves that nothing else was sent to the sensor.
      // With "gain 5 -s 3" it shows that a sample count does not make a setting mode collect,
      // since collecting would add requests 513 and 10.
      EXPECT_EQ(Requests(), std::vector<std::string>{c.request});
    }
  }
}

TEST_F(UdAls, Responses) {
  struct Case {
    std::vector<std::string> args;
    // Script text added to the sensor's entry. Answer puts its text between quotes, so the cases
    // close that quote themselves after the type name, open payload_text and leave its end to
    // Answer's closing quote. Answer also adds one to the request id: 7810 is answered by event
    // 7811. Cases written out by hand use payload_hex, a drop or another id, which Answer cannot
    // express.
    std::string replies;
    int status;
    const char* out;  // after the mode's own line
  } cases[] = {
      {{"gain", "5"},
       Answer(7810, "sns_oem_set_gain_resp\" payload_text: \"success: false"),
       kRequestFailed,
       "Failed to set gain\nSet gain request failed\n"},
      {{"gain", "5"},
       "  reply { msg_id: 7810 event { msg_id: 7811 payload_hex: \"ff\" } }\n",
       kMalformed,
       "Received malformed set gain response\nSet gain request failed\n"},
      {{"gain", "5"}, "  reply { msg_id: 7810 drop: true }\n", kTimedOut, "Set gain request failed\n"},
      // Too late: the exchange has given up, and the answer changes nothing.
      {{"gain", "5"},
       Answer(7810, "sns_oem_set_gain_resp\" payload_text: \"success: true", 3500),
       kTimedOut,
       "Set gain request failed\n"},
      // An event with the request's own (even) id is no answer.
      {{"gain", "5"},
       "  reply { msg_id: 7810 event { msg_id: 7810 payload_type: \"sns_oem_set_gain_resp\" payload_text: \"success: "
       "true\" } }\n",
       kTimedOut,
       "Set gain request failed\n"},
      {{"itime", "100"},
       Answer(7812, "sns_oem_set_itime_resp\" payload_text: \"success: false"),
       kRequestFailed,
       "Failed to set integration time\nSet integration time request failed\n"},
      {{"gain", "1", "itime", "9"},
       Answer(7814, "sns_oem_set_gain_itime_resp\" payload_text: \"success: false"),
       kRequestFailed,
       "Failed to set gain & integration time\nSet gain and integration time request failed\n"},
      {{"itime", "9", "gain", "1"},
       "  reply { msg_id: 7814 event { msg_id: 7815 payload_hex: \"08\" } }\n",
       kMalformed,
       "Received malformed set gain & integration time response\nSet gain and integration time request failed\n"},
      // The state words come from the answer, not from what was asked.
      {{"trigger", "disable"},
       Answer(7800, "sns_oem_als_trigger_resp\" payload_text: \"success: false enabled: true"),
       kRequestFailed,
       "Failed to enable ALS trigger\nALS TRIGGER request failed\n"},
      {{"trigger", "enable", "1"},
       Answer(7800, "sns_oem_als_trigger_resp\" payload_text: \"success: true enabled: false"),
       0,
       "ALS trigger disabled.\n"},
      {{"trigger"},
       "  reply { msg_id: 7800 event { msg_id: 7801 payload_hex: \"0801\" } }\n",
       kMalformed,
       "Received malformed als trigger response\nALS TRIGGER request failed\n"},
      {{"delay", "2"},
       Answer(7800, "sns_oem_als_trigger_resp\" payload_text: \"success: false enabled: false"),
       kRequestFailed,
       "Failed to disable ALS trigger\nSet ALS delay request failed\n"},
      {{"autogain", "enable"},
       Answer(7802, "sns_oem_auto_gain_resp\" payload_text: \"success: false enabled: false"),
       kRequestFailed,
       "Failed to disable auto gain\nAuto gain request failed\n"},
      {{"autogain"},
       "  reply { msg_id: 7802 event { msg_id: 7803 payload_hex: \"ff\" } }\n",
       kMalformed,
       "Received malformed auto gain response\nAuto gain request failed\n"},
      {{"calgain", "100", "9"},
       Answer(7806, "sns_oem_gain_calib_resp\" payload_text: \"success: false"),
       kRequestFailed,
       "Failed to complete gain calibration\nGain calibration request failed\n"},
      {{"calgain", "ir", "100", "9"},
       "  reply { msg_id: 7806 event { msg_id: 7807 payload_hex: \"\" } }\n",
       kMalformed,
       "Received malformed gain calibration response\nIR Gain calibration request failed\n"},
      {{"pwm", "100", "9", "5"},
       Answer(7808, "sns_oem_pwm_resp\" payload_text: \"success: false"),
       kRequestFailed,
       "Failed to complete PWM scaling\nDisplay PWM sacling request failed\n"},
      {{"pwm", "100", "9", "5"},
       "  reply { msg_id: 7808 event { msg_id: 7809 payload_hex: \"10\" } }\n",
       kMalformed,
       "Received malformed PWM scaling response\nDisplay PWM sacling request failed\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line + c.replies);
    // Rewrites the hub script with this case's reply and clears the journal, so neither the
    // previous reply nor its requests carry over into this run.
    Phone(Steady(20), c.replies);
    auto r = Als(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // The search line also ends in "...\n", so the search for the mode line's end starts behind
    // it. That line is 38 characters long; with "Set gain...\n" after it the dots are found at 46,
    // and adding the 4 characters of "...\n" gives 50, where the outcome text begins.
    size_t mode_line = r.out.find("...\n", std::strlen("Searching for ambient light sensor...\n"));
    ASSERT_NE(mode_line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(mode_line + 4), c.out);
    // One request means that a failed, malformed or absent answer is not retried. For calgain and
    // pwm it also means that collection never starts once their own request has failed, which is
    // why no record file may exist either.
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_FALSE(dev.Exists(kDataFile));
  }
}

TEST_F(UdAls, RequestThatCannotBeSent) {
  // The third argument scripts a send failure for message 7810 alone. The sensor is still found
  // and the mode line printed, and only the gain request itself fails.
  Phone(Steady(20), "", "send { code: -32 msg_id: 7810 }");
  auto r = Als({"gain", "3"});
  // An exit status keeps only the low eight bits, so the scripted code -32 is seen as 256 - 32 =
  // 224. The send error must come through unchanged rather than turn into the time-out or
  // request-failed status.
  EXPECT_EQ(r.status, 224);
  EXPECT_EQ(r.out, "Searching for ambient light sensor...\nSet gain...\nSet gain request failed\n");
}

// ---- collection and the data files ----

TEST_F(UdAls, SampleFilterAndRecord) {
  // A dropped sample, one without values, the discarded first good one,
  // then two collected; the rest of the envelope finds the count reached.
  std::vector<ScriptSample> first = {S(1.0, 5, 50, 2), {{}, 3, 1.05, ""}, S(1.1, 90, 900)};
  // The samples at 1.2 and 1.3 are the two collected, giving a lux mean of (100 + 110) / 2 = 105
  // and a C mean of 1100. The third is far off on purpose: if it were counted, the lux mean would
  // jump to 403.
  std::vector<ScriptSample> second = {S(1.2, 100, 1000), S(1.3, 110, 1200), S(1.4, 999, 9990)};
  // Two envelopes with several samples each, unlike the other tests with one sample per envelope.
  // The count is reached in the middle of the second, so the program has to stop within an
  // envelope and not merely between two.
  Phone({first, second});
  // Called directly because this -v stands before "als", where it belongs to the program as a
  // whole and turns on extra output. The -v after "als" is the tolerance in percent, and the Als
  // helper has no place for the first kind.
  auto r = testkit::Run("tarevo", {"-v", "3", "-d", "j9", "als", "-s", "2", "300", "4000", "w", "128"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Dropping ALS sample (5.000)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Dropping ALS sample without values\n"), std::string::npos) << r.out;
  const std::string rows =
      "1.200000     100.000000    1000.000000     500.000000     250.000000     200.000000     100.000000       "
      "9.000000     100.000000\n"
      "1.300000     110.000000    1200.000000     600.000000     300.000000     240.000000     120.000000       "
      "9.000000     100.000000\n";
  // Everything before the collection line is cut off, so that the comparison below concerns
  // collection only. The assertion comes first because substr would throw on a position that was
  // not found.
  size_t from = r.out.find("Collecting samples...\n");
  ASSERT_NE(from, std::string::npos);
  std::string rest = r.out.substr(from);
  // Debug lines of the hub library sit between; keep only sample lines.
  std::string kept;
  for (size_t p = 0; p < rest.size();) {
    size_t e = rest.find('\n', p);
    std::string line = rest.substr(p, e - p + 1);
    // Keeps a line by its beginning or by a word in it; "1." matches the sample rows, whose times
    // are 1.2 and 1.3. Other lines, such as blank ones and the drop messages, fall out here, so a
    // new kind of result line has to be added to this condition before the comparison can see it.
    if (line.rfind("1.", 0) == 0 || line.find("MEAN") != std::string::npos || line.rfind("GAIN", 0) == 0 ||
        line.find("Samples:") != std::string::npos || line.find("count") != std::string::npos ||
        line.rfind("Saving", 0) == 0 || line.rfind("Please", 0) == 0)
      kept += line;
    p = e + 1;
  }
  // The rows appear twice, first as each sample arrives and then in the listing that the extra
  // output adds. The rate comes from the intervals, not the samples: one interval over 1.3 - 1.2 s
  // gives about 10 Hz, whereas two samples over the same span would give 20.
  EXPECT_EQ(kept, rows + "Ambient Light Samples:\n" + rows +
                      "(count 2 @ ~10.000 Hz)\n"
                      "LUX_MEAN:      105.000000\n"
                      "C_MEAN:       1100.000000\n"
                      "R_MEAN:        550.000000\n"
                      "G_MEAN:        275.000000\n"
                      "B_MEAN:        220.000000\n"
                      "IR_MEAN:       110.000000\n"
                      "GAIN:            9.000000\n"
                      "Saving data to file...\n"
                      "Please proceed to the next step.\n");

  // The lux step started the CSV afresh; one row per sample, C onwards.
  EXPECT_EQ(dev.Read(kLuxCsv),
            std::string(kHeader) +
                "300.000000,4000.000000,1000.000000,500.000000,250.000000,200.000000,100.000000,9.000000,100.000000,"
                "w,128.000000\n"
                "300.000000,4000.000000,1200.000000,600.000000,300.000000,240.000000,120.000000,9.000000,100.000000,"
                "w,128.000000\n");
  // One record is twelve floats of four bytes, hence 48. The size is asserted first because Floats
  // drops any incomplete float at the end, which would hide stray bytes.
  std::string bytes = dev.Read(kDataFile);
  ASSERT_EQ(bytes.size(), 48u);
  // The record holds the two references, -1, the brightness and then the means of the eight sensor
  // values, lux first. The colour "w" is found only in the CSV rows, which in turn keep each
  // sample instead of the means.
  EXPECT_EQ(Floats(bytes), (std::vector<float>{300, 4000, -1, 128, 105, 1100, 550, 275, 220, 110, 9, 100}));
  // Little-endian: 300.0f is 0x43960000.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x96\x43", 4));
}

// Tests both sides of the eight values that a row and a record need. With nine the surplus is cut
// off, and with seven nothing is written, although collecting and printing still work.
TEST_F(UdAls, RecordsAndRowsKeepTheirShape) {
  // Nine values: the record still has twelve floats, the row eleven columns.
  std::vector<float> nine = {200, 2000, 1000, 800, 600, 100, 10, 50, 77};
  // Three samples for a count of two, because the first good one is discarded. All three are
  // equal, so each mean equals the sample's value and can be compared exactly.
  Phone(Each({{nine, 3, 1.0, ""}, {nine, 3, 1.1, ""}, {nine, 3, 1.2, ""}}));
  auto r = Quiet({"-r", "-s", "2", "calgain", "50", "10"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Not given: colour k, brightness 0, and the record's brightness too.
  EXPECT_EQ(dev.Read(kGainCsv),
            std::string(kHeader) +
                "-1.000000,-1.000000,2000.000000,1000.000000,800.000000,600.000000,100.000000,10.000000,50.000000,k,"
                "0.000000\n"
                "-1.000000,-1.000000,2000.000000,1000.000000,800.000000,600.000000,100.000000,10.000000,50.000000,k,"
                "0.000000\n");
  // The record takes the first eight values and leaves out the ninth, 77. The rows above start at
  // the second value, so the measured lux of 200 is in the record but in no row.
  EXPECT_EQ(Floats(dev.Read(kDataFile)), (std::vector<float>{-1, -1, -1, 0, 200, 2000, 1000, 800, 600, 100, 10, 50}));

  // Seven values: every row and the record are refused.
  dev.Remove(kDataFile);
  // Both files are left from the first half. They must go before the next run, or the checks that
  // it wrote nothing would find the old ones.
  dev.Remove(kGainCsv);
  std::vector<float> seven = {200, 2000, 1000, 800, 600, 100, 10};
  Phone(Each({{seven, 3, 1.0, ""}, {seven, 3, 1.1, ""}, {seven, 3, 1.2, ""}}));
  r = Quiet({"-s", "2", "calgain", "50", "10"});
  EXPECT_EQ(r.status, kTooLittle) << r.out;
  // The same message comes three times, once for each of the two rows and once for the record. A
  // refused row does not stop the rest: the later row and the record are still tried, and the step
  // reports failure at the end.
  EXPECT_EQ(r.out,
            "Searching for ambient light sensor...\n"
            "Gain calibration...\n"
            "Collecting samples...\n"
            "1.100000     200.000000    2000.000000    1000.000000     800.000000     600.000000     100.000000      "
            "10.000000\n"
            "1.200000     200.000000    2000.000000    1000.000000     800.000000     600.000000     100.000000      "
            "10.000000\n"
            "LUX_MEAN:      200.000000\n"
            "C_MEAN:       2000.000000\n"
            "R_MEAN:       1000.000000\n"
            "G_MEAN:        800.000000\n"
            "B_MEAN:        600.000000\n"
            "IR_MEAN:       100.000000\n"
            "GAIN:           10.000000\n"
            "\n"
            "Insufficient data (only 7 items)\n"
            "Insufficient data (only 7 items)\n"
            "Insufficient data (only 7 items)\n"
            "Calibration failed.\n")
      << r.out;
  EXPECT_FALSE(dev.Exists(kDataFile));
  // Without -r this step writes no header, so with both rows refused the CSV is not even created.
  // A step that starts its CSV afresh behaves differently and leaves the header behind when it
  // fails.
  EXPECT_FALSE(dev.Exists(kGainCsv));
}

// One long sequence in which each check counts on the files left by the steps before it, so steps
// cannot be moved or dropped without working out the sizes again. Steps whose output is needed
// later use ASSERT, which ends the test instead of letting follow-up errors pile up.
TEST_F(UdAls, ClearOptionsAndStepsThatAppend) {
  Phone(Steady(40), "  loop: true\n");
  // Two calgain steps append; the pwm step sends its own request and keeps
  // its brightness in the record.
  ASSERT_EQ(Quiet({"-s", "2", "calgain", "100", "8"}).status, 0);
  ASSERT_EQ(Quiet({"-s", "2", "calgain", "ir", "100", "9"}).status, 0);
  auto r = Quiet({"-s", "2", "pwm", "100", "9", "128"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Each step sends its own request first and only then the collection pair 513 and 10, so the
  // samples are taken after the setting was asked for. The ir variant uses the same message as
  // plain calgain, and its payload has no mark for ir; only the gain differs, because 9 was given
  // instead of 8.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"msg=7806 payload={gain: 8 itime: 100}",
                                                  "msg=513 rate=5 payload={sample_rate: 5}", "msg=10 payload={}",
                                                  "msg=7806 payload={gain: 9 itime: 100}",
                                                  "msg=513 rate=5 payload={sample_rate: 5}", "msg=10 payload={}",
                                                  "msg=7808 payload={gain: 9 itime: 100}",
                                                  "msg=513 rate=5 payload={sample_rate: 5}", "msg=10 payload={}"}));
  std::vector<float> records = Floats(dev.Read(kDataFile));
  // Three steps of twelve floats each show that records are appended. The exact size must hold
  // before single positions are read below: index 3 is the brightness of the first record, and 2 *
  // 12 + 3 = 27 that of the third.
  ASSERT_EQ(records.size(), 36u);
  EXPECT_EQ(records[3], 0.0f);     // calgain: brightness not given
  EXPECT_EQ(records[27], 128.0f);  // pwm
  // Without -r no header is written: rows only.
  std::string gain_csv = dev.Read(kGainCsv);
  // The row starts with C = 1010, from the second scripted sample (1000 + 10 * 1), since the first
  // is discarded. Finding it at position 0 also rules out a header.
  EXPECT_EQ(gain_csv.rfind("-1.000000,-1.000000,1010.000000,", 0), 0u) << gain_csv;
  // Two calgain steps of two samples give four rows, so plain and ir calibration share one file,
  // while pwm has its own with two.
  EXPECT_EQ(std::count(gain_csv.begin(), gain_csv.end(), '\n'), 4);
  std::string pwm_csv = dev.Read("/persist/sensors/als_pwm_cal.csv");
  EXPECT_EQ(std::count(pwm_csv.begin(), pwm_csv.end(), '\n'), 2);

  // -r starts both the record file and the step's CSV afresh.
  r = Quiet({"-r", "-s", "3", "white", "40"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Floats(dev.Read(kDataFile)).size(), 12u);
  std::string pattern = dev.Read("/persist/sensors/als_pattern_cal.csv");
  // One header and three rows. The record file beside it shrinks from 36 floats to 12, since -r
  // clears it no matter which step uses the option.
  EXPECT_EQ(std::count(pattern.begin(), pattern.end(), '\n'), 4);
  EXPECT_EQ(pattern.rfind(kHeader, 0), 0u);
  r = Quiet({"-r", "-s", "3", "calgain", "100", "8"});
  EXPECT_EQ(Floats(dev.Read(kDataFile)).size(), 12u);
  gain_csv = dev.Read(kGainCsv);
  // Four lines as before, but now a header and three rows in place of four rows. Had the step
  // appended instead, there would be eight, so the count still tells the two apart.
  EXPECT_EQ(std::count(gain_csv.begin(), gain_csv.end(), '\n'), 4);

  // A missing file is created by a step without -r.
  dev.Remove(kDataFile);
  ASSERT_EQ(Quiet({"-s", "2", "red", "10"}).status, 0);
  EXPECT_EQ(Floats(dev.Read(kDataFile)).size(), 12u);

  // -R removes the record file and nothing else; no sensor is looked up.
  dev.ClearJournal();
  // The 0 is a placeholder for the reference lux, because -R alone is refused. Clearing the
  // journal just before lets the count at the end cover both removals.
  r = Als({"-R", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Removing data file...\n");
  EXPECT_FALSE(dev.Exists(kDataFile));
  EXPECT_TRUE(dev.Exists(kGainCsv));
  r = Als({"0", "-R"});
  // The record file is already gone when this second run starts, and -R now follows the operand.
  // The printed line is the same as before, so only the status, 255, sets the two runs apart.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Removing data file...\n");
  EXPECT_EQ(AnyRequests(), 0u);
}

TEST_F(UdAls, ToleranceSilencesAStep) {
  Phone(Steady(40), "  loop: true\n");
  // This -v follows "als" and so sets the tolerance. The means that a calgain step otherwise
  // prints are then left out, but the request, the collection and the saved record remain, as the
  // whole-output comparison and the twelve floats show.
  auto r = Als({"-s", "2", "-v", "5", "calgain", "100", "8"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Searching for ambient light sensor...\n"
            "Gain calibration...\n"
            "Collecting samples...\n"
            "1.100000     101.000000    1010.000000     505.000000     252.500000     202.000000     101.000000       "
            "9.000000     100.000000\n"
            "1.200000     102.000000    1020.000000     510.000000     255.000000     204.000000     102.000000       "
            "9.000000     100.000000\n"
            "Saving data to file...\n");
  EXPECT_EQ(Floats(dev.Read(kDataFile)).size(), 12u);
}

TEST_F(UdAls, CollectionFailures) {
  // Too few good samples: the step fails by time-out and writes nothing.
  Phone(Steady(3));
  auto r = Quiet({"300"});
  EXPECT_EQ(r.status, kTimedOut) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "Calibration failed.\n")) << r.out;
  EXPECT_FALSE(dev.Exists(kDataFile));
  // The lux step writes its header before it collects, so a failed step still leaves a CSV with
  // the header and no rows. The record is written only after collection and is therefore absent.
  EXPECT_EQ(dev.Read(kLuxCsv), kHeader);

  r = Quiet({"sample"});
  EXPECT_EQ(r.status, kTimedOut) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "Timed out waiting for light sensor samples\n")) << r.out;

  // A sample that does not parse ends the collection.
  std::vector<std::vector<ScriptSample>> bad = Steady(3);
  // An envelope with one sample that has no values but raw bytes in its place. It comes after
  // three good samples, so collection is under way when it arrives, and the step has to end at
  // once with the malformed status instead of waiting for the time-out.
  bad.push_back({{{}, 3, 0, "ff"}});
  Phone(bad);
  r = Quiet({"calgain", "100", "8"});
  EXPECT_EQ(r.status, kMalformed) << r.out;
  EXPECT_NE(r.out.find("Received malformed sensor event\n"), std::string::npos);
  EXPECT_FALSE(dev.Exists(kDataFile));
}

// Sample mode shares collection and the means with the calibration steps but has no vendor request
// and saves nothing. The means are easy to check by hand: lux (101 + 102) / 2 = 101.5 and C (1010
// + 1020) / 2 = 1015.
TEST_F(UdAls, SampleModePrintsMeansAndWritesNothing) {
  Phone(Steady(20));
  auto r = Quiet({"-s", "2", "sample", "extra"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Ignoring extra argument 'extra'\n"
            "Searching for ambient light sensor...\n"
            "Collecting samples...\n"
            "1.100000     101.000000    1010.000000     505.000000     252.500000     202.000000     101.000000       "
            "9.000000     100.000000\n"
            "1.200000     102.000000    1020.000000     510.000000     255.000000     204.000000     102.000000       "
            "9.000000     100.000000\n"
            "LUX_MEAN:      101.500000\n"
            "C_MEAN:       1015.000000\n"
            "R_MEAN:        507.500000\n"
            "G_MEAN:        253.750000\n"
            "B_MEAN:        203.000000\n"
            "IR_MEAN:       101.500000\n"
            "GAIN:            9.000000\n"
            "\n");
  EXPECT_FALSE(dev.Exists(kDataFile));
  // Only the collection pair may appear. A further message would mean that merely looking at the
  // sensor had changed one of its settings.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"msg=513 rate=5 payload={sample_rate: 5}", "msg=10 payload={}"}));
}

// The repository's phone runs the lux step and a setting mode as it stands.
TEST(UdAlsDefaultPhone, LuxStepAndGain) {
  // The argument true selects the ready-made phone, so this test writes no hub script and depends
  // on the sensor data that comes with it. That is why only the ending and the sizes are compared,
  // not the sample rows.
  testkit::Device dev(true);
  auto r = testkit::Run("tarevo", {"-d", "j9", "als", "300"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LUX_MEAN:      "), std::string::npos) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "GAIN:           11.000000\n\nSaving data to file...\nPlease proceed to the next step.\n"))
      << r.out;
  EXPECT_EQ(Floats(dev.Read(kDataFile)).size(), 12u);
  std::string csv = dev.Read(kLuxCsv);
  // One header and ten rows: without -s the step collects ten samples.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 11);

  r = testkit::Run("tarevo", {"-d", "j9", "als", "gain", "5"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Searching for ambient light sensor...\nSet gain...\nSet gain succeeded.\n");
}

// ... and a lux calibration from the defaults, then its verification.
TEST(UdAlsDefaultPhone, LuxCalibrationAndVerification) {
  // All three runs share this device and must stay in order: reset to the defaults, calibrate and
  // write the registry, then verify in a new process. The last run can succeed only with what the
  // second one stored.
  testkit::Device dev(true);
  auto r = testkit::Run("tarevo", {"-d", "j9", "--reset", "als"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = testkit::Run("tarevo", {"-q", "-d", "j9", "als", "-s", "3", "-W", "300"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LUX_SCALE:  "), std::string::npos) << r.out;
  EXPECT_TRUE(EndsWith(r.out, "Writing registry...\nCalibration succeeded.\n")) << r.out;
  // Uses the same reference lux of 300 as the calibration and no -W, so the step checks the stored
  // result against a tolerance of 1 percent and ends with the verification message instead of the
  // calibration one.
  r = testkit::Run("tarevo", {"-q", "-d", "j9", "als", "-s", "3", "-v", "1", "300"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(EndsWith(r.out, "Verification succeeded.\n")) << r.out;
}

}  // namespace
