// quopper end to end against the simulated hub's register files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testkit/device.h"
#include "testkit/run.h"

using ::testing::HasSubstr;

namespace {

// The barometer's uid as the tool prints it: uid_high in hex directly followed by uid_low.
constexpr char kPressureUid[] = "626d7032383000015a52000100000020";

// The hub's configuration. pressure_extra lands inside the pressure sensor's block, before its
// closing brace, so a canned reply given there belongs to that sensor alone. The two accel entries
// share a data type and differ in uid; the first one listed has the larger uid_low, so choosing by
// lowest uid_low would pick the wrong one.
std::string Sensors(const std::string& pressure_extra = "") {
  // 0x58 at register 0xd0 of the barometer.
  std::string regs;
  // One "00" pair for each register below 0xd0, which is 208 pairs, so the "58" that follows falls
  // on register 208.
  for (int i = 0; i < 0xd0; ++i) regs += "00";
  regs += "58";
  return "sensor { uid_low: 0x5a52000100000020 uid_high: 0x626d703238300001 data_type: \"pressure\"\n"
         "  name: \"bmp280_pressure\" physical_sensor: true registers_hex: \"" +
         regs + "\"\n" + pressure_extra +
         "}\n"
         "sensor { uid_low: 0x21 uid_high: 0x22 data_type: \"proximity\" name: \"prox\" physical_sensor: true }\n"
         "sensor { uid_low: 0x3 uid_high: 0x24 data_type: \"accel\" name: \"imu\" physical_sensor: true }\n"
         "sensor { uid_low: 0x1 uid_high: 0x25 data_type: \"accel\" name: \"imu2\" physical_sensor: true }\n";
}

// Message sizes and timestamps vary; the rest is exact.
std::string Normal(const std::string& out) {
  // The pattern wants digits inside "(ts: ...)", so a line without a numeric timestamp stays as it
  // is and fails the comparison.
  std::string s = std::regex_replace(out, std::regex("\\(ts: [0-9]+\\)"), "(ts: T)");
  return std::regex_replace(s, std::regex("message size: [0-9]+"), "message size: N");
}

// Googletest builds a new fixture for each test, so registers and journal start afresh there.
// Within one test the runs share dev_: a written register stays written, and journal lines pile up
// until ClearJournal.
class Quopper : public ::testing::Test {
 protected:
  testkit::Result Run(const std::vector<std::string>& args) { return testkit::Run("quopper", args); }
  // The hub's journal lines for register requests, in journal order. The spaces around " msg=600 "
  // keep a longer number such as 6000 from matching.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& l : dev_.JournalOf("hub"))
      if (l.find(" msg=600 ") != std::string::npos) out.push_back(l);
    return out;
  }
  testkit::Device dev_;
};

