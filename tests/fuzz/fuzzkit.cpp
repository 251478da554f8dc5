/*
 * Gives a fuzz process one private device tree in a temporary directory. The first call of Root
 * copies the template tree, adds more directories and sets DEVICE_ROOT; later calls return the
 * same path. Path, Write and Remove go through Root, so any of them can be the first call, but one
 * must happen before the code under test reads DEVICE_ROOT. The tree is deleted at normal exit.
 */
#include "fuzzkit.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace fuzzkit {
namespace {

std::string* root_dir = nullptr;

void RemoveRoot() {
  std::error_code ec;
  if (root_dir) fs::remove_all(*root_dir, ec);
}

}  // namespace

const std::string& Root() {
  if (root_dir) return *root_dir;
  std::string tmpl = (fs::temp_directory_path() / "fuzz-root-XXXXXX").string();
  // mkdtemp replaces the six Xs in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  root_dir = new std::string(buf.data());
  fs::copy(std::string(FUZZ_SOURCE_DIR) + "/device", *root_dir, fs::copy_options::recursive);
  for (const char* d : {"/data/app-ephemeral", "/persist/sensors", "/mnt/vendor/persist/sensors", "/sim/state"})
    fs::create_directories(*root_dir + d);
  fs::create_symlink("/dev/null", *root_dir + "/sim/journal.log");
  setenv("DEVICE_ROOT", root_dir->c_str(), 1);
  std::atexit(RemoveRoot);
  return *root_dir;
}

// Plain concatenation matters: with operator/ of fs::path an absolute device path would replace
// the root.
std::string Path(const std::string& device_path) { return Root() + device_path; }

void Write(const std::string& device_path, const uint8_t* data, size_t size) {
  std::string p = Path(device_path);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f) throw std::runtime_error("cannot write " + p);
}

void Write(const std::string& device_path, const std::string& content) {
  Write(device_path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

void Remove(const std::string& device_path) {
  std::error_code ec;
  fs::remove_all(Path(device_path), ec);
}

}  // namespace fuzzkit
