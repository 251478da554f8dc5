// The lux mode of the under-display light sensor and its registry group.
#include "codes.h"
#include "udals_calibrator.h"

namespace {

constexpr const char kLuxCsv[] = "/persist/sensors/als.csv";
constexpr const char kCsvHeader[] = "lux_ref,cct_ref,c,r,g,b,ir,gain,int_t,disp_c,disp_b\n";

// Until the procedures that compute from the records are built.
int NotYet() {
  yol::log(yol::LOG_ERROR, "This step is not available on this device type yet");
  return kErrNotSupported;
}

}  // namespace

int UdAlsCalibrator::LuxMode() {
  if (percent > 0) return Verify();
  if (!write_only) {
    // Every lux step starts the lux CSV afresh.
    StartCsv(kLuxCsv, kCsvHeader);
    int rc = CollectData(kLuxCsv);
    if (rc != 0) return rc;
  }
  if (!write) return 0;
  return CalibrateLux();
}

int UdAlsCalibrator::Reset(const Arguments&) { return NotYet(); }
int UdAlsCalibrator::CalibrateLux() { return NotYet(); }
int UdAlsCalibrator::Verify() { return NotYet(); }
int UdAlsCalibrator::DelayMode() { return NotYet(); }
int UdAlsCalibrator::SetTe2(int, int) { return NotYet(); }
int UdAlsCalibrator::GainCalibrate() { return NotYet(); }
int UdAlsCalibrator::IRGainCalibrate() { return NotYet(); }
int UdAlsCalibrator::PwmCalibrate() { return NotYet(); }
int UdAlsCalibrator::ScreenPatternCalibrate() { return NotYet(); }
