#pragma once
// Kernel nodes (sysfs attributes such as the display panel's TE2 table),
// opened as the programs open them on the phone: like fopen on the node.
#include <cstdio>
#include <string>

namespace sysnode {

// The node at device_path ("/sys/...") opened with an fopen mode; null with
// errno set when it cannot be opened. A write replaces the node's content,
// as a sysfs store does.
FILE* Open(const std::string& device_path, const char* mode);

}  // namespace sysnode
