// The Android log is a text file under the device root, one line per call:
// "<priority letter>/<tag>: <message>".
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "android/log.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  // Indexed by priority: ANDROID_LOG_ERROR is 6 and gives 'E', while 0 and 1 give '?'.
  static const char kLetters[] = "??VDIWEFS";
  char letter = (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the formatting pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&msg[0], msg.size() + 1, fmt, ap2);
  va_end(ap2);
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  // The line is built whole so that it goes out in one write; with O_APPEND, calls from several
  // processes add to the end instead of overwriting each other.
  std::string line = std::string(1, letter) + "/" + (tag ? tag : "") + ": " + msg + "\n";
  std::string path = devroot::Path("/sim/logcat");
  devroot::sim::MakeDirs(devroot::Path("/sim"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t w = ::write(fd, line.data(), line.size());
  ::close(fd);
  return w < 0 ? -1 : static_cast<int>(w);
}
