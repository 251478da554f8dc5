#pragma once
#include <cstdint>

namespace yol {

enum log_level : int {
  LOG_ERROR = 0,  // always shown
  LOG_WARNING = 1,
  LOG_INFO = 2,  // the default level
  LOG_DEBUG = 3,
  LOG_VERBOSE = 4,
};

// One line per call on standard output, no prefix, shown when level is at
// or below the set level (errors always). Also recorded in the log file
// while one is open. A trailing newline in fmt is not doubled.
void log(log_level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void setLogLevel(log_level level);
log_level getLogLevel();

// Output for the user: standard output as formatted (and the log file).
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The program's log file only.
void fsay(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Entry ("-->") and exit ("<--") traces of event handlers, at LOG_VERBOSE:
// "<mark> <function>".
void logFunc(const char* function, const char* mark);

// Appends to the file at path (missing parent folders are created); true
// when open. A second open closes the first.
bool openLogFile(const char* path);
void closeLogFile();

// Hub timestamps tick at 19.2 MHz.
constexpr uint64_t kTicksPerSecond = 19200000;
double ticksToSeconds(uint64_t ticks);

}  // namespace yol
