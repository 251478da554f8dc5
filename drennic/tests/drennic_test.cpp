// drennic end to end on the simulated phone: command line, driver, the
// basic and migration groups, against the full and the reduced library.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "drennic_fixture.h"

namespace {

// Runs the program with chosen arguments and compares its exit status, its output, the journal of
// library calls and the Android log with what is expected. A test first writes faults or settings
// into the DSP description through Dsp, which starts from the default description each time, so
// one row's fault does not carry over to the next. Tests that loop over rows clear the journal or
// remove the log before a run when they read it afterwards. The -l masks below switch groups off,
// so that counted calls and logged checks come from the group under test. Two parameterized suites
// turn their tables into separate tests.
const char kUsage[] = R"(usage:

  Recommended:
      ./drennic      (Run full sanity test suite on CDSP)
      ./drennic -d 0 (On ADSP)
      ./drennic -d 2 (On KOVA)
      ./drennic -u   (Run full unsigned PD sanity tests on CDSP)

  Options:

  -d domain: Specifies which domain to run tests on (Optional argument)
       0  : ADSP
       1  : MDSP (unsupported)
       2  : KOVA
       3  : CDSP
       Not passing any domain will run non-domains tests

  -l white-list option : disable particular test-case 
       1    : run_drennic
       2    : run_hopcall_inrout_tests
       4    : run_dmahandle_tests
       8    : run_dl_tests
       16   : run_dl_perf_tests
       32   : run_qos_control_test [PM QoS]
       64   : run_qos_control_test [Adaptive QoS]
       128  : run_rpcperf_tests 
       256  : run_benchmark_tests 
       512  : run_remotehandle64_tests 
       1024 : run_kyq_power_tests 
       2048 : run_unsigned_pd_tests 
       4096 : run_migrate_to_wex 

  -u: Run tests on unsigned PD
        (Signed PD by default)

  -r: Run only Hopcall/PLM performance tests

  -s: Run stability tests also (OFF by default)
        Runs on domain 3 (CDSP) by default

  -z: Run migrate to WEX PD test

  -t stack_size: DSP user PD thread stack size
        (4 MB by default)

  -p priority: DSP user PD thread priority
        (96 by default)

  -m 0/1: is there SMMU stage 1 for KOVA ? 
        (1 by default)

  -b bufsize: Buffer size for QoS test
        (512k by default)

  -q n_iter: Number of iterations to run the QoS test
        (10 by default)

  Example:
  ./drennic -d 3 -t 32768 -p 150

)";

// Every group but the basic one / but migration / none at all.
const char kOnlyBasic[] = "8190";
// 4095 is the sum of the bits 1 to 2048 and leaves 4096 clear, just as 8190 above is 8191 less the
// basic group's bit 1. A new group bit would have to be added to all three masks.
const char kOnlyMigration[] = "4095";
// 8191 sets all thirteen bits from 1 to 4096. A run with it still sends the driver's session
// requests and, with -d, opens and closes the main handle.
const char kNoGroups[] = "8191";

// ---------------------------------------------------------- command line

struct BadLine {
  // What follows the program name on the command line, one string per argument.
  std::vector<std::string> args;
  // Empty for the lines getopt refuses itself; the loop then also expects some text on standard
  // error.
  std::string message;  // on standard output before the usage
};

