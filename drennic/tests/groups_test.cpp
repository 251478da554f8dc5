// drennic's in/out, QoS, DMA-handle, remote-handle, loader, call-overhead
// and stability groups, end to end against the emulated DSP. The default
// phone's clock is simulated, so measured overheads and timings are exact.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "drennic_fixture.h"

namespace {

// -l value that runs only the groups of these bits.
std::string Only(int bits) { return std::to_string(8191 & ~bits); }
// These bits are those of the mask that -l takes, and a set bit there leaves a group out:
// Only(kDma) is 8191 & ~4 = 8187, so DMA is the one group still selected. Bits can be joined, as
// in Only(kPmQos | kAdaptiveQos) = 8191 & ~96 = 8095. The plain value 8191 leaves out all the
// groups named here, which is what the stability runs rely on.
constexpr int kInrout = 2, kDma = 4, kDl = 8, kDlPerf = 16, kPmQos = 32, kAdaptiveQos = 64, kRpcperf = 128,
              kRemoteHandle = 512;

// Descriptors and pointers differ from run to run.
std::string Mask(const std::string& s) {
  // The replacement is global and the pattern is not anchored, so it also covers "in_fd 0x1a" and
  // "out_fd 0x1b". The upper-case FD put in its place is not matched by [0-9a-f], so masking text
  // that is already masked changes nothing.
  std::string out = std::regex_replace(s, std::regex("fd 0x[0-9a-f]+"), "fd 0xFD");
  // The form with an index is printed in decimal. $1 keeps the index and only the descriptor is
  // masked, so a test can still tell fd[0] from fd[1] and notice a failure reported for the wrong
  // one.
  out = std::regex_replace(out, std::regex("fd\\[([0-9])\\] [0-9]+"), "fd[$1] FD");
  // Any address width: aarch64 user space under an emulator maps lower.
  return std::regex_replace(out, std::regex("dbuf 0x[0-9a-f]+"), "dbuf 0xPTR");
}

// What a run printed between the driver's own lines: after the main handle
// opened (or the non-domain notice), up to the handle's close.
std::string GroupOutput(const std::string& out) {
  // A run without -d prints this notice, and it is looked for first. If it is present the group's
  // text starts right after it, and the handle line is not looked for at all.
  const std::string non_domain = "Running non-domains tests on default domain..\n";
  size_t start = out.find(non_domain);
  if (start != std::string::npos) {
    start += non_domain.size();
  } else {
    start = out.find("  - Successfully opened hopcall tests handle");
    // With neither marker present the whole output is returned. The comparison in the caller then
    // fails and shows everything the run printed, not an empty string.
    if (start == std::string::npos) return out;
    // The rest of this line is skipped up to its newline, so the group's text starts on the line
    // that follows and what the handle line prints never reaches a comparison.
    start = out.find('\n', start) + 1;
  }
  size_t end = std::string::npos;
  // The order matters: the handle's close comes before the final verdict, so looking for the
  // verdict first would leave the close line inside the group's text. Each tail starts with a
  // newline, so the blank line before it is dropped while the newline that ends the group's last
  // line is kept.
  for (const char* tail : {"\n- Closed hopcall tests handle !", "\nAll sanity tests passed!", "\nSome tests failed"}) {
    // The last occurrence is taken, and it counts only if it lies at or after the start. A tail
    // that is missing or too early moves the search on to the next one.
    end = out.rfind(tail);
    if (end != std::string::npos && end >= start) break;
  }
  // When no tail fits, as after a run that broke off, everything from the start to the end of the
  // output is returned.
  return end == std::string::npos || end < start ? out.substr(start) : out.substr(start, end - start);
}

// One row of a failure table: the emulator setup, the command line, and what the run must print,
// log and return. The description is both the setup text handed to Dsp() and the label in the
// failure trace, so it has to stay valid setup text and cannot be reworded freely.
struct FaultRun {
  std::string description;
  std::vector<std::string> args;
  std::vector<std::string> lines;  // each must appear in the output (masked)
  std::vector<std::string> log;    // the whole Android log (line numbers as N)
  // The exit status as the shell sees it, so only the low byte of the program's result is left: -1
  // becomes 255, and 1009 (0x3f1) becomes 0xf1 = 241.
  int status;
};

class Groups : public Drennic {
 protected:
  // Runs one table row from a fresh start. The output is checked loosely, each expected piece
  // anywhere in the masked text, while the log is compared as a whole. A row with an empty log
  // therefore demands that nothing is logged, and one extra log line fails it.
  void Check(const FaultRun& row) {
    SCOPED_TRACE(row.description);
    Dsp(row.description);
    // The log and the journal are emptied before the run, because the rows of a table share one
    // device. Without this the log comparison below would also see the lines of earlier rows.
    dev_.Remove("/sim/logcat");
    dev_.ClearJournal();
    auto r = Run(row.args);
    EXPECT_EQ(r.status, row.status) << r.out;
    // Masking is done before the search, so the expected lines in the tables must be written in
    // masked form, with 0xFD and 0xPTR. An unmasked value in a table would never match.
    std::string out = Mask(r.out);
    for (auto& l : row.lines) EXPECT_TRUE(Has(out, l)) << "missing: " << l << "\n" << out;
    EXPECT_EQ(Logcat(), row.log);
  }
};

// Start of a log line for each source file that logs, with N where the line number stands. Rows
// append the text that follows, whose case and number form differ: "error: -1: ..." for a failed
// check against "Error: 68: ..." in hex for a failed allocation.
const std::string kSanity = "E/drennic: drennic/src/drennic_sanity:N::";
const std::string kDmaLog = "E/drennic: drennic/src/dmahandle_tests_sanity:N::";
const std::string kRemoteLog = "E/drennic: drennic/src/remotehandle64_tests_sanity:N::";
const std::string kRpcperfLog = "E/drennic: drennic/src/rpcperf_main:N::";

// ------------------------------------------------------------ in/out matrix

const char kInroutPassed[] =
    "\nRunning hopcall inrout tests...\n"
    "- DSP power boost on..\n"
    "- Running inroutbuf tests for dlen (1048576 bytes to 16 MB) and slen (1048576 bytes to 16 MB)... \n"
    "  - InRoutbuf tests for all combinations of slen/dlen passed!\n"
    "- DSP power boost off..\n"
    "\n- All hopcall inrout tests passed !\n";

// Runs the matrix once through the domain interface and once through the plain one, and expects
// the same text from both. The 64 calls are eight buffer lengths (1, 3, 5 up to 15 MiB) times
// eight counts.
TEST_F(Groups, InoutMatrixPassesEveryCombination) {
  // The argument list is taken by copy because the -l option is appended to it below. The trace
  // label has to be worked out before that, while an empty list still marks the non-domain run.
  for (auto args : {std::vector<std::string>{"-d", "3"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "non-domain" : "domain 3");
    // The journal is cleared on each pass, or the second pass would count 128 calls and four power
    // boosts.
    dev_.ClearJournal();
    args.insert(args.end(), {"-l", Only(kInrout)});
    auto r = Run(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(GroupOutput(r.out), kInroutPassed);
    auto j = Journal();
    EXPECT_EQ(std::count_if(j.begin(), j.end(), [](const std::string& l) { return Has(l, "method=inroutbuf"); }), 64);
    // Power boost on, then off again.
    std::vector<std::string> boosts;
    for (auto& l : j)
      if (Has(l, "method=powerboost")) boosts.push_back(l.substr(l.find("sc=")));
    EXPECT_EQ(boosts.size(), 2u);
  }
}

// The fault's call number selects the combination. Eight counts are run per length, so call n has
// the length 1 + 2 * ((n - 1) / 8) MiB and the count (n - 1) % 8: call 10 gives 3 MiB and count 1,
// call 64 gives 15 MiB and count 7. A failed allocation comes before the loops, so its lengths and
// count are still 0. In these rows the boost is switched off before the error is printed.
TEST_F(Groups, InoutMatrixFailures) {
  // With -d the group calls the drennic1_ functions with a handle, without it the drennic_ ones.
  // The logged expressions differ accordingly, so the rows that use other arguments expect other
  // log text.
  const std::vector<std::string> only = {"-d", "3", "-l", Only(kInrout)};
  const FaultRun rows[] = {
      // The DSP brings the source back with its first byte wrong.
      {"fault { method: \"inroutbuf\" call: 1 corrupt: true }",
       only,
       {"- DSP power boost off..\n  - ERROR for: srcLen = 1048576 bytes, dstLen = 1048576 bytes, count = 0\n"
        "\n- hopcall inrout tests failed, returned 0xffffffff\n"},
       {kSanity + "error: -1: 0 == memcmp(sbuf + soff, dbuf + doff, STD_MIN(i, j))"},
       255},
      // Tenth call: second destination length (3 MiB), second count.
      {"fault { method: \"inroutbuf\" call: 10 result: 5 }",
       only,
       {"  - ERROR for: srcLen = 3145728 bytes, dstLen = 3145728 bytes, count = 1\n"},
       {kSanity + "error: -1: 0 == drennic1_inroutbuf(h, sbuf + soff, j, dbuf + doff, i, rw)"},
       255},
      {"fault { method: \"inroutbuf\" call: 64 result: 5 }",
       {"-l", Only(kInrout)},
       {"  - ERROR for: srcLen = 15728640 bytes, dstLen = 15728640 bytes, count = 7\n"},
       {kSanity + "error: -1: 0 == drennic_inroutbuf(sbuf + soff, j, dbuf + doff, i, rw)"},
       255},
      {"fault { method: \"tolvak_alloc\" call: 2 }",
       {"-l", Only(kInrout)},
       {"\nRunning hopcall inrout tests...\n- DSP power boost off..\n"
        "  - ERROR for: srcLen = 0 bytes, dstLen = 0 bytes, count = 0\n\n- hopcall inrout tests failed, returned 0x68\n"},
       {kSanity + "Error: 68: 0 != (dbuf = (uint8*)tolvak_alloc(0, TOLVAK_HEAP_DEFAULT, dlen + 0x2000))"},
       104},
  };
  for (auto& row : rows) Check(row);
}

// ---------------------------------------------------------------- QoS

struct QosEdge {
  std::string description;
  std::string out;
};

// The threshold is inclusive: 308 - 208 = 100 us passes and 308 - 209 = 99 us does not. Call 1 is
// the warm-up, so with two samples calls 2 and 3 are taken before the request and calls 4 and 5
// after it. A fault on call 4 thus hits the first later sample: 308 + 30 = 338, and (338 + 308) /
// 2 = 323. A fault on call 2 makes the first earlier sample 0, so that average is (0 + 308) / 2 =
// 154.
TEST_F(Groups, QosReductionThresholdIsExactlyOneHundredMicroseconds) {
  // Each sample is the framework's cost: 300 us base plus 8 us for mapping
  // the 512 KiB buffer; the DSP's own 30 us is taken out.
  const QosEdge rows[] = {
      {"call_cost { pm_qos_saving_us: 100 }",
       "\nRunning PM QoS control tests...\n"
       "  - Making 2 RPC calls passing buffer of size 524288\n"
       "  - Avg overhead before QoS = 308 us (308 us, 308 us, )\n"
       "  - Avg overhead after QoS  = 208 us (208 us, 208 us, )\n"
       "  - QoS test passed with an average reduction of 100 us in hopcall overhead!\n"
       "\n- QoS control test passed !\n"},
      {"call_cost { pm_qos_saving_us: 99 }",
       "\nRunning PM QoS control tests...\n"
       "  - Making 2 RPC calls passing buffer of size 524288\n"
       "  - Avg overhead before QoS = 308 us (308 us, 308 us, )\n"
       "  - Avg overhead after QoS  = 209 us (209 us, 209 us, )\n"
       "  - QoS test failed ! No improvement in hopcall overhead!\n"},
      // No saving, and one later call whose DSP time is not taken out: the
      // overhead grows, which is reported but does not fail the group.
      {"call_cost { pm_qos_saving_us: 0 }\nfault { method: \"dspMapLatency\" call: 4 dsp_time_us: 0 }",
       "\nRunning PM QoS control tests...\n"
       "  - Making 2 RPC calls passing buffer of size 524288\n"
       "  - Avg overhead before QoS = 308 us (308 us, 308 us, )\n"
       "  - Avg overhead after QoS  = 323 us (338 us, 308 us, )\n"
       "  - QoS test failed ! No improvement in hopcall overhead!\n"},
      // A DSP time above the elapsed time counts as no overhead, not as a wrap.
      {"fault { method: \"dspMapLatency\" call: 2 dsp_time_us: 1000000 }",
       "\nRunning PM QoS control tests...\n"
       "  - Making 2 RPC calls passing buffer of size 524288\n"
       "  - Avg overhead before QoS = 154 us (0 us, 308 us, )\n"
       "  - Avg overhead after QoS  = 158 us (158 us, 158 us, )\n"
       "  - QoS test failed ! No improvement in hopcall overhead!\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.description);
    Dsp(row.description);
    // -q 2 sets the number of calls behind each average. It keeps the expected lists short and
    // fixes which call number belongs to which sample.
    auto r = Run({"-d", "3", "-q", "2", "-l", Only(kPmQos)});
    // The status is 0 in all four rows. Too small a gain is printed as a failed QoS test, but it
    // is a finding about the phone and not an error of the run.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(GroupOutput(r.out), row.out);
  }
}

// Runs both modes in one process, because the second result depends on the first. PM QoS lowers
// 308 us to 158 us, a gain of 150. Adaptive QoS then starts from 158 us and reaches 38 us, a gain
// of 120. Run alone, the adaptive group would not start from 158.
TEST_F(Groups, BothQosModesOnTheDefaultPhoneAndTheirRequests) {
  auto r = Run({"-l", Only(kPmQos | kAdaptiveQos)});
  EXPECT_EQ(r.status, 0) << r.out;
  // Adaptive QoS runs with PM QoS still on from the group before.
  EXPECT_TRUE(Has(r.out,
                  "  - Avg overhead before QoS = 158 us (158 us, 158 us, 158 us, 158 us, 158 us, 158 us, 158 us, "
                  "158 us, 158 us, 158 us, )\n  - Avg overhead after QoS  = 38 us ("));
  EXPECT_TRUE(Has(r.out, "  - QoS test passed with an average reduction of 150 us in hopcall overhead!\n"));
  EXPECT_TRUE(Has(r.out, "  - QoS test passed with an average reduction of 120 us in hopcall overhead!\n"));
  // Without a domain the requests go through handle_control. A run with -d journals
  // handle64_control instead, as the call overhead test below expects. Mode 1 belongs to the first
  // group and mode 2 to the second, and each must be requested exactly once.
  EXPECT_EQ(Count("handle_control request=1 mode=1 -> 0"), 1u);
  EXPECT_EQ(Count("handle_control request=1 mode=2 -> 0"), 1u);
  // Warm-up plus ten calls before and ten after, per mode.
  EXPECT_EQ(Count("method=dspMapLatency"), 42u);
}

// Here an error code, unlike a small gain, becomes the result of the run: 7 from the control
// request, 6 from the warm-up call, and 0x68 = 104 from a failed allocation. Only the allocation
// leaves a log line; the other two are reported on standard output alone.
TEST_F(Groups, QosFailuresAndTheLibraryWithoutControl) {
  const std::vector<std::string> only = {"-d", "3", "-l", Only(kPmQos)};
  const FaultRun rows[] = {
      {"fault { method: \"remote_handle64_control\" result: 7 }",
       only,
       {"  - ERROR: remote handle control failed to set QoS mode with nErr 0x7!!\n"
        "\n- QoS control test failed, returned 0x7 !!\n"},
       {},
       7},
      {"fault { method: \"dspMapLatency\" call: 1 result: 6 }",
       only,
       {"  - ERROR: DSP call for compute latency failed for len 524288 bytes with nErr 0x6\n"
        "\n- QoS control test failed, returned 0x6 !!\n"},
       {},
       6},
      {"fault { method: \"tolvak_alloc\" call: 1 }",
       only,
       {"\nRunning PM QoS control tests...\n\n- QoS control test failed, returned 0x68 !!\n"},
       {kSanity + "Error: 68: 0 != (buf1 = (uint8_t *)tolvak_alloc(heap, flags, bufsize))"},
       104},
  };
  for (auto& row : rows) Check(row);

  // The second argument selects the library that lacks the control function. Both groups are
  // chosen and each prints its own notice, hence the same text twice. Skipping counts as success.
  auto r = Run({"-l", Only(kPmQos | kAdaptiveQos)}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(GroupOutput(r.out),
            "\nSkipping QoS control tests as API not available on this build\n"
            "\nSkipping QoS control tests as API not available on this build\n");
}

// ------------------------------------------------------------ DMA handles

const char kDmaPassed[] =
    "\nRunning DMA handle tests...\n"
    "  - Running DMA handle same tests...\n"
    "    - DMA handle same test for in/out fd 0xFD for len 32768 bytes passed!\n"
    "  - Running DMA handle different tests...\n"
    "    - DMA handle diff test for in_fd 0xFD and out_fd 0xFD of len 32768 bytes passed!\n"
    "  - Running DMA handle persistent tests...\n"
    "    - DMA handle persistent test for fd 0xFD, dbuf 0xPTR of len 32768 bytes passed!\n"
    "  - Running DMA handle no map tests...\n"
    "    - DMA handle no map test passed for fd 0xFD of len 32768 bytes\n"
    "  - Running DMA handle 5 random fd tests...\n"
    "    - All DMA handle random fd tests passed!\n"
    "  - Running DMA handle protection flag tests...\n"
    "    - All DMA handle protection flag tests passed\n"
    "  - Running DMA handle concurrency test...\n"
    "    - DMA handle concurrency test (multithreading on DSP) passed!\n"
    "  - All DMA handle tests Passed.\n";

// Checks the group by its text and, through the journal, by things the text does not show: which
// heap the buffers came from, how registrations were answered, and which calls never reached the
// DSP.
TEST_F(Groups, DmaHandleGroupPasses) {
  auto r = Run({"-d", "3", "-l", Only(kDma)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Mask(GroupOutput(r.out)), kDmaPassed);
  auto j = Journal();
  // The no-map buffer comes from the contiguous heap; the random
  // descriptors are refused before any call.
  EXPECT_EQ(std::count(j.begin(), j.end(), "tolvak_alloc heap=22 flags=0x1 size=32768 -> ok"), 1);
  // Each of these descriptors must be turned down exactly once with 14, the code other tests here
  // show as 0xe, RZT_EBADPARM. The printed "passed" line covers all five at once, so the journal
  // is what proves that each was tried.
  for (const char* fd : {"-9999", "-5", "-1", "100", "9999"})
    EXPECT_EQ(std::count(j.begin(), j.end(), std::string("register_dma fd=") + fd + " len=1048576 attr=0 -> 14"), 1)
        << fd;
  EXPECT_EQ(Count("method=dmahandle_randomfd_test"), 0u);
  EXPECT_EQ(Count("attr=16 -> 0"), 1u);

  // Non-domain run: the default heap; -m 0 skips the group silently.
  dev_.ClearJournal();
  // The text is the same as with a domain once descriptors are masked. The journal shows the
  // difference, since heap -1 takes the place of heap 22 for an allocation of 16777216 bytes.
  r = Run({"-l", Only(kDma)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Mask(GroupOutput(r.out)), kDmaPassed);
  EXPECT_EQ(Count("tolvak_alloc heap=-1 flags=0x1 size=16777216 -> ok"), 1u);
  dev_.ClearJournal();
  r = Run({"-d", "3", "-m", "0", "-l", Only(kDma)});
  EXPECT_EQ(r.status, 0);
  // Both the output and the journal are checked, so a group that ran without printing, or printed
  // without registering, would be noticed.
  EXPECT_FALSE(Has(r.out, "DMA handle"));
  EXPECT_EQ(Count("register_dma"), 0u);
}

// The rows show how far the group goes on after a failure. A failed diff call ends the first
// sequence, so the persistent test never starts, yet the no-map test still runs and the first
// code, 9, stays the result. The allocation row shows the same, with the no-map test following
// directly. Codes above 255 are cut to their low byte by the exit status: 1009 gives 241, 1011
// gives 243 and 1003 gives 235.
TEST_F(Groups, DmaHandleFailuresOfEachPart) {
  const std::vector<std::string> only = {"-d", "3", "-l", Only(kDma)};
  const FaultRun rows[] = {
      // A DSP that leaves the shared buffer as it was.
      {"fault { method: \"dmahandle_same\" skip_work: true }",
       only,
       {"    - ERROR 1: DMA handle same test failed: sbuf[0] should be 3 but is 2\n",
        "  - ERROR 0x1: Some DMA handle tests failed\n"},
       {},
       1},
      {"fault { method: \"dmahandle_diff\" result: 9 }",
       only,
       {"  - Running DMA handle different tests...\n  - Running DMA handle no map tests...",
        "  - ERROR 0x9: Some DMA handle tests failed\n"},
       {kDmaLog +
        "error: 9: 0 == (nErr = drennic1_dmahandle_diff(h, fd, offset, dma_len, out_fd, out_offset, dma_len))"},
       9},
      {"fault { method: \"dmahandle_persistent_1\" result: 1 }",
       only,
       {"    - ERROR 0x1: DMA handle persistent test failed: contents of buf from fd 0xFD and dbuf 0xPTR are not same\n"},
       {},
       1},
      // The no-map registration is the sixth: part A registers five.
      {"fault { method: \"remote_register_dma_handle\" call: 6 result: 5 }",
       only,
       {"  - ERROR 0x5: remote register DMA handle attr failed for fd 0xFD!\n\n"
        "    - ERROR 0x5: DMA handle no map test failed for fd 0xFD\n"},
       {},
       5},
      {"fault { method: \"dmahandle_prot_flag_test\" call: 1 skip_work: true }",
       only,
       {"    - ERROR 1009: Expected 2 at index 0 but is 3 for fd[0] FD, prot 3 (KYQ_mmap() failed on DSP)\n"
        "    - ERROR 1009: DMA handle prot flag failed for fd[0] FD, prot 3 (Unable to write data in DMA handle with "
        "RW access)\n    - ERROR 0x3f1: Some DMA handle protection flag tests failed\n"},
       {},
       1009 & 0xff},
      {"fault { method: \"dmahandle_prot_flag_test\" call: 2 result: 1011 }",
       only,
       {"    - ERROR 1011: DMA handle prot flag failed for fd[1] FD, prot 7 (DMA handle with execute perm got mapped "
        "on DSP)\n"},
       {},
       1011 & 0xff},
      {"fault { method: \"dmahandle_concurrency_test_DSP\" corrupt: true }",
       only,
       {"    - ERROR: DSP result 8796095119361 doesn't match with local result 8796095119360!\n"},
       {},
       1},
      {"fault { method: \"dmahandle_concurrency_test_DSP\" result: 1003 }",
       only,
       {"    - ERROR: DMA handle concurrency test failed (KYQ_mmap() and KYQ_munmap() failed on DSP)\n"
        "  - ERROR 0x3eb: Some DMA handle tests failed\n"},
       {},
       1003 & 0xff},
      {"fault { method: \"tolvak_alloc\" call: 1 }",
       only,
       {"\nRunning DMA handle tests...\n\n  - Running DMA handle no map tests..."},
       {kDmaLog + "Error: 68: 0 != (sbuf = (uint8_t *)tolvak_alloc(heap, TOLVAK_DEFAULT_FLAGS, dma_len))"},
       104},
      {"fault { method: \"tolvak_to_fd\" call: 1 }",
       only,
       {"  - ERROR 0xe: Some DMA handle tests failed\n"},
       {kDmaLog + "Error: e: fd != -1"},
       14},
  };
  // The faults that skip work or corrupt data rather than return a code prove that the group
  // compares buffer contents and sums, and does not just trust a call that returned 0.
  for (auto& row : rows) Check(row);
}

// ------------------------------------------------------ remote-handle conformance

const char kRemoteHandlesPassed[] =
    "\nRunning remote handle tests...\n"
    "  - Running remote_handle64_open tests for cdsp\n"
    "    - All remote_handle64_open tests passed on cdsp!\n"
    "  - Running remote_handle64_close tests for cdsp\n"
    "    - All remote_handle64_close() tests passed on cdsp!\n"
    "  - Running remote_handle64_control tests for cdsp\n"
    "    - All remote_handle64_control() tests passed on cdsp!\n"
    "  - Running remote_handle64_invoke tests for cdsp\n"
    "    - All remote_handle64_invoke() tests passed on cdsp!\n"
    "\n- All remote_handle64 tests PASSED!\n";

// The journal counts matter more than the text here, because they prove that all the handles
// really were opened and that the malformed names were turned down rather than left out.
TEST_F(Groups, RemoteHandleConformancePassesAndHoldsOneHundredHandles) {
  auto r = Run({"-d", "3", "-l", Only(kRemoteHandle)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(GroupOutput(r.out), kRemoteHandlesPassed);
  // Main handle, three single opens, then the hundred held at once.
  const std::string uri = "open uri=file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=cdsp -> 0";
  // The last 1 is the handle that the close test opens for itself, which brings the total to 105
  // successful opens of this name. The control and invoke tests add none.
  EXPECT_EQ(Count(uri), 1u + 3u + 100u + 1u);
  // An empty name and one without an entry function are each tried once and refused with 14. They
  // do not match the full name above, so they do not disturb its count.
  EXPECT_EQ(Count("open uri= -> 14"), 1u);
  EXPECT_EQ(Count("open uri=file:///libdrennic1_skel.so?&_dom=cdsp -> 14"), 1u);

  // Nothing at all without a domain.
  r = Run({"-l", Only(kRemoteHandle)});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Has(r.out, "remote handle"));
}

// The call numbers follow from the order of the tests. The open test closes three single handles
// and then the hundred, so close 50 is number 47 of the hundred and close 104 belongs to the close
// test. Iterations in these messages count from 1: with 50 slots and one held by the main handle,
// 49 opens succeed and iteration 50 fails. For invoke codes, 276 = 0x114 has the low byte 0x14 and
// is accepted as unsupported, while 21 = 0x15 is not.
TEST_F(Groups, RemoteHandleConformanceTable) {
  const std::vector<std::string> only = {"-d", "3", "-l", Only(kRemoteHandle)};
  const std::string uri = "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=cdsp";
  const FaultRun rows[] = {
      // open: a handle table too small for a hundred (the main handle holds one slot).
      {"max_handles_per_domain: 50",
       only,
       {"    - ERROR: remotehandle64open_tests: remote_handle64_open() failed for iteration 50, uri " + uri +
            " on cdsp with error 0x2\n"
            "    - ERROR 0x2: remotehandle64open_tests: test for sufficient number of handles in a single process "
            "failed for " +
            uri + " on cdsp\n    - Some remote_handle64_open tests FAILED on cdsp.\n",
        "    - All remote_handle64_close() tests passed on cdsp!\n", "\n- Some remote_handle64 tests FAILED.\n"},
       {},
       1},
      {"fault { method: \"remote_handle64_open\" call: 4 result: 9 }",
       only,
       {"    - ERROR: remotehandle64open_tests: different handles test failed; remote_handle64_open() failed for uri " +
        uri + " on cdsp\n"},
       {},
       1},
      // close: the close of the close test (after 103 others) keeps the handle alive.
      {"fault { method: \"remote_handle64_close\" call: 104 skip_work: true }",
       only,
       {"    - ERROR: remotehandle64close_tests: remote_handle64_close() test failed; remote_handle64_invoke() "
        "expected to return 'RZT_EINVHANDLE' but returned error 0x0 for uri " +
        uri +
        " on cdsp\n"
        "    - Some remote_handle64_close() tests failed on cdsp.\n"},
       {},
       1},
      {"fault { method: \"remote_handle64_close\" call: 50 result: 5 }",
       only,
       {"    - ERROR: remotehandle64open_tests: test for sufficient number of handles in a single process failed; "
        "remote_handle64_close() failed for iteration 47 for uri " +
        uri + " on cdsp with error 0x5\n"},
       {},
       1},
      // control: a library that accepts every request.
      {"fault { method: \"remote_handle64_control\" skip_work: true }",
       only,
       {"    - ERROR: remotehandle64control_tests: test for NULL handle expected to fail but passed for cdsp\n"
        "    - ERROR: remotehandle64control_tests: test for invalid request is expected to return "
        "'RZT_EUNSUPPORTEDAPI' (0x6c) but returned error 0x0 for cdsp\n"
        "    - ERROR: remotehandle64control_tests: test for NULL data pointer expected to return 'RZT_EBADPARM' "
        "(0xe) but returned error 0x0 for cdsp\n"
        "    - ERROR: remotehandle64control_tests: test for invalid length 0 is expected to return 'RZT_EBADPARM' "
        "(0xe) but returned error 0x0 for cdsp\n"
        "    - ERROR: remotehandle64control_tests: test for invalid length -1 is expected to return 'RZT_EBADPARM' "
        "(0xe) but returned error 0x0 for cdsp\n"
        "    - Some remote_handle64_control() tests failed on cdsp.\n"},
       {},
       1},
      // invoke: only the low byte of these codes counts.
      {"fault { interface: \"drennic1\" method: \"#50\" result: 276 }",
       only,
       {"    - All remote_handle64_invoke() tests passed on cdsp!\n"},
       {},
       0},
      {"fault { interface: \"drennic1\" method: \"#50\" result: 21 }",
       only,
       {"    - ERROR: remotehandle64invoke_tests: test for invalid sc 0x1f020100 (invalid method ID -1) expected to "
        "return 'RZT_EUNSUPPORTED' (0x14) but returned error 0x15 on cdsp\n"},
       {},
       1},
      {"fault { interface: \"drennic1\" method: \"sum\" call: 1 result: 5 }",
       only,
       {"    - ERROR: remotehandle64open_tests for valid handle failed! remote_handle64_invoke() returned error 0x5 "
        "for uri " +
        uri + " on cdsp\n"},
       {},
       1},
      // The seventh sum that reaches the DSP is the five-input call.
      {"fault { interface: \"drennic1\" method: \"sum\" call: 7 corrupt: true }",
       only,
       {"    - ERROR: remotehandle64invoke_tests: test for invalid num of input buffers (inbufs = 5, outbufs = 1) "
        "failed with error 0x0, result = 1274for cdsp\n"},
       {},
       1},
      {"fault { method: \"tolvak_alloc\" call: 1 }",
       only,
       {"  - Running remote_handle64_open tests for cdsp\n  - Running remote_handle64_close tests for cdsp\n"},
       {kRemoteLog + "Error: 68: 0 != (vec = (int *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, len))"},
       104},
      {"fault { method: \"tolvak_alloc\" call: 3 }",
       {"-d", "2", "-m", "0", "-l", Only(kRemoteHandle)},
       {"  - Running remote_handle64_invoke tests for sdsp\n\n- Some remote_handle64 tests FAILED.\n"},
       {kRemoteLog + "Error: 68: 0 != (arr[i] = (int *)tolvak_alloc(TOLVAK_HEAP_ID_CONTIG, TOLVAK_DEFAULT_FLAGS, len))"},
       104},
  };
  // A failed check gives the group the result 1 whatever code was returned to it, but a failed
  // allocation passes its own code on, hence 104 in the last two rows. The control row expects
  // five errors from one run, since those checks go on after a failure.
  for (auto& row : rows) Check(row);
}

// --------------------------------------------------------- dynamic loading

std::string BigLines(const std::string& prefix, int n) {
  // The objects in the order they are loaded, with n at most 8. A smaller n describes a run that
  // stopped early: BigLines(prefix, 6) ends with 512k, just before the 768k object that the
  // failure tests break.
  const char* names[] = {"16k", "32k", "64k", "128k", "256k", "512k", "768k", "1MB"};
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + "test_elf_size_" + names[i] + ".so\n";
  return out;
}

TEST_F(Groups, LoaderChecksInInterfaceOrderThenTheSizeObjects) {
  auto r = Run({"-d", "3", "-l", Only(kDl)});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string uri = "file:///libtest_dl1_skel.so?test_dl1_skel_handle_invoke&_modver=1.0&_dom=cdsp";
  // The handle value is matched literally along with the name, so another handle opened before
  // this one could change the expected text.
  EXPECT_EQ(GroupOutput(r.out),
            "\nRunning domains DL tests on domain 3\n"
            "  - Successfully opened DL test handle 0x1002 to domain 3, uri " +
                uri + "\n" + BigLines("  - KYQ: Domains Big Loaded ", 8) +
                "\n- Closed DL tests handle !\n\n- All DL tests passed !\n");
  std::vector<std::string> methods;
  // The method name is cut out between "method=", which is 7 characters long, and " sc=". The
  // domain interface is test_dl1, and the space after it in the filter keeps out any longer
  // interface name that begins the same way.
  for (auto& l : Journal())
    if (Has(l, "interface=test_dl1 "))
      methods.push_back(l.substr(l.find("method=") + 7, l.find(" sc=") - l.find("method=") - 7));
  // ASSERT rather than EXPECT, because the lines below index up to 29 and a short list would be
  // read past its end. Indexes 0 to 28 are the loader checks and 29 to 36 are the eight size
  // objects.
  ASSERT_EQ(methods.size(), 29u + 8u);
  EXPECT_EQ(methods[0], "dlopen");
  EXPECT_EQ(methods[13], "deps_missing_lazy");
  EXPECT_EQ(methods[14], "open2_close1");
  EXPECT_EQ(methods[28], "KYQ_power");
  EXPECT_EQ(methods[29], "big");
  EXPECT_EQ(Count("method=KYQ_power sc=0x1f010000 -> 0"), 1u);  // extended method 31

  // Without a domain the group prints no handle lines, and its progress lines say "Big Loaded"
  // instead of "Domains Big Loaded".
  r = Run({"-l", Only(kDl)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(GroupOutput(r.out),
            "\nRunning DL tests...\n" + BigLines("  - KYQ: Big Loaded ", 8) + "\n- All DL tests passed !\n");
}

// The result depends on where the failure happens. A size object that will not load gives -1, seen
// as 255, whatever the DSP returned; a failed loader check passes its own code on, here 5; and a
// handle that cannot be opened gives 1, although the open itself returned 23 (0x17).
TEST_F(Groups, LoaderFailures) {
  const FaultRun rows[] = {
      {"fault { interface: \"test_dl1\" method: \"big\" call: 7 result: 23 }",
       {"-d", "3", "-l", Only(kDl)},
       {BigLines("  - KYQ: Domains Big Loaded ", 6) +
        "  - ERROR: Domains Big Failed to Load test_elf_size_768k.so\n  - DL tests failed, returned -1\n"
        "\n- Closed DL tests handle !\n\n- Closed hopcall tests handle !\n"},
       {},
       255},
      {"fault { interface: \"test_dl\" method: \"deps_now\" result: 5 }",
       {"-l", Only(kDl)},
       {"\nRunning DL tests...\n  - DL tests failed, returned 5\n\nSome tests failed, err 0x5!\n"},
       {},
       5},
      {"fault { method: \"remote_handle64_open\" call: 2 result: 23 }",
       {"-d", "3", "-l", Only(kDl)},
       {"\nRunning domains DL tests on domain 3\n  - ERROR 0x17: Failed to open DL test handle for domain 3\n"
        "  - DL tests failed, returned 1\n"},
       {},
       1},
  };
  for (auto& row : rows) Check(row);

  // Without the object on the search path the plain run fails the same way.
  Dsp("");
  // Takes away the real file instead of injecting a code, so the loader's own lookup has to fail.
  // The six smaller objects still load first, which is why their lines are expected before the
  // error.
  dev_.Remove("/vendor/lib/trobe/adsp/tests/test_elf_size_768k.so");
  auto r = Run({"-l", Only(kDl)});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(
      Has(r.out, BigLines("  - KYQ: Big Loaded ", 6) +
                     "  - ERROR: Big Failed to Load test_elf_size_768k.so\n  - DL tests failed, returned -1\n"));
}

TEST_F(Groups, LoadersOnTheSensorsDspAttachFirst) {
  auto r = Run({"-d", "2", "-l", Only(kDl | kDlPerf)});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> opens;
  // Keeps the journal lines that begin with "open" or "attach", in order. Each is cut at the "?"
  // so that entry points and versions drop out. The attach line has no "?", so find() returns npos
  // and the whole line stays, including its result and handle.
  for (auto& l : Journal())
    if (l.rfind("open", 0) == 0 || l.rfind("attach", 0) == 0) opens.push_back(l.substr(0, l.find("?")));
  EXPECT_EQ(opens,
            (std::vector<std::string>{"attach uri='\":;./\\attachuserpd&_dom=sdsp -> 0 handle=0x5a5d020000001001",
                                      "open uri=file:///libdrennic1_skel.so", "open uri=file:///libtest_dl1_skel.so",
                                      "open uri=file:///libtest_dl_perf1_skel.so"}));
}

// The times come from the simulated clock, so minimum, maximum and average agree and the deviation
// is 0. Loading costs 40 us plus 2 us per 16 KiB of object: 64k takes 40 + 4 * 2 = 48 and 768k
// takes 40 + 48 * 2 = 136. The spacing is part of the comparison.
const char kTimingTable[] =
    "\nname          file                iters   avg    min    max    dev   \n"
    "---------------------------------------------------------------------\n"
    "Overhead                            20      1      1      1  0 \n"
    "dlopen        test_elf_nop.so       20     40     40     40  0 \n"
    "dlsym         test_elf_nop.so       20      3      3      3  0 \n"
    "callsymstatic test_elf_nop.so       20      1      1      1  0 \n"
    "callsym       test_elf_nop.so       20      5      5      5  0 \n"
    "dlclose       test_elf_nop.so       20     12     12     12  0 \n"
    "dlopen        test_elf_size_16k.so  20     42     42     42  0 \n"
    "dlopen        test_elf_size_32k.so  20     44     44     44  0 \n"
    "dlopen        test_elf_size_64k.so  20     48     48     48  0 \n"
    "dlopen        test_elf_size_128k.so 20     56     56     56  0 \n"
    "dlopen        test_elf_size_256k.so 20     72     72     72  0 \n"
    "dlopen        test_elf_size_512k.so 20    104    104    104  0 \n"
    "dlopen        test_elf_size_768k.so 20    136    136    136  0 \n";
// Held apart from the table because a run in which the largest object fails to load prints all the
// rows but this one. By the same rule its time is 40 + 64 * 2 = 168.
const char kTimingLastRow[] = "dlopen        test_elf_size_1MB.so  20    168    168    168  0 \n";

TEST_F(Groups, LoaderTimingTable) {
  auto r = Run({"-d", "3", "-l", Only(kDlPerf)});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string uri = "file:///libtest_dl_perf1_skel.so?test_dl_perf1_skel_handle_invoke&_modver=1.0&_dom=cdsp";
  EXPECT_EQ(GroupOutput(r.out),
            "\nRunning domains DL perf tests on domain 3\n"
            "  - Successfully opened DL test perf handle 0x1002 to domain 3, uri " +
                uri + "\n" + kTimingTable + kTimingLastRow +
                "\n- Closed DL perf tests handle !\n\n- All DL perf tests passed !\n");
  // The boost stays on: it is never switched off.
  EXPECT_EQ(Count("method=power_boost"), 1u);

  // The largest object fails to load (the ninth dlopen): the table ends
  // there and the group still passes.
  Dsp("fault { interface: \"test_dl_perf\" method: \"dlopen\" call: 9 result: 23 }");
  // This run has no domain, so the fault names the interface test_dl_perf without the 1. With the
  // wrong name the fault would not apply and the last row would appear.
  r = Run({"-l", Only(kDlPerf)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(GroupOutput(r.out),
            std::string("\nRunning DL perf tests...\n") + kTimingTable + "\n- All DL perf tests passed !\n");

  // In contrast to the largest object, a failing step on the small object is an error. The table
  // stops after the last row that was measured, the handle is still closed, and the step's code 4
  // is the result.
  Dsp("fault { method: \"callsym\" result: 4 }");
  r = Run({"-d", "3", "-l", Only(kDlPerf)});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(Has(r.out,
                  "callsymstatic test_elf_nop.so       20      1      1      1  0 \n"
                  "  - DL perf tests failed, returned 4\n\n- Closed DL perf tests handle !\n\n- Closed hopcall"));
}

// ------------------------------------------------------------ call overhead

// With PM QoS on, a call costs 150 us plus 16 us per MiB mapped.
const char kRpcperfTable[] =
    "\nTest              | Avg RPC overhead (usec)\n"
    "-------------------------------------------\n"
    "[noop       0K]   |         150 us\n"
    "[inbuf     32K]   |         150 us\n"
    "[outbuf    32K]   |         150 us\n"
    "[inbuf     64K]   |         151 us\n"
    "[outbuf    64K]   |         151 us\n"
    "[inbuf    128K]   |         152 us\n"
    "[outbuf   128K]   |         152 us\n"
    "[inbuf      1M]   |         166 us\n"
    "[outbuf     1M]   |         166 us\n"
    "[inbuf      4M]   |         214 us\n"
    "[outbuf     4M]   |         214 us\n"
    "[inbuf      8M]   |         278 us\n"
    "[outbuf     8M]   |         278 us\n"
    "[inbuf     16M]   |         406 us\n"
    "[outbuf    16M]   |         406 us\n";

// The averages are whole microseconds with the fraction dropped: 32K costs 150 + 0.5 and prints
// 150, 64K costs 151, and 16M costs 150 + 16 * 16 = 406. Because the clock is simulated, the table
// can be compared exactly.
TEST_F(Groups, CallOverheadTable) {
  auto r = Run({"-d", "3", "-l", Only(kRpcperf)});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string uri = "file:///librpcperf1_skel.so?rpcperf1_skel_handle_invoke&_modver=1.0&_dom=cdsp";
  EXPECT_EQ(GroupOutput(r.out),
            "\nGetting rpcperf numbers for domain 3\n"
            "  - Successfully opened rpcperf handle 0x1002 to domain 3, uri " +
                uri + "\n" + kRpcperfTable +
                "\n- Closed rpcperf handle !\n"
                "\n- Successfully got all rpcperf numbers (averaged over 1000 RPC calls) !\n");
  auto j = Journal();
  // The table's 150 us base holds only with PM QoS on, so the request must have been made and
  // accepted, and made once for the whole table rather than once per row.
  EXPECT_EQ(std::count(j.begin(), j.end(), "handle64_control request=1 mode=1 -> 0"), 1);
  EXPECT_EQ(std::count_if(j.begin(), j.end(),
                          [](const std::string& l) { return Has(l, "method=noop sc=0x02000000 -> 0"); }),
            10000);
  // Seven buffer sizes with 1000 calls each make 7000. The noop row has a single entry but is
  // called 10000 times, ten times the number given in the closing message.
  EXPECT_EQ(std::count_if(j.begin(), j.end(),
                          [](const std::string& l) { return Has(l, "method=routbuf sc=0x04010200 -> 0"); }),
            7000);

  // -r runs it too, on the default DSP: the same table.
  r = Run({"-r"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The table is searched for inside the output instead of being compared with all of it, since
  // this run has no -l to narrow the groups.
  EXPECT_TRUE(Has(r.out, std::string("\nGetting rpcperf numbers...\n") + kRpcperfTable +
                             "\n- Successfully got all rpcperf numbers (averaged over 1000 RPC calls) !\n"));
}

// The iteration in the message counts from 0 while the fault's call number counts from 1, so call
// 5 is reported as iter 4. The noop row is printed before the buffers are allocated, which is why
// it still appears when the second allocation fails. An open that fails with 23 is turned into -1,
// so the status is 255.
TEST_F(Groups, CallOverheadFailures) {
  const std::vector<std::string> only = {"-d", "3", "-l", Only(kRpcperf)};
  const FaultRun rows[] = {
      // A refused QoS request skips the measurements but is no failure.
      {"fault { method: \"remote_handle64_control\" result: 3 }",
       only,
       {"  - ERROR: Failed to set QoS mode with nErr 0x3!!\n\n- Closed rpcperf handle !\n"
        "\n- Successfully got all rpcperf numbers (averaged over 1000 RPC calls) !\n"},
       {},
       0},
      // The handle is closed first; the call's code is the result.
      {"fault { interface: \"rpcperf1\" method: \"inbuf\" call: 5 result: 6 }",
       only,
       {"[noop       0K]   |         150 us\nERROR 0x6: RPC call for inbuf failed for size 32768 (iter 4)\n"
        "\n- Closed rpcperf handle !\n\n- Closed hopcall"},
       {},
       6},
      {"fault { interface: \"rpcperf\" method: \"routbuf\" call: 1 result: 6 }",
       {"-l", Only(kRpcperf)},
       {"[inbuf     32K]   |         150 us\nERROR 0x6: RPC call for outbuf failed for size 32768 (iter 0)\n"
        "\nSome tests failed, err 0x6!\n"},
       {},
       6},
      // A DSP time above the elapsed time is no overhead, not a wrap.
      {"fault { interface: \"rpcperf1\" method: \"inbuf\" dsp_time_us: 1000000 }",
       only,
       {"[inbuf     32K]   |           0 us\n[outbuf    32K]   |         150 us\n"},
       {},
       0},
      {"fault { method: \"tolvak_alloc\" call: 2 }",
       only,
       {"[noop       0K]   |         150 us\n\n- Closed rpcperf handle !\n"},
       {kRpcperfLog +
        "Error: 68: 0 != (outbuf = (uint8_t *)tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, bufsize))"},
       104},
      {"fault { method: \"remote_handle64_open\" call: 2 result: 23 }",
       only,
       {"  - ERROR 0x17: Failed to open rpcperf handle for domain 3\n"},
       {kRpcperfLog + "error: -1: DEFAULT_DOMAIN_HANDLE != (h = open_rpcperf_handle(domain))"},
       255},
  };
  // The first and fourth rows expect status 0. They pin down cases that look like failures but
  // must not become one: a refused QoS request and a DSP time that exceeds the elapsed time.
  for (auto& row : rows) Check(row);
}

// -------------------------------------------------------------- stability

std::vector<std::string> Lines(const std::string& s, const std::string& needle) {
  // Collects the whole lines that contain the needle, without their newlines, so a test can count
  // progress lines in very long output.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    // A last line without a newline still counts. Its end is set to the size of the text, so the
    // next start lies past it and the loop ends. Text that does end in a newline yields no empty
    // line at the end.
    if (end == std::string::npos) end = s.size();
    std::string l = s.substr(start, end - start);
    if (Has(l, needle)) out.push_back(l);
    start = end + 1;
  }
  return out;
}

// The mask 8191 switches the other groups off, so the output and the journal hold stability work
// only. No -d is given, and the expected text shows that domain 3 is used by default.
TEST_F(Groups, StabilityPassesOnTheComputeDspWithoutADomain) {
  auto r = Run({"-s", "-l", "8191"});
  // Only the last 4000 characters are shown on failure, because the output has thousands of lines.
  // The size is checked first, since the subtraction is unsigned and would wrap on shorter output.
  EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_TRUE(Has(r.out,
                  "\nRunning stability tests..\n\n- Running handle open test for 15000 iterations on domain 3\n"
                  "Running hopcall domains tests on domain 3\n"));
  // Thirty progress lines over 15000 opens make one per 500, the final "Finished 15000" line
  // included.
  EXPECT_EQ(Lines(r.out, "  - Finished ").size(), 30u);
  EXPECT_TRUE(Has(r.out,
                  "  - Finished 15000 handle opens\nStarting multi-domain thread test\n"
                  "Number of Test: 1000 | Number of threads: 5 | Number of iterations per test: 50\n"));
  // The heading that says "Number of Test:" has no "#", so it is not counted among the 1000.
  EXPECT_EQ(Lines(r.out, "Test #").size(), 1000u);
  EXPECT_TRUE(Has(r.out, "Test #999: Creating 5 concurrent threads\n\nAll tests successful!\n"));
  EXPECT_TRUE(Lines(r.out, "ERROR").empty());
  auto j = Journal();
  // Every test's process failed once, and every handle was closed.
  size_t failures = 0, opens = 0, closes = 0;
  for (auto& l : j) {
    // 39 is 0x27, one of the codes the workers accept as a sign that their process failed. Five
    // threads share each test, yet just one failing call is expected per test, so the sum is 1000.
    if (Has(l, "method=multithreading_exception sc=0x1f010000 -> 39")) ++failures;
    if (l.rfind("open uri=file:///libdrennic1_skel.so", 0) == 0 && Has(l, "-> 0")) ++opens;
    if (l.rfind("close handle=", 0) == 0 && Has(l, "-> 0")) ++closes;
  }
  EXPECT_EQ(failures, 1000u);
  // 15000 opens from the open/close thread plus one for each of the 1000 multi-domain tests. The
  // number of closes must be the same, which shows that handles are released even after their
  // process failed.
  EXPECT_EQ(opens, 16000u);
  EXPECT_EQ(closes, 16000u);
}

// A smaller row than FaultRun: the arguments are the same for all cases, and neither the log nor
// the journal is checked. The description is again the setup text for Dsp().
struct StabilityFault {
  std::string description;
  std::vector<std::string> lines;
  int status;
};
// Lets googletest print the parameter as its setup text instead of as raw bytes. The function is
// found by argument-dependent lookup, so it has to stay in the namespace of the struct.
void PrintTo(const StabilityFault& f, std::ostream* os) { *os << f.description; }

// The open/close thread never decides the result; the multi-domain test does. That is why the last
// case returns 0 although an open failed. Iterations count from 0 here: open number 4 is iteration
// 3, and a failure in iteration 128 means 128 opens had succeeded. Setting at_iteration to 51 is
// past the 50 iterations of a test, so the failure never comes.
const StabilityFault kStabilityFaults[] = {
    // Old handles keep working after their process failed.
    {"pd_failure { handles_survive: true }",
     {"Thread  1: iteration 4 state 1 error value 0x0, received value not equal to 0xffffffff or 0x27 or 0x8000040d \n",
      "ERROR: thread 1 returned -1\n", "\n- Multi-domain test failed, returned 0x1 !!\n"},
     1},
    // The failed process's handles answer with a code no failure gives.
    {"pd_failure { dead_result: 7 }",
     {"received value not equal to 0xffffffff or 0x27 or 0x8000040d \n",
      "\n- Multi-domain test failed, returned 0x1 !!\n"},
     1},
    // A process that never fails: no worker sees it.
    {"pd_failure { at_iteration: 51 }",
     {"ERROR: accumulated return value 0\n", "\n- Multi-domain test failed, returned 0x1 !!\n"},
     1},
    // Closes that leak: the open/close thread only reports running out of
    // handles; the multi-domain test cannot open one and decides the result.
    {"fault { method: \"remote_handle64_close\" skip_work: true }",
     {"\n  - Handle open failed in iteration 128\nStarting multi-domain thread test\n",
      "\n  - Handle open failed on test iteration 0\n- Multi-domain test failed, returned 0x1 !!\n"},
     1},
    // An open that fails once ends the open/close thread, and nothing else.
    {"fault { method: \"remote_handle64_open\" call: 4 result: 2 }",
     {"\n  - Handle open failed in iteration 3\nStarting multi-domain thread test\n",
      "Test #999: Creating 5 concurrent threads\n\nAll tests successful!\n"},
     0},
};

// WithParamInterface adds only the parameter to the existing fixture. TestWithParam would bring in
// a second test base class next to the one of Drennic.
class StabilityFaults : public Drennic, public ::testing::WithParamInterface<StabilityFault> {};

// Each case is a full stability run: one test per case so they run side by side.
TEST_P(StabilityFaults, AreDetectedByTheMultiDomainTest) {
  const StabilityFault& f = GetParam();
  Dsp(f.description);
  // The output is not attached to the failure message, in view of its length; the loop below names
  // just the expected line that was missing.
  auto r = Run({"-d", "3", "-s", "-l", "8191"});
  EXPECT_EQ(r.status, f.status);
  for (auto& l : f.lines) EXPECT_TRUE(Has(r.out, l)) << l;
}

INSTANTIATE_TEST_SUITE_P(Stability, StabilityFaults, ::testing::ValuesIn(kStabilityFaults),
                         [](const ::testing::TestParamInfo<StabilityFault>& i) {
                           // Test names may hold only letters, digits and underscores, so the
                           // setup text cannot serve as a name and the index is used: case0 to
                           // case4. Putting a row in the middle renumbers the ones after it.
                           return "case" + std::to_string(i.index);
                         });

}  // namespace
