#pragma once
#include <string>
#include <vector>

namespace testkit {

// A fresh simulated phone for one test. Sets DEVICE_ROOT for this process
// (and so for programs it runs) and removes the folder afterwards unless
// the test failed (kept for a look).
class Device {
 public:
  // with_defaults: start from the repository's default phone (device/).
  explicit Device(bool with_defaults = false);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& root() const { return root_; }
  // Device path ("/sim/hub.textproto") to host path.
  std::string Path(const std::string& device_path) const;

  void Write(const std::string& device_path, const std::string& content) const;
  std::string Read(const std::string& device_path) const;  // "" when missing
  bool Exists(const std::string& device_path) const;
  void Remove(const std::string& device_path) const;

  std::string Journal() const;
  std::vector<std::string> JournalLines() const;
  // Journal lines that start with "component: ".
  std::vector<std::string> JournalOf(const std::string& component) const;
  // Forget what is journalled so far.
  void ClearJournal() const;

 private:
  std::string root_;
  std::string old_env_;
  bool had_env_ = false;
};

}  // namespace testkit
