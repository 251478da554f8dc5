// quillet as built, against a simulated modem whose trace control service
// journals every request item by item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/device.h"
#include "testkit/run.h"

namespace {

// Every processor but rpm (4) and gnss (7) offers the service.
const char kModem[] = R"(
service { name: "trace" id: 51 instance: 1 instance: 2 instance: 3 instance: 5 instance: 6
          instance: 8 instance: 9 instance: 11 instance: 13 instance: 14 }
)";

std::string Program() { return testkit::Bin("quillet"); }

// Compared byte for byte with standard error, so the semicolons, the blanks before some line ends
// and the single \r belong to the expected text. WrongOperandCountsPrintTheirUsageLine repeats
// these lines one by one, so a change here is needed there too.
std::string Usage() {
  std::string p = Program();
  return "Usage: " + p + " DEVICE gettag\n" + "usage: " + p + " DEVICE swe enable|disable NUMBER\n" + "usage: " + p +
         " DEVICE swe_all enable|disable\n" + "usage: " + p + " DEVICE entity enable|disable NUMBER  \r\n" +
         "usage: " + p + " DEVICE swe_rpm WHERE BITMASK\n" + "usage: " + p + " DEVICE hwe ADDRESS VALUE \n" +
         "usage; " + p + " DEVICE etm enable|disable\n" + "usage; " + p + " DEVICE etm_rpm enable|disable\n" +
         "usage; " + p + " DEVICE etm_config COMMAND\n";
}

// "Error: Failed" and the argument list that follow a failed single run.
std::string Failed(const std::vector<std::string>& args) {
  std::string s = "Error: Failed\nargv[0] = " + Program() + "\n";
  // Arguments are numbered from 1 because argv[0] is the program: {"rpm", "gettag"} gives argv[1]
  // = rpm and argv[2] = gettag.
  for (size_t i = 0; i < args.size(); ++i) s += "argv[" + std::to_string(i + 1) + "] = " + args[i] + "\n";
  return s;
}

// A simulated device with the trace service on it. Trace returns what the service read, Zpi the
// client calls around it, so a test can tell a request that was never sent from a client that was
// never made. The description is written in the constructor, before the first Run.
struct Modem {
  explicit Modem(const std::string& extra = "") { dev.Write("/sim/modem.textproto", std::string(kModem) + extra); }
  testkit::Result Run(const std::vector<std::string>& args) { return testkit::Run("quillet", args, {"", 30, {}}); }
  std::vector<std::string> Trace() const { return dev.JournalOf("trace"); }
  std::vector<std::string> Zpi() const { return dev.JournalOf("zpi"); }
  testkit::Device dev;
};

// ---------------------------------------------------------------------------
// Command line without a request.

TEST(Quillet, HelpPrintsEveryUsageLineAndCreatesNoClient) {
  // The second list shows that help wins over whatever follows it.
  for (auto args : {std::vector<std::string>{"help"}, std::vector<std::string>{"help", "modem", "gettag"}}) {
    Modem m;
    auto r = m.Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, Usage());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(m.dev.Journal(), "");
  }
}

TEST(Quillet, MissingDeviceOrCommandPrintsTheUsage) {
  // A device name alone is not enough, not even all. The text is the same as for help, but the
  // status is 1.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"modem"}, std::vector<std::string>{"all"}}) {
    Modem m;
    auto r = m.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Usage());
    EXPECT_EQ(m.dev.Journal(), "");
  }
}

