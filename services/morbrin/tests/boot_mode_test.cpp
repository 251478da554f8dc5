// Boot-mode and regional-pack commands (subsystem 11, code 53) through the
// diag port of a running morbrin.
#include "phone.h"

using namespace morbrin_test;

namespace {

// The log lines in SetRefused spell this path out, so changing it here means changing the NoFile
// and FileTooLarge cases too.
const char kConf[] = "/system/vendor/speccfg/carrier_regional_pack_conf.xml";
const char kSpec[] = "/system/vendor/speccfg/spec";
const char kTag[] = "ZARNSysDaemon: ";
// The "exit=0" comes from the two mount programs that PackPhone declares in
// /sim/logwrap.textproto. When that file is replaced, the same commands are journalled with
// exit=127.
const char kRw[] = "run mount -o remount,rw /system exit=0";
const char kRo[] = "run mount -o remount,ro /system exit=0";

// The operation is little-endian in bytes 4-5, four zero bytes follow, and the operand sits at
// byte 10, which makes 11 bytes. Request(0x100) therefore carries 0 and 1 in bytes 4 and 5.
Bytes Request(uint16_t op, uint8_t operand = 0) {
  return {75, 11, 53, 0, static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8), 0, 0, 0, 0, operand};
}

// Response of the given size: header, zero bytes 4-9, status, then tail.
Bytes Response(uint16_t status, Bytes tail = {}) {
  // The status is little-endian in bytes 10-11, so a response without a tail has 12 bytes. The
  // four-byte tail of get mode makes 16, and the two-byte tail of get pack makes 14.
  Bytes r{75, 11, 53, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

// One operand has to be a std::string, since two character arrays cannot be added.
std::string I(const std::string& m) { return "I/" + std::string(kTag) + m; }
std::string E(const std::string& m) { return "E/" + std::string(kTag) + m; }

// The attributes go in verbatim, so a test can leave one out, empty it or give it a bad value.
std::string Pack(const std::string& attrs) { return "  <regional_pack " + attrs + "/>\n"; }
// The argument need not be packs: the refused cases pass an XML comment with plain text, or two
// mebibytes of blanks, as the content of the root element.
std::string Conf(const std::string& packs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<regional_pack_conf version=\"1\">\n" + packs +
         "</regional_pack_conf>\n";
}

// The order matters: EU comes before EU1 and is a prefix of it, so a get with the spec EU1 stops
// at id 3. Swapping the two packs would change the ids expected below.
const std::string kTwoPacks =
    Conf(Pack("regional_pack_id=\"3\" regional_pack_setting=\"EU\" regional_pack_cmd_string=\"eu_open\"") +
         Pack("regional_pack_id=\"4\" regional_pack_setting=\"EU1\" regional_pack_cmd_string=\"eu_one\""));

// A running service; properties as given ("name=value" lines), files put
// in place by setup before it starts.
struct ModePhone : Phone {
  // The properties are written as a file of their own, so the boot mode in Options stays empty.
  // They and the files from setup must be in place before Start(), because the boot mode decides
  // at start-up how many tables are registered.
  explicit ModePhone(const std::string& properties, const std::string& diag = "",
                     const std::function<void(testkit::Device&)>& setup = nullptr)
      : Phone(Options{"", kGood, diag}) {
    if (!properties.empty()) dev.Write("/sim/properties", properties);
    if (setup) setup(dev);
    Start();
    // A factory boot mode registers a sixth table, the one for command 41. The search includes
    // "ro.bootmode=", so a vendor.sys.boot_mode=ffbm line does not count, while ffbm-03 does, even
    // though get mode reports that one as hlos.
    bool factory = properties.find("ro.bootmode=ffbm") != std::string::npos ||
                   properties.find("ro.bootmode=vost") != std::string::npos;
    Ready(factory ? 6 : 5);
  }
  // This runs before the Phone base is destroyed, so a test using ModePhone or PackPhone gets the
  // leak check at its end without asking for it.
  ~ModePhone() { ExpectNoLeak(); }
  // The file is read anew on each call, so a value the service has just set is seen. The "=" in
  // the prefix keeps a longer name that starts the same way from matching.
  std::string Property(const std::string& name) const {
    for (const auto& l : Lines(dev.Read("/sim/properties")))
      if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
    return "(unset)";
  }
};

// ---------------------------------------------------------------------------
// Set mode (operation 0).

struct SetCase {
  const char* name;
  // Sent as the operand byte. It is unsigned, so 0xFF shows up in the log as 255.
  uint8_t mode;
  uint16_t status;
  std::string property;  // vendor.sys.boot_mode afterwards
  // Lines after "In ffbm_diag_mode_handler", which the test puts in front itself.
  std::vector<std::string> log;
};
// GoogleTest picks up this overload to print the parameter; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetMode : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetMode, WritesTheNextModeProperty) {
  const SetCase& c = GetParam();
  // The property starts as ffbm, so the refused modes can show that it is left untouched. In the
  // Ffbm case the value is the same before and after, and the log line is what tells that the mode
  // was handled.
  ModePhone p("ro.bootmode=normal\nvendor.sys.boot_mode=ffbm\n");
  // Taken after start-up and before the request, so that LogSince() returns just the lines this
  // one request caused.
  size_t before = p.Log().size();
  EXPECT_EQ(Hex(p.Answer(Request(0, c.mode))), Hex(Response(c.status)));
  EXPECT_EQ(p.Property("vendor.sys.boot_mode"), c.property);
  std::vector<std::string> log{I("In ffbm_diag_mode_handler")};
  log.insert(log.end(), c.log.begin(), c.log.end());
  EXPECT_EQ(p.LogSince(before), log);
}

// Operands 0, 1 and 2 are the accepted modes, and 3 is the first value past them. A refused mode
// is answered with status 1 in a response of the same 12 bytes, and its number appears in the
// second log line.
INSTANTIATE_TEST_SUITE_P(
    BootMode, SetMode,
    ::testing::Values(
        SetCase{"Normal", 0, 0, "normal", {I("Setting bootmode to Normal mode")}},
        SetCase{"Ffbm", 1, 0, "ffbm", {I("Setting bootmode to FFBM")}},
        SetCase{"Vost", 2, 0, "vost", {I("Setting bootmode to VOST")}},
        SetCase{"Three", 3, 1, "ffbm", {I("Unknown boot mode recieved"), I("Failed to set mode 3")}},
        SetCase{"Negative", 0xFF, 1, "ffbm", {I("Unknown boot mode recieved"), I("Failed to set mode 255")}}),
    [](const ::testing::TestParamInfo<SetCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Get mode (operation 1).

struct GetCase {
  const char* name;
  std::string properties;
  // 0 stands for hlos, 1 for ffbm and 2 for vost. In the response each is followed by a zero byte.
  uint8_t current, next;
  std::vector<std::string> log;  // after "In ffbm_get_mode"
};
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.name; }

class GetMode : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetMode, ReportsCurrentAndNextMode) {
  const GetCase& c = GetParam();
  ModePhone p(c.properties);
  size_t before = p.Log().size();
  // Request() adds an operand byte that a get does not need; BadPackets sends the same operation
  // without it.
  EXPECT_EQ(Hex(p.Answer(Request(1))), Hex(Response(0, {c.current, 0, c.next, 0})));
  std::vector<std::string> log{I("In ffbm_diag_mode_handler"), I("In ffbm_get_mode")};
  log.insert(log.end(), c.log.begin(), c.log.end());
  EXPECT_EQ(p.LogSince(before), log);
}

// ffbm-00 and ffbm-01 count as ffbm, ffbm-02 and vost-menu as vost, and ffbm-03 as hlos. If
// vendor.sys.boot_mode is unset, the next mode repeats the current one. For Ffbm02IsVost the
// current mode is 2 and the property ffbm gives 1, so the tail is 2, 0, 1, 0.
INSTANTIATE_TEST_SUITE_P(
    BootMode, GetMode,
    ::testing::Values(
        GetCase{"NormalStartNextUnset",
                "ro.bootmode=normal\n",
                0,
                0,
                {I("Current mode : hlos"), I("Next mode is current mode")}},
        GetCase{"NothingSet", "", 0, 0, {I("Current mode : hlos"), I("Next mode is current mode")}},
        GetCase{"NormalStartNextVost",
                "ro.bootmode=normal\nvendor.sys.boot_mode=vost\n",
                0,
                2,
                {I("Current mode : hlos"), I("Next mode : vost")}},
        GetCase{"Ffbm00NextUnset",
                "ro.bootmode=ffbm-00\n",
                1,
                1,
                {I("Current mode : ffbm"), I("Next mode is current mode")}},
        GetCase{"Ffbm01NextNormal",
                "ro.bootmode=ffbm-01\nvendor.sys.boot_mode=normal\n",
                1,
                0,
                {I("Current mode : ffbm"), I("Next mode : hlos")}},
        GetCase{"Ffbm02IsVost",
                "ro.bootmode=ffbm-02\nvendor.sys.boot_mode=ffbm\n",
                2,
                1,
                {I("Current mode : vost"), I("Next mode : ffbm")}},
        GetCase{"VostMenu", "ro.bootmode=vost-menu\n", 2, 2, {I("Current mode : vost"), I("Next mode is current mode")}},
        GetCase{"OtherFfbmIsHlos",
                "ro.bootmode=ffbm-03\n",
                0,
                0,
                {I("Current mode : hlos"), I("Next mode is current mode")}},
        // A next mode nobody knows leaves its byte as allocated and logs nothing.
        GetCase{"UnknownNextValue",
                "ro.bootmode=ffbm-01\nvendor.sys.boot_mode=recovery\n",
                1,
                0,
                {I("Current mode : ffbm")}}),
    [](const ::testing::TestParamInfo<GetCase>& i) { return std::string(i.param.name); });

// Setting a mode changes what the next start will use and leaves the running one alone: after a
// set to 2 the get reports 0 as current and 2 as next.
TEST(BootMode, SetThenGetInANormalStart) {
  ModePhone p("ro.bootmode=normal\n");
  EXPECT_EQ(Hex(p.Answer(Request(0, 2))), Hex(Response(0)));
  EXPECT_EQ(Hex(p.Answer(Request(1))), Hex(Response(0, {0, 0, 2, 0})));
  // One entry for two requests: the get reads properties without writing any.
  EXPECT_EQ(p.dev.JournalOf("properties"), std::vector<std::string>{"set vendor.sys.boot_mode=vost"});
}

// Requests too short for what their operation reads, operations that do not
// exist, and requests longer than needed.
TEST(BootMode, BadPackets) {
  // With ffbm-01 the get answers 1, 0, 1, 0, which cannot be mistaken for a response whose fields
  // were left at zero.
  ModePhone p("ro.bootmode=ffbm-01\n");
  // A request that is too short comes back whole behind the byte 21. For example 75, 11, 53, 0 is
  // answered with 21, 75, 11, 53, 0.
  auto bad_length = [](Bytes req) {
    Bytes r{21};
    r.insert(r.end(), req.begin(), req.end());
    return Hex(r);
  };
  // Four bytes hold no operation and five hold half of one. The two requests of ten bytes name
  // operations 0 and 2, whose operand would be the eleventh byte.
  for (Bytes req : {Bytes{75, 11, 53, 0}, Bytes{75, 11, 53, 0, 1}, Bytes{75, 11, 53, 0, 0, 0, 0, 0, 0, 0},
                    Bytes{75, 11, 53, 0, 2, 0, 0, 0, 0, 0}})
    EXPECT_EQ(Hex(p.Answer(req)), bad_length(req));
  // Get operations read no operand.
  EXPECT_EQ(Hex(p.Answer({75, 11, 53, 0, 1, 0})), Hex(Response(0, {1, 0, 1, 0})));
  // 0x100 has a low byte of 0, so a handler that looked at just that byte would take it for set
  // mode. A lone "F" means that no response packet came.
  for (uint16_t op : {4, 0x100, 0xFFFF}) EXPECT_EQ(Kinds(p.Ask(Request(op))), "F") << op;
  // Bytes after the operand are not read.
  Bytes longer = Request(0, 2);
  // The first eleven bytes stay as Request() made them, so the operand is still 2 and the 289
  // bytes of 0xEE come after it.
  longer.resize(300, 0xEE);
  EXPECT_EQ(Hex(p.Answer(longer)), Hex(Response(0)));
  EXPECT_EQ(p.Property("vendor.sys.boot_mode"), "vost");
}

// ---------------------------------------------------------------------------
// Regional packs (operations 2 and 3).

struct PackPhone : ModePhone {
  // The default is ffbm-01 because setting a pack is refused in the normal and vost modes. An
  // empty conf or spec means that the file is not created, so an existing but empty file has to be
  // written separately. The lambda may capture by reference because the ModePhone constructor runs
  // it while the parameters are still alive.
  explicit PackPhone(const std::string& conf = kTwoPacks, const std::string& spec = "strSpec=EU1\n",
                     const std::string& bootmode = "ffbm-01", const std::string& diag = "")
      : ModePhone("ro.bootmode=" + bootmode + "\n", diag, [&](testkit::Device& d) {
          if (!conf.empty()) d.Write(kConf, conf);
          if (!spec.empty()) d.Write(kSpec, spec);
          // Both mounts are declared so that they end with exit=0. The switcher is not declared,
          // which is why the tests below see it journalled with exit=127.
          d.Write("/sim/logwrap.textproto",
                  "program { argv: \"mount\" argv: \"-o\" argv: \"remount,rw\" argv: \"/system\" }\n"
                  "program { argv: \"mount\" argv: \"-o\" argv: \"remount,ro\" argv: \"/system\" }\n");
        }) {}
};

// What a set logs while it works out the current mode on an ffbm-01 phone without a next mode. The
// line "In ffbm_get_mode" belongs to the get operation and is absent here.
const std::vector<std::string> kModeLines = {I("Current mode : ffbm"), I("Next mode is current mode")};

// Taking a list of lists lets a call mix brace lists with a ready vector such as kModeLines.
std::vector<std::string> Cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RegionalPack, SetRunsTheSwitcherBetweenRemountsAndGetFindsItByPrefix) {
  PackPhone p;
  size_t before = p.Log().size();
  // The operand is the position of the pack in the file, counted from 0, and not its id: 1 picks
  // the second pack, id 4, with the command eu_one.
  EXPECT_EQ(Hex(p.Answer(Request(2, 1))), Hex(Response(0)));
  // The order is part of the check: /system must be writable before the switcher runs and
  // read-only again afterwards. The remount back also happens after the switcher ends with 127,
  // and the answer still has status 0.
  EXPECT_EQ(p.dev.JournalOf("logwrap"),
            (std::vector<std::string>{kRw, "run /vendor/bin/regional_pack_switch eu_one exit=127", kRo}));
  // The whole table is logged at error level in file order before the chosen pack is named, so
  // these E lines are expected on success too.
  EXPECT_EQ(p.LogSince(before),
            Cat({{I("In ffbm_diag_mode_handler")},
                 kModeLines,
                 {E("regional_pack_nodes_n is 2 "),
                  E("regional_pack_id is 3 , regional_pack_setting is EU, regional_pack_cmd_string is eu_open "),
                  E("regional_pack_id is 4 , regional_pack_setting is EU1, regional_pack_cmd_string is eu_one "),
                  I("Setting regional pack to eu_one")}}));

  // The spec says EU1, but EU comes first and is a prefix of it.
  before = p.Log().size();
  EXPECT_EQ(Hex(p.Answer(Request(3))), Hex(Response(0, {3, 0})));
  EXPECT_EQ(p.LogSince(before),
            (std::vector<std::string>{I("In ffbm_diag_mode_handler"), I("In ffbm_get_regional_pack"),
                                      I("current setting EU, regional_pack_id=3")}));
}

