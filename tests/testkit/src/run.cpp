/*
 * Starts programs with their three standard streams on pipes, collects what they print and reaps
 * them under a deadline. Run does this in one go: Spawn, then Pump until both outputs close, then
 * Reap for the exit status. Process splits the same steps, so a test can look at standard error
 * while the program runs; ErrSoFar and Wait append to the same result, and so nothing read early
 * is lost.
 */
#include "testkit/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

// The monotonic clock keeps deadlines right when the wall clock is changed.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Forks and executes the program, handing the caller the parent's ends of the pipes to close. A
// name without a slash is looked up through Bin; anything else is used as a path.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts, int* in_fd,
            int* out_fd, int* err_fd) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps stray pipe ends out of the programs started, where they would hold off end
  // of file. The copies dup2 makes on 0, 1 and 2 lack the flag and so survive execv.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::string path = program.find('/') == std::string::npos ? Bin(program) : program;
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A fresh process group so a test can signal the program alone.
    setpgid(0, 0);
    // A signal mask outlives execv, so signals blocked in the test would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (auto& e : opts.extra_env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv failed: the caller finds this message in the error output and 127 as
    // the status.
    dprintf(2, "testkit: cannot run %s: %s\n", path.c_str(), strerror(errno));
    _exit(127);
  }
  // If the parent kept the write ends of the outputs, reading them would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  *in_fd = in[1];
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

// Feeds stdin and drains both outputs until they close or the deadline passes.
bool Pump(int in_fd, const std::string& input, int out_fd, int err_fd, Result* r, double deadline) {
  size_t in_off = 0;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could stall here while the program itself waits for its
    // output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int oi = -1, ei = -1, ii = -1;
    if (out_fd >= 0) {
      fds[n] = {out_fd, POLLIN, 0};
      oi = n++;
    }
    if (err_fd >= 0) {
      fds[n] = {err_fd, POLLIN, 0};
      ei = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      ii = n++;
    }
    double left = deadline - Now();
    if (left <= 0) {
      if (in_fd >= 0) close(in_fd);
      if (out_fd >= 0) close(out_fd);
      if (err_fd >= 0) close(err_fd);
      return false;
    }
    // The extra millisecond makes up for the truncation: with 0.0004 s left the timeout is 1
    // rather than 0, which would spin.
    int pr = poll(fds, n, static_cast<int>(left * 1000) + 1);
    if (pr < 0 && errno == EINTR) continue;
    char buf[65536];
    auto drain = [&](int idx, int& fd, std::string& dst) {
      // A hangup must lead to a read as well, since only the read that returns 0 closes the
      // descriptor and lets the loop end.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = read(fd, buf, sizeof buf);
      if (k > 0)
        dst.append(buf, static_cast<size_t>(k));
      else if (k == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    };
    drain(oi, out_fd, r->out);
    drain(ei, err_fd, r->err);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = write(in_fd, input.data() + in_off, input.size() - in_off);
      if (k > 0) in_off += static_cast<size_t>(k);
      // On a lasting write error the rest of the input is given up by marking it as sent, so the
      // descriptor is closed just below.
      if (k < 0 && errno != EAGAIN && errno != EINTR) in_off = input.size();
      if (in_off >= input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  return true;
}

// Polls for the exit every 2 ms and kills the program once the deadline has passed. If waitpid
// fails, the status stays at its initial -1.
void Reap(pid_t pid, Result* r, double deadline) {
  int st = 0;
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return;
    if (Now() > deadline) {
      r->timed_out = true;
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    usleep(2000);
  }
  if (WIFEXITED(st)) r->status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r->signal = WTERMSIG(st);
}

}  // namespace

std::string Bin(const std::string& program) { return std::string(TESTKIT_BIN_DIR) + "/" + program; }

Result Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  Result r;
  int in_fd, out_fd, err_fd;
  pid_t pid = Spawn(program, args, opts, &in_fd, &out_fd, &err_fd);
  double deadline = Now() + opts.timeout_s;
  if (!Pump(in_fd, opts.stdin_data, out_fd, err_fd, &r, deadline)) r.timed_out = true;
  // After a timeout in Pump the deadline is now, so a program still alive is killed almost at
  // once.
  Reap(pid, &r, r.timed_out ? Now() : deadline);
  return r;
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int in_fd;
  pid_ = Spawn(program, args, opts, &in_fd, &out_fd_, &err_fd_);
  // Closing the only write end gives the program end of file on its standard input.
  close(in_fd);
}

Process::~Process() {
  if (!done_) {
    kill(pid_, SIGKILL);
    Wait(10);
  }
}

void Process::Signal(int sig) const { kill(pid_, sig); }

bool Process::Running() {
  if (done_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the exited program to be reaped, so Wait can still fetch its status. When
  // nothing has exited, waitid also returns 0 but si_pid stays 0.
  if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) return false;
  return true;
}

Result Process::Wait(double timeout_s) {
  // A program can be reaped only once, so later calls get the stored result.
  if (done_) return result_;
  double deadline = Now() + timeout_s;
  if (!Pump(-1, "", out_fd_, err_fd_, &result_, deadline)) result_.timed_out = true;
  Reap(pid_, &result_, result_.timed_out ? Now() : deadline);
  done_ = true;
  return result_;
}

std::string Process::ErrSoFar() {
  // Drain both pipes without waiting, so the program never blocks on them.
  for (;;) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) break;
    if (poll(fds, 2, 0) <= 0) break;
    bool got = false;
    char buf[65536];
    if (fds[0].revents & POLLIN) {
      ssize_t k = read(out_fd_, buf, sizeof buf);
      if (k > 0) result_.out.append(buf, static_cast<size_t>(k)), got = true;
    }
    if (fds[1].revents & POLLIN) {
      ssize_t k = read(err_fd_, buf, sizeof buf);
      if (k > 0) result_.err.append(buf, static_cast<size_t>(k)), got = true;
    }
    if (!got) break;
  }
  return result_.err;
}

bool Process::WaitErr(const std::string& text, size_t count, double timeout_s) {
  double deadline = Now() + timeout_s;
  for (;;) {
    // Asked before draining: whatever the program wrote before it was seen to have exited is still
    // read and counted below. The other way round, its last words could be missed.
    bool running = Running();
    const std::string& err = ErrSoFar();
    size_t n = 0;
    // Counts over everything written since the start, not since the last call, and without
    // overlaps: "aa" is found twice in "aaaa".
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++n;
    if (n >= count) return true;
    if (Now() > deadline || !running) return false;
    pollfd p{err_fd_, POLLIN, 0};
    // Waits at most 20 ms, less when new error output arrives.
    poll(&p, 1, 20);
  }
}

}  // namespace testkit
