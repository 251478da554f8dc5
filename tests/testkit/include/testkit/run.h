#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, low eight bits as the shell sees them
  int signal = 0;   // terminating signal, 0 when it exited
  bool timed_out = false;
};

struct RunOptions {
  std::string stdin_data;
  double timeout_s = 60;
  std::vector<std::string> extra_env;  // "NAME=value"
};

// Path of a built program ("tarevo" -> <build>/bin/tarevo).
std::string Bin(const std::string& program);

// Runs a built program with the current DEVICE_ROOT and waits for it.
Result Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

// A program left running in the background (services).
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});
  ~Process();  // kills and reaps if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit and collects what it printed.
  Result Wait(double timeout_s = 30);
  // What the running program wrote to standard error so far.
  std::string ErrSoFar();
  // Waits until standard error holds `text` at least `count` times.
  bool WaitErr(const std::string& text, size_t count = 1, double timeout_s = 20);
  bool Running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  Result result_;
  bool done_ = false;
};

}  // namespace testkit