TEST(Quillet, UnknownProcessorListsTheNames) {
  // "Modem" is refused although "modem" is valid, so the names are matched with regard to case.
  for (const char* name : {"foo", "Modem"}) {
    Modem m;
    auto r = m.Run({name, "gettag"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Invalid processor name: ") + name +
                         "\nValid names are:\n   apps\n   modem\n   pyx\n   rpm\n   adsp\n   tamsel\n   gnss\n"
                         "   sensor\n   audio\n   cdsp\n   npu\n   modem2\n" +
                         Failed({name, "gettag"}));
    EXPECT_TRUE(m.Zpi().empty());
  }
}

TEST(Quillet, AbsentInstanceAndUnknownCommand) {
  Modem m;
  // rpm is a valid name, but the description has no instance 4, so creating the client fails with
  // -3. No release follows, as there is no client to release.
  auto r = m.Run({"rpm", "gettag"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "client: rpm not present\n" + Failed({"rpm", "gettag"}));
  EXPECT_EQ(m.Zpi(), std::vector<std::string>{"init trace instance=0x4 timeout=100 result=-3"});

  // The second run uses the same device, and its journal would otherwise still hold the first
  // run's init line.
  m.dev.ClearJournal();
  r = m.Run({"modem", "frob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unknown command: frob\n" + Failed({"modem", "frob"}));
  // The client is made before the command word is looked up, and it is released on this path.
  EXPECT_EQ(m.Zpi(), (std::vector<std::string>{"init trace instance=0x2 timeout=100 result=0", "release trace"}));
}

// ---------------------------------------------------------------------------
// The request each command sends, item by item as the service read it.

struct RequestCase {
  const char* name;
  std::vector<std::string> args;  // after DEVICE
  std::string items;              // the service's journal line after "instance=2 "
};
// Found by GoogleTest when it prints a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Request : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Request, SendsTheItemsOfItsRecord) {
  const RequestCase& c = GetParam();
  Modem m;
  // Every case runs against modem, which is why the expected journal line starts with instance=2.
  std::vector<std::string> args{"modem"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = m.Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Comparing the whole list also proves that exactly one request was sent.
  EXPECT_EQ(m.Trace(), std::vector<std::string>{"instance=2 " + c.items});
  auto zpi = m.Zpi();
  ASSERT_EQ(zpi.size(), 3u);
  EXPECT_EQ(zpi[0], "init trace instance=0x2 timeout=100 result=0");
  EXPECT_NE(zpi[1].find(" timeout=100 result=0"), std::string::npos) << zpi[1];
  EXPECT_EQ(zpi[2], "release trace");
}

const std::string k200(200, 'w');

// Numbers follow C prefixes: 010 is octal 8, and an empty string counts as 0. Values are cut to
// the width of their item: 0x123456789 keeps 0x23456789 in 32 bits, and 300, which is 0x12c, keeps
// 0x2c in the one-byte item of swe_rpm. For swe and entity the number travels as item 0x01 and the
// switch as 0x02, although the switch comes first on the command line. etm_config joins its words
// with one blank and cuts the result at 127 characters: 120 x, a blank and six letters of
// abcdefgh.
INSTANTIATE_TEST_SUITE_P(
    Quillet, Request,
    ::testing::Values(
        RequestCase{"SweHex", {"swe", "enable", "0x10"}, "msg=0x28 0x01=0x00000010 0x02=0x00000001"},
        RequestCase{"SweOctal", {"swe", "disable", "010"}, "msg=0x28 0x01=0x00000008 0x02=0x00000000"},
        RequestCase{"SweEmptyNumber", {"swe", "enable", ""}, "msg=0x28 0x01=0x00000000 0x02=0x00000001"},
        RequestCase{"SweMinusOne", {"swe", "enable", "-1"}, "msg=0x28 0x01=0xffffffff 0x02=0x00000001"},
        RequestCase{"SweCutTo32Bits", {"swe", "enable", "0x123456789"}, "msg=0x28 0x01=0x23456789 0x02=0x00000001"},
        RequestCase{"SweBlankAndSign", {"swe", "enable", "  +12"}, "msg=0x28 0x01=0x0000000c 0x02=0x00000001"},
        RequestCase{"SweAll", {"swe_all", "disable"}, "msg=0x21 0x01=0x00000000"},
        RequestCase{"Entity", {"entity", "disable", "7"}, "msg=0x23 0x01=0x00000007 0x02=0x00000000"},
        RequestCase{"SweRpm",
                    {"swe_rpm", "1", "300", "5"},
                    "msg=0x29 0x01=0x00000001 0x02=0x2c 0x03=0x0000000000000005"},
        RequestCase{"SweRpmWidest",
                    {"swe_rpm", "0X10", "-1", "18446744073709551615"},
                    "msg=0x29 0x01=0x00000010 0x02=0xff 0x03=0xffffffffffffffff"},
        RequestCase{"Hwe", {"hwe", "0x1000", "0xdeadbeef"}, "msg=0x2a 0x01=0x00001000 0x02=0xdeadbeef"},
        RequestCase{"EtmOn", {"etm", "enable"}, "msg=0x2c 0x01=0x00000001"},
        RequestCase{"EtmRpmOff", {"etm_rpm", "disable"}, "msg=0x2d 0x01=0x00000000"},
        RequestCase{"EtmConfigJoined", {"etm_config", "a", "b", "c"}, "msg=0x2f 0x01=\"a b c\""},
        RequestCase{"EtmConfigCut", {"etm_config", k200}, "msg=0x2f 0x01=\"" + std::string(127, 'w') + "\""},
        RequestCase{"EtmConfigCutAcrossWords",
                    {"etm_config", std::string(120, 'x'), "abcdefgh"},
                    "msg=0x2f 0x01=\"" + std::string(120, 'x') + " abcdef\""}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Operands that end the run at once, and wrong operand counts.

struct OperandCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};
void PrintTo(const OperandCase& c, std::ostream* os) { *os << c.name; }

class BadOperand : public ::testing::TestWithParam<OperandCase> {};

TEST_P(BadOperand, EndsTheRunWithNothingSent) {
  const OperandCase& c = GetParam();
  Modem m;
  auto r = m.Run(c.args);
  EXPECT_EQ(r.status, 1);
  // No argument list follows the message, unlike after a failed run that returns normally.
  EXPECT_EQ(r.err, c.err);
  EXPECT_TRUE(m.Trace().empty());
  // The client was made; the process ended before anything else.
  EXPECT_EQ(m.Zpi(), std::vector<std::string>{"init trace instance=0x2 timeout=100 result=0"});
}

// The cases with two bad operands fix the order of checks: swe looks at the switch first, entity
// at the number first, and swe_rpm goes from left to right. The switch words are matched with
// regard to case. A number must be valid up to its last character, so 1z and a lone 0x fail.
// 18446744073709551616 is 2^64, one more than the largest value SweRpmWidest sends.
INSTANTIATE_TEST_SUITE_P(
    Quillet, BadOperand,
    ::testing::Values(
        OperandCase{"SweAllOn", {"modem", "swe_all", "on"}, "must be enable/disable not: on\n"},
        OperandCase{"SweSwitchFirst", {"modem", "swe", "on", "x"}, "must be enable/disable not: on\n"},
        OperandCase{"SweNumber", {"modem", "swe", "enable", "x"}, "Not a number: x\n"},
        OperandCase{"EntityNumberFirst", {"modem", "entity", "on", "x"}, "Not a number: x\n"},
        OperandCase{"EntitySwitch", {"modem", "entity", "Enable", "3"}, "must be enable/disable not: Enable\n"},
        OperandCase{"SweRpmLeftToRight", {"modem", "swe_rpm", "1", "y", "z"}, "Not a number: y\n"},
        OperandCase{"HweTrailing", {"modem", "hwe", "0x10", "1z"}, "Not a number: 1z\n"},
        OperandCase{"HexPrefixAlone", {"modem", "hwe", "0x", "1"}, "Not a number: 0x\n"},
        OperandCase{"Overflow",
                    {"modem", "swe", "enable", "18446744073709551616"},
                    "Not a number: 18446744073709551616\n"},
        OperandCase{"EtmConfigIsNotSwitched", {"modem", "etm", "1"}, "must be enable/disable not: 1\n"}),
    [](const ::testing::TestParamInfo<OperandCase>& i) { return std::string(i.param.name); });

TEST(Quillet, WrongOperandCountsPrintTheirUsageLine) {
  std::string p = Program();
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"modem", "gettag", "x"}, "Usage: " + p + " DEVICE gettag\n"},
      {{"modem", "swe", "enable"}, "usage: " + p + " DEVICE swe enable|disable NUMBER\n"},
      {{"modem", "swe_all"}, "usage: " + p + " DEVICE swe_all enable|disable\n"},
      {{"modem", "entity", "enable", "1", "2"}, "usage: " + p + " DEVICE entity enable|disable NUMBER  \r\n"},
      {{"modem", "swe_rpm", "1", "2"}, "usage: " + p + " DEVICE swe_rpm WHERE BITMASK\n"},
      {{"modem", "hwe", "1"}, "usage: " + p + " DEVICE hwe ADDRESS VALUE \n"},
      {{"modem", "etm", "enable", "now"}, "usage; " + p + " DEVICE etm enable|disable\n"},
      {{"modem", "etm_rpm"}, "usage; " + p + " DEVICE etm_rpm enable|disable\n"},
      {{"modem", "etm_config"}, "usage; " + p + " DEVICE etm_config COMMAND\n"},
  };
  // The count is checked once the client exists, and the run then returns normally: unlike a bad
  // operand, it releases the client and prints the argument list.
  for (const auto& c : cases) {
    Modem m;
    auto r = m.Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.usage + Failed(c.args));
    EXPECT_TRUE(m.Trace().empty());
    EXPECT_EQ(m.Zpi(), (std::vector<std::string>{"init trace instance=0x2 timeout=100 result=0", "release trace"}));
  }
}

