#pragma once
// A simulated phone for one fuzzing process: a fresh folder with the
// repository's default phone in it, DEVICE_ROOT pointing at it, and the
// journal discarded (millions of runs would fill the disk). Removed at exit.
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzkit {

// Creates the phone on first use; the root folder.
const std::string& Root();
// Device path to host path.
std::string Path(const std::string& device_path);
// Replaces a file of the phone with the bytes.
void Write(const std::string& device_path, const uint8_t* data, size_t size);
void Write(const std::string& device_path, const std::string& content);
void Remove(const std::string& device_path);

}  // namespace fuzzkit