// Takes the three operations in turn and checks both ends: the text the tool prints and the
// request the hub journals.
TEST_F(Quopper, ReadWriteAndWriteConfirm) {
  dev_.Write("/sim/hub.textproto", Sensors());
  testkit::Result r = Run({"pressure", "read", "0xd0", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Normal(r.out), std::string("> reading 1 byte(s) from register [0xD0] on \"pressure\" sensor\n"
                                       " suid_cb: datatype = pressure, suids.size() = 1\n"
                                       " received suid: ") +
                               kPressureUid +
                               " for [pressure] sensor\n"
                               " event_cb: message size: N\n"
                               " event [0] msgid [1100] (ts: T)\n"
                               "> read successful! (transfered 1 bytes)\n"
                               " --\n"
                               " received register read response:\n"
                               " register [0xD0] -> (hex) 58\n");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 208 is 0xd0 in decimal. The payload closes right after "write: false", so a read carries
  // neither read_back nor write_buffer.
  EXPECT_THAT(reqs[0], HasSubstr("type=pressure msg=600 payload={register_address: 208 length: 1 write: false}"));

  // Without this the read's request would still be in the journal and the size check below would
  // see two.
  dev_.ClearJournal();
  r = Run({"proximity", "write", "0xc0", "2", "1e", "e7"});
  EXPECT_EQ(r.status, 0);
  // uid_high is padded to 16 digits and uid_low is not: 0x22 and 0x21 print as 0000000000000022
  // followed by 21. A plain write gets no bytes back, hence "transfered 0 bytes" and no register
  // dump.
  EXPECT_EQ(Normal(r.out),
            "> writing 2 byte(s) to register [0xC0] on \"proximity\" sensor :(hex) 1E E7\n"
            " suid_cb: datatype = proximity, suids.size() = 1\n"
            " received suid: 000000000000002221 for [proximity] sensor\n"
            " event_cb: message size: N\n"
            " event [0] msgid [1100] (ts: T)\n"
            "> write successful! (transfered 0 bytes)\n");
  reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 192 is 0xc0, and the buffer shows in octal escapes: \036 is 0x1e and \347 is 0xe7.
  EXPECT_THAT(reqs[0], HasSubstr("payload={register_address: 192 length: 2 write: true read_back: false "
                                 "write_buffer: \"\\036\\347\"}"));

  // The write persisted: a later run reads it back.
  r = Run({"proximity", "read", "0xc0", "2"});
  EXPECT_THAT(r.out, ::testing::EndsWith(" register [0xC0] -> (hex) 1E E7\n"));

  // Of several sensors of the data type, the first one listed is asked.
  dev_.ClearJournal();
  r = Run({"accel", "write_confirm", "0x61", "1", "02"});
  EXPECT_EQ(r.status, 0);
  // The lookup counts both accel sensors, yet one suid is printed, that of "imu" (0x24, 0x3). The
  // confirming read-back gives the one transferred byte and the dump after it.
  EXPECT_EQ(Normal(r.out),
            "> writing 1 byte(s) to register [0x61] on \"accel\" sensor :(hex) 02\n"
            " suid_cb: datatype = accel, suids.size() = 2\n"
            " received suid: 00000000000000243 for [accel] sensor\n"
            " event_cb: message size: N\n"
            " event [0] msgid [1100] (ts: T)\n"
            "> write successful! (transfered 1 bytes)\n --\n"
            " received register read response:\n register [0x61] -> (hex) 02\n");
  reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 97 is 0x61. read_back is what sets write_confirm apart from the plain write above.
  EXPECT_THAT(reqs[0], HasSubstr("type=accel msg=600 payload={register_address: 97 length: 1 write: true "
                                 "read_back: true write_buffer: \"\\002\"}"));
  // The journal writes the uid in dashed groups, high half first: 0x24 ends the third group and
  // 0x3 ends the last, so the request went to "imu" and not to "imu2".
  EXPECT_THAT(reqs[0], HasSubstr("suid=00000000-0000-0024-0000-000000000003 "));
}

// Gives the barometer a canned reply per case and checks how the tool reports it. The exit status
// stays 0 throughout, even for a failed transfer or a malformed answer, so only the text tells the
// outcomes apart.
TEST_F(Quopper, ReplyErrorsAndOtherEvents) {
  auto reply = [](const std::string& events) { return "  reply { msg_id: 600 " + events + " }\n"; };
  // The text passes through several levels of quoting, so backslashes in it are doubled twice.
  // '\\\\001' in this source is \\001 in the hub file, \001 in the payload text and finally the
  // single byte 0x01.
  auto event = [](const std::string& text) {
    return "event { msg_id: 1100 payload_type: \"quopper_event\" payload_text: \"" + text + "\" }";
  };
  // desc is the extra configuration for the pressure sensor and also labels a failure. out_tail is
  // compared with the end of standard output, err with the whole of standard error. In the last
  // case an event with a foreign id comes first: it is reported, and the quopper event behind it
  // is still handled.
  struct Case {
    std::string desc;
    std::vector<std::string> args;
    std::string out_tail, err;
  } cases[] = {
      {reply(event("error: 1")),
       {"pressure", "read", "0xd0", "1"},
       "> read failed! (transfered 0 bytes)\n> error: failed to decode request message\n",
       ""},
      {reply(event("error: 2")),
       {"pressure", "write", "0xd0", "1", "00"},
       "> write failed! (transfered 0 bytes)\n> error: write buffer exceeds limit: 32\n",
       ""},
      {reply(event("error: 3 buffer: '\\\\001'")),
       {"pressure", "read", "0xd0", "1"},
       "> read failed! (transfered 1 bytes)\n> error: bus transfer is unsuccessful\n",
       ""},
      {reply(event("error: 9")),
       {"pressure", "read", "0xd0", "1"},
       "> read failed! (transfered 0 bytes)\n> error: unknown\n",
       ""},
      {reply("event { msg_id: 130 payload_type: \"sns_std_error_event\" payload_text: \"error: 4\" }"),
       {"pressure", "read", "0xd0", "1"},
       " event [0] msgid [130] (ts: T)\n",
       "error: 4\n"},
      // Not a verdict on the transfer: neither "successful" nor "failed".
      {reply("event { msg_id: 1100 payload_hex: \"ff ff\" }"),
       {"pressure", "read", "0xd0", "1"},
       " event [0] msgid [1100] (ts: T)\n",
       "malformed response message\n"},
      {reply("event { msg_id: 7 } " + event("register_address: 0x10 buffer: '\\\\xab'")),
       {"pressure", "read", "0x10", "1"},
       " event [0] msgid [7] (ts: T)\n event [1] msgid [1100] (ts: T)\n"
       "> read successful! (transfered 1 bytes)\n --\n received register read response:\n"
       " register [0x10] -> (hex) AB\n",
       "unexpected message id\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    // Rewritten for each case, so the reply of the case before does not carry over.
    dev_.Write("/sim/hub.textproto", Sensors(c.desc));
    testkit::Result r = Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(Normal(r.out), ::testing::EndsWith(c.out_tail));
    EXPECT_EQ(r.err, c.err);
  }
}

// Two ways to end without an answer: no sensor of the asked type, which exits with 0, and a sensor
// that stays silent, which exits with 255.
TEST_F(Quopper, ExtraReadArgumentsNoSensorAndNoReply) {
  dev_.Write("/sim/hub.textproto", Sensors("  reply { msg_id: 600 drop: true }\n"));
  testkit::Result r = Run({"mag", "read", "0x00", "1", "ff"});
  EXPECT_EQ(r.status, 0);
  // No event arrives, so nothing varies and the output is compared without Normal. The warning
  // comes first because parse_args prints it before the request is echoed.
  EXPECT_EQ(r.out,
            "warning: extra argument(s) after read length, ignoring...\n"
            "> reading 1 byte(s) from register [0x00] on \"mag\" sensor\n"
            " suid_cb: datatype = mag, suids.size() = 0\n");
  EXPECT_EQ(r.err, "no matching sensor running on YOL\n");

  r = Run({"pressure", "read", "0xd0", "1"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "no reply from the pressure sensor within 5 s\n");
}

// Several rows have more than one thing wrong, to pin down which is reported: "erase" with "0X10"
// names the operation, and "0xzz" without a length names the address. The expected "stoul" is the
// message of the exception std::stoul throws, passed on unchanged.
TEST_F(Quopper, ArgumentErrorsInOrder) {
  dev_.Write("/sim/hub.textproto", Sensors());
  // One byte more than the 32 that kWriteBufferSize allows.
  std::vector<std::string> bytes33(33, "00");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no sensor specified"},
      {{"pressure"}, "no sensor operation specified"},
      {{"pressure", "erase", "0X10"},
       "specified sensor operation not valid, use only \"read\" ,\"write\", or \"write_confirm\""},
      {{"pressure", "read"}, "no register address specified"},
      {{"pressure", "read", "0X10"}, "please use \"0x\" prefix when specifying register address"},
      {{"pressure", "read", "d0", "1"}, "please use \"0x\" prefix when specifying register address"},
      {{"pressure", "read", "0xzz"}, "stoul"},
      {{"pressure", "read", "0x10"}, "no transfer length specified"},
      {{"pressure", "read", "0x10", "one"}, "stoul"},
      {{"pressure", "write", "0x10", "2", "aa", "bb", "cc"}, "write buffer byte count does not match transfer length"},
      {{"pressure", "write_confirm", "0x10", "1"}, "write buffer byte count does not match transfer length"},
      {{"pressure", "write", "0x10", "2", "aa", "xx"}, "stoul"},
  };
  // Length and byte count agree at 33, so the mismatch check passes and the size limit is the one
  // to refuse.
  std::vector<std::string> too_long = {"pressure", "write", "0x10", "33"};
  too_long.insert(too_long.end(), bytes33.begin(), bytes33.end());
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({too_long, "write buffer is not large enough to accommodate your request"});
  // 289 keeps its low 8 bits, 33: the count matches, the buffer does not.
  too_long[3] = "289";
  all.push_back({too_long, "write buffer is not large enough to accommodate your request"});

  // The usage text repeats the path the program was started with, so the expected text is built
  // around it.
  const std::string p = testkit::Bin("quopper");
  const std::string usage =
      " --\n usage:\n   " + p +
      " <sensor> <read/write/write_confirm> 0x<reg_address> <r/w length> [<hex dump write buffer>]\n   example:\n"
      "     to read 1 byte from register 0xd0 on pressure sensor\n     " +
      p + " pressure read 0xd0 1\n     to write 2 bytes (0x1e 0xe7) to register 0xc0 on proximity sensor\n     " + p +
      " proximity write 0xc0 2 1e e7\n     to write 1 byte (0x02) to register 0x61 on IMU sensor and read back "
      "immediately\n     " +
      p +
      " accel write_confirm 0x61 1 02\n   here's a convenient list of supported physical sensors:\n"
      "     \"accel\" or \"gyro\" for IMU\n     \"mag\" for geomagnetometer\n     \"pressure\" for barometer\n"
      "     \"ambient_light\" or \"proximity\" for ALS\n     \"tovask_raw\" for edge-sense\n\n";
  for (const auto& c : all) {
    SCOPED_TRACE(c.err);
    // Cleared for each row, so the empty journal at the end shows that this row's bad operands
    // were refused before any request reached the hub.
    dev_.ClearJournal();
    testkit::Result r = Run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, usage);
    EXPECT_TRUE(dev_.JournalOf("hub").empty());
  }
}

}  // namespace
