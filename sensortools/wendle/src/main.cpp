// wendle: lists the hub's sensors and streams their samples.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "devroot/devroot.h"
#include "sensor_lister.h"
#include "sensor_streamer.h"
#include "yol/yol.h"

namespace {

const char kVersion[] = "wendle version 2.0\n";

// Goes to standard output when asked for and to standard error after a bad option. It also serves
// "list --help", for which SensorLister returns a code and Run() prints the text.
const char kUsage[] =
    "Usage: wendle [list] {[OPTIONS] DATATYPE{.(DATATYPE|INDEX)}}\n"
    "\n"
    "  Streams samples from the selected sensor(s). Sensors that require package\n"
    "  disambiguation (e.g., sensor_temperature) may specify a parent datatype\n"
    "  using a period (e.g., accel.sensor_temperature). If there are multiple\n"
    "  sensors of a given datatype (e.g., camera_vsync), provide an index after the\n"
    "  period (e.g., camera_vsync.2).\n"
    "\n"
    "Commands\n"
    "\n"
    "  list {[-cos] ...}  With no datatype arguments, this command lists all of the\n"
    "                     datatypes associated with existing sensors in the system.\n"
    "                     Otherwise, it displays attributes for each specified\n"
    "                     datatype.\n"
    "\n"
    "Options\n"
    "\n"
    "  --accuracy LEVEL   Only display sensor events at or above the given accuracy\n"
    "  -a LEVEL           level. The valid range is [0, 3]. Defaults to 0.\n"
    "\n"
    "  --count SAMPLES    Stop streaming after the given number of samples have\n"
    "  -n SAMPLES         been collected for any of the subsequent datatypes.\n"
    "\n"
    "  --diff             Show sample timestamp deltas.\n"
    "  -d\n"
    "\n"
    "  --help             Display usage info and exit.\n"
    "  -h\n"
    "\n"
    "  --on-change        Select the on-change endpoint of subsequent datatypes, if\n"
    "  -c                 available. This option is also supported by the 'list'\n"
    "                     command.\n"
    "\n"
    "  --one-shot         Select the one-shot endpoint of subsequent datatypes, if\n"
    "  -o                 available. This option is also supported by the 'list'\n"
    "                     command.\n"
    "\n"
    "  --passive          Request the next datatype as a passive client. This flag\n"
    "  -p                 is not cumulative.\n"
    "\n"
    "  --rate RATE_HZ     Request samples for subsequent datatypes at the given\n"
    "  -r RATE_HZ         rate in Hertz.\n"
    "\n"
    "  --streaming        Select the streaming endpoint of subsequent datatypes, if\n"
    "  -s                 available. If -c, -o, or -s are not specified, streaming\n"
    "                     endpoints will be selected by default. This option is\n"
    "                     also supported by the 'list' command.\n"
    "\n"
    "  --time SECONDS     Stop streaming after the given number of seconds. If this\n"
    "  -t SECONDS         option is specified multiple times, only the last one\n"
    "                     will take effect.\n"
    "\n"
    "  --verbose LEVEL    Set the output verbosity. Default is 2. If this option is\n"
    "  -v LEVEL           specified multiple times, only the last one will take\n"
    "                     effect.\n"
    "\n"
    "  --version          Display version info and exit.\n";

// The leading '+' stops getopt at the first plain word, which lets options apply just to the
// datatypes after them. The ':' next to it makes a missing value come back as ':' instead of '?',
// so the two mistakes get separate messages.
const char kOptString[] = "+:a:cdhn:opr:st:v:";
// Lies above every character code, so the long option without a letter cannot clash with a short
// one.
enum { kVersionOption = 0x100 };
// Long names return the same letter as the short form, so one case in the switch serves both. The
// row of zeros marks the end for getopt_long and must stay last.
const struct option kOptions[] = {{"accuracy", required_argument, nullptr, 'a'},
                                  {"count", required_argument, nullptr, 'n'},
                                  {"diff", no_argument, nullptr, 'd'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"on-change", no_argument, nullptr, 'c'},
                                  {"one-shot", no_argument, nullptr, 'o'},
                                  {"passive", no_argument, nullptr, 'p'},
                                  {"rate", required_argument, nullptr, 'r'},
                                  {"streaming", no_argument, nullptr, 's'},
                                  {"time", required_argument, nullptr, 't'},
                                  {"verbose", required_argument, nullptr, 'v'},
                                  {"version", no_argument, nullptr, kVersionOption},
                                  {nullptr, 0, nullptr, 0}};

// Whole unsigned number in the base its prefix gives. Counts and times
// refuse signs and blanks: strtoul would quietly wrap "-1" to the largest
// value, which their ranges would let through.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value, bool digits_only = true) {
  if (text == nullptr) return false;
  // Checked before strtoul, which skips leading blanks and accepts a sign.
  if (digits_only && (*text < '0' || *text > '9')) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x10" as 16 and "010" as 8. errno is cleared first because strtoul sets it on
  // overflow but does not reset it on success.
  unsigned long parsed = std::strtoul(text, &end, 0);
  // Refuses overflow, text without digits, trailing characters as in "5s", and values above max.
  // The caller's value is left untouched in these cases.
  if (errno != 0 || end == text || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

bool ParseRate(const char* text, float* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  float parsed = std::strtof(text, &end);
  // strtof accepts "inf" and "nan", so the finite check has to turn them away. Zero passes, and a
  // number too large for a float is caught through errno.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed) || parsed < 0) return false;
  *value = parsed;
  return true;
}

int UsageError() {
  std::fputs(kUsage, stderr);
  // Callers return this straight on to main. A shell sees just the low eight bits, so -22 shows up
  // as 234.
  return -22;
}

// First pass: only the verbosity, before anything talks to the hub.
int ApplyVerbosity(int argc, char** argv) {
  opterr = 0;
  // Zero makes glibc restart the scan from scratch. Both passes and the list command share these
  // globals, so each of them has to reset them.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, kOptString, kOptions, nullptr)) != -1) {
    // Bad options are passed over here as well; Run() meets them again and reports them with the
    // usage text.
    if (c != 'v') continue;
    unsigned long level = 0;
    // The parser enforces the upper limit and the second test the lower one. Signs are let through
    // to strtoul, but "-1" wraps to a huge value and fails the limit of 4.
    if (!ParseUnsigned(optarg, 4, &level, false) || level < 1) {
      yol::log(yol::log_level(0), "LEVEL must be between %d and %d, inclusive", 1, 4);
      return -22;
    }
    yol::setLogLevel(yol::log_level(level));
  }
  return 0;
}

// Second pass: options apply, in order, to the datatypes after them.
int Run(int argc, char** argv, yol::Connection* connection, SensorStreamer* streamer) {
  opterr = 0;
  optind = 0;
  // "list" is a command just as the first plain word. After any datatype it is taken as a selector
  // like the others.
  bool first_word = true;
  // Each turn takes the options up to the next plain word, then that word. Settings stay in the
  // streamer between turns, so their order on the command line is what counts.
  for (;;) {
    for (;;) {
      // Remembers which argument is being read, because getopt may have moved optind on by the
      // time an error is reported. Before the first call optind is 0, while scanning starts at 1.
      const int word = optind < 1 ? 1 : optind;
      const int c = getopt_long(argc, argv, kOptString, kOptions, nullptr);
      if (c == -1) break;
      unsigned long number = 0;
      float rate = 0;
      switch (c) {
        case 'a':
          if (!ParseUnsigned(optarg, 3, &number, false)) {
            yol::log(yol::log_level(0), "Accuracy LEVEL must be in the range [%d, %d]", 0, 3);
            return UsageError();
          }
          streamer->SetMinimumAccuracy(static_cast<int>(number));
          break;
        case 'n':
          if (!ParseUnsigned(optarg, UINT32_MAX, &number)) {
            yol::log(yol::log_level(0), "SAMPLES must be an unsigned integer");
            return UsageError();
          }
          streamer->SetSampleLimit(static_cast<uint32_t>(number));
          break;
        case 'd': streamer->SetShowTimestampDiffs(); break;
        // Returns at once, so datatypes added earlier on the line are not streamed.
        case 'h': yol::say("%s", kUsage); return 0;
        case 'c':
        case 'o':
        case 's': streamer->SetStreamType(static_cast<char>(c)); break;
        case 'p': streamer->SetPassive(); break;
        case 'r':
          if (!ParseRate(optarg, &rate)) {
            yol::log(yol::log_level(0), "RATE must be non-negative");
            return UsageError();
          }
          streamer->SetSampleRate(rate);
          break;
        case 't':
          // Zero parses as a number but is refused here, unlike the sample count above, where it
          // is passed on.
          if (!ParseUnsigned(optarg, UINT_MAX, &number) || number == 0) {
            yol::log(yol::log_level(0), "SECONDS must be a positive integer");
            return UsageError();
          }
          streamer->SetTimeLimit(static_cast<unsigned>(number));
          break;
        // Already applied by ApplyVerbosity(); the case keeps the option from being reported as
        // invalid.
        case 'v': break;
        case kVersionOption: yol::say("%s", kVersion); return 0;
        case ':': yol::log(yol::log_level(0), "Missing argument for option '%s'", argv[word]); return UsageError();
        default: yol::log(yol::log_level(0), "Invalid option '%s'", argv[word]); return UsageError();
      }
    }
    if (optind >= argc) break;

    const char* selector = argv[optind];
    if (first_word && std::strcmp(selector, "list") == 0) {
      SensorLister lister(connection);
      // The lister gets the vector from the word "list" on. That word takes the place of the
      // program name, so its own scan starts with the argument after it.
      const int result = lister.List(argc - optind, argv + optind);
      // Codes 2 and 1 are requests for the version and usage text, not failures, so they turn into
      // status 0. Other results go out unchanged.
      if (result == 2) {
        yol::say("%s", kVersion);
        return 0;
      }
      if (result == 1) {
        yol::say("%s", kUsage);
        return 0;
      }
      return result;
    }
    first_word = false;
    streamer->AddSensor(selector);
    // getopt stops in front of a plain word and does not step over it. Without this the same
    // selector would be added again and again.
    ++optind;
  }
  return streamer->Stream();
}

}  // namespace