// The numeric rows sit just outside the accepted ranges, such as 16383 below 16384, and 0 and 256
// around 1 to 255. The -u rows show that the domain is checked at the moment -u is read: "-u -d 3"
// is refused with domain -1, because -d 3 has not been seen yet.
TEST_F(Drennic, RefusedCommandLinesPrintTheirMessageTheUsageAndExit78) {
  const BadLine rows[] = {
      {{"-d", "1"}, "\nERROR: Invalid domain ID passed 1 (valid options are 0, 2 and 3)\n\n"},
      {{"-d", "4"}, "\nERROR: Invalid domain ID passed 4 (valid options are 0, 2 and 3)\n\n"},
      {{"-d", "-1"}, "\nERROR: Invalid domain ID passed -1 (valid options are 0, 2 and 3)\n\n"},
      {{"-l", "0"}, "\nERROR: Invalid test whitelist option 0 passed, see usage!\n\n"},
      {{"-u"}, "\nERROR: Unsigned PD supported only on CDSP (domain 3). Invalid domain -1 passed\n\n"},
      {{"-u", "-d", "3"}, "\nERROR: Unsigned PD supported only on CDSP (domain 3). Invalid domain -1 passed\n\n"},
      {{"-d", "0", "-u"}, "\nERROR: Unsigned PD supported only on CDSP (domain 3). Invalid domain 0 passed\n\n"},
      {{"-t", "16383"}, "\nERROR: Invalid stack size 16383, should be at least 16384\n\n"},
      {{"-p", "0"}, "\nERROR: Invalid thread priority 0, should be between 1 and 255\n\n"},
      {{"-p", "256"}, "\nERROR: Invalid thread priority 256, should be between 1 and 255\n\n"},
      {{"-m", "2"}, "\nERROR: KOVA SMMU enabled option -m should be 0 or 1\n\n"},
      {{"-b", "0"}, "\nERROR: Invalid buffer size 0 for QoS tests\n\n"},
      {{"-q", "1"}, "\nERROR: Invalid number of iterations 1 for QoS test\n\n"},
      {{"-q", "x"}, "\nERROR: Invalid number of iterations 0 for QoS test\n\n"},  // atoi reads text as 0
      {{"-d", "3", "-x"}, ""},                                                    // getopt's own complaint
      {{"-d"}, ""},
  };
  for (auto& row : rows) {
    std::string joined;
    for (auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Cleared per row, so that the empty journal expected at the end of the loop speaks for this
    // run alone.
    dev_.ClearJournal();
    auto r = Run(row.args);
    EXPECT_EQ(r.status, 78);
    // The whole output is compared, so even the blanks at the ends of some lines in kUsage count.
    EXPECT_EQ(r.out, row.message + kUsage);
    if (row.message.empty()) {
      EXPECT_FALSE(r.err.empty());
    }
    EXPECT_TRUE(Journal().empty()) << "nothing may reach the DSP";
  }
}

// Domain 3 is in force when -u is read, so the check passes; the later -d 0 then moves the whole
// run, and both session requests carry domain=0. The stack size of 16384 is accepted but goes out
// as stack=-1.
TEST_F(Drennic, AcceptedValuesAndOverrides) {
  // "-p 255x" reads as 255; a later -d overrides an earlier one, also
  // after -u; non-option arguments are ignored.
  auto r = Run({"-d", "3", "-u", "-d", "0", "-t", "16384", "-p", "255x", "-l", kNoGroups, "extra"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto j = Journal();
  // An assertion rather than an expectation, because the lines below index the first three entries
  // and would read past the end of a shorter journal.
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(j[0], "session_control request=1 domain=0 priority=255 stack=-1 -> 0");
  EXPECT_EQ(j[1], "session_control request=2 domain=0 enable=1 -> 0");
  EXPECT_TRUE(Has(j[2], "_dom=adsp -> 0")) << j[2];
  EXPECT_TRUE(
      Has(r.out, "\nRequesting unsigned offload for domain 0\n  - Successfully request unsigned module offload\n"));
}

// ------------------------------------------------------- driver requests

struct ThreadParams {
  std::vector<std::string> args;
  std::string journal;  // "" when no request is sent
  // Compared with the start of standard output only, since the text of the rest of the run follows
  // it.
  std::string out;
};

// A stack size of 16384 or a priority of 192 is sent as -1 and gets no "Updating" line; the other
// values in the rows are sent as they are. With both at those values no request goes out at all.
// Leaving out -t and -p gives 20480 and 96, and leaving out -d gives domain=-1.
TEST_F(Drennic, ThreadParameterRequest) {
  const ThreadParams rows[] = {
      {{},
       "request=1 domain=-1 priority=96 stack=20480",
       "\nSetting DSP user PD thread parameters for all domains\n"
       "  - Updating DSP user PD thread stack size to 20480\n"
       "  - Updating DSP user PD thread priority to 96\n"
       "  - Successfully set remote user PD thread parameter(s)\n"},
      {{"-t", "16384"},
       "request=1 domain=-1 priority=96 stack=-1",
       "\nSetting DSP user PD thread parameters for all domains\n"
       "  - Updating DSP user PD thread priority to 96\n"
       "  - Successfully set remote user PD thread parameter(s)\n"},
      {{"-d", "3", "-p", "192"},
       "request=1 domain=3 priority=-1 stack=20480",
       "\nSetting DSP user PD thread parameters for domain 3\n"
       "  - Updating DSP user PD thread stack size to 20480\n"
       "  - Successfully set remote user PD thread parameter(s)\n"},
      {{"-d", "3", "-t", "32768", "-p", "150"},
       "request=1 domain=3 priority=150 stack=32768",
       "\nSetting DSP user PD thread parameters for domain 3\n"
       "  - Updating DSP user PD thread stack size to 32768\n"
       "  - Updating DSP user PD thread priority to 150\n"
       "  - Successfully set remote user PD thread parameter(s)\n"},
      {{"-t", "16384", "-p", "192"}, "", ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.journal);
    dev_.ClearJournal();
    std::vector<std::string> args = row.args;
    // The basic group sends session requests of its own after the handle is open, so it has to be
    // off for the count of one below to hold.
    args.insert(args.end(), {"-l", kNoGroups});
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Count("session_control"), row.journal.empty() ? 0u : 1u);
    if (!row.journal.empty()) {
      // Stops the test before Journal()[0] is read from an empty list.
      ASSERT_FALSE(Journal().empty());
      EXPECT_EQ(Journal()[0], "session_control " + row.journal + " -> 0");
      EXPECT_EQ(r.out.substr(0, row.out.size()), row.out);
    } else {
      EXPECT_FALSE(Has(r.out, "Setting DSP user PD"));
    }
  }
}

// The thread parameters are the first session request, so call 1 hits them. The code 5 then shows
// up in three places: the exit status, the message in hex and the log line.
TEST_F(Drennic, RefusedThreadParameterRequestEndsTheSuite) {
  Dsp("fault { method: \"remote_session_control\" call: 1 result: 5 }\n");
  auto r = Run({"-d", "3"});
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(Has(r.out, "ERROR 0x5: remote_session_control failed to set thread params\n"));
  EXPECT_TRUE(Has(r.out, "\nSome tests failed, err 0x5!\n\n"));
  // The blank after "open" makes the needle match journal lines such as "open uri=" and "open
  // name=". None of them means that the suite ended before it opened a handle.
  EXPECT_EQ(Count("open "), 0u);
  EXPECT_EQ(Logcat(), std::vector<std::string>({"E/drennic: drennic/src/drennic_sanity:N::error: 5: 0 == (nErr = "
                                                "set_thread_params(domain, stack_size, prio, 0))"}));
}

// The unsigned offload is the second session request, after the thread parameters, hence call 2.
// With call 1 the run would stop one step earlier, with a different message and log line.
TEST_F(Drennic, RefusedUnsignedOffloadEndsTheSuite) {
  Dsp("fault { method: \"remote_session_control\" call: 2 result: 9 }\n");
  auto r = Run({"-d", "3", "-u"});
  EXPECT_EQ(r.status, 9);
  EXPECT_TRUE(Has(r.out,
                  "\nRequesting unsigned offload for domain 3\nERROR 0x9: remote_session_control failed to "
                  "set unsigned module request\n"));
  EXPECT_EQ(Count("open "), 0u);
  EXPECT_EQ(Logcat(), std::vector<std::string>({"E/drennic: drennic/src/drennic_sanity:N::error: 9: 0 == (nErr = "
                                                "request_unsigned_offload(domain, unsigned_pd, 0))"}));
}

struct DomainOpen {
  // The number as given to -d and the name as it appears after "_dom=" in the URI; number 2 goes
  // with sdsp.
  std::string domain, name;
};

// With every group masked, what is left is the frame around the groups: thread parameters, open,
// close and the two closing messages. The output is compared in full, so a group that printed
// anything would fail the test.
TEST_F(Drennic, MainHandleOnEachDomainAndSkipMaskOfEveryGroup) {
  const DomainOpen rows[] = {{"0", "adsp"}, {"2", "sdsp"}, {"3", "cdsp"}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    dev_.ClearJournal();
    auto r = Run({"-d", row.domain, "-l", kNoGroups});
    EXPECT_EQ(r.status, 0);
    // On the sensors DSP the attach handle was opened first.
    std::string handle = row.name == "sdsp" ? "0x1002" : "0x1001";
    // Built once and used twice, for the line the program prints and for the open entry in the
    // journal.
    std::string uri = "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=" + row.name;
    EXPECT_EQ(r.out,
              "\nSetting DSP user PD thread parameters for domain " + row.domain +
                  "\n"
                  "  - Updating DSP user PD thread stack size to 20480\n"
                  "  - Updating DSP user PD thread priority to 96\n"
                  "  - Successfully set remote user PD thread parameter(s)\n"
                  "\nRunning hopcall domains tests on domain " +
                  row.domain + "\n  - Successfully opened hopcall tests handle " + handle + " to domain " + row.domain +
                  ", uri " + uri +
                  "\n\n- Closed hopcall tests handle !\n\nAll sanity tests passed!\n\nAll tests successful!\n\n");
    // Keeps the entries that begin with open, attach or close and cuts each at " -> ", so that the
    // order of calls is compared without their results. rfind with position 0 is a prefix test.
    auto j = Journal();
    std::vector<std::string> opens;
    for (auto& l : j)
      if (l.rfind("open", 0) == 0 || l.rfind("attach", 0) == 0 || l.rfind("close", 0) == 0)
        opens.push_back(l.substr(0, l.find(" -> ")));
    std::vector<std::string> want;
    // The sensors DSP's user PD is attached first, once.
    if (row.name == "sdsp") want.push_back("attach uri='\":;./\\attachuserpd&_dom=sdsp");
    want.push_back("open uri=" + uri);
    // For domain 2 this gives 0x5a5d020000001002, whose low 32 bits are the 0x1002 expected in the
    // output; for the other two domains the ending is 0x1001.
    want.push_back("close handle=0x5a5d0" + row.domain + "0000001" + (row.name == "sdsp" ? "002" : "001"));
    EXPECT_EQ(opens, want);
    // Opening and closing are journaled under their own words, so a count of zero here means that
    // no method was called on the handle.
    EXPECT_EQ(Count("invoke domain="), 0u);
  }
}

// The open error 23 appears as 0x17 in the message only. The driver turns it into the check's -1,
// and that is what reaches the log and the exit status.
TEST_F(Drennic, MainHandleThatCannotBeOpenedRunsNoGroup) {
  Dsp("fault { method: \"remote_handle64_open\" result: 23 }\n");
  auto r = Run({"-d", "3"});
  // An exit status keeps the low eight bits, so -1 arrives as 255, while the message prints all 32
  // bits as 0xffffffff.
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Has(r.out, "  - ERROR 0x17: Failed to open hopcall tests handle for domain 3\n"));
  EXPECT_TRUE(Has(r.out, "\nSome tests failed, err 0xffffffff!\n\n"));
  EXPECT_FALSE(Has(r.out, "Running basic"));
  EXPECT_EQ(Count("invoke domain="), 0u);
  EXPECT_EQ(Logcat(), std::vector<std::string>({"E/drennic: drennic/src/drennic_sanity:N::error: -1: "
                                                "DEFAULT_DOMAIN_HANDLE != (h = open_drennic_handle(domain))"}));
}

// 128 is the bit of the call-overhead group itself. If the mask were obeyed under -r, the rpcperf
// lines expected below would be missing.
TEST_F(Drennic, PerformanceOnlyIgnoresTheSkipMask) {
  // Only the call-overhead (and benchmark) groups run, whatever -l says.
  auto r = Run({"-d", "3", "-r", "-l", "128"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Has(r.out, "Running basic"));
  EXPECT_TRUE(Has(r.out, "\nGetting rpcperf numbers for domain 3\n"));
  EXPECT_EQ(Count("interface=drennic1"), 0u);
}

// ----------------------------------------------------------- basic group

const char kBasicDomain3[] =
    "\nRunning basic hopcall tests...\n"
    "  - dlopen/dlclose test passed!\n"
    "  - routbuf test passed for buf of len 1 MB\n"
    "  - inbuf test passed for buf of len 1 MB\n"
    "  - appsmem test passed for len 262144 bytes\n"
    "  - appsmem test passed for len 1 MB\n"
    "  - multithread test passed!\n"
    "  - brask thread create test passed!\n"
    "  - non-coherent buffer to DSP test passed for buf of len 1 MB\n"
    "  - Malloc in DSP tests passed for upto 300 MB!\n"
    "  - PLM KELD test passed !\n"
    "  - PMU counters test passed !\n"
    "  - Global constructor test passed !\n"
    "  - Local constructor test passed !\n"
    "  - Multithreaded memaligned test passed !\n"
    "  - Thread params/unsigned PD negative test cases (calling after session open) passed !\n"
    "  - Running reverse RPC tests...\n"
    "    - Running reverse RPC sum test..\n"
    "      - Reverse RPC sum passed for len 16777216!\n"
    "    - Running reverse RPC remote map/unmap test..\n"
    "      - Reverse RPC mmap passed and returned remote VA 0x20000000 for fd 0xFD of len 16777216\n"
    "      - Reverse RPC unmap passed for remote VA 0x20000000 of len 16777216\n"
    "    - All reverse RPC tests passed!\n"
    "  - Sending non-ION buffers to DSP...\n"
    "    - Non-ION buffer to DSP test passed for upto 500 MB!\n"
    "  - DSP capabilities test passed!\n"
    "\n- All basic hopcall tests passed !\n"
    "\n- Closed hopcall tests handle !\n"
    "\nAll sanity tests passed!\n"
    "\nAll tests successful!\n\n";

// The descriptor number can differ from run to run, so it is replaced by a fixed text: "for fd
// 0x1b of len" becomes "for fd 0xFD of len". The pattern needs "for fd" in front, which leaves the
// remote addresses in the same lines alone.
std::string MaskFd(const std::string& s) {
  return std::regex_replace(s, std::regex("for fd 0x[0-9a-f]+"), "for fd 0xFD");
}

TEST_F(Drennic, BasicGroupPassesOnTheComputeDsp) {
  auto r = Run({"-d", "3", "-l", kOnlyBasic});
  EXPECT_EQ(r.status, 0);
  std::string out = MaskFd(r.out);
  // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap to a huge
  // start position and substr would throw. The -1 leaves out the terminating null that sizeof
  // counts.
  ASSERT_GE(out.size(), sizeof kBasicDomain3 - 1);
  // Only the end of the output is compared, from the group's first line to the last message; the
  // driver's lines before it are tested elsewhere.
  EXPECT_EQ(out.substr(out.size() - (sizeof kBasicDomain3 - 1)), kBasicDomain3);
  EXPECT_TRUE(dev_.Read("/sim/logcat").empty());
  // After the session opened both requests were refused by the library.
  EXPECT_EQ(Count("session_control request=1 domain=3 priority=-1 stack=-1 -> 31"), 1u);
  EXPECT_EQ(Count("session_control request=2 domain=3 enable=1 -> 31"), 1u);
  // The two 1 MiB checks are the first inbuf test and the one on the non-coherent buffer, so a
  // fault on inbuf call 3 or later lands in the plain-heap part.
  EXPECT_EQ(Count("method=inbuf"), 2u + 9u);  // two 1 MiB checks, nine plain-heap sizes
}

// Without -d the run uses the default domain, which the journal shows as cdsp, and the drennic
// interface instead of drennic1. It adds the two tests with many arguments and with pointers in a
// struct, and leaves out PLM KELD and the negative session tests.
TEST_F(Drennic, DefaultRunIsTheNonDomainSuite) {
  auto r = Run({});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "\nRunning non-domains tests on default domain..\n\nRunning basic hopcall tests...\n"));
  for (const char* line :
       {"  - Sending 20 bufs and 15 dma handles (buf size: 1 MB) in a single RPC call to DSP...\n"
        "    - Sending more than 32 args to DSP test passed!\n",
        "  - Sending pointers inside struct to DSP\n"
        "    - Passing pointers in struct array to DSP passed !\n",
        "\n- All basic hopcall tests passed !\n", "\nAll sanity tests passed!\n\nAll tests successful!\n\n"})
    EXPECT_TRUE(Has(r.out, line)) << line;
  EXPECT_FALSE(Has(r.out, "PLM KELD"));
  EXPECT_FALSE(Has(r.out, "negative test"));
  auto j = Journal();
  // Needed because j[0] is read on the next line.
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j[0], "session_control request=1 domain=-1 priority=96 stack=20480 -> 0");
  EXPECT_EQ(Count("open name=drennic domain=cdsp -> 0"), 1u);
  EXPECT_EQ(Count("interface=drennic1"), 0u);
  // The many-argument call registers its 15 handles (the DMA-handle group comes later).
  size_t before = 0;
  // Counting stops at the call itself, so only handles registered before it are included. If the
  // call never came, the loop would count every registration in the run.
  for (auto& l : j) {
    if (l.find("method=more_than_32_args_to_dsp") != std::string::npos) break;
    if (l.rfind("register_dma", 0) == 0) ++before;
  }
  // Matches the "15 dma handles" in the output line expected above.
  EXPECT_EQ(before, 15u);
  EXPECT_EQ(Count("method=more_than_32_args_to_dsp sc=0x1d01140f -> 0"), 1u);
  EXPECT_EQ(Count("method=variable_no_of_buffers sc=0x1b160100 -> 0"), 1u);
  EXPECT_TRUE(dev_.Read("/sim/logcat").empty());
}

