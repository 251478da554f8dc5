/*
 * Builds a throwaway folder that stands for a phone's file system and points DEVICE_ROOT at it for
 * as long as the object lives. File operations take device paths and go through Path, which puts
 * the root in front, and the journal helpers are plain reads and removals of one file under that
 * root. The previous DEVICE_ROOT is saved at construction and restored at destruction, so nested
 * objects must end in reverse order.
 */
#include "testkit/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "devroot/sim.h"

namespace fs = std::filesystem;

namespace testkit {

Device::Device(bool with_defaults) {
  fs::create_directories(TESTKIT_TMP_DIR);
  std::string tmpl = std::string(TESTKIT_TMP_DIR) + "/root-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable copy that ends in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
  if (with_defaults) fs::copy(std::string(TESTKIT_SOURCE_DIR) + "/device", root_, fs::copy_options::recursive);
  for (const char* d : {"/data/app-ephemeral", "/persist/sensors", "/mnt/vendor/persist/sensors", "/sim/state"})
    fs::create_directories(root_ + d);
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // tells a variable that was unset from one set to an empty string.
  if (const char* e = getenv("DEVICE_ROOT")) {
    had_env_ = true;
    old_env_ = e;
  }
  setenv("DEVICE_ROOT", root_.c_str(), 1);
}

Device::~Device() {
  if (had_env_)
    setenv("DEVICE_ROOT", old_env_.c_str(), 1);
  else
    unsetenv("DEVICE_ROOT");
  // There is no current test info outside a running test; the folder is then removed as after a
  // pass.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  bool failed = info && info->result() && info->result()->Failed();
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!failed) fs::remove_all(root_, ec);
}

std::string Device::Path(const std::string& device_path) const { return root_ + device_path; }

void Device::Write(const std::string& device_path, const std::string& content) const {
  std::string p = Path(device_path);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p);
}

std::string Device::Read(const std::string& device_path) const {
  std::string s;
  devroot::sim::ReadFile(Path(device_path), &s);
  return s;
}

bool Device::Exists(const std::string& device_path) const {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(Path(device_path).c_str(), &st) == 0;
}

void Device::Remove(const std::string& device_path) const {
  std::error_code ec;
  fs::remove_all(Path(device_path), ec);
}

std::string Device::Journal() const { return Read("/sim/journal.log"); }

std::vector<std::string> Device::JournalLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Journal());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The prefix is cut off the lines returned: for "hub", the line "hub: open a" comes back as "open
// a".
std::vector<std::string> Device::JournalOf(const std::string& component) const {
  std::vector<std::string> out;
  std::string prefix = component + ": ";
  for (auto& l : JournalLines())
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

void Device::ClearJournal() const { Remove("/sim/journal.log"); }

}  // namespace testkit
