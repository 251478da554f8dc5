// morbrin as a background process on a fresh simulated phone; the tests play
// the diag host PC and the program that writes the switch-OS FIFO.
#include "phone.h"

using namespace morbrin_test;

namespace {
// The checks on proc_id and count are made on the way. A table that does not have exactly one
// range is left out, so the comparison in the caller then fails on the missing entry.
std::vector<Table> Announced(const diag_host::Link& link) {
  std::vector<Table> out;
  for (const auto& t : link.tables()) {
    EXPECT_EQ(t.proc_id, 0);
    EXPECT_EQ(t.count, 1);
    if (t.ranges.size() == 1)
      out.push_back({t.delay_flag, t.cmd_code, t.subsys_id, t.ranges[0].first, t.ranges[0].second});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Start-up: bootselect record and FIFO.

struct StartCase {
  const char* name;
  std::function<void(testkit::Device&)> setup;  // after the default files
  // Whether the service must end up reading the FIFO.
  bool fifo_used;
  // "refused" is a marker: the real message holds the path on the simulated phone, which is not
  // known until the test has its Device.
  std::string error;  // the one line logged before "Starting", or ""
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

const std::string kRefused = "E/ZARNSysDaemon: Not using ";

class StartUp : public ::testing::TestWithParam<StartCase> {};

// The outcome is checked from outside in two ways: the exact start-up log, and whether the FIFO
// has a reader.
TEST_P(StartUp, DecidesOnTheFifo) {
  const StartCase& c = GetParam();
  Phone p;
  // The record and the FIFO are looked at during start-up, so setup has to come before Start().
  c.setup(p.dev);
  p.Start();
  p.Ready();

  std::vector<std::string> expected;
  if (c.error == "refused") {
    expected.push_back(kRefused + p.dev.Path(kFifo) + ": not a FIFO private to this service");
  } else if (!c.error.empty()) {
    expected.push_back(c.error);
  }
  expected.push_back(kStarting);
  EXPECT_EQ(p.Log(), expected);
  // The same five tables are expected in each case: a bad record or a refused FIFO costs the FIFO
  // and not the diag commands.
  EXPECT_EQ(Announced(p.link), kFiveTables);
  EXPECT_EQ(p.dev.JournalOf("minijail"), std::vector<std::string>{"policy " + p.dev.Path(kPolicy) + " ext="});

  struct stat st;
  if (c.fifo_used) {
    // lstat() looks at the path itself, so a symlink to a FIFO would not pass as one.
    ASSERT_EQ(lstat(p.dev.Path(kFifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A writer can open a FIFO without blocking just when someone has it open for reading, so
    // success here proves that the service reads it.
    int fd = p.OpenFifoWriter(20);
    EXPECT_GE(fd, 0) << "the service does not read the FIFO";
    // Without a FIFO at the path there is nothing to probe. A regular file would open for writing
    // and say nothing about a reader, hence the type check first; for a symlink lstat() reports
    // the link, and the probe is skipped.
    if (fd >= 0) close(fd);
  } else if (lstat(p.dev.Path(kFifo).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // With O_NONBLOCK the open fails at once when there is no reader; without it the test would
    // hang here in the good case.
    int fd = open(p.dev.Path(kFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(fd, 0) << "the service reads a FIFO it should leave alone";
    if (fd >= 0) close(fd);
  }
}

void Nothing(testkit::Device&) {}

// The captures are copies, because the returned function runs long after this call has ended. The
// default record is removed first, so that one placed at the second path is the only one to be
// found.
std::function<void(testkit::Device&)> RecordAt(const char* path, std::string rec, bool drop_default = true) {
  return [=](testkit::Device& d) {
    if (drop_default) d.Remove(kPart);
    d.Write(path, rec);
  };
}

// mkfifo, chmod and symlink work on the host, so the callback gets the real path and not the one
// on the phone.
std::function<void(testkit::Device&)> NodeAtFifo(std::function<void(const std::string&)> make) {
  return [=](testkit::Device& d) { make(d.Path(kFifo)); };
}

// 0x3FFFFFFF leaves bit 30 clear, so the FIFO stays off and the wrong signature is not even
// logged. The next two cases set that bit and get one value wrong each: a signature ending in 43
// instead of 42, then version 0x00010002 instead of 0x00010001. ShortRecord cuts the record to 15
// bytes, one too few for its four words.
INSTANTIATE_TEST_SUITE_P(
    Bootselect, StartUp,
    ::testing::Values(
        StartCase{"Enabled", Nothing, true, ""},
        StartCase{"FlagClearWrongSignatureIsNotLookedAt", RecordAt(kPart, Record(1, 2, 3, 0x3FFFFFFF)), false, ""},
        StartCase{"WrongSignature", RecordAt(kPart, Record(0x6C655343, 0x00010001, 0, 1u << 30)), false,
                  "E/ZARNSysDaemon: bootselect signature or version mis-matched!"},
        StartCase{"WrongVersion", RecordAt(kPart, Record(0x6C655342, 0x00010002, 0, 1u << 30)), false,
                  "E/ZARNSysDaemon: bootselect signature or version mis-matched!"},
        StartCase{"NoPartition", [](testkit::Device& d) { d.Remove(kPart); }, false,
                  "E/ZARNSysDaemon: Can't find/open bootselect node: (No such file or directory)"},
        StartCase{"SecondPath", RecordAt(kAltPart, kGood), true, ""},
        StartCase{"ShortRecord", RecordAt(kPart, kGood.substr(0, 15)), false,
                  "E/ZARNSysDaemon: Failed reading bootselect node: (No data available)"},
        StartCase{"ExistingPrivateFifo", NodeAtFifo([](const std::string& p) { mkfifo(p.c_str(), 0600); }), true, ""},
        StartCase{"ExistingRegularFile", NodeAtFifo([](const std::string& p) { std::ofstream(p) << "switchos\n"; }),
                  false, "refused"},
        StartCase{"ExistingFifoOthersMayOpen", NodeAtFifo([](const std::string& p) {
                    // The umask may take bits away from the mode given to mkfifo, so the write
                    // bits for group and others are set by chmod afterwards.
                    mkfifo(p.c_str(), 0600);
                    chmod(p.c_str(), 0622);
                  }),
                  false, "refused"},
        StartCase{"SymlinkToFifo", NodeAtFifo([](const std::string& p) {
                    // The target is a private FIFO that would be accepted on its own, so the
                    // refusal is due to the link.
                    mkfifo((p + ".real").c_str(), 0600);
                    symlink((p + ".real").c_str(), p.c_str());
                  }),
                  false, "refused"}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// A FIFO left by someone else is not ours to read, whatever its mode.
TEST(FifoOwner, FifoOfAnotherUserIsRefused) {
  Phone p;
  ASSERT_EQ(mkfifo(p.dev.Path(kFifo).c_str(), 0600), 0);
  // Giving a file away needs privileges, so the test is skipped where they are missing. A group of
  // -1 leaves the group as it is, and the owner is all that differs from ExistingPrivateFifo.
  if (chown(p.dev.Path(kFifo).c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot chown";
  p.Start();
  p.Ready();
  EXPECT_EQ(p.Log(), (std::vector<std::string>{kRefused + p.dev.Path(kFifo) + ": not a FIFO private to this service",
                                               kStarting}));
  int fd = open(p.dev.Path(kFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_LT(fd, 0) << "the service reads a FIFO it should leave alone";
  if (fd >= 0) close(fd);
}

// ---------------------------------------------------------------------------
// Start-up failures end the service with -1.

struct FailCase {
  const char* name;
  std::function<void(testkit::Device&)> setup;
  std::vector<std::string> log;  // the whole log, in order
  // Runs the service under a limit on open descriptors.
  bool via_fd_limit;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class StartUpFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(StartUpFailure, EndsWithMinusOne) {
  const FailCase& c = GetParam();
  Phone p;
  c.setup(p.dev);
  // The service is expected to end by itself, so it is run to its end with a timeout instead of
  // being started in the background.
  testkit::Result r;
  // A limit of 4 allows descriptors 0 to 3. With the three standard ones taken one is free, and a
  // pipe needs two. The shell gets the path of the service as $0, and exec puts the service in its
  // place, so the status returned is that of the service.
  if (c.via_fd_limit) {
    // Room for one descriptor at a time: enough to read files, not for a pipe.
    // Whatever the test runner left open above 2 goes first.
    r = testkit::Run("/bin/sh",
                     {"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 4 && exec \"$0\"",
                      testkit::Bin("morbrin")},
                     {"", 30, {}});
  } else {
    r = testkit::Run("morbrin", {}, {"", 30, {}});
  }
  EXPECT_FALSE(r.timed_out);
  // An exit status keeps the low eight bits, so -1 arrives as 255.
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(p.Log(), c.log);
  // A service that fails to start must not have announced any command before it ends.
  for (const auto& j : p.dev.JournalOf("diag")) EXPECT_EQ(j.rfind("diagpkt_tbl_reg", 0), std::string::npos) << j;
  EXPECT_TRUE(p.dev.JournalOf("android_reboot").empty());
}

// The logs show the order of start-up: the FIFO is dealt with before the "Starting" line, the pipe
// and diag after it. NoDescriptorForThePipe removes the partition, so no FIFO is opened and the
// single free descriptor is still there when the pipe is due.
INSTANTIATE_TEST_SUITE_P(
    Morbrin, StartUpFailure,
    ::testing::Values(FailCase{"FifoCannotBeCreated",
                               [](testkit::Device& d) {
                                 // rmdir() takes empty directories only, so the placeholder goes
                                 // first. With the directory gone, creating the FIFO fails with
                                 // "No such file or directory".
                                 d.Remove("/data/app/.keep");
                                 rmdir(d.Path("/data/app").c_str());
                               },
                               {"E/ZARNSysDaemon: Failed to create node: No such file or directory"},
                               false},
                      FailCase{"DiagUnavailable",
                               [](testkit::Device& d) { d.Write("/sim/diag.textproto", "init_fails: true\n"); },
                               {kStarting, "E/ZARNSysDaemon:  Diag_LSM_Init failed : 0"},
                               false},
                      FailCase{"NoDescriptorForThePipe",
                               [](testkit::Device& d) { d.Remove(kPart); },
                               {"E/ZARNSysDaemon: Can't find/open bootselect node: (No such file or directory)",
                                kStarting, "E/ZARNSysDaemon: Failed to create pipe: Too many open files"},
                               true}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Boot mode decides whether command 41 is served.

struct ModeCase {
  const char* name;
  std::string bootmode;
  bool reset_table;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class BootMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BootMode, ResetTableOnlyInFactoryModes) {
  const ModeCase& c = GetParam();
  Phone::Options o;
  o.bootmode = c.bootmode;
  Phone p(o);
  p.Start();
  // Waiting for the full number of tables matters in the factory modes; stopping at five could
  // miss the last one.
  p.Ready(c.reset_table ? 6 : 5);

  auto expected = kFiveTables;
  // A table for the single command 41, with 0xFF as both command code and subsystem. It is
  // registered after the other five, so it belongs at the end.
  if (c.reset_table) expected.push_back({0, 0xFF, 0xFF, 41, 41});
  EXPECT_EQ(Announced(p.link), expected);
  EXPECT_EQ(p.LogCount("I/ZARNSysDaemon: ffbm mode detected.Registering mode reset handler"), c.reset_table ? 1u : 0u);

  // The two bytes after the command show that the whole request is echoed and not just its first
  // byte.
  Bytes req{41, 0xAA, 0x55};
  auto frames = p.Ask(req);
  if (c.reset_table) {
    ASSERT_EQ(Kinds(frames), "RF");
    EXPECT_EQ(frames[0].payload, req);
  } else {
    // Without the table the request is not served, and an N frame comes between R and F, as for
    // the unknown request in DefaultPhone.
    EXPECT_EQ(Kinds(frames), "RNF");
  }
}

// ffbm-02 and vost-menu are reported as vost by get mode, but they count as factory modes here
// just like ffbm-00.
INSTANTIATE_TEST_SUITE_P(Morbrin, BootMode,
                         ::testing::Values(ModeCase{"Ffbm02", "ffbm-02", true}, ModeCase{"Ffbm00", "ffbm-00", true},
                                           ModeCase{"Vost", "vost-menu", true}, ModeCase{"Normal", "normal", false},
                                           ModeCase{"Unset", "", false}, ModeCase{"Hlos", "hlos", false}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Reboot requests through the pipe.

struct RebootCase {
  const char* name;
  std::string bootmode;
  Bytes request;
  std::vector<std::string> handler_lines;  // logged by the handler on success
  std::string announce;                    // logged by the loop
  std::string reboot;
  // Logged when a second request finds the pipe closed.
  std::string second_failure;
};
void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

class RebootRequest : public ::testing::TestWithParam<RebootCase> {};

// The handler answers first and passes a word through the pipe; the loop at the other end shuts
// the modem down, pauses and reboots. On the simulated phone a reboot is just journalled and the
// service goes on, which is why the loop reaches kUnrecognised and a second request can be tried.
TEST_P(RebootRequest, EchoesShutsTheModemDownAndRebootsOnce) {
  const RebootCase& c = GetParam();
  Phone::Options o;
  o.bootmode = c.bootmode;
  Phone p(o);
  p.Start();
  p.Ready(c.bootmode == "normal" ? 5 : 6);

  auto frames = p.Ask(c.request);
  ASSERT_EQ(Kinds(frames), "RF");
  EXPECT_EQ(frames[0].payload, c.request);

  ASSERT_TRUE(p.WaitJournal("subsystem_control", "shutdown proc=0 name=(none)"));
  // The shutdown is noticed some time after it happened, so the measured pause can come out
  // shorter than the real one.
  double shut_down = Now();
  ASSERT_TRUE(p.WaitJournal("android_reboot", c.reboot));
  EXPECT_GE(Now() - shut_down, 1.9) << "no pause between modem shutdown and reboot";
  // This is the last line the loop logs for the request. Reading the log any earlier could find it
  // incomplete.
  ASSERT_TRUE(p.WaitLog(kUnrecognised));

  // The journal of all programs together, each line with its program name in front. The journals
  // of single programs could not show which came first.
  auto journal = p.dev.JournalLines();
  auto shut = std::find(journal.begin(), journal.end(), "subsystem_control: shutdown proc=0 name=(none)");
  auto boot = std::find(journal.begin(), journal.end(), "android_reboot: " + c.reboot);
  EXPECT_LT(shut, boot) << "the modem must be down before the reboot";

  // The handler's lines and the loop's lines come from two threads; each
  // group keeps its own order.
  std::vector<std::string> start{kStarting};
  if (c.bootmode != "normal") start.push_back("I/ZARNSysDaemon: ffbm mode detected.Registering mode reset handler");
  std::vector<std::string> loop{c.announce, "W/ZARNSysDaemon: modem shutdown complete", kUnrecognised};
  auto log = p.Log();
  // Ends the test on a missing or extra line, and makes sure that the iterator arithmetic on the
  // next step stays inside the log.
  ASSERT_EQ(log.size(), start.size() + c.handler_lines.size() + loop.size()) << ::testing::PrintToString(log);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + static_cast<long>(start.size())), start);
  std::vector<std::string> from_handler, from_loop;
  // A line that is not one of the handler's lands in from_loop, so an unexpected message makes
  // that comparison fail and is not lost.
  for (size_t i = start.size(); i < log.size(); ++i) {
    bool mine = std::find(c.handler_lines.begin(), c.handler_lines.end(), log[i]) != c.handler_lines.end();
    (mine ? from_handler : from_loop).push_back(log[i]);
  }
  EXPECT_EQ(from_handler, c.handler_lines);
  EXPECT_EQ(from_loop, loop);

  // The pipe has carried its one word: a second request is still answered,
  // its write fails and nothing else happens.
  frames = p.Ask(c.request);
  // The echo does not depend on the pipe: the response is the same as the first time, and the
  // failed write shows in the log alone.
  ASSERT_EQ(Kinds(frames), "RF");
  EXPECT_EQ(frames[0].payload, c.request);
  EXPECT_EQ(p.LogCount(c.second_failure), 1u);
  // The counts below are taken after the idle check, so a late second reboot would not slip past
  // them.
  p.ExpectIdle();
  EXPECT_EQ(p.dev.JournalOf("android_reboot").size(), 1u);
  EXPECT_EQ(p.dev.JournalOf("subsystem_control").size(), 1u);
  EXPECT_EQ(p.LogCount(kUnrecognised), 1u);
}

// Reset needs a factory mode, because command 41 is not served in a normal start; Edl is served in
// both. The bytes after each command are there to be echoed. Reset has no handler lines, so
// everything after the start-up lines is compared as output of the loop.
INSTANTIATE_TEST_SUITE_P(
    Morbrin, RebootRequest,
    ::testing::Values(RebootCase{"Reset",
                                 "ffbm-02",
                                 {41, 1, 2, 3},
                                 {},
                                 "W/ZARNSysDaemon: Got request to reboot.Shutting down modem",
                                 kRestart,
                                 "E/ZARNSysDaemon: Failed to write to pipe: Bad file descriptor"},
                      RebootCase{"Edl",
                                 "normal",
                                 {75, 101, 1, 0, 7},
                                 {"I/ZARNSysDaemon: reboot to edl command recieved",
                                  "I/ZARNSysDaemon: returning response packet"},
                                 "W/ZARNSysDaemon: Got request for EDL reboot.Shutting down modem",
                                 kEdl,
                                 "E/ZARNSysDaemon: Failed to write command to pipe: Bad file descriptor"}),
    [](const ::testing::TestParamInfo<RebootCase>& i) { return std::string(i.param.name); });

// Started with standard input closed, the service gets descriptor 0 for the
// bootselect partition and then for the pipe's read end; both are used.
TEST(RebootRequest, PipeOnDescriptorZero) {
  Phone::Options o;
  o.bootmode = "ffbm-02";
  Phone p(o);
  // The shell closes its standard input and is then replaced by the service. The process id
  // therefore belongs to the service, which the look into /proc below relies on.
  p.proc_ = std::make_unique<testkit::Process>("/bin/sh", std::vector<std::string>{"-c", "exec 0<&- \"$0\"",
                                                                                   testkit::Bin("morbrin")});
  p.Ready(6);
  // readlink() adds no terminator, so the buffer starts out as zeros and its last byte is kept out
  // of reach.
  char target[64] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(p.proc_->pid()) + "/fd/0").c_str(), target, sizeof target - 1), 0);
  // The link of a pipe reads like "pipe:[1234]". This confirms that the case under test really
  // came about before the requests rely on it.
  EXPECT_EQ(std::string(target).rfind("pipe:", 0), 0u) << target;
  // A reader on the FIFO shows that the record was accepted although its descriptor was 0, a value
  // that is easily taken for a failure.
  int fd = p.OpenFifoWriter(20);
  EXPECT_GE(fd, 0) << "the record read through descriptor 0 did not enable the FIFO";
  if (fd >= 0) close(fd);

  Bytes req{41};
  auto frames = p.Ask(req);
  ASSERT_EQ(Kinds(frames), "RF");
  EXPECT_EQ(frames[0].payload, req);
  ASSERT_TRUE(p.WaitJournal("android_reboot", kRestart));
  EXPECT_EQ(p.dev.JournalOf("subsystem_control").size(), 1u);
}

TEST(RebootRequest, NoResponseAndNoRebootWhenNothingCanBeAllocated) {
  Phone::Options o;
  o.bootmode = "ffbm-01";
  // All diag allocations fail, not just those of one size.
  o.diag_description = "alloc_fails: true\n";
  Phone p(o);
  p.Start();
  p.Ready(6);
  // One request for each of the two reboot handlers. A lone "F" means that no response was sent.
  for (const Bytes& req : {Bytes{41}, Bytes{75, 101, 1, 0}}) EXPECT_EQ(Kinds(p.Ask(req)), "F") << Hex(req);
  EXPECT_EQ(p.LogCount("E/ZARNSysDaemon: diagpkt_alloc failed"), 2u);
  // Nothing was written to the pipe, so the loop never woke.
  EXPECT_EQ(p.LogCount(kUnrecognised), 0u);
  EXPECT_TRUE(p.dev.JournalOf("subsystem_control").empty());
}

// ---------------------------------------------------------------------------
// The switch-OS FIFO.

struct FifoCase {
  const char* name;
  std::string bytes;
  // Whether the bytes must clear the selection word and reboot.
  bool switches;
  std::string error;  // logged before the closing line
};
void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.name; }

class SwitchOs : public ::testing::TestWithParam<FifoCase> {};

TEST_P(SwitchOs, ClearsTheSelectionWordAndReboots) {
  const FifoCase& c = GetParam();
  Phone p;
  p.Start();
  p.Ready();
  p.WriteFifo(c.bytes);
  // The loop logs this line at the end of its turn, with or without a switch, so the partition and
  // the journal can be read after it.
  ASSERT_TRUE(p.WaitLog(kUnrecognised));

  std::string part = p.dev.Read(kPart);
  std::vector<std::string> expected{kStarting};
  if (!c.error.empty()) expected.push_back(c.error);
  if (c.switches) {
    expected.push_back("I/ZARNSysDaemon: Got request to switch OS");
    // The selection word is the third of the record, bytes 8 to 11. Comparing the partition with
    // kTail still attached shows that the bytes behind the record are left alone.
    std::string rec = kGood;
    rec.replace(8, 4, std::string(4, '\0'));
    EXPECT_EQ(part, rec + kTail);
    EXPECT_EQ(p.dev.JournalOf("android_reboot"), std::vector<std::string>{kRestart});
  } else {
    EXPECT_EQ(part, kGood + kTail);
    EXPECT_TRUE(p.dev.JournalOf("android_reboot").empty());
  }
  expected.push_back(kUnrecognised);
  // The writer is gone; the FIFO must not wake the loop again.
  p.ExpectIdle();
  auto log = p.Log();
  // When the writer closes only after the loop has reopened the FIFO, that
  // hang-up is one more turn that reads nothing; it says nothing about the
  // word.
  const std::string empty_read = "E/ZARNSysDaemon: Failed to read command from pipe : Success";
  // One extra turn with its two lines is tolerated, and just in this form. Two such turns would
  // leave the log too long and fail the comparison.
  if (log.size() == expected.size() + 2 && log[log.size() - 2] == empty_read && log.back() == kUnrecognised)
    log.resize(expected.size());
  EXPECT_EQ(log, expected);
  // A switch-OS reboot leaves the modem alone.
  EXPECT_TRUE(p.dev.JournalOf("subsystem_control").empty());
}

// The eight letters need one more byte behind them: a newline, a NUL or the hyphen of
// "switchos-now" will do, while the bare word is not accepted. std::string("switchos", 9) takes in
// the literal's own terminator as that ninth byte.
INSTANTIATE_TEST_SUITE_P(Fifo, SwitchOs,
                         ::testing::Values(FifoCase{"WordAndNewline", "switchos\n", true, ""},
                                           FifoCase{"WordAndNul", std::string("switchos", 9), true, ""},
                                           FifoCase{"LongerInput", "switchos-now\n", true, ""},
                                           FifoCase{"WordAlone", "switchos", false, ""},
                                           FifoCase{"OtherWord", "switchoz\n", false, ""},
                                           FifoCase{"WriterSendsNothing", "", false,
                                                    "E/ZARNSysDaemon: Failed to read command from pipe : Success"}),
                         [](const ::testing::TestParamInfo<FifoCase>& i) { return std::string(i.param.name); });

struct UpdateFailCase {
  const char* name;
  // Called after start-up, so the service has already accepted a good record and is reading the
  // FIFO when the partition breaks.
  std::function<void(Phone&)> break_partition;
  // "@" stands for the partition path and is replaced by kPart in the test.
  std::string error;
};
void PrintTo(const UpdateFailCase& c, std::ostream* os) { *os << c.name; }

class SwitchOsFailure : public ::testing::TestWithParam<UpdateFailCase> {};

TEST_P(SwitchOsFailure, LogsAndDoesNotReboot) {
  const UpdateFailCase& c = GetParam();
  Phone p;
  p.Start();
  p.Ready();
  c.break_partition(p);
  p.WriteFifo("switchos\n");
  const std::string closing = "E/ZARNSysDaemon: Error updating bootselect partition";
  // The last line of a failed update, so the log is complete enough to compare once it has
  // appeared.
  ASSERT_TRUE(p.WaitLog(closing));
  std::string error = c.error;
  auto pos = error.find("@");
  if (pos != std::string::npos) error.replace(pos, 1, kPart);
  // kUnrecognised is not in this list: a failed update is closed by its own error line.
  EXPECT_EQ(p.Log(),
            (std::vector<std::string>{kStarting, "I/ZARNSysDaemon: Got request to switch OS", error, closing}));
  EXPECT_TRUE(p.dev.JournalOf("android_reboot").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fifo, SwitchOsFailure,
    ::testing::Values(UpdateFailCase{"PartitionGone", [](Phone& p) { p.dev.Remove(kPart); },
                                     "E/ZARNSysDaemon: Can't find/open bootselect node: (No such file or directory)"},
                      UpdateFailCase{"WriteFails",
                                     [](Phone& p) {
                                       p.dev.Remove(kPart);
                                       // Writing to /dev/full fails with "No space left on
                                       // device", while opening it works, so the failure comes
                                       // from the write itself.
                                       ASSERT_EQ(symlink("/dev/full", p.dev.Path(kPart).c_str()), 0);
                                     },
                                     "E/ZARNSysDaemon: Failed writing @: (No space left on device)"}),
    [](const ::testing::TestParamInfo<UpdateFailCase>& i) { return std::string(i.param.name); });

// Without the first partition path the record is read from, and written back
// to, the second.
TEST(SwitchOsFallback, UpdatesTheSecondPartitionPath) {
  Phone p;
  // Phone puts a good record at the first path, which would be used if it stayed.
  p.dev.Remove(kPart);
  p.dev.Write(kAltPart, kGood + kTail);
  p.Start();
  p.Ready();
  p.WriteFifo("switchos\n");
  ASSERT_TRUE(p.WaitJournal("android_reboot", kRestart));
  std::string rec = kGood;
  rec.replace(8, 4, std::string(4, '\0'));
  // The same change as on the first path: bytes 8 to 11 become zero and the rest, tail included,
  // stays.
  EXPECT_EQ(p.dev.Read(kAltPart), rec + kTail);
  // Updating must not create the missing first partition as a side effect.
  EXPECT_FALSE(p.dev.Exists(kPart));
}

// The default phone of the repository runs the service as it stands.
TEST(DefaultPhone, ServesAndTakesTheSwitchOsWord) {
  // The device comes first, because the service needs its files at start-up. Locals are destroyed
  // in reverse order, so it also outlives the process and the link.
  testkit::Device dev(/*with_defaults=*/true);
  testkit::Process proc("morbrin", {});
  diag_host::Link link;
  ASSERT_TRUE(link.Connect(20));
  ASSERT_TRUE(link.WaitTables(5, 20));
  std::vector<Frame> frames;
  // A command that the service does not serve.
  ASSERT_TRUE(link.Exchange({75, 101, 2, 0}, &frames, 20));
  EXPECT_EQ(Kinds(frames), "RNF");
  int fd = -1;
  // Opening fails until the service has created the FIFO and reads it, so it is tried every 5 ms
  // for up to 20 seconds.
  for (double end = Now() + 20; fd < 0 && Now() < end; usleep(5000))
    fd = open(dev.Path(kFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Eight letters and the newline; without the ninth byte the word would not be accepted.
  ASSERT_EQ(write(fd, "switchos\n", 9), 9);
  close(fd);
  for (double end = Now() + 20; dev.JournalOf("android_reboot").empty() && Now() < end;) usleep(5000);
  EXPECT_EQ(dev.JournalOf("android_reboot"), std::vector<std::string>{kRestart});
  EXPECT_EQ(dev.Read(kPart).substr(8, 4), std::string(4, '\0'));
}

// Every command of the service answers on the default phone as it stands,
// and with its boot mode switched to factory test mode.
struct DefaultCase {
  Bytes request;
  // Letters of the expected frames in order, as Kinds() gives them.
  std::string kinds;
  std::string normal;   // response, or "" for any response that is not an error
  std::string factory;  // the same in factory test mode
};

// The order matters, because one service answers the whole list. Get mode comes before set mode,
// so the next mode is still the current one: 1, 0, 1, 0 in factory mode. Setting a pack comes
// before getting it, and loads the table in which the factory run finds id 3. In the normal run
// the set is refused with status 1, so the get fails as well, with a zero id.
const DefaultCase kDefaultCases[] = {
    {{75, 11, 53, 0, 1, 0}, "RF", "4b0b3500000000000000000000000000", "4b0b3500000000000000000001000100"},
    {{75, 11, 53, 0, 2, 0, 0, 0, 0, 0, 0}, "RF", "4b0b35000000000000000100", "4b0b35000000000000000000"},
    {{75, 11, 53, 0, 3, 0}, "RF", "4b0b350000000000000001000000", "4b0b350000000000000000000300"},
    {{75, 11, 53, 0, 0, 0, 0, 0, 0, 0, 0}, "RF", "4b0b35000000000000000000", "4b0b35000000000000000000"},
    {{75, 90, 0x01, 0x01, 1}, "RF", "4b5a010100", "4b5a010100"},
    {{75, 90, 0x03, 0x01, 1}, "RF", "4b5a030100", "4b5a030100"},
    {{75, 90, 0x04, 0x01, 1}, "RF", "4b5a040100", "4b5a040100"},
    {{75, 90, 0x31, 0x01, 1, 0, 0, 0, 2, 0, 0, 0}, "RF", "4b5a310100", "4b5a310100"},
    {{75, 90, 0x60, 0x01},
     "RF",
     "4b5a600100000000cb04fb711f01000097d0d9840500000000f824010000000000f8240100000000",
     "4b5a600100000000cb04fb711f01000097d0d9840500000000f824010000000000f8240100000000"},
    {{75, 18, 0x24, 0x02, 1, 1, 0, 0, 2, 1, 1, 0, 0, 0},
     "RF",
     "4b1224020101000000020101000000",
     "4b1224020101000000020101000000"},
    {{75, 18, 0x24, 0x02, 1, 2, 0, 0, 0, 0},
     "RF",
     "4b122402010200000002020101010000000f00000002010100000003000000",
     "4b122402010200000002020101010000000f00000002010100000003000000"},
    {{75, 90, 0x00, 0x01}, "RF", "4b5a000101010101", "4b5a000101010101"},
    {{128, 99, 0, 0}, "RDF", "", ""},
};

TEST(DefaultPhone, EveryCommandAnswers) {
  for (bool factory : {false, true}) {
    SCOPED_TRACE(factory ? "ffbm-01" : "normal");
    // A new device for each round, so properties, journals and the partition do not carry over
    // from the normal run to the factory run.
    testkit::Device dev(/*with_defaults=*/true);
    if (factory) {
      std::string props = dev.Read("/sim/properties");
      // "ro.bootmode=normal" has 18 characters. The default properties must contain it: if find()
      // came back empty-handed, replace() would throw.
      props.replace(props.find("ro.bootmode=normal"), 18, "ro.bootmode=ffbm-01");
      // Written before the process starts, because the tables are chosen by boot mode at start-up.
      dev.Write("/sim/properties", props);
    }
    testkit::Process proc("morbrin", {});
    diag_host::Link link;
    ASSERT_TRUE(link.Connect(20));
    ASSERT_TRUE(link.WaitTables(factory ? 6 : 5, 20));
    for (const auto& c : kDefaultCases) {
      std::vector<Frame> frames;
      ASSERT_TRUE(link.Exchange(c.request, &frames, 20));
      // Ends the test if the frames differ, so frames[0] below is not read from an empty list.
      ASSERT_EQ(Kinds(frames), c.kinds) << Hex(c.request);
      const std::string& want = factory ? c.factory : c.normal;
      if (!want.empty()) {
        EXPECT_EQ(Hex(frames[0].payload), want) << Hex(c.request);
      }
    }
    // In the normal run the refused set must not have started any program, not even a mount. In
    // the factory run all three programs exist on the default phone and end with 0.
    auto journal = dev.JournalOf("logwrap");
    if (factory) {
      EXPECT_EQ(journal, (std::vector<std::string>{"run mount -o remount,rw /system exit=0",
                                                   "run /vendor/bin/regional_pack_switch eu_open_market exit=0",
                                                   "run mount -o remount,ro /system exit=0"}));
    } else {
      EXPECT_TRUE(journal.empty());
    }
    // The diag journal records a packet that was allocated but neither sent nor given back, so
    // this covers the whole list of commands at once.
    for (const auto& j : dev.JournalOf("diag"))
      EXPECT_EQ(j.find("neither committed nor freed"), std::string::npos) << j;
  }
}

}  // namespace