// The sensors DSP runs neither test and the audio DSP runs multithread only, so the two conditions
// are separate: one leaves out domain 2, the other admits domain 3 alone of the domains tried.
TEST_F(Drennic, SensorsDspSkipsMultithreadAndOnlyComputeDspRunsPlmKeld) {
  auto r = Run({"-d", "2", "-l", kOnlyBasic});
  EXPECT_EQ(r.status, 0) << r.out;
  // The blank at the end of the needle matters: without it "method=multithreading_memaligned"
  // would be counted too.
  EXPECT_EQ(Count("method=multithread "), 0u);
  EXPECT_EQ(Count("method=plm_keld"), 0u);
  EXPECT_FALSE(Has(r.out, "multithread test passed"));
  // Without this the counts for the second run would include the calls of the first.
  dev_.ClearJournal();
  r = Run({"-d", "0", "-l", kOnlyBasic});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Count("method=multithread "), 1u);
  EXPECT_EQ(Count("method=plm_keld"), 0u);
}

struct StopCheck {
  // Only the inside of the fault block; the loop adds "fault { " and " }" around it.
  std::string fault;
  // The source text of the failed check as it appears in the log, so rewording or reformatting
  // that expression in the program breaks the row.
  std::string expression;
  // Most rows leave this out and run on domain 3; an explicit {} selects the non-domain run.
  std::vector<std::string> args = {"-d", "3"};
};

