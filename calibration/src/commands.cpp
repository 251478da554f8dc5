// Which calibrator serves which command word. A new command adds one row.
#include <functional>

#include "als_calibrator.h"
#include "baro_calibrator.h"
#include "color_calibrator.h"
#include "frontend.h"
#include "imu_multipoint_calibrator.h"
#include "imu_thermal_calibrator.h"
#include "mag_calibrator.h"
#include "mag_config.h"
#include "prox_calibrator.h"
#include "prox_poffset.h"
#include "sar_calibrator.h"
#include "udprox_calibrator.h"
#include "udals_calibrator.h"

namespace {

using Factory = std::function<std::unique_ptr<Calibrator>(yol::Connection*)>;

// Gives each calibrator class a function of the Factory signature. The table can then name a class
// without building an object; that happens when MakeCalibrator picks the row.
template <typename T>
std::unique_ptr<Calibrator> make(yol::Connection* connection) {
  return std::make_unique<T>(connection);
}

struct Command {
  const char* word;
  // Device types 0-5 served by this row, one bit each.
  unsigned device_types;
  Factory factory;
};

// Sets one bit per listed type: {0, 1, 2} gives 7 and {3, 4, 5} gives 56.
constexpr unsigned types(std::initializer_list<int> list) {
  unsigned mask = 0;
  for (int t : list) mask |= 1u << t;
  return mask;
}

// Rows for one word are tried in order; the first that serves the device
// type wins.
const Command kCommands[] = {
    {"als", types({0, 1, 2}), make<AlsCalibrator>},
    {"als", types({3, 4, 5}), make<UdAlsCalibrator>},
    {"baro", types({0, 1, 2, 3, 4, 5}), make<BaroCalibrator>},
    {"color", types({0, 1, 2, 3, 4, 5}), make<ColorCalibrator>},
    {"imu-multipoint", types({0, 1, 2, 3, 4, 5}), make<ImuMultipointCalibrator>},
    {"imu-thermal", types({0, 1, 2, 3, 4, 5}), make<ImuThermalCalibrator>},
    {"mag", types({0, 1, 2, 3, 4, 5}), make<MagCalibrator>},
    {"mag-orient", types({0, 1, 2, 3, 4, 5}), make<MagOrientation>},
    {"mag-softiron", types({0, 1, 2, 3, 4, 5}), make<MagSoftIron>},
    {"mag-sensitivity", types({0, 1, 2, 3, 4, 5}), make<MagCurrentSensitivity>},
    {"prox", types({0}), make<ProxCalibrator>},
    {"prox", types({1, 2}), make<ProxPoffset>},
    {"prox", types({3, 4, 5}), make<UdProxCalibrator>},
    {"sar", types({0, 1, 2, 3, 4, 5}), make<SarCalibrator>},
};

}  // namespace

std::unique_ptr<Calibrator> MakeCalibrator(const std::string& command, int device_type, yol::Connection* connection,
                                           bool* unsupported) {
  *unsupported = false;
  // A row that misses the device type does not end the search. For "prox" on type 3 the first two
  // rows set the flag and the third returns an object, so callers must look at the pointer before
  // the flag.
  for (const Command& row : kCommands) {
    if (command != row.word) continue;
    // The type must be a valid shift count. Type 6, the result for an unknown device name, selects
    // a bit that no row has set.
    if (row.device_types & (1u << device_type)) return row.factory(connection);
    *unsupported = true;
  }
  return nullptr;
}