TEST(RegionalPack, SwitcherOutputAndStatusComeFromThePhone) {
  PackPhone p;
  // Written while the service runs, and the next request already follows it. It replaces the file
  // as a whole, so the mounts are no longer declared and end with 127.
  p.dev.Write("/sim/logwrap.textproto",
              "program { argv: \"/vendor/bin/regional_pack_switch\" argv: \"eu_open\" exit_status: 3 "
              "output: \"switched\\nreboot needed\\n\" }\n");
  // Status 0 although both mounts end with 127 and the switcher with 3: the exit codes do not
  // reach the response.
  EXPECT_EQ(Hex(p.Answer(Request(2, 0))), Hex(Response(0)));
  EXPECT_EQ(p.dev.JournalOf("logwrap"), (std::vector<std::string>{"run mount -o remount,rw /system exit=127",
                                                                  "run /vendor/bin/regional_pack_switch eu_open exit=3",
                                                                  "run mount -o remount,ro /system exit=127"}));
  auto log = p.Log();
  // The second of two output lines is looked for, which shows that the output is logged line by
  // line, under the base name of the program.
  EXPECT_NE(std::find(log.begin(), log.end(), "I/regional_pack_switch: reboot needed"), log.end());
}

// The configuration file is there and would match the spec, but a get does not read it; the table
// is filled by a set. A failed get still sends its two tail bytes as zeros, unlike a refused set,
// whose response has no tail.
TEST(RegionalPack, GetBeforeAnySet) {
  PackPhone p;
  size_t before = p.Log().size();
  EXPECT_EQ(Hex(p.Answer(Request(3))), Hex(Response(1, {0, 0})));
  EXPECT_EQ(p.LogSince(before),
            (std::vector<std::string>{I("In ffbm_diag_mode_handler"), I("In ffbm_get_regional_pack"),
                                      E("not found regional pack id"), E("Failed to get region pack ID info")}));
}