// The rows follow the order in which the group makes its checks. Since routbuf and inbuf are each
// used twice, the call number tells the first buffer from the second: call 1 fails on buf and call
// 2 on buf1. The result codes given to the faults do not come through, because each of these
// checks ends the group with -1.
TEST_F(Drennic, EachStopCheckEndsTheGroupWithMinusOne) {
  const StopCheck rows[] = {
      {"method: \"dlopen\" result: 3", "0 == drennic1_dlopen(h)"},
      {"method: \"dlclose\" result: 3", "0 == drennic1_dlclose(h)"},
      {"method: \"routbuf\" call: 1 result: 7", "0 == drennic1_routbuf(h, buf, len, num, rw)"},
      // A DSP that leaves the buffer as it found it: the poison shows.
      {"method: \"routbuf\" call: 1 skip_work: true", "sum == (num*len)"},
      {"method: \"inbuf\" call: 1 result: 7", "0 == drennic1_inbuf(h, buf, len, rw, &sum)"},
      {"method: \"inbuf\" call: 1 corrupt: true", "sum == (num*len)"},
      {"method: \"appsmem\" call: 1 result: 2", "0 == drennic1_appsmem(h, small)"},
      {"method: \"appsmem\" call: 2 result: 2", "0 == drennic1_appsmem(h, len)"},
      {"method: \"multithread\" result: 1", "0 == drennic1_multithread(h, &res)"},
      {"method: \"thread_create\" result: 1", "0 == drennic1_thread_create(h, n)"},
      {"method: \"routbuf\" call: 2 result: 7", "0 == drennic1_routbuf(h, buf1, len, num, rw)"},
      {"method: \"inbuf\" call: 2 result: 7", "0 == drennic1_inbuf(h, buf1, len, rw, &sum)"},
      {"method: \"inbuf\" call: 2 corrupt: true", "sum == (num*len)"},
      {"method: \"dlopen\" result: 3", "0 == drennic_dlopen()", {}},
      {"method: \"inbuf\" call: 1 corrupt: true", "sum == (num*len)", {}},
      {"method: \"thread_create\" result: 1", "0 == drennic_thread_create(n)", {}},
  };
  for (auto& row : rows) {
    // The dlopen, inbuf and thread_create faults occur with and without a domain, so the trace
    // needs the suffix to tell such rows apart.
    SCOPED_TRACE(row.fault + (row.args.empty() ? " (non-domain)" : ""));
    Dsp("fault { " + row.fault + " }");
    // The log and the journal are both checked below, the log for exactly one line, so both start
    // empty for each row.
    dev_.Remove("/sim/logcat");
    dev_.ClearJournal();
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-l", kOnlyBasic});
    auto r = Run(args);
    EXPECT_EQ(r.status, 255);
    // The result codes 1, 2, 3 and 7 from the faults all end up as this same -1.
    EXPECT_TRUE(Has(r.out, "\n- Some basic hopcall tests failed, returned 0xffffffff !!\n"));
    EXPECT_TRUE(Has(r.out, "\nSome tests failed, err 0xffffffff!\n\n"));
    // Nothing after the stop checks ran.
    EXPECT_EQ(Count("method=malloc_in_dsp"), 0u);
    EXPECT_EQ(Logcat(),
              std::vector<std::string>({"E/drennic: drennic/src/drennic_sanity:N::error: -1: " + row.expression}));
  }
}

