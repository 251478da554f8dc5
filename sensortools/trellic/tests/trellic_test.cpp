// trellic end to end against the simulated hub: what it sends (journal),
// what it prints, and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/device.h"
#include "testkit/run.h"

using ::testing::HasSubstr;

namespace {

// Description of one bus sensor, left without its closing brace so that Hub() can append more
// fields before closing it. Each bus_device serves particular cases: the i2c device at instance 3,
// address 0x28 holds 58 01 02 03, while the spi device at instance 3 holds d1 as its sixteenth
// byte, register 0x0f. Changing a byte, a fail_access index or a response_error here changes the
// results the tests expect.
const char kGba[] =
    "sensor { uid_low: 0x5a52000100000010 uid_high: 0x6762613030300001 data_type: \"generic_bus_access\"\n"
    "  name: \"gba\" stream_type: 2 model: \"bus\"\n"
    "  bus_device { bus_type: 0 instance: 3 address: 0x28 registers_hex: \"58 01 02 03\" fail_access: [9] }\n"
    "  bus_device { bus_type: 1 instance: 3 address: 0 registers_hex: \"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 d1\" }\n"
    "  bus_device { bus_type: 0 instance: 44 address: 0 }\n"
    "  bus_device { bus_type: 0 instance: 0 address: 0 }\n"
    "  bus_device { bus_type: 3 instance: 1 address: 8 response_error: 3 }\n"
    "  bus_device { bus_type: 2 instance: 0 address: 5 fail_access: [1] }\n";

// GoogleTest builds a fresh fixture for each test, so tests share no device. Within one test the
// runs do share dev_, and with it the journal and the registers.
class Trellic : public ::testing::Test {
 protected:
  // head lands in front of the sensor block and suits settings of the hub itself, such as faults;
  // extra lands inside the block as its last fields. Both must have balanced braces, since the one
  // brace added here closes the sensor.
  void Hub(const std::string& extra = "", const std::string& head = "") {
    dev_.Write("/sim/hub.textproto", head + kGba + extra + "}\n");
  }
  testkit::Result Run(const std::vector<std::string>& args) { return testkit::Run("trellic", args); }
  // The 601 requests the hub received, as journalled.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    // The spaces around the number keep a longer id such as 6010 from matching.
    for (const auto& l : dev_.JournalOf("hub"))
      if (l.find(" msg=601 ") != std::string::npos) out.push_back(l);
    return out;
  }
  testkit::Device dev_;
};

// Octal escapes of bytes in the journal's short text form.
std::string Esc(const std::vector<int>& bytes) {
  std::string out;
  for (int b : bytes) {
    // A backslash, three octal digits and the terminator take five bytes, which fits for values
    // from 0 to 255.
    char buf[8];
    // Printable characters stand for themselves, except quotes and the backslash. Anything else
    // becomes three octal digits, so 0xaa gives \252 and 0x05 gives \005. The fixed width keeps a
    // digit that follows from being read as part of the escape.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '\'')
      snprintf(buf, sizeof buf, "%c", b);
    else
      snprintf(buf, sizeof buf, "\\%03o", b);
    out += buf;
  }
  return out;
}

// One run with its whole visible effect. The request field holds just the text between the payload
// braces; the test adds the sensor type and message id around it.
struct SendCase {
  const char* name;
  std::vector<std::string> args;
  std::string request;  // expected payload={...}
  std::string out;      // expected standard output
  std::string err;      // expected standard error
};

