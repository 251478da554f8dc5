/*
 * File, journal and protobuf text helpers that the simulated services use to keep their state
 * under the device root. Saving prints a message to text and hands it to the atomic writer;
 * loading reads the whole file and parses it. The protobuf functions take device paths and map
 * them through devroot::Path, while ReadFile, MakeDirs and AtomicWriteFile use the path they are
 * given as it is. No state is held in memory between calls, so processes meet only through the
 * file system.
 */
#include "devroot/sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "devroot/devroot.h"

namespace devroot {
namespace sim {

bool ReadFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only once the file is open: a failed open leaves out untouched, while a failed read
  // leaves the part read so far.
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool MakeDirs(const std::string& path, int mode) {
  if (path.empty()) return true;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  // Parents come first: for "/a/b/c" with only "/a" present, the call for "/a/b" runs before the
  // mkdir of "c". The test for slash > 0 ends the recursion at the root.
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), mode)) return false;
  // EEXIST counts as success because another process may create the folder between the stat and
  // the mkdir.
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

static bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

// "<name>.tmp.<pid>" of a process that no longer runs: a writer killed
// between creating its temporary and the rename.
void RemoveStaleTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    auto mark = name.rfind(".tmp.");
    if (mark == std::string::npos || mark == 0) continue;
    std::string digits = name.substr(mark + 5);
    // At most nine digits are accepted, so the value (up to 999999999) fits both stol and pid_t.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only probes the process. ESRCH alone proves it is gone; EPERM, for one, means it
    // runs under another user, and its file must stay.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace

bool AtomicWriteFile(const std::string& path, const std::string& data, int mode) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash != std::string::npos && !MakeDirs(dir)) return false;
  // The pid keeps writers in different processes apart and lets RemoveStaleTemporaries find out
  // whether the writer still runs. Being in the target's folder keeps the rename on one file
  // system.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  bool ok = WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. A failure here is not reported, since the
  // new content is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  RemoveStaleTemporaries(dir);
  return true;
}

std::string JournalPath() { return devroot::Path("/sim/journal.log"); }

void Journal(const std::string& component, const std::string& text) {
  std::string line = component + ": " + text;
  // Newlines become spaces so that one call gives exactly one journal line.
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  std::string path = JournalPath();
  MakeDirs(path.substr(0, path.find_last_of('/')));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, line.data(), line.size());
  ::close(fd);
}

namespace {
class ErrorCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty()) text = "line " + std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
  }
  std::string text;
};
}  // namespace

bool LoadTextProto(const std::string& device_path, google::protobuf::Message* msg, std::string* error) {
  msg->Clear();
  std::string text;
  if (!ReadFile(devroot::Path(device_path), &text)) {
    if (error) *error = device_path + ": cannot be read";
    return false;
  }
  google::protobuf::TextFormat::Parser parser;
  ErrorCollector collector;
  parser.RecordErrorsTo(&collector);
  if (!parser.ParseFromString(text, msg)) {
    if (error) *error = device_path + ": " + collector.text;
    return false;
  }
  return true;
}

void LoadDescription(const std::string& device_path, google::protobuf::Message* msg, const std::string& component) {
  std::string error, text;
  // The second read tells the two failures apart: a missing file stays silent, a readable one that
  // did not parse is journalled.
  if (!LoadTextProto(device_path, msg, &error) && ReadFile(devroot::Path(device_path), &text)) {
    Journal(component, "bad description " + error);
    msg->Clear();
  }
}

StateFile LoadStateFile(const std::string& device_path, google::protobuf::Message* msg, std::string* error) {
  std::string why;
  if (LoadTextProto(device_path, msg, &why)) return StateFile::kLoaded;
  struct stat st;
  // Only ENOENT counts as missing. lstat does not follow links, so a dangling symbolic link is
  // reported as unreadable rather than as fresh state.
  if (::lstat(devroot::Path(device_path).c_str(), &st) != 0 && errno == ENOENT) {
    msg->Clear();
    return StateFile::kMissing;
  }
  if (error) *error = why;
  return StateFile::kUnreadable;
}

bool SaveTextProto(const std::string& device_path, const google::protobuf::Message& msg, int mode) {
  std::string text;
  if (!google::protobuf::TextFormat::PrintToString(msg, &text)) return false;
  return AtomicWriteFile(devroot::Path(device_path), text, mode);
}

}  // namespace sim
}  // namespace devroot