struct RefusedCase {
  const char* name;
  std::string bootmode;
  // Position in the pack table, counted from 0.
  uint8_t index;
  // An empty string leaves the file out altogether.
  std::string conf;
  std::vector<std::string> log;  // after the mode lines
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SetRefused : public ::testing::TestWithParam<RefusedCase> {};

// Status 1 in a 12-byte response, and /system is never remounted.
TEST_P(SetRefused, AnswersStatusOneAndRunsNothing) {
  const RefusedCase& c = GetParam();
  PackPhone p(c.conf, "strSpec=EU\n", c.bootmode);
  size_t before = p.Log().size();
  EXPECT_EQ(Hex(p.Answer(Request(2, c.index))), Hex(Response(1)));
  EXPECT_TRUE(p.dev.JournalOf("logwrap").empty());
  auto log = p.LogSince(before);
  // The handler line and two mode lines come first. Without this check, begin() + 3 could point
  // past the end of a shorter log. The mode lines themselves are not compared, as they differ with
  // the boot mode of the case.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], I("In ffbm_diag_mode_handler"));
  EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()), c.log);
}

// The whole remaining log of a set with a bad index: the table is printed, and the refusal itself
// adds no line.
const std::string kTwoPackTable[] = {
    E("regional_pack_nodes_n is 2 "),
    E("regional_pack_id is 3 , regional_pack_setting is EU, regional_pack_cmd_string is eu_open "),
    E("regional_pack_id is 4 , regional_pack_setting is EU1, regional_pack_cmd_string is eu_one "),
};