// ---------------------------------------------------------------------------
// Answers: the tag, failed requests and failed results.

struct AnswerCase {
  const char* name;
  std::string script;  // more of the modem description
  std::vector<std::string> args;
  int status;
  std::string out, err;  // err before "Error: Failed" and the arguments
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, PrintsWhatTheServiceSaid) {
  const AnswerCase& c = GetParam();
  Modem m(c.script);
  auto r = m.Run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err + (c.status ? Failed(c.args) : ""));
  // Released after failed sends and failed results too, not just after a good answer.
  EXPECT_EQ(m.Zpi().back(), "release trace");
}

// The instance and msg_id fields inside response choose the request it answers; without an
// instance it also reaches modem, as TagFillsItsField shows.
std::string Script(const std::string& response) { return "trace { response { " + response + " } }\n"; }
// Makes the send call itself fail, so there is no response to decode, unlike a response whose
// result is 1.
const char kSendFails[] = "fault { call: SEND_SYNC service_id: 51 result: -4 }\n";

// A missing tag is not a failure: the response for instance 1 does not reach modem, which is
// instance 2, so "not valid" is printed with status 0. A 12-character tag fills kTagMax, and a
// 13th makes the response undecodable. A failed send prints a message for gettag and hwe but
// nothing for swe, while a failed result prints the Response line. In ResultItemCut the bytes are
// item 0x02, length 2 and two value bytes, where the result needs four.
INSTANTIATE_TEST_SUITE_P(
    Quillet, Answer,
    ::testing::Values(AnswerCase{"Tag",
                                 Script("instance: 2 msg_id: 0x26 tag: \"MPSS.HI.2.0\""),
                                 {"modem", "gettag"},
                                 0,
                                 "TAG: MPSS.HI.2.0\n",
                                 ""},
                      AnswerCase{"TagOfAnotherInstance",
                                 Script("instance: 1 msg_id: 0x26 tag: \"APPS\""),
                                 {"modem", "gettag"},
                                 0,
                                 "TAG: not valid\n",
                                 ""},
                      AnswerCase{"TagFillsItsField",
                                 Script("msg_id: 0x26 tag: \"ABCDEFGHIJKL\""),
                                 {"modem", "gettag"},
                                 0,
                                 "TAG: ABCDEFGHIJKL\n",
                                 ""},
                      // One character more than the field holds is not a tag response.
                      AnswerCase{"TagTooLong",
                                 Script("msg_id: 0x26 tag: \"ABCDEFGHIJKLM\""),
                                 {"modem", "gettag"},
                                 1,
                                 "",
                                 "ERROR cannot get tag\n"},
                      AnswerCase{"TagResultFails",
                                 Script("msg_id: 0x26 result: 1 error: 0x30 tag: \"X\""),
                                 {"modem", "gettag"},
                                 1,
                                 "",
                                 "Response: 0x00000001, error: 0x00000030\nERROR cannot get tag\n"},
                      AnswerCase{"TagSendFails", kSendFails, {"modem", "gettag"}, 1, "", "ERROR cannot get tag\n"},
                      AnswerCase{"TagNoAnswer",
                                 Script("msg_id: 0x26 no_answer: true"),
                                 {"modem", "gettag"},
                                 1,
                                 "",
                                 "ERROR cannot get tag\n"},
                      AnswerCase{"HweSendFailsNamesTheCommandWord",
                                 kSendFails,
                                 {"modem", "hwe", "1", "2"},
                                 1,
                                 "",
                                 "ERROR cannot set hwe for hwe\n"},
                      AnswerCase{"HweResultFails",
                                 Script("msg_id: 0x2a result: 1 error: 0x5e"),
                                 {"modem", "hwe", "1", "2"},
                                 1,
                                 "",
                                 "Response: 0x00000001, error: 0x0000005e\n"},
                      AnswerCase{"SweSendFailsSilently", kSendFails, {"modem", "swe", "enable", "1"}, 1, "", ""},
                      AnswerCase{"EtmConfigResultFails",
                                 Script("msg_id: 0x2f result: 1 error: 2"),
                                 {"modem", "etm_config", "x"},
                                 1,
                                 "",
                                 "Response: 0x00000001, error: 0x00000002\n"},
                      // The result item must be whole: a short one does not decode.
                      AnswerCase{"ResultItemCut",
                                 "response { service_id: 51 msg_id: 0x2c record: \"\\x02\\x02\\x00\\x00\\x00\" }\n",
                                 {"modem", "etm", "enable"},
                                 1,
                                 "",
                                 ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Every processor in turn.

TEST(QuilletAll, RunsEveryProcessorInTableOrder) {
  Modem m;
  auto r = m.Run({"all", "swe_all", "enable"});
  EXPECT_EQ(r.status, 0);
  // An absent processor is reported and passed over, and here the later ones succeed, so the
  // status is 0.
  EXPECT_EQ(r.err,
            "client: rpm not present\nignoring fail for: rpm\nclient: gnss not present\nignoring fail for: gnss\n");
  std::vector<std::string> expected;
  // Instances in the order of the processor names, not of their numbers: 11 is modem2, the last
  // name. 4 and 7 are left out because rpm and gnss are absent.
  for (int i : {1, 2, 3, 5, 6, 8, 9, 13, 14, 11})
    expected.push_back("instance=" + std::to_string(i) + " msg=0x21 0x01=0x00000001");
  EXPECT_EQ(m.Trace(), expected);
}

TEST(QuilletAll, StatusIsTheLastProcessors) {
  {
    // Instance 11 is modem2, the last to run, so its failure becomes the status. The argument list
    // of a single failed run does not appear.
    Modem m(Script("instance: 11 msg_id: 0x2c result: 1 error: 3"));
    auto r = m.Run({"all", "etm", "disable"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "client: rpm not present\nignoring fail for: rpm\nclient: gnss not present\nignoring fail for: gnss\n"
              "Response: 0x00000001, error: 0x00000003\nignoring fail for: modem2\n");
  }
  {
    // Instance 1 is apps, the first to run, and the success of modem2 at the end replaces its
    // failure.
    Modem m(Script("instance: 1 msg_id: 0x2c result: 1 error: 3"));
    auto r = m.Run({"all", "etm", "disable"});
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 matches only at the start, so this is a prefix test; the rpm and gnss
    // lines that follow are left unchecked.
    EXPECT_EQ(r.err.rfind("Response: 0x00000001, error: 0x00000003\nignoring fail for: apps\n", 0), 0u) << r.err;
  }
}

TEST(QuilletAll, BadValueEndsAtTheFirstPresentProcessor) {
  Modem m;
  // Replaces the description written by the constructor, leaving apps without the service, so that
  // the first init fails and the second succeeds.
  m.dev.Write("/sim/modem.textproto", "service { name: \"trace\" id: 51 instance: 2 instance: 3 }\n");
  auto r = m.Run({"all", "swe_all", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "client: apps not present\nignoring fail for: apps\nmust be enable/disable not: 1\n");
  // The value is parsed once a client exists, so apps passes without a complaint about it, and
  // modem ends the process. There is no release line, and instance 3 is never tried.
  EXPECT_EQ(m.Zpi(), (std::vector<std::string>{"init trace instance=0x1 timeout=100 result=-3",
                                               "init trace instance=0x2 timeout=100 result=0"}));
}

TEST(QuilletAll, DefaultPhone) {
  // No Modem here: the device keeps its own default description, in which gnss does offer the
  // service.
  testkit::Device dev(/*with_defaults=*/true);
  auto r = testkit::Run("quillet", {"all", "swe_all", "enable"}, {"", 30, {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "client: rpm not present\nignoring fail for: rpm\n");
  // Twelve processor names less the absent rpm give 11 requests.
  EXPECT_EQ(dev.JournalOf("trace").size(), 11u);
  r = testkit::Run("quillet", {"modem", "gettag"}, {"", 30, {}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "TAG: MPSS.HI.2.0\n");
}

}  // namespace
