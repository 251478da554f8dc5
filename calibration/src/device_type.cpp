/*
 * Maps a device code name to the small number by which commands and rates are chosen, using a
 * linear search through a fixed table.
 */
#include <cstddef>

#include "calibrator.h"

namespace {
struct CodeName {
  const char* name;
  int type;
};

// Searched in order; the groups do not overlap.
constexpr CodeName kCodeNames[] = {
    {"p7q7", 0}, {"p7", 0},      {"q7", 0},       {"vessimar", 0}, {"palduin", 0}, {"quintaro", 0}, {"o6w6", 1},
    {"o6", 1},   {"w6", 1},      {"dravelle", 1}, {"orbisk", 1},   {"wenlott", 1}, {"t8h8", 2},     {"t8", 2},
    {"h8", 2},   {"trazzle", 2}, {"hepwin", 2},   {"e2", 1},       {"brelloq", 1}, {"j9k9", 3},     {"j9", 3},
    {"k9", 3},   {"joskar", 3},  {"kelvarn", 3},  {"z0", 4},       {"zumbrel", 4}, {"y4", 5},       {"ostrinay", 5},
};
// One above the highest type in the table.
constexpr int kNoDevice = 6;
}  // namespace

// Ignores case but needs the whole name: "P7Q7" gives 0, while "p7q" gives kNoDevice.
int Calibrator::Arguments::DeviceNameToDeviceType(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const CodeName& entry : kCodeNames)
    if (lower == entry.name) return entry.type;
  return kNoDevice;
}