// The second allocation is buf1, the non-coherent buffer. The code 104 is the 0x68 that the log
// line shows, because this check writes its code in hex.
TEST_F(Drennic, FailedBufferAllocationEndsTheGroupWith104) {
  Dsp("fault { method: \"tolvak_alloc\" call: 2 }\n");
  auto r = Run({"-d", "3", "-l", kOnlyBasic});
  EXPECT_EQ(r.status, 104);
  // Both buffers are allocated before the first call to the DSP, so a failure here leaves no call
  // in the journal.
  EXPECT_EQ(Count("invoke domain="), 0u);
  EXPECT_EQ(Logcat(),
            std::vector<std::string>({"E/drennic: drennic/src/drennic_sanity:N::Error: 68: 0 != (buf1 = (uint8_t "
                                      "*)tolvak_alloc(noncoherent_heap(domain), TOLVAK_HEAP_NONCOHERENT, len))"}));
}

struct HeapCase {
  std::vector<std::string> args;
  // The group's first and second allocation, then the heap and flags shared by the two 16 MB
  // buffers of the reverse calls.
  std::string buf, buf1, reverse;  // "heap=H flags=F" of each allocation
};
// GoogleTest finds this by its name and uses it to describe the parameter; without it a failing
// case would be shown as raw bytes.
void PrintTo(const HeapCase& c, std::ostream* os) {
  for (auto& a : c.args) *os << a << " ";
}

// Setting -m 0 moves buf and the reverse buffers from heap 25 to 22 on domain 2 but changes
// nothing on domain 0. buf1 is on heap 22 for domain 2 whatever -m says, and on 25 in the other
// rows. Without a domain, buf and the reverse buffers come from heap 0.
const HeapCase kHeapCases[] = {
    {{}, "heap=0 flags=0x80000000", "heap=25 flags=0x8000000", "heap=0 flags=0x80000000"},
    {{"-d", "3"}, "heap=25 flags=0x1", "heap=25 flags=0x8000000", "heap=25 flags=0x1"},
    {{"-d", "0", "-m", "0"}, "heap=25 flags=0x1", "heap=25 flags=0x8000000", "heap=25 flags=0x1"},
    {{"-d", "2"}, "heap=25 flags=0x1", "heap=22 flags=0x8000000", "heap=25 flags=0x1"},
    {{"-d", "2", "-m", "0"}, "heap=22 flags=0x1", "heap=22 flags=0x8000000", "heap=22 flags=0x1"},
};

// Takes the phone and its helpers from one base and GetParam from the other.
class BufferHeaps : public Drennic, public ::testing::WithParamInterface<HeapCase> {};

// The standard heap follows the domain and the smmu setting; the
// non-coherent one only the domain.
TEST_P(BufferHeaps, FollowTheDomainAndTheSmmuSetting) {
  const HeapCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-l", kOnlyBasic});
  auto r = Run(args);
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> allocs;
  // substr(13) drops "tolvak_alloc ", which is 13 characters long, and leaves the heap, flags,
  // size and result to compare.
  for (auto& l : Journal())
    if (l.rfind("tolvak_alloc ", 0) == 0) allocs.push_back(l.substr(13));
  // The first two entries are read by index below.
  ASSERT_GE(allocs.size(), 2u);
  EXPECT_EQ(allocs[0], c.buf + " size=1048576 -> ok");
  EXPECT_EQ(allocs[1], c.buf1 + " size=1048576 -> ok");
  // Reverse-call sum and map buffers.
  EXPECT_EQ(std::count(allocs.begin(), allocs.end(), c.reverse + " size=16777216 -> ok"), 2);
}

// GoogleTest wants unique names without punctuation, so the cases are called case0 to case4 after
// their place in the table.
INSTANTIATE_TEST_SUITE_P(BasicGroup, BufferHeaps, ::testing::ValuesIn(kHeapCases),
                         [](const ::testing::TestParamInfo<HeapCase>& i) { return "case" + std::to_string(i.index); });

