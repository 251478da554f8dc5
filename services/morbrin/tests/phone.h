#pragma once
// A simulated phone with morbrin running on it; the tests play the diag host
// PC and whatever else on the phone talks to the service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <csignal>

#include "diag_host/link.h"
#include "testkit/device.h"
#include "testkit/run.h"
#include "testkit/wait.h"

namespace morbrin_test {

using diag_host::Bytes;
using diag_host::Frame;

inline const char kPolicy[] = "/vendor/etc/seccomp_policy/vyo-systemd.policy";
inline const char kPart[] = "/dev/block/bootdevice/by-name/bootselect";
inline const char kAltPart[] = "/dev/block/platform/dax_sdcc.1/by-name/bootselect";
inline const char kFifo[] = "/data/app/morbrin";
inline const char kStarting[] = "I/ZARNSysDaemon: Starting zarn system daemon";
inline const char kUnrecognised[] = "E/ZARNSysDaemon: Unrecognised command";
inline const char kRestart[] = "cmd=0xDEAD0001 flags=0 reason=(none)";
inline const char kEdl[] = "cmd=0xDEAD0003 flags=0 reason=edl";

inline double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline std::string Record(uint32_t sig, uint32_t ver, uint32_t sel, uint32_t flags) {
  std::string r;
  for (uint32_t w : {sig, ver, sel, flags})
    for (int i = 0; i < 4; ++i) r += static_cast<char>(w >> (8 * i));
  return r;
}

inline const std::string kGood = Record(0x6C655342, 0x00010001, 0x12345678, 0x40000000 | 0x8000001F);
// Partition content after the record, which must survive a write-back.
inline const std::string kTail = std::string(48, '\x5A');

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string Hex(const Bytes& b) { return diag_host::Hex(b); }

inline std::string Kinds(const std::vector<Frame>& frames) {
  std::string s;
  for (const auto& f : frames) s += f.kind;
  return s;
}

struct Table {
  uint16_t delay, cmd, subsys, lo, hi;
  bool operator==(const Table& o) const {
    return delay == o.delay && cmd == o.cmd && subsys == o.subsys && lo == o.lo && hi == o.hi;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Table& t) {
  return os << "{" << t.delay << "," << t.cmd << "," << t.subsys << "," << t.lo << "-" << t.hi << "}";
}

inline const std::vector<Table> kFiveTables = {
    {1, 128, 99, 0, 0},          {0, 0xFF, 11, 53, 53},   {0, 0xFF, 101, 1, 1},
    {0, 0xFF, 90, 0x100, 0x160}, {0, 0xFF, 18, 548, 548},
};

// A phone with the service's files in place and morbrin running on it.
struct PhoneOptions {
  std::string bootmode = "normal";
  std::string record = kGood + kTail;  // at the first partition path
  std::string diag_description;
};

class Phone {
 public:
  using Options = PhoneOptions;

  explicit Phone(const Options& o = Options{}) { Prepare(o); }
  void Start() { proc_ = std::make_unique<testkit::Process>("morbrin", std::vector<std::string>{}); }

  void Prepare(const Options& o) {
    dev.Write(kPolicy, "read: 1\nwrite: 1\n");
    dev.Write("/data/app/.keep", "");
    dev.Write(kPart, o.record);
    if (!o.bootmode.empty()) dev.Write("/sim/properties", "ro.bootmode=" + o.bootmode + "\n");
    if (!o.diag_description.empty()) dev.Write("/sim/diag.textproto", o.diag_description);
  }

  // Connected, and every table the service registers at start-up announced.
  void Ready(size_t tables = 5) {
    ASSERT_TRUE(link.Connect(20)) << "diag port never came up";
    ASSERT_TRUE(link.WaitTables(tables, 20));
  }

  std::vector<Frame> Ask(const Bytes& req) {
    std::vector<Frame> frames;
    EXPECT_TRUE(link.Exchange(req, &frames, 20)) << Hex(req);
    return frames;
  }
  // The one response a request gets ("" kinds other than "RF" fail the test).
  Bytes Answer(const Bytes& req) {
    auto frames = Ask(req);
    EXPECT_EQ(Kinds(frames), "RF") << Hex(req);
    return frames.size() == 2 ? frames[0].payload : Bytes{};
  }

  // Ends the service and returns what it printed.
  testkit::Result Stop() {
    proc_->Signal(SIGTERM);
    return proc_->Wait();
  }

  // Log lines under the service's tag, and from the given line on.
  std::vector<std::string> LogSince(size_t from) const {
    auto l = Log();
    return from < l.size() ? std::vector<std::string>(l.begin() + static_cast<long>(from), l.end())
                           : std::vector<std::string>{};
  }

  // Every response the service allocated was sent or given back.
  void ExpectNoLeak() const {
    for (const auto& j : dev.JournalOf("diag"))
      EXPECT_EQ(j.rfind("neither committed nor freed", 0), std::string::npos) << j;
  }

  std::vector<std::string> Log() const { return Lines(dev.Read("/sim/logcat")); }
  size_t LogCount(const std::string& line) const {
    auto l = Log();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  bool WaitLog(const std::string& line, size_t count = 1, double timeout_s = 20) const {
    return testkit::Eventually([&] { return LogCount(line) >= count; }, Ms(timeout_s));
  }
  bool WaitJournal(const std::string& component, const std::string& text, double timeout_s = 20) const {
    return testkit::Eventually(
        [&] {
          auto j = dev.JournalOf(component);
          return std::find(j.begin(), j.end(), text) != j.end();
        },
        Ms(timeout_s));
  }
  static std::chrono::milliseconds Ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }

  // The service holds the FIFO open for reading when a non-blocking writer
  // can open it.
  int OpenFifoWriter(double timeout_s) const {
    double end = Now() + timeout_s;
    for (;;) {
      int fd = open(dev.Path(kFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 || Now() > end) return fd;
      usleep(5000);
    }
  }
  void WriteFifo(const std::string& bytes) const {
    int fd = OpenFifoWriter(20);
    ASSERT_GE(fd, 0) << "nobody reads the FIFO";
    if (!bytes.empty()) {
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
  }

  // User plus system CPU time of the service, in clock ticks.
  long CpuTicks() const {
    std::ifstream f("/proc/" + std::to_string(proc_->pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string x; in >> x;) fields.push_back(x);
    return std::stol(fields.at(11)) + std::stol(fields.at(12));
  }
  // Nothing happens once the last event is handled: no CPU burnt, no line
  // logged.
  void ExpectIdle() const {
    usleep(100000);
    long before = CpuTicks();
    size_t lines = Log().size();
    usleep(500000);
    // A loop spinning on end of file would burn about 50 ticks here.
    EXPECT_LE(CpuTicks() - before, 10);
    EXPECT_EQ(Log().size(), lines);
    EXPECT_TRUE(proc_->Running());
  }

  testkit::Device dev;
  diag_host::Link link;
  std::unique_ptr<testkit::Process> proc_;
};

}  // namespace morbrin_test
