// Delay calibration of the under-display light sensor: scans of its own
// ALS delay or of the panel's TE2 timing, one record per step, a parabola
// through the clear channel and its minimum; and the panel's TE2 table.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "codes.h"
#include "matrix.h"
#include "registry.h"
#include "sysfs/sysfs.h"
#include "udals_calibrator.h"

namespace {

constexpr const char kTe2Node[] = "/sys/devices/platform/soc/soc:zarn,dsi-display-primary/te2_table";
constexpr const char kDelayCsv[] = "/persist/sensors/als_delay_cal.csv";
constexpr const char kTe2Csv[] = "/persist/sensors/als_te2_delay_cal.csv";
constexpr const char kDelayHeader[] = "lux,c,r,g,b,ir,gain,int_t,delay\n";

// The node takes one text per write, as a sysfs store does.
int WriteNode(int fd, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// Text that would not fit with its terminator, 128 characters or more, is refused rather than cut,
// since a shortened table would still look like a table to the node. A short write counts as a
// failure too.
int WriteNode(int fd, const char* format, va_list args) {
  char text[128];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
    // vsnprintf need not set errno when the text is too long, and WritePanelRegFmt prints errno.
    errno = EINVAL;
    return -1;
  }
  return sysfs_write(fd, text, static_cast<size_t>(n)) == n ? 0 : -1;
}

__attribute__((format(printf, 1, 2))) int WritePanelRegFmt(const char* format, ...) {
  int fd = sysfs_open(kTe2Node, O_RDWR);
  if (fd < 0) {
    yol::log(yol::LOG_ERROR, "Failed to open panel register file.");
    return -1;
  }
  va_list args;
  va_start(args, format);
  int rc = WriteNode(fd, format, args);
  va_end(args);
  // A failed store is a failed setting.
  if (rc != 0) {
    // Logged before the close, which could overwrite errno.
    yol::log(yol::LOG_ERROR, "Failed to write panel register file. Error: %s", std::strerror(errno));
    sysfs_close(fd);
    return -1;
  }
  if (sysfs_close(fd) != 0) {
    yol::log(yol::LOG_ERROR, "Failed to close panel register file. Error: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

// The calibration's own table; only open and close are reported.
__attribute__((format(printf, 1, 2))) void WriteTe2Table(const char* format, ...) {
  int fd = sysfs_open(kTe2Node, O_RDWR);
  if (fd < 0) {
    yol::log(yol::LOG_ERROR, "Failed to open TE2 table node.");
    return;
  }
  yol::say("Start setting TE2 table...\n");
  va_list args;
  va_start(args, format);
  WriteNode(fd, format, args);
  va_end(args);
  if (sysfs_close(fd) != 0) yol::log(yol::LOG_ERROR, "Failed to close TE2 table node.");
}

}  // namespace

int UdAlsCalibrator::DelayMode() {
  const bool te2 = mode == CALDELAY_TE2;
  yol::say("%s", te2 ? "Delay calibration by scanning TE2...\n" : "Delay calibration...\n");
  yol::say("Removing data file...\n");
  // SaveData appends one record per step, so the old file has to go first or DelayCalibrate would
  // fit points of an earlier procedure as well.
  RemoveDataFile();
  const char* csv = te2 ? kTe2Csv : kDelayCsv;
  // SaveDelayDataToCsv only appends rows and writes no header, so the header is put down here,
  // before the first step.
  StartCsv(csv, kDelayHeader);
  if (!te2) {
    // The end value is included: 0 to 1 by 0.25 takes five steps. The step must be positive for
    // the loop to finish.
    for (float current = delay_start; current <= delay_end; current += delay_step) {
      yol::say("Delay = %f\n", current);
      // SaveData and the CSV rows take the delay from this member through StepDelay(), so it must
      // be set before the step collects.
      delay = current;
      int rc = SetAlsDelayAndCollectData(current, csv);
      if (rc != 0) return rc;
    }
    return DelayCalibrate();
  }
  yol::say("ALS Delay = %f\n", delay);
  // Here the ALS delay stays fixed and te2_delay varies; StepDelay() returns the latter in this
  // mode, so the records hold the TE2 value.
  for (float current = te2_start; current <= te2_end; current += te2_step) {
    te2_delay = current;
    // The rising edge is kept two below the falling one: a step of 1000 sets 998 and 1000.
    if (SetTe2(static_cast<int>(current - 2.0f), static_cast<int>(current)) != 0) return -1;
    int rc = SetAlsDelayAndCollectData(delay, csv);
    if (rc != 0) return rc;
  }
  return DelayCalibrate();
}

// Exchange returns only once the sensor has answered, so collection starts after the new setting
// was accepted. Gain and integration time go out unchanged with each step, leaving the delay as
// the only difference between records.
int UdAlsCalibrator::SetAlsDelayAndCollectData(float step_delay, const char* csv_path) {
  sns_oem_delay_calib_req request;
  request.set_gain(gain);
  request.set_itime(itime);
  request.set_delay(step_delay);
  int rc = Exchange(SNS_OEM_ALS_MSGID_DELAY_CALIB_REQ, request);
  if (rc != 0) {
    yol::log(yol::LOG_ERROR, "Delay calibration request failed");
    return rc;
  }
  return CollectDelayCalData(csv_path);
}

int UdAlsCalibrator::DelayCalibrate() {
  std::vector<SampleData> records;
  int rc = LoadRecords(&records, "Insufficient data to compute delay");
  if (rc != 0) return rc;
  std::vector<std::pair<float, float>> points;
  // A record starts with four reference values, the third being the step's delay; the means follow
  // as lux, then C, which puts clear at index 5.
  for (const SampleData& r : records) points.emplace_back(r[2], r[5]);
  SampleData fit;
  if (!quadraticFit(points, &fit)) {
    yol::log(yol::LOG_ERROR, "Insufficient data to compute quadratic delay fit");
    return Failed(kErrTooLittle);
  }
  yol::say("DELAY FIT:   %s\n", fit.format(14, 6).c_str());
  // Only a parabola that opens upwards has a minimum to take.
  float d = static_cast<float>(-0.5 * static_cast<double>(fit[1]) / static_cast<double>(fit[2]));
  // Coefficients run from the constant term up, so fit[1] = -8 and fit[2] = 2 give a minimum at 2.
  // The negated comparison also rejects NaN, and the check on d catches a division by a zero or
  // tiny fit[2].
  if (!(fit[2] > 0) || !std::isfinite(fit[2]) || !std::isfinite(d)) {
    yol::log(yol::LOG_ERROR, "Delay fit has no minimum");
    return Failed(kErrTooLittle);
  }
  // TE2 edges are whole numbers; the ALS delay keeps three decimals, so 1.23456 becomes 1.235.
  d = mode == CALDELAY_TE2 ? std::round(d) : std::round(d * 1000.0f) / 1000.0f;
  yol::say("Delay of minimum clear value: %14.6f\n", d);
  if (SkipWriteOnDryRun()) {
    yol::say("Calibration %s.\n", "succeeded");
    return 0;
  }
  yol::say("Reading registry...\n");
  tarevo::registry::GroupUpdate update(connection, GroupName());
  rc = update.Read();
  if (rc != 0) return Failed(rc);
  if (mode == CALDELAY) {
    update.SetFloat("delay", d);
  } else if (mode == CALDELAY_TE2) {
    // This only stages the item; WriteAndNotify stores it after the panel table has been written.
    // A d of 2000 puts 817 and 2000 into that table.
    update.SetFloat("delay_te2", d);
    // The table is the panel's; the registry item is the calibration.
    WriteTe2Table("2055 %d 3240 %d 2354 13 2354 13", static_cast<int>(d - 1183.0f), static_cast<int>(d));
  } else {
    yol::log(yol::LOG_ERROR, "Invalid mode");
    return Failed(kErrInvalid);
  }
  yol::say("Writing registry...\n");
  return WriteAndNotify(update);
}

int UdAlsCalibrator::SetTe2(int rising, int falling) {
  // The panel takes a new table at its next frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  yol::say("Rising  Edge Delay : %04u\n", static_cast<unsigned>(rising));
  yol::say("Falling Edge Delay : %04u\n", static_cast<unsigned>(falling));
  const unsigned r = static_cast<unsigned>(rising), f = static_cast<unsigned>(falling);
  // The same edge pair fills all four slots, zero-padded to four digits: 998 and 1000 are sent as
  // "0998 1000" four times over.
  int rc = WritePanelRegFmt("%04u %04u %04u %04u %04u %04u %04u %04u", r, f, r, f, r, f, r, f);
  yol::say("Set TE2 %s.\n\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}