struct LaterAllocation {
  std::vector<std::string> args;
  std::string fault;
  // Codes are in hex in these lines: 68 is 104 and e is 14.
  std::string log;  // after "E/drennic: drennic/src/drennic_sanity:N::"
  std::string line;
  // The exit status, equal to the code of the one step that failed.
  int status;
};

// Unlike the stop checks, these failures end only their own step: the capabilities test still
// passes afterwards and the code turns up in the group's result. With a domain, buf and buf1 are
// allocations 1 and 2, so call 3 is the sum buffer of the reverse calls.
TEST_F(Drennic, FailedAllocationOrDescriptorInALaterStepIsCombined) {
  const LaterAllocation rows[] = {
      // Non-domain run: buf, buf1, the pointer array, then the first of its 20 buffers.
      {{},
       "fault { method: \"tolvak_alloc\" call: 4 }",
       "Error: 68: 0 != (bufs[i] = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, len))",
       "    - ERROR: Sending more than 32 args to DSP test failed with nErr 0x68!\n",
       104},
      {{"-d", "3"},
       "fault { method: \"tolvak_alloc\" call: 3 }",
       "Error: 68: 0 != (sum_buf = (int *)tolvak_alloc(heap, flags, buflen))",
       "  - Running reverse RPC tests...\n    - Error 0x68: some reverse RPC tests failed\n",
       104},
      {{"-d", "3"},
       "fault { method: \"tolvak_to_fd\" call: 1 }",
       "Error: e: rev_fd != -1",
       "  - Running reverse RPC tests...\n    - Error 0xe: some reverse RPC tests failed\n",
       14},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.fault);
    Dsp(row.fault);
    // The log is compared for exactly one line, so it is removed per row. The journal can stay,
    // because this test does not read it.
    dev_.Remove("/sim/logcat");
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-l", kOnlyBasic});
    auto r = Run(args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(Has(r.out, row.line)) << r.out;
    // The capabilities test is the group's last step, so this line proves that the group went on
    // to its end after the failure.
    EXPECT_TRUE(Has(r.out, "  - DSP capabilities test passed!\n"));
    EXPECT_EQ(Logcat(), std::vector<std::string>({"E/drennic: drennic/src/drennic_sanity:N::" + row.log}));
  }
}

struct LaterFailure {
  std::string fault;  // description lines
  std::string line;
  // The exit status; 0 for the rows where the step prints its message without failing the group.
  int status;
};
// Shows the fault text as the parameter's value when a case fails.
void PrintTo(const LaterFailure& f, std::ostream* os) { *os << f.fault; }

// 209715200 bytes are 200 MB, too little for the 300 MB asked for. The local sum 8796090925056 is
// 0 + 1 + ... + 4194303, one 4-byte number for each place in 16777216 bytes, and the corrupt reply
// is one higher. inbuf call 5 comes after the two 1 MiB checks and is the third plain-heap buffer,
// 4 MB. Result 108 from the first control call counts as an unsupported API and is skipped,
// whereas 3 from the seventh is a failure.
const LaterFailure kLaterFailures[] = {
    {"fault { method: \"malloc_in_dsp\" result: 2 }", "  - ERROR: Malloc in DSP tests failed, returned 0x2!\n", 2},
    // A DSP heap smaller than the 300 MB the test asks for.
    {"heap_bytes: 209715200", "  - ERROR: Malloc in DSP tests failed, returned 0x2!\n", 2},
    // Informative only: the group still passes.
    {"fault { method: \"KYQ_utils_test\" result: 5 }",
     "  - ERROR: KYQ_set_process_name failed on DSP, returned 0x5!!\n", 0},
    {"fault { method: \"plm_keld\" result: 4 }", "  - ERROR: PLM KELD test failed, err = 0x4\n", 4},
    {"fault { method: \"pmu\" result: 4 }", "  - ERROR: PMU counters test failed, err = 0x4\n", 4},
    {"fault { method: \"ctor_global\" result: 8 }", "  - ERROR: Global constructor test failed, err = 0x8\n", 8},
    {"fault { method: \"ctor_local\" result: 8 }", "  - ERROR: Local constructor test failed, err = 0x8\n", 8},
    {"fault { method: \"multithreading_memaligned\" result: 8 }",
     "  - ERROR: Multithreaded memaligned test failed, err = 0x8\n", 8},
    {"fault { method: \"rev_sum\" result: 6 }",
     "      - Error: Reverse RPC sum failed for buflen 16777216 with ret 0x6\n", 6},
    {"fault { method: \"rev_sum\" corrupt: true }",
     "      - Error: Remote sum 8796090925057 does not match with local sum 8796090925056\n", 1},
    {"fault { method: \"rev_munmap\" result: 6 }",
     "      - Error: Reverse RPC munmap failed for remote VA 0x20000000 of len 16777216 with ret 0x6\n", 6},
    {"fault { method: \"inbuf\" call: 5 result: 6 }",
     "    - ERROR: Non-ION buffer to DSP test failed for 4 MB buffer with nErr 0x6!\n", 6},
    {"fault { method: \"remote_handle_control\" call: 1 result: 108 }",
     "  - Skipping DSP capabilities test as API not supported!\n", 0},
    {"fault { method: \"remote_handle_control\" call: 7 result: 3 }", "  - Error 0x3: DSP capabilities test failed\n",
     3},
};

// Each case is a full basic-group run: one test per case so they run side by side.
class LaterFailures : public Drennic, public ::testing::WithParamInterface<LaterFailure> {};

// Each row has one fault, so the combined result is that fault's own code and can be compared
// exactly.
TEST_P(LaterFailures, AreReportedAndCombined) {
  const LaterFailure& row = GetParam();
  Dsp(row.fault);
  auto r = Run({"-d", "3", "-l", kOnlyBasic});
  EXPECT_EQ(r.status, row.status);
  EXPECT_TRUE(Has(r.out, row.line)) << r.out;
  // The calls after the failing one still ran.
  EXPECT_TRUE(Has(r.out, "  - DSP capabilities test") || Has(r.out, "  - Skipping DSP capabilities test") ||
              Has(r.out, "DSP capabilities test failed"));
  // The summary line must agree with the status: a row with status 0 prints its step's message and
  // still ends in "passed". The code after "0x" is left out because the exit status above already
  // covers it.
  EXPECT_TRUE(Has(r.out, row.status ? "\n- Some basic hopcall tests failed, returned 0x"
                                    : "\n- All basic hopcall tests passed !\n"));
}

