#pragma once
// Helpers shared by the simulated phone services. Programs never include this.
#include <string>

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace devroot {
namespace sim {

// Whole-file read; false when the file cannot be read.
bool ReadFile(const std::string& path, std::string* out);

// Temp file, fsync, rename, fsync of the folder: readers see the old or the
// new content, never a mix. Creates missing parent folders. Temporaries that
// writers which no longer run left in the folder are removed.
bool AtomicWriteFile(const std::string& path, const std::string& data, int mode = 0644);

// Creates the folder and its parents.
bool MakeDirs(const std::string& path, int mode = 0755);

// Appends "component: text" as one line to the journal under the root.
// One write(2) with O_APPEND, so lines of several processes never interleave.
void Journal(const std::string& component, const std::string& text);

// Parses a protobuf text-format description under the root
// (device_path like "/sim/hub.textproto"). Missing file: false, msg cleared.
// A file that does not parse: false and *error says why.
bool LoadTextProto(const std::string& device_path, google::protobuf::Message* msg, std::string* error = nullptr);

// A service's description: a missing file leaves msg empty; one that does
// not parse is journalled under component and also leaves msg empty.
void LoadDescription(const std::string& device_path, google::protobuf::Message* msg, const std::string& component);

// A service's persisted state: kMissing (msg cleared) when the file is not
// there; kUnreadable when it exists but cannot be read or parsed (*error
// says why) - the caller must not treat it as fresh state nor overwrite it.
enum class StateFile { kLoaded, kMissing, kUnreadable };
StateFile LoadStateFile(const std::string& device_path, google::protobuf::Message* msg, std::string* error = nullptr);

// Writes msg in text format, atomically (mode 0600 for state holding secrets).
bool SaveTextProto(const std::string& device_path, const google::protobuf::Message& msg, int mode = 0644);

// Path of the journal file (for tests).
std::string JournalPath();

}  // namespace sim
}  // namespace devroot