// For one pack with id 5 and setting FR. A missing command string and an empty one are logged
// alike, so both cases pass "" here.
std::vector<std::string> OnePack(const std::string& cmd_log) {
  return {E("regional_pack_nodes_n is 1 "),
          E("regional_pack_id is 5 , regional_pack_setting is FR, regional_pack_cmd_string is " + cmd_log + " "),
          E("Refusing regional pack 5: its command string is missing or not a pack name")};
}

// The cases follow the order of the checks. The mode comes first, so no table is logged in a
// normal or ffbm-02 start; ffbm-02 counts as vost, which is not enough. Then the file must be
// readable and hold at least one element; comments and text do not count as packs. Then the index
// must lie inside the table, so 2 is refused for two packs. Last comes the command string: a
// semicolon, a blank, an empty string and a length of 128 are all refused before anything is run.
INSTANTIATE_TEST_SUITE_P(
    RegionalPack, SetRefused,
    ::testing::Values(
        RefusedCase{
            "NormalStart",
            "normal",
            0,
            kTwoPacks,
            {E("Cannot set regional pack in normal android mode, please switch to FFBM mode for the operation")}},
        RefusedCase{
            "Ffbm02",
            "ffbm-02",
            0,
            kTwoPacks,
            {E("Cannot set regional pack in normal android mode, please switch to FFBM mode for the operation")}},
        RefusedCase{
            "IndexOnePastTheEnd", "ffbm-01", 2, kTwoPacks, {kTwoPackTable[0], kTwoPackTable[1], kTwoPackTable[2]}},
        RefusedCase{"Index129", "ffbm-01", 129, kTwoPacks, {kTwoPackTable[0], kTwoPackTable[1], kTwoPackTable[2]}},
        RefusedCase{"NoElementChildren",
                    "ffbm-01",
                    0,
                    Conf("  <!-- none yet -->\n  text\n"),
                    {E("No log entry in log configuration file. Revert to default configuration file."),
                     E("No log entry in log configuration file."), E("read config xml failed")}},
        RefusedCase{
            "NoFile",
            "ffbm-01",
            0,
            "",
            {E("Can't open xml file (/system/vendor/speccfg/carrier_regional_pack_conf.xml). err is No such file or directory"),
             E("read config xml failed")}},
        RefusedCase{"NoRoot",
                    "ffbm-01",
                    0,
                    "<?xml version=\"1.0\"?>\n",
                    {E("Can't read root node. err is Start tag expected, '<' not found"),
                     E("Can't read root node. err is Start tag expected, '<' not found"), E("read config xml failed")}},
        RefusedCase{
            "FileTooLarge",
            "ffbm-01",
            0,
            Conf(std::string(2 << 20, ' ')),
            {E("Can't open xml file (/system/vendor/speccfg/carrier_regional_pack_conf.xml). err is File too large"),
             E("Can't open xml file (/system/vendor/speccfg/carrier_regional_pack_conf.xml). err is File too large"),
             E("read config xml failed")}},
        RefusedCase{"CommandStringMissing", "ffbm-01", 0,
                    Conf(Pack("regional_pack_id=\"5\" regional_pack_setting=\"FR\"")), OnePack("")},
        RefusedCase{"CommandStringWithShellText", "ffbm-01", 0,
                    Conf(Pack("regional_pack_id=\"5\" regional_pack_setting=\"FR\" "
                              "regional_pack_cmd_string=\"fr;reboot\"")),
                    OnePack("fr;reboot")},
        RefusedCase{"CommandStringWithBlank", "ffbm-01", 0,
                    Conf(Pack("regional_pack_id=\"5\" regional_pack_setting=\"FR\" "
                              "regional_pack_cmd_string=\"fr x\"")),
                    OnePack("fr x")},
        RefusedCase{"CommandStringEmpty", "ffbm-01", 0,
                    Conf(Pack("regional_pack_id=\"5\" regional_pack_setting=\"FR\" regional_pack_cmd_string=\"\"")),
                    OnePack("")},
        RefusedCase{"CommandString128", "ffbm-01", 0,
                    Conf(Pack("regional_pack_id=\"5\" regional_pack_setting=\"FR\" regional_pack_cmd_string=\"" +
                              std::string(128, 'a') + "\"")),
                    OnePack(std::string(128, 'a'))}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST(RegionalPack, LongestCommandStringRuns) {
  // Nine characters plus 118 make 127, one less than the refused length of 128. The first nine
  // cover a capital, a digit, a dot, an underscore and a hyphen, all of which a pack name may
  // hold.
  std::string cmd = "Pack.1_x-" + std::string(118, 'z');
  ASSERT_EQ(cmd.size(), 127u);
  // This pack has no regional_pack_setting. A set does not need one; it matters when a get
  // compares settings.
  PackPhone p(Conf(Pack("regional_pack_id=\"9\" regional_pack_cmd_string=\"" + cmd + "\"")));
  EXPECT_EQ(Hex(p.Answer(Request(2, 0))), Hex(Response(0)));
  EXPECT_EQ(p.dev.JournalOf("logwrap"),
            (std::vector<std::string>{kRw, "run /vendor/bin/regional_pack_switch " + cmd + " exit=127", kRo}));
}

// A refused index still leaves the new table for the get operation.
TEST(RegionalPack, TableOfARefusedSetIsKept) {
  PackPhone p(kTwoPacks, "strSpec=EU1");
  // Index 7 lies past the two packs, so nothing is run, but the file has been parsed by then. The
  // get that follows finds id 3, where a get without an earlier set answers status 1.
  EXPECT_EQ(Hex(p.Answer(Request(2, 7))), Hex(Response(1)));
  EXPECT_EQ(Hex(p.Answer(Request(3))), Hex(Response(0, {3, 0})));
}

// A later set reads the file anew and replaces the table.
TEST(RegionalPack, SecondSetReplacesTheTable) {
  // DE begins with neither EU nor EU1, so the first table cannot match and the first get fails.
  // Once the file has been replaced, a success can come from the new table alone.
  PackPhone p(kTwoPacks, "strSpec=DE");
  EXPECT_EQ(Hex(p.Answer(Request(2, 0))), Hex(Response(0)));
  EXPECT_EQ(Hex(p.Answer(Request(3))), Hex(Response(1, {0, 0})));
  p.dev.Write(kConf,
              Conf(Pack("regional_pack_id=\"300\" regional_pack_setting=\"DE\" regional_pack_cmd_string=\"de\"")));
  EXPECT_EQ(Hex(p.Answer(Request(2, 0))), Hex(Response(0)));
  // Id 300 goes out as its low eight bits.
  EXPECT_EQ(Hex(p.Answer(Request(3))), Hex(Response(0, {300 & 0xFF, 0})));
}

struct SpecCase {
  const char* name;
  // "(empty)" is a marker for a file without content, since "" is already used for no file.
  std::string spec;  // "" : no spec file
  std::string packs;
  uint16_t status;
  // 0 whenever the status is 1.
  uint8_t id;
  std::vector<std::string> log;  // after "In ffbm_get_regional_pack"
};
void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.name; }

class GetPack : public ::testing::TestWithParam<SpecCase> {};

TEST_P(GetPack, MatchesTheSpecFileSetting) {
  const SpecCase& c = GetParam();
  PackPhone p(Conf(c.packs), c.spec);
  // PackPhone has just written the marker text itself, and this truncates it. Doing so after
  // start-up is early enough, because the spec file is read when the get arrives.
  if (c.spec == "(empty)") p.dev.Write(kSpec, "");
  // The set loads the table that the get searches. "RF" says that a response came, not that its
  // status was 0.
  ASSERT_EQ(Kinds(p.Ask(Request(2, 0))), "RF");
  // Taken after the set, to keep the lines that it logs out of the comparison.
  size_t before = p.Log().size();
  EXPECT_EQ(Hex(p.Answer(Request(3))), Hex(Response(c.status, {c.id, 0})));
  std::vector<std::string> log{I("In ffbm_diag_mode_handler"), I("In ffbm_get_regional_pack")};
  log.insert(log.end(), c.log.begin(), c.log.end());
  EXPECT_EQ(p.LogSince(before), log);
}

// The packs are joined in the order a case needs, and that order decides the result, because the
// first match wins.
const std::string kEu = Pack("regional_pack_id=\"3\" regional_pack_setting=\"EU\" regional_pack_cmd_string=\"eu\"");
const std::string kNa = Pack("regional_pack_id=\"7\" regional_pack_setting=\"NA\" regional_pack_cmd_string=\"na\"");
// An empty setting is a prefix of any text, so this pack ends the search wherever it stands.
const std::string kAny = Pack("regional_pack_id=\"2\" regional_pack_setting=\"\" regional_pack_cmd_string=\"any\"");
const std::string kNoSetting = Pack("regional_pack_id=\"6\" regional_pack_cmd_string=\"none\"");
// Its setting would match NA, but id 128 stops the search before the setting counts.
const std::string kEnd = Pack("regional_pack_id=\"128\" regional_pack_setting=\"NA\" regional_pack_cmd_string=\"end\"");

// The search logs the first line and the operation that called it logs the second.
const std::vector<std::string> kNotFound = {E("not found regional pack id"), E("Failed to get region pack ID info")};

// The setting is compared as a prefix of what follows the eight bytes of "strSpec=", so NA matches
// NA_carrier. A wrong header is logged and skipped all the same: "xxxxxxxxNA" still yields NA. In
// LongFileIsCut 127 bytes are kept, and 127 less 8 leaves 119 letters N; the setting has 120
// characters, so it fails and the empty setting of the next pack matches.
INSTANTIATE_TEST_SUITE_P(
    RegionalPack, GetPack,
    ::testing::Values(
        SpecCase{"SecondEntry", "strSpec=NA_carrier\n", kEu + kNa, 0, 7, {I("current setting NA, regional_pack_id=7")}},
        SpecCase{"NoMatch", "strSpec=JP\n", kEu + kNa, 1, 0, kNotFound},
        SpecCase{"EntryWithoutSettingIsSkipped",
                 "strSpec=NA",
                 kNoSetting + kNa,
                 0,
                 7,
                 {I("current setting NA, regional_pack_id=7")}},
        SpecCase{"EmptySettingMatchesAnything",
                 "strSpec=JP",
                 kEu + kAny + kNa,
                 0,
                 2,
                 {I("current setting , regional_pack_id=2")}},
        SpecCase{"Id128EndsTheList", "strSpec=NA", kEu + kEnd + kNa, 1, 0, kNotFound},
        SpecCase{"HeaderMissingIsOnlyLogged",
                 "xxxxxxxxNA",
                 kEu + kNa,
                 0,
                 7,
                 {E("spec file header error"), I("current setting NA, regional_pack_id=7")}},
        // Shorter than the header: compared as empty, so only an empty
        // setting matches.
        SpecCase{
            "ShorterThanTheHeader", "NA", kEu + kNa, 1, 0, {E("spec file header error"), kNotFound[0], kNotFound[1]}},
        SpecCase{"ShortTextEmptySetting",
                 "strSp",
                 kEu + kAny,
                 0,
                 2,
                 {E("spec file header error"), I("current setting , regional_pack_id=2")}},
        // Only 127 of 128 bytes count: the setting's last letter is cut off.
        SpecCase{"LongFileIsCut",
                 "strSpec=" + std::string(119, 'N') + "A" + std::string(10, 'x'),
                 Pack("regional_pack_id=\"1\" regional_pack_setting=\"" + std::string(119, 'N') +
                      "A\" regional_pack_cmd_string=\"x\"") +
                     kAny,
                 0,
                 2,
                 {I("current setting , regional_pack_id=2")}},
        SpecCase{"NoSpecFile",
                 "",
                 kEu,
                 1,
                 0,
                 {E("cannot open regional setting file"), E("Failed to get region pack ID info")}},
        SpecCase{"EmptySpecFile",
                 "(empty)",
                 kEu,
                 1,
                 0,
                 {E("read regional setting file failed"), E("Failed to get region pack ID info")}}),
    [](const ::testing::TestParamInfo<SpecCase>& i) { return std::string(i.param.name); });

// Responses that cannot all be had: nothing is sent, and whatever was
// allocated is given back.
TEST(RegionalPack, ScratchModePacketCannotBeAllocated) {
  // Just the 16-byte size fails. The mode packet used inside a set has that size, while the
  // response to the set has 12 bytes and can still be allocated.
  PackPhone p(kTwoPacks, "strSpec=EU", "ffbm-01", "alloc_fail_length: 16\n");
  size_t before = p.Log().size();
  EXPECT_EQ(Kinds(p.Ask(Request(2, 0))), "F");
  EXPECT_EQ(p.LogSince(before), (std::vector<std::string>{I("In ffbm_diag_mode_handler"),
                                                          E("Failed to allocate get_mode_rsp response packet")}));
  EXPECT_TRUE(p.dev.JournalOf("logwrap").empty());
  auto diag = p.dev.JournalOf("diag");
  // The header and 16 hex zeros make 12 bytes. This is the response to the set, already allocated
  // when the mode packet failed, and given back with its status still zero.
  EXPECT_NE(std::find(diag.begin(), diag.end(), "free 4b0b3500" + std::string(16, '0')), diag.end());
  // Get mode needs the same size and is not answered either.
  EXPECT_EQ(Kinds(p.Ask(Request(1))), "F");
  // Get mode has its own message for the failed allocation, different from the one logged by the
  // set.
  EXPECT_EQ(p.Log().back(), E("Failed to allocate response packet"));
}

TEST(RegionalPack, ScratchModePacketIsFreedEveryTime) {
  PackPhone p;
  // Index 0 succeeds and index 5 is refused, so both ways out of a set are covered.
  for (uint8_t index : {0, 5}) ASSERT_EQ(Kinds(p.Ask(Request(2, index))), "RF");
  auto diag = p.dev.JournalOf("diag");
  // The comparison stops after the four header bytes because what follows may be filled in. The
  // responses are sent and not freed, so two frees mean one mode packet for each set.
  EXPECT_EQ(std::count_if(diag.begin(), diag.end(),
                          [](const std::string& l) { return l.rfind("free 4b0b3500", 0) == 0; }),
            2);
}

}  // namespace