INSTANTIATE_TEST_SUITE_P(BasicGroup, LaterFailures, ::testing::ValuesIn(kLaterFailures),
                         [](const ::testing::TestParamInfo<LaterFailure>& i) {
                           // Keeps letters and digits only, as GoogleTest test names allow no
                           // punctuation or blanks. "heap_bytes: 209715200" at index 1 becomes
                           // heapbytes209715200_1.
                           std::string n;
                           for (char c : i.param.fault)
                             if (isalnum(static_cast<unsigned char>(c))) n += c;
                           // The index keeps names unique even if two faults reduce to the same
                           // letters and digits.
                           return n + "_" + std::to_string(i.index);
                         });

// The unmap needs the remote address that the map returns, so after a failed map there is nothing
// to hand it and no rev_munmap call may appear in the journal.
TEST_F(Drennic, FailedReverseMapSkipsTheUnmap) {
  Dsp("fault { method: \"rev_mmap\" result: 6 }\n");
  auto r = Run({"-l", kOnlyBasic});
  EXPECT_EQ(r.status, 6);
  EXPECT_TRUE(Has(MaskFd(r.out),
                  "      - Error: Reverse RPC mmap failed for fd 0xFD, len 16777216 with ret 0x6\n"
                  "    - Error 0x6: some reverse RPC tests failed\n"));
  EXPECT_EQ(Count("method=rev_munmap"), 0u);
}

// The corrupt reply makes the remote sum one higher than the local one. The mismatch alone fails
// the step: the call itself is not given an error result, and the group ends with 1.
TEST_F(Drennic, WrongStructArraySumsFailTheNonDomainRun) {
  Dsp("fault { method: \"variable_no_of_buffers\" corrupt: true }\n");
  auto r = Run({"-l", kOnlyBasic});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out,
                  "    - ERROR: Remote sum 1783293665 doesn't match with local sum 1783293664 for buffer 0!\n"
                  "    - ERROR: Passing pointers in struct array to DSP failed !\n"));
}

// The call succeeds but one value comes back as 2 instead of 3. Only the comparison of contents
// can notice that, and it gives -1, seen as 0xffffffff in the text and 255 as exit status.
TEST_F(Drennic, ManyArgumentContentsAreChecked) {
  Dsp("fault { method: \"more_than_32_args_to_dsp\" corrupt: true }\n");
  auto r = Run({"-l", kOnlyBasic});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Has(r.out,
                  "    - ERROR: buffer contents do not match: buf[0] should be 3 but is 2\n"
                  "    - ERROR: Sending more than 32 args to DSP test failed with nErr 0xffffffff!\n"));
}

// The setting lets both session requests through after the handle is open, where the group counts
// on a refusal. Two cases fail but the result stays 0x200 and not 0x400, so their codes are not
// added up.
TEST_F(Drennic, SessionRequestsAcceptedAfterOpenFailTheGroupWith0x200) {
  Dsp("accept_session_after_open: true\n");
  auto r = Run({"-d", "3", "-l", kOnlyBasic});
  EXPECT_TRUE(Has(r.out,
                  "  - ERROR: Setting thread params after session open expected to fail, but passed\n"
                  "  - ERROR: Requesting unsigned offload after session open expected to fail, but passed\n"));
  EXPECT_TRUE(Has(r.out, "\n- Some basic hopcall tests failed, returned 0x200 !!\n"));
  EXPECT_TRUE(Has(r.out, "\nSome tests failed, err 0x200!\n\n"));
  // 0x200 has no low eight bits: the shell must still see a failure.
  EXPECT_EQ(r.status, 1);
}

// The second argument of Run puts the reduced library's directory into LD_LIBRARY_PATH. Session
// requests are then neither sent nor mentioned, the negative cases that rely on them are left out,
// and the group still has to pass.
TEST_F(Drennic, ReducedLibraryWithoutControlOperations) {
  auto r = Run({"-d", "3", "-l", kOnlyBasic}, true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count("session_control"), 0u);
  EXPECT_FALSE(Has(r.out, "Setting DSP user PD"));
  EXPECT_FALSE(Has(r.out, "negative test"));
  EXPECT_TRUE(Has(r.out, "  - Skipping DSP capabilities test as API not supported!\n"));
  EXPECT_TRUE(Has(r.out, "\n- All basic hopcall tests passed !\n"));
}

// Three groups are watched here: basic fails with 4, unsigned PD with 3, and migration passes.
// Zero busy replies let the migration succeed at its first call.
TEST_F(Drennic, GroupResultsAreCombinedAndAFailingGroupDoesNotStopTheNext) {
  Dsp("fault { method: \"pmu\" result: 4 }\nfault { method: \"driver_whitelist\" result: 3 }\n"
      "migrate_busy_replies: 0");
  auto r = Run({"-d", "3", "-u", "-z"});
  // 4 | 3 is 7, and the passing migration group that comes last does not reset it.
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(Has(r.out, "\n- Some basic hopcall tests failed, returned 0x4 !!\n"));
  EXPECT_TRUE(Has(r.out, "\n- Some unsigned PD tests failed, returned 0x3 !!\n"));
  EXPECT_TRUE(Has(r.out, "\n- All migration tests passed!\n"));
  EXPECT_FALSE(Has(r.out, "All sanity tests passed!"));
  // The main handle is still closed after failures, and before the final message.
  EXPECT_TRUE(Has(r.out, "\n- Closed hopcall tests handle !\n\nSome tests failed, err 0x7!\n\n"));
}

// ------------------------------------------------------- unsigned PD group

