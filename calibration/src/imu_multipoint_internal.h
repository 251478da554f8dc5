#pragma once
// What the imu-multipoint sources share among themselves.
#include <string>

namespace imu_multipoint {

// The intermediate file carrying the phases from run to run.
constexpr const char kDataFile[] = "/data/app-ephemeral/tarevo_imu";
constexpr const char kFailureLine[] = "IMU multi-point calibration %s.\n";
// Short read or write of the intermediate file.
constexpr int kErrFileShort = static_cast<int>(0x80000002u);
constexpr int kErrFile = -1;

// "a" or "g", then "+" or "-", then "x", "y" or "z".
inline bool ValidPhase(const std::string& phase) {
  return phase.size() == 3 && (phase[0] == 'a' || phase[0] == 'g') && (phase[1] == '+' || phase[1] == '-') &&
         (phase[2] == 'x' || phase[2] == 'y' || phase[2] == 'z');
}

inline bool Stationary(const std::string& phase) { return phase.size() == 3 && phase[0] == 'a'; }

}  // namespace imu_multipoint