// Sets up the log, the verbosity and the connection in that order, then runs the command. Each
// early return closes the log first.
int main(int argc, char** argv) {
  const bool log_open = yol::openLogFile(devroot::Path("/data/app-ephemeral/wendle.log").c_str());
  // A missing log file is worth just a warning; the run goes on without it.
  if (!log_open) yol::log(yol::log_level(1), "Failed to open log file");

  int result = ApplyVerbosity(argc, argv);
  if (result != 0) {
    yol::closeLogFile();
    return result;
  }

  // The library's threads inherit the mask: keep the stop signals for us.
  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // The mask must be set before Create(), because a thread copies the mask of its creator when it
  // starts. Blocking later would leave threads that are already running open to the signals.
  sigprocmask(SIG_BLOCK, &stop_signals, &old_mask);
  std::unique_ptr<yol::Connection> connection;
  result = yol::Connection::Create(&connection);
  // Restored before the result is checked, so that this thread gets its old mask back whether or
  // not the connection came up.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (result != 0) {
    yol::closeLogFile();
    return result;
  }

  auto streamer = std::make_unique<SensorStreamer>(connection.get());
  result = Run(argc, argv, connection.get(), streamer.get());
  yol::closeLogFile();
  // The streamer was given a bare pointer to the connection, so it has to go first.
  streamer.reset();
  connection.reset();
  return result;
}
