// Simulated program runs: the argument vector is journalled and answered
// from the description; nothing is executed. A vector the description does
// not know exits with 127, as a program that is not there does.
#include "logwrap/logwrap.h"

#include <cctype>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "android/log.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "proto/logwrap_sim.pb.h"

namespace {

constexpr char kComponent[] = "logwrap";
constexpr char kDescription[] = "/sim/logwrap.textproto";

bool Plain(const std::string& a) {
  if (a.empty()) return false;
  for (char c : a)
    if (!(isalnum(static_cast<unsigned char>(c)) || std::string("/.,_-=+:@%").find(c) != std::string::npos))
      return false;
  return true;
}

// One argument per word; anything unusual in single quotes, so the journal
// shows where each argument starts and ends.
std::string Quote(const std::string& a) {
  if (Plain(a)) return a;
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

extern "C" int logwrap_fork_execvp(int argc, const char* const* argv, int* status) {
  if (argc < 1 || !argv || !argv[0] || !status) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) {
      errno = EINVAL;
      return -1;
    }
    args.emplace_back(argv[i]);
  }
  std::string line = "run";
  for (const auto& a : args) line += " " + Quote(a);

  logwrapsim::LogwrapDevice desc;
  devroot::sim::LoadDescription(kDescription, &desc, kComponent);
  const logwrapsim::Program* found = nullptr;
  for (const auto& p : desc.program()) {
    if (std::vector<std::string>(p.argv().begin(), p.argv().end()) == args) {
      found = &p;
      break;
    }
  }
  if (found && found->start_errno()) {
    devroot::sim::Journal(kComponent, line + " not started");
    errno = found->start_errno();
    return -1;
  }
  int exit_status = found ? found->exit_status() & 0xFF : 127;
  devroot::sim::Journal(kComponent, line + " exit=" + std::to_string(exit_status));
  if (found) {
    std::string tag = args[0].substr(args[0].find_last_of('/') + 1);
    std::istringstream out(found->output());
    for (std::string l; std::getline(out, l);) __android_log_print(ANDROID_LOG_INFO, tag.c_str(), "%s", l.c_str());
  }
  *status = exit_status << 8;
  return 0;
}