TEST_F(Drennic, UnsignedPdGroup) {
  // 6143 is 8191 less 2048, so only the unsigned-PD group is left on.
  auto r = Run({"-d", "3", "-u", "-l", "6143"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "\nRunning Unsigned PD tests...\n  - VOH access test passed\n  - Whitelisted driver test "
                  "passed\n\n- All Unsigned PD tests passed !\n"));
  // A single accepted request: the basic group, which repeats the request after the open to see it
  // refused, is masked here.
  EXPECT_EQ(Count("session_control request=2 domain=3 enable=1 -> 0"), 1u);

  // Replaces the description for the runs that follow, so the fault is also present in the last
  // run; there it has no effect, because that run does not reach the group.
  Dsp("fault { method: \"voh_access\" result: 3 }\n");
  r = Run({"-d", "3", "-u", "-l", "6143"});
  EXPECT_EQ(r.status, 3);
  // Both calls run whatever the first gave.
  EXPECT_TRUE(Has(r.out,
                  "  - ERROR: VOH access test failed, err = 0x3\n  - Whitelisted driver test passed\n\n- Some "
                  "unsigned PD tests failed, returned 0x3 !!\n"));
  // Without -u the group says nothing.
  r = Run({"-d", "3", "-l", "6143"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Has(r.out, "Unsigned PD tests"));
}

// ------------------------------------------------------- migration group

TEST_F(Drennic, MigrationRetriesWhileBusyThenChecksBuffers) {
  // Two busy replies mean three migrate_wex calls: 46, 46 and then 0, which is what the two counts
  // below look for.
  Dsp("migrate_busy_replies: 2\n");
  auto r = Run({"-d", "3", "-z", "-l", kOnlyMigration});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "\nRunning migrate to wex test ...\n"
                  "  - Migrate to wex successful\n"
                  "  - Unsecure/secure buffer test successful\n"
                  "  - Running reverse RPC tests...\n"
                  "    - Running reverse RPC sum test..\n"
                  "      - Reverse RPC sum passed for len 131072!\n"
                  "    - All reverse RPC tests passed!\n"
                  "\n- All migration tests passed!\n"));
  EXPECT_EQ(Count("method=migrate_wex sc=0x1f010000 -> 46"), 2u);
  EXPECT_EQ(Count("method=migrate_wex sc=0x1f010000 -> 0"), 1u);
  // One call for the unsecure buffer and one for the secure one.
  EXPECT_EQ(Count("method=write_read_test sc=0x1f020100 -> 0"), 2u);
  EXPECT_EQ(Count("tolvak_alloc heap=9 flags=0x1 size=131072 -> ok"), 1u);  // the secure step
  // After migration the reverse calls cover the sum only, on 131072 bytes instead of the basic
  // group's 16777216, so no map request may show up.
  EXPECT_EQ(Count("method=rev_mmap"), 0u);
}

// Each argument list lacks one of the two conditions: the first has domain 3 but no -z, the second
// has -z but domain 0. In both the group is skipped silently, with status 0 and no call to the
// DSP.
TEST_F(Drennic, MigrationRunsOnlyWhenAskedOnTheComputeDsp) {
  for (auto args : {std::vector<std::string>{"-d", "3", "-l", kOnlyMigration},
                    std::vector<std::string>{"-d", "0", "-z", "-l", kOnlyMigration}}) {
    dev_.ClearJournal();
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(Has(r.out, "migrate"));
    EXPECT_EQ(Count("invoke domain="), 0u);
  }
}

struct MigrationFailure {
  std::string fault;
  // Complete log lines in the order they are written. A failure inside the buffer test gives two,
  // the inner check first and then the one around it.
  std::vector<std::string> log;
  // A piece of the output that must occur somewhere, not the whole of it.
  std::string line;
  int status;
};

// The rows go through the steps in order: migrating, the unsecure buffer (call 1), the secure
// buffer (call 2) and the reverse sum. With 100000 busy replies the retry loop has to give up by
// itself and return the last busy code, 46 in the log and 0x2e in the output. The later steps are
// not reached after a failure, so each row names a single failing step.
TEST_F(Drennic, MigrationFailures) {
  const std::string pre = "E/drennic: drennic/src/drennic_sanity:N::";
  const MigrationFailure rows[] = {
      {"fault { method: \"migrate_wex\" result: 5 }",
       {pre + "error: 5: RZT_SUCCESS == (nErr = migrate_to_wex(h))"},
       "  - ERROR: Migrate to wex failed with nErr 0x5\n\n- Some migration tests failed! nErr 0x5\n",
       5},
      // The retry on busy is bounded.
      {"migrate_busy_replies: 100000",
       {pre + "error: 46: RZT_SUCCESS == (nErr = migrate_to_wex(h))"},
       "  - ERROR: Migrate to wex failed with nErr 0x2e\n",
       46},
      {"fault { method: \"write_read_test\" call: 1 corrupt: true }",
       {pre + "error: -1: (originalSum * multiplier) == newSum",
        pre + "error: -1: RZT_SUCCESS == (nErr = post_migrate_buff_test(h))"},
       "  - ERROR: Unsecure/secure buffer test failed with nErr 0xffffffff\n\n- Some migration tests failed! nErr "
       "0xffffffff\n",
       255},
      {"fault { method: \"write_read_test\" call: 2 result: 7 }",
       {pre + "error: 7: nErr == RZT_SUCCESS", pre + "error: 7: RZT_SUCCESS == (nErr = post_migrate_buff_test(h))"},
       "  - ERROR: Unsecure/secure buffer test failed with nErr 0x7\n",
       7},
      {"fault { method: \"rev_sum\" result: 6 }",
       {pre + "error: 6: RZT_SUCCESS == (nErr = run_reverse_rpc_tests(h, domain, wex_migration))"},
       "    - Error 0x6: some reverse RPC tests failed\n\n- Some migration tests failed! nErr 0x6\n",
       6},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.fault);
    Dsp(row.fault);
    // The log must hold this row's lines and nothing else, as the comparison below covers their
    // number and order too.
    dev_.Remove("/sim/logcat");
    auto r = Run({"-d", "3", "-z", "-l", kOnlyMigration});
    // The row with -1 expects 255, as only the low eight bits survive; the other codes are small
    // enough to arrive unchanged.
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(Has(r.out, row.line)) << r.out;
    EXPECT_EQ(Logcat(), row.log);
  }
}

}  // namespace