// Runs each argument list against the hub and compares the journalled request, both output streams
// and the status. A response error from the hub still ends with status 0, as the first case shows.
TEST_F(Trellic, SendsTheCommandsAsOneRequestAndPrintsTheResults) {
  // Worked values: spi read_reg sends 0x0f | 0x80 = 0x8f, while i2c sends 0x0f as it is. write_reg
  // 1ff is cut to 0xff, and on spi bit 7 is cleared as well, giving 0x7f. Instance 300 becomes 300
  // - 256 = 44, and address 010 is octal for 8. kGba has instance 44 at address 0 alone, so that
  // access reports a failed transaction. Without -t the request carries bus type 4, one past i3c,
  // and the hub rejects it.
  const SendCase cases[] = {
      {"write without bus type",
       {"-c", "write 2 aa bb"},
       "bus_instance: 0 bus_type: 4 bus_speed_khz: 400 slave_address: 0 access { write_buffer: \"" + Esc({0xaa, 0xbb}) +
           "\" read_length: 0 }",
       "",
       "response error: request contains invalid parameter\n"},
      {"spi read_reg sets bit 7",
       {"-i3", "-tspi", "-s8000", "-a0", "-c", "read_reg 0f 2"},
       "bus_instance: 3 bus_type: 1 bus_speed_khz: 8000 slave_address: 0 access { write_buffer: \"" + Esc({0x8f}) +
           "\" read_length: 2 }",
       "write[1]: 8f, read[2]: d1 00\n",
       ""},
      {"i2c read_reg keeps the register",
       {"-t", "i2c", "-i", "3", "-a", "0x28", "-c", "read_reg 0f 2"},
       "bus_instance: 3 bus_type: 0 bus_speed_khz: 400 slave_address: 40 access { write_buffer: \"" + Esc({0x0f}) +
           "\" read_length: 2 }",
       "write[1]: 0f, read[2]: 00 00\n",
       ""},
      {"write_reg cuts the register to 8 bits",
       {"--bus_type", "i2c", "--command", "write_reg 1ff 1 05"},
       "bus_instance: 0 bus_type: 0 bus_speed_khz: 400 slave_address: 0 access { write_buffer: \"" + Esc({0xff, 0x05}) +
           "\" read_length: 0 }",
       "write[2]: ff 05, read[0]: success\n",
       ""},
      {"write_reg on spi clears bit 7",
       {"-tspi", "-i3", "-c", "write_reg 1ff 1 05"},
       "bus_instance: 3 bus_type: 1 bus_speed_khz: 400 slave_address: 0 access { write_buffer: \"" + Esc({0x7f, 0x05}) +
           "\" read_length: 0 }",
       "write[2]: 7f 05, read[0]: success\n",
       ""},
      {"bus instance keeps its low 8 bits, octal address",
       {"-i", "300", "-a", "010", "-t", "i2c", "-c", "write_read 1 0 00"},
       "bus_instance: 44 bus_type: 0 bus_speed_khz: 400 slave_address: 8 access { write_buffer: \"" + Esc({0}) +
           "\" read_length: 0 }",
       "write[1]: 00, read[0]: error: bus transaction is not successful\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub();
    // Without this, the requests of earlier cases would still be counted and the size check below
    // would fail from the second case on.
    dev_.ClearJournal();
    testkit::Result r = Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto reqs = Requests();
    // This has to be an ASSERT: with no request, reqs[0] on the next line would read past the end
    // of the vector.
    ASSERT_EQ(reqs.size(), 1u);
    // The line may carry other journal fields around this part. The braces pin both ends of the
    // payload, so an extra field in the request would fail the match.
    EXPECT_THAT(reqs[0], HasSubstr("type=generic_bus_access msg=601 payload={" + c.request + "}"));
  }
}

// The -c list comes before the -f script on the command line, and its write comes first in the
// request too. All five commands travel in one request, and each access sees the registers as the
// earlier ones left them.
TEST_F(Trellic, CommandsFromListsAndScriptsKeepTheirOrderAndRegistersPersist) {
  Hub();
  // Line breaks and tabs merely separate words here: one command spans two lines and another line
  // holds two commands. The byte count in each command tells where the next one begins.
  dev_.Write("/data/local/tmp/script.txt", "write_reg 01 2\n aa bb\n\tread_reg 00 4\nwrite_read 1 2 01 write 1 02\n");
  testkit::Result r = Run(
      {"-t", "i2c", "-i", "3", "-a", "0x28", "-v", "-c", "write 1 00", "-f", dev_.Path("/data/local/tmp/script.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string path = dev_.Path("/data/local/tmp/script.txt");
  // A pattern is needed because the timestamp differs between runs; it must match the whole
  // output, and literal brackets are escaped. Registers start as 58 01 02 03, and writing aa bb
  // from register 01 makes them 58 aa bb 03, which the four byte read returns. Reading two bytes
  // from 01 then gives aa bb. The suid prints uid_high first, then uid_low, and address 0x28 shows
  // as 40.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "reading command list from file: " + path +
                         "\n"
                         "executing following commands on bus \\[inst: 3, type: i2c, addr: 40, speed: 400 kHz\\]\n"
                         "read\\[0\\], write\\[1\\]: 00\n"
                         "read\\[0\\], write\\[3\\]: 01 aa bb\n"
                         "read\\[4\\], write\\[1\\]: 00\n"
                         "read\\[2\\], write\\[1\\]: 01\n"
                         "read\\[0\\], write\\[1\\]: 02\n"
                         "received suid: 67626130303000015a52000100000010 for \\[generic_bus_access\\] sensor\n"
                         "event \\[0\\] msgid \\[1101\\] \\(ts: [0-9]+\\)\n"
                         "write\\[1\\]: 00, read\\[0\\]: success\n"
                         "write\\[3\\]: 01 aa bb, read\\[0\\]: success\n"
                         "write\\[1\\]: 00, read\\[4\\]: 58 aa bb 03\n"
                         "write\\[1\\]: 01, read\\[2\\]: aa bb\n"
                         "write\\[1\\]: 02, read\\[0\\]: success\n"));
  // A later run reads back what this one wrote.
  r = Run({"-t", "i2c", "-i", "3", "-a", "0x28", "-c", "read_reg 02 1"});
  // Register 02 took bb, the second byte of the write that began at 01. The value survives the end
  // of the first process because the simulated hub keeps it.
  EXPECT_EQ(r.out, "write[1]: 02, read[1]: bb\n");
}

TEST_F(Trellic, VerboseNamesTheBus) {
  Hub();
  // The last entry passes no -t at all: a plain write is accepted without a bus type, and the type
  // then shows as "invalid".
  const std::pair<std::vector<std::string>, std::string> cases[] = {{{"-t", "i2c"}, "i2c"},
                                                                    {{"-t", "spi"}, "spi"},
                                                                    {{"-t", "uart"}, "uart"},
                                                                    {{"-t", "i3c"}, "i3c"},
                                                                    {{}, "invalid"}};
  for (const auto& [type, name] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = type;
    args.insert(args.end(), {"-v", "-s", "100", "-a", "0x10", "-c", "write 1 00"});
    testkit::Result r = Run(args);
    EXPECT_EQ(r.status, 0);
    // Just the start of the output is compared, because what follows depends on the hub's answer
    // for address 0x10, where kGba has no device. Address 0x10 prints in decimal as 16.
    EXPECT_THAT(r.out, ::testing::StartsWith("executing following commands on bus [inst: 0, type: " + name +
                                             ", addr: 16, speed: 100 kHz]\nread[0], write[1]: 00\n"));
  }
}

// Checks both sides of the limit: 16 bytes still print on one line, and 17 switch to the dump with
// offsets.
TEST_F(Trellic, LongBuffersPrintAsHexDump) {
  Hub();
  std::string sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    char b[4];
    // Bytes run from f0 to ff, then i = 16 gives 0x100, from which 0x100 is taken so that it
    // prints as 00. Without that, it would come out as three digits.
    snprintf(b, sizeof b, "%02x", 0xf0 + i - (i > 15 ? 0x100 : 0));
    (i < 16 ? sixteen : seventeen) += std::string(b) + " ";
  }
  // The loop put just the last byte in this string; the first sixteen go in front of it now.
  seventeen = sixteen + seventeen;
  // Two -c options in one run add up, in order, and -v takes effect although it comes last.
  testkit::Result r = Run({"-c", "write 16 " + sixteen, "-c", "write 17 " + seventeen, "-v"});
  EXPECT_EQ(r.status, 0);
  const std::string one_line = "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff";
  const std::string dump =
      "(buffer hex dump starting next line)\n"
      "0x00000000:  f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff\n"
      "0x00000010:  00\n";
  // Covers the verbose echo of the commands and leaves out the results. The dump ends with its own
  // line break and the echo adds another, hence the blank line after it.
  EXPECT_THAT(r.out, HasSubstr("read[0], write[16]: " + one_line + "\nread[0], write[17]: " + dump + "\n"));
}

// Covers how the tool reports replies that fail, are odd or come late. The first two cases rely on
// the faults built into kGba; the others script the hub's reply to the request.
TEST_F(Trellic, ReplyVariants) {
  // Opening of a scripted reply to message 601, cut off right before the event's id. Each case
  // supplies the id, the payload and the two closing braces, for the event and for the reply.
  const char* kPass = "  reply { msg_id: 601 event { msg_id: ";
  // On uart address 5, fail_access 1 counts from zero, so the second access fails and the first
  // still prints its byte. Error 7 has no text and prints as unknown; error 2 prints as an invalid
  // parameter. One result for two requests prints no results at all. An event with id 5 is
  // reported, and the wait goes on to the 1101 that follows. The byte 0x12 is escaped twice
  // because payload_text is text inside a quoted string.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string reply;  // extra description of the bus sensor
    std::string out, err;
  } cases[] = {
      {"per access error",
       {"-tuart", "-a5", "-c", "write_read 1 1 00 write_read 1 1 01"},
       "",
       "write[1]: 00, read[1]: 00\nwrite[1]: 01, read[1]: error: bus transaction is not successful\n",
       ""},
      {"response error",
       {"-ti3c", "-i1", "-a8", "-c", "write 1 00"},
       "",
       "",
       "response error: bus transaction is not successful\n"},
      {"unknown errors",
       {"-ti2c", "-c", "write 1 00 write 1 01"},
       std::string(kPass) +
           "1101 payload_type: \"sns_gba_response\"\n"
           "  payload_text: \"error: 0 result { error: 7 } result { error: 2 read_buffer: '' }\" } }\n",
       "write[1]: 00, read[0]: error: unknown\nwrite[1]: 01, read[0]: error: request contains invalid parameter\n",
       ""},
      {"result count differs",
       {"-ti2c", "-c", "write 1 00 write 1 01"},
       std::string(kPass) + "1101 payload_type: \"sns_gba_response\" payload_text: \"result { }\" } }\n",
       "",
       "result list size (1) does not match request list size (2)\n"},
      {"error event",
       {"-ti2c", "-c", "write 1 00"},
       std::string(kPass) +
           "130 payload_type: \"sns_std_error_event\" payload_text: \"error: SNS_STD_ERROR_FAILED\" } }\n",
       "",
       "error event received, error = 1\n"},
      {"response that does not decode",
       {"-ti2c", "-c", "write 1 00"},
       std::string(kPass) + "1101 payload_hex: \"ff ff\" } }\n",
       "",
       "malformed response message\n"},
      {"unexpected event before the response",
       {"-ti2c", "-c", "write 1 00"},
       std::string(kPass) + "5 } event { msg_id: 1101 payload_type: \"sns_gba_response\"\n"
                            "  payload_text: \"result { read_buffer: '\\\\x12' }\" } }\n",
       "write[1]: 00, read[0]: 12\n",
       "unexpected message id: 5\n"},
      {"late reply",
       {"-ti2c", "-c", "write 1 00"},
       std::string(kPass) + "1101 payload_type: \"sns_gba_response\" payload_text: \"result { }\" }\n"
                            "  delay_ms: 300 }\n",
       "write[1]: 00, read[0]: success\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The late case alone turns on real_time, since its reply carries a delay. Its 300 ms lie well
    // within the 5 s the tool waits.
    Hub(c.reply, std::string(c.name) == "late reply" ? "real_time: true\n" : "");
    testkit::Result r = Run(c.args);
    // An answer of any of these kinds ends with status 0, even one that is malformed or reports an
    // error; the message on standard error is what tells them apart.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Trellic, NoSensorAndNoReply) {
  // An empty description gives a hub that answers the lookup but has no sensor. That counts as a
  // finished run with status 0, unlike the timeout further down.
  dev_.Write("/sim/hub.textproto", "");
  testkit::Result r = Run({"-c", "write 1 00"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no matching sensor running on YOL\n");

  // The hub takes the request and never answers: the wait gives up.
  Hub("  reply { msg_id: 601 drop: true }\n");
  r = Run({"-c", "write 1 00"});
  // The sensor was found here, so the message names the missing reply and not the lookup. The
  // second run replaces the empty hub description with one that has the sensor.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no reply from the generic_bus_access sensor within 5 s\n");
}

TEST_F(Trellic, HubRefusingConnectionsEndsTheLookupWait) {
  // The fault goes in the head because it belongs to the hub and not to the sensor. The tool gives
  // up in its first wait, so the message differs from the one for a dropped request.
  Hub("", "faults { connect_error: -5 }\n");
  testkit::Result r = Run({"-c", "write 1 00"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no answer from the sensor lookup within 5 s\n");
}

// Arguments are checked in full before the hub is contacted, so a bad command late in a list keeps
// the good ones before it from being sent.
TEST_F(Trellic, ArgumentErrorsSendNothing) {
  Hub();
  // Order matters: read_reg needs -t before its -c, so a later -t does not help. Option 63 is the
  // '?' that getopt returns, both for an unknown letter and for -c without its value. A count that
  // is missing or no number, as in "write two", ends up at the zero check. Data bytes are
  // hexadecimal, so 100000000 is 2^32 and does not fit in 32 bits. "stoul" is the text of the
  // exception that std::stoul throws.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "no valid command"},
      {{"-v"}, "no valid command"},
      {{"-c", "read_reg 0f 2", "-t", "spi"}, "please specify bus type before read/write_reg command"},
      {{"-c", "write_reg 0f 1 00"}, "please specify bus type before read/write_reg command"},
      {{"-t", "usb", "-c", "write 1 00"}, "invalid bus_type: usb"},
      {{"-x", "-c", "write 1 00"}, "unknown option: 63"},
      {{"-c"}, "unknown option: 63"},
      {{"-c", "write 0"}, "bytes_to_write cannot be 0"},
      {{"-c", "write_read 0 1"}, "bytes_to_write cannot be 0"},
      {{"-c", "write two aa bb"}, "bytes_to_write cannot be 0"},
      {{"-ti2c", "-c", "write_reg 10 0"}, "bytes_to_write cannot be 0 in write_reg command"},
      {{"-ti2c", "-c", "read_reg 10 0"}, "bytes_to_read cannot be 0 in read_reg command"},
      {{"-ti2c", "-c", "read_reg 10"}, "bytes_to_read cannot be 0 in read_reg command"},
      {{"-c", "write 1 00 erase 1"}, "invalid command: erase"},
      {{"-c", "write 2 aa zz"}, "invalid number in write command: zz"},
      {{"-c", "write 2 aa"}, "missing data byte in write command"},
      {{"-c", "write 4000000000 aa"}, "missing data byte in write command"},
      {{"-c", "write_read 1 x 00"}, "invalid number in write_read command: x"},
      {{"-ti2c", "-c", "read_reg 1g 1"}, "invalid number in read_reg command: 1g"},
      {{"-c", "write 1 100000000"}, "invalid number in write command: 100000000"},
      {{"-f", "/nonexistent/script"}, "failed to open file: /nonexistent/script"},
      {{"-a", "zz", "-c", "write 1 00"}, "stoul"},
      {{"-s", "", "-c", "write 1 00"}, "stoul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    dev_.ClearJournal();
    testkit::Result r = Run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // Just the end is compared, since the tool may print something ahead of "runtime error: ".
    EXPECT_THAT(r.err, ::testing::EndsWith("runtime error: " + c.err + "\n"));
    // This covers more than requests: the journal must hold no hub entry at all, so not even a
    // lookup took place.
    EXPECT_TRUE(dev_.JournalOf("hub").empty());
  }
}

TEST_F(Trellic, HelpPrintsUsage) {
  // The bogus command after -h would be an argument error by itself; -h ends the run before it is
  // looked at. No hub description is written, so the usage text needs no sensor.
  testkit::Result r = Run({"-h", "-c", "bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The tool prints its own path in the title, the usage line and the example, so the expected
  // text is built around it.
  const std::string p = testkit::Bin("trellic");
  EXPECT_EQ(r.out,
            " -- " + p + " version: 1.1 --\n usage:\n   " + p +
                " [options]\n   options:\n     -a <slave_address>\n        chip select for SPI and slave address for "
                "I2C, default to 0\n     -c <command_list>\n        string containing the list of commands to be "
                "executed\n     -f <command_script>\n        file name containing the list of commands to be "
                "executed\n     -h\n        print this usage\n     -i <bus_instance>\n        bus instance (PIRN) "
                "powering the bus connection in YOL, default to 0\n     -s <bus_speed>\n        max bus speed of the "
                "bus, default to 400 (KHz)\n     -t <bus_type>\n        bus type, one of \"i2c\", \"spi\", \"uart\", "
                "\"i3c\"\n     -v\n        enable verbose logging of the tool\n   command format:\n     write "
                "<bytes_to_write> <byte_array_in_hex>\n       clock out data to slave\n     write_read "
                "<bytes_to_write> <bytes_to_read> <byte_array_in_hex>\n       clock out data to slave and then clock "
                "in data from slave\n     write_reg <reg_address> <bytes_to_write> <byte_array_in_hex>\n       write "
                "data to a 8-bit addressable register (7-bit for SPI)\n     read_reg <reg_address> <bytes_to_read>\n "
                "      read data on a 8 bit addressable register (7-bit for SPI)\n   examples:\n     to read chip ID "
                "register on bmi160 sensor on Velmo 2007:\n     " +
                p + " -i3 -tspi -s8000 -a0 -c\"write_read 1 1 80\"\n\n");
}

}  // namespace
