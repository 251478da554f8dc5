#pragma once
#include <string>

// Every fixed device path (/data, /persist, /vendor, /sys, /dev, properties,
// the hub registry ...) goes through Path(). On the phone the root is "/";
// on a host it is the simulated phone's folder.
namespace devroot {

// The root folder without a trailing separator ("" on the phone).
std::string Root();

// device_path is absolute ("/data/app-ephemeral/tarevo.log"); the result is
// the same path under the root. A relative path is returned unchanged.
std::string Path(const std::string& device_path);

}  // namespace devroot
