/*
 * Formats printf-style text and writes it to standard output and to an optional log file. log()
 * filters by level and makes sure the line ends in a newline, while say() and fsay() pass the text
 * on unchanged, fsay() to the file alone. One mutex guards the file handle through opening,
 * writing and closing; the level is atomic and needs no lock.
 */
#include "yol/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "devroot/sim.h"

namespace yol {
namespace {

std::atomic<int> g_level{LOG_INFO};
std::mutex g_file_mutex;
FILE* g_file = nullptr;

std::string Format(const char* fmt, va_list ap) {
  // Measuring uses up a va_list, so it runs on a copy and ap stays fresh for the second pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // One byte extra for the terminator: "abc" gives n = 3, a buffer of 4, then a trim back to 3.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void ToFile(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_file_mutex);
  if (!g_file) return;
  std::fwrite(text.data(), 1, text.size(), g_file);
  std::fflush(g_file);
}

void ToStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void setLogLevel(log_level level) { g_level.store(level); }
log_level getLogLevel() { return static_cast<log_level>(g_level.load()); }

void log(log_level level, const char* fmt, ...) {
  // Levels up to LOG_ERROR pass whatever level is set.
  if (level > LOG_ERROR && level > g_level.load()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = Format(fmt, ap);
  va_end(ap);
  if (line.empty() || line.back() != '\n') line += '\n';
  ToStdout(line);
  ToFile(line);
}

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  ToStdout(text);
  ToFile(text);
}

void fsay(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  ToFile(text);
}

void logFunc(const char* function, const char* mark) { log(LOG_VERBOSE, "%s %s", mark, function); }

bool openLogFile(const char* path) {
  if (!path) return false;
  std::string p(path);
  auto slash = p.find_last_of('/');
  // A slash at position 0, as in "/a.log", leaves no directory to create.
  if (slash != std::string::npos && slash > 0) devroot::sim::MakeDirs(p.substr(0, slash));
  FILE* f = std::fopen(path, "ae");
  std::lock_guard<std::mutex> lock(g_file_mutex);
  if (g_file) std::fclose(g_file);
  // After a failed open this is null, so ToFile writes nothing.
  g_file = f;
  return f != nullptr;
}

void closeLogFile() {
  std::lock_guard<std::mutex> lock(g_file_mutex);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
}

double ticksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond); }

}  // namespace yol
