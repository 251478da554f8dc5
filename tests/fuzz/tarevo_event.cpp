// Sensor event envelopes from the hub as tarevo's calibrators take them:
// byte 0 picks the calibrator, the rest is a serialized
// sns_client_event_msg; the samples kept are then printed.
#include <cstdlib>
#include <memory>

#include "als_calibrator.h"
#include "baro_calibrator.h"
#include "color_calibrator.h"
#include "fuzzkit.h"
#include "imu_multipoint_calibrator.h"
#include "imu_thermal_calibrator.h"
#include "mag_calibrator.h"
#include "prox_calibrator.h"
#include "sar_calibrator.h"
#include "sns_client.pb.h"
#include "udals_calibrator.h"
#include "udprox_calibrator.h"
#include "yol/client.h"

namespace {

// The remainder by 10 gives every byte a calibrator: 0 to 8 have their own case and 9 falls to the
// default, so a first byte of 19 makes a UdProxCalibrator. Reordering the cases changes what an
// input already saved exercises.
std::unique_ptr<Calibrator> Make(uint8_t which, yol::Connection* c) {
  switch (which % 10) {
    case 0: return std::make_unique<AlsCalibrator>(c);
    case 1: return std::make_unique<BaroCalibrator>(c);
    case 2: return std::make_unique<ImuMultipointCalibrator>(c);
    case 3: return std::make_unique<ImuThermalCalibrator>(c);
    case 4: return std::make_unique<MagCalibrator>(c);
    case 5: return std::make_unique<ProxCalibrator>(c);
    case 6: return std::make_unique<SarCalibrator>(c);
    case 7: return std::make_unique<UdAlsCalibrator>(c);
    case 8: return std::make_unique<ColorCalibrator>(c);
    default: return std::make_unique<UdProxCalibrator>(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once and shared by all runs in the process. The phone is set up before the connection is
  // created, and the inner static keeps ownership while the pointer is handed out.
  static yol::Connection* connection = [] {
    fuzzkit::Root();
    static std::unique_ptr<yol::Connection> c;
    if (yol::Connection::Create(&c) != 0) std::abort();
    return c.get();
  }();
  // Without a first byte there is no calibrator to pick, and size - 1 below would wrap around.
  if (size < 1) return 0;
  sns_client_event_msg envelope;
  if (!envelope.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  // A new calibrator for each input, so its own members start afresh; only the connection carries
  // over.
  auto calibrator = Make(data[0], connection);
  calibrator->OnEvent(envelope);
  calibrator->PrintSamples();
  return 0;
}
