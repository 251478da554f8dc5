#pragma once
// Questions tests ask of journal lines (Device::JournalOf) or other lines.
#include <cstddef>
#include <string>
#include <vector>

namespace testkit {

// Lines that contain `needle`.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& needle);

// Whether each needle is contained in a line after the line of the one
// before it; on false, *missing (when given) is the first needle not found.
bool ContainsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& needles,
                     std::string* missing = nullptr);

}  // namespace testkit
