// Properties live in one "name=value" file under the device root. Writers
// take an exclusive lock and replace the file atomically, so readers in
// other processes never see a partial file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "android-base/properties.h"
#include "base/unique_fd.h"
#include "cutils/properties.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"

namespace {

const char kPropFile[] = "/sim/properties";

// When the file cannot be read the map comes back empty, so every property then counts as unset.
std::map<std::string, std::string> Load() {
  std::map<std::string, std::string> props;
  std::string text;
  if (!devroot::sim::ReadFile(devroot::Path(kPropFile), &text)) return props;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". If a name stands twice,
    // the later line wins.
    props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

// An empty value counts as unset, so storing "" makes later reads fall back to the caller's
// default.
bool Lookup(const std::string& key, std::string* value) {
  auto props = Load();
  auto it = props.find(key);
  if (it == props.end() || it->second.empty()) return false;
  *value = it->second;
  return true;
}

// An '=' or a newline in a key would make Load split the line in the wrong place.
bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key)
    if (c == '=' || c == '\n' || c == '\0' || c == ' ') return false;
  return true;
}

bool Store(const std::string& key, const std::string& value) {
  // The longest value stored is 91 bytes, which leaves room for the terminator in a
  // PROPERTY_VALUE_MAX buffer.
  if (!ValidKey(key) || value.size() >= PROPERTY_VALUE_MAX || value.find('\n') != std::string::npos) return false;
  // The lock has a file of its own because the property file is replaced on each write, and a lock
  // on the replaced file would not hold back a writer that opens the new one.
  std::string lock_path = devroot::Path("/sim/properties.lock");
  devroot::sim::MakeDirs(devroot::Path("/sim"));
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid()) return false;
  ::flock(lock.get(), LOCK_EX);
  // Must be read under the lock: two writers starting from the same old map would each write it
  // back, and the second would drop the first one's key.
  auto props = Load();
  props[key] = value;
  std::string text;
  for (auto& kv : props) text += kv.first + "=" + kv.second + "\n";
  bool ok = devroot::sim::AtomicWriteFile(devroot::Path(kPropFile), text);
  ::flock(lock.get(), LOCK_UN);
  lock.reset();
  if (ok) devroot::sim::Journal("properties", "set " + key + "=" + value);
  return ok;
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  std::string v;
  if (!key || !Lookup(key, &v)) v = default_value ? default_value : "";
  // Stored values already fit, but a long default may not; it is cut to 91 bytes, and the cut
  // length is returned.
  if (v.size() > PROPERTY_VALUE_MAX - 1) v.resize(PROPERTY_VALUE_MAX - 1);
  std::memcpy(value, v.c_str(), v.size() + 1);
  return static_cast<int>(v.size());
}

extern "C" int property_set(const char* key, const char* value) {
  if (!key || !value) return -1;
  return Store(key, value) ? 0 : -1;
}

namespace android {
namespace base {

std::string GetProperty(const std::string& key, const std::string& default_value) {
  std::string v;
  return Lookup(key, &v) ? v : default_value;
}

bool SetProperty(const std::string& key, const std::string& value) { return Store(key, value); }

bool WaitForProperty(const std::string& key, const std::string& expected_value,
                     std::chrono::milliseconds relative_timeout) {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  // Adding the default time-out to now would overflow the clock's range, so a time-out that
  // reaches past the end becomes the latest time point, in effect no deadline.
  auto deadline =
      relative_timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now)
          ? clock::time_point::max()
          : now + relative_timeout;
  for (;;) {
    // Checked before the deadline, so even a zero time-out looks once. An unset property matches
    // an expected value of "".
    if (GetProperty(key, "") == expected_value) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace base
}  // namespace android
