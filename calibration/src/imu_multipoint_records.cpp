// What one imu-multipoint run keeps of its phase, and the intermediate file
// that carries it to the last run.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>

#include "codes.h"
#include "devroot/devroot.h"
#include "imu_multipoint_calibrator.h"
#include "imu_multipoint_internal.h"

using namespace imu_multipoint;

namespace {

// Device paths: logged as the phone names them, opened under the root.
const std::vector<std::string>& IntermediateFiles() {
  static const std::vector<std::string> files = {kDataFile};
  return files;
}

// Insists on exactly three values, so a mean that is empty or of another size is refused and the
// target keeps its zeros. The floats widen to double without loss.
bool CopyVector3(const SampleData& from, ImuMultipointCalibrator::Vector3* to) {
  if (from.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) (*to)[i] = from[i];
  return true;
}

}  // namespace

int ClearIntermediateFiles() {
  yol::log(yol::LOG_INFO, "Clearing existing intermediate IMU calibration data.");
  // A failed removal is remembered in rc while the loop goes on, so one stubborn file does not
  // stop the others from being tried.
  int rc = 0;
  for (const std::string& path : IntermediateFiles()) {
    yol::log(yol::LOG_DEBUG, "Removing file: %s", path.c_str());
    // A file that is not there is already clear; one that stays would mix
    // an old series into the new one.
    if (std::remove(devroot::Path(path).c_str()) != 0 && errno != ENOENT) {
      yol::log(yol::LOG_ERROR, "Failed to remove %s: %s", path.c_str(), std::strerror(errno));
      rc = kErrFile;
    }
  }
  return rc;
}

// Parses what ToString writes: the phase, then eleven numbers parted by whitespace. A bad line
// shows only in well_formed, since status stays 0, and the phase text is not checked against
// ValidPhase here.
ImuMultipointCalibrator::CalibrationInfo::CalibrationInfo(const std::string& line) {
  std::istringstream in(line);
  // This order is the file format and has to stay in step with ToString; swapping two entries
  // would still parse but put values in the wrong fields.
  double* numbers[11] = {&accel_mean[0],
                         &accel_mean[1],
                         &accel_mean[2],
                         &gyro_mean[0],
                         &gyro_mean[1],
                         &gyro_mean[2],
                         &temp_mean,
                         &rotation_integration_time,
                         &rotation_integration[0],
                         &rotation_integration[1],
                         &rotation_integration[2]};
  well_formed = static_cast<bool>(in >> phase);
  // After the first token that is missing, unreadable or not finite, well_formed is false and
  // stops further reads. Numbers already stored stay and the later fields keep their zeros.
  for (double* n : numbers) {
    double v = 0;
    if (well_formed && in >> v && std::isfinite(v)) {
      *n = v;
    } else {
      well_formed = false;
    }
  }
  // A twelfth number or any other trailing token rejects the line, so two records run together are
  // not taken for one. Trailing blanks do no harm.
  std::string rest;
  if (well_formed && in >> rest) well_formed = false;
}

std::string ImuMultipointCalibrator::CalibrationInfo::ToString() const {
  std::ostringstream out;
  // Sixteen significant digits are far finer than the float means being stored, where the stream's
  // default of six would lose accuracy. The line break is left to AppendCalibrationInfoToFile.
  out << std::setprecision(16) << phase;
  for (double v : accel_mean) out << ' ' << v;
  for (double v : gyro_mean) out << ' ' << v;
  out << ' ' << temp_mean << ' ' << rotation_integration_time;
  for (double v : rotation_integration) out << ' ' << v;
  return out.str();
}

// Sums the gyro rates over time by the trapezoid rule: rates 1.0 and 3.0 taken 0.5 apart add (1 +
// 3) * 0.5 * 0.5 = 1.0. One sample spans no interval, hence the minimum of two.
bool ImuMultipointCalibrator::IntegrateRotation(const std::list<Sample>& gyro, SampleData* rotation, double* time) {
  if (gyro.size() < 2) return false;
  auto it = gyro.begin();
  const double t0 = it->time;
  const Sample* prev = &*it;
  bool first = true;
  for (++it; it != gyro.end(); ++it) {
    // The times are subtracted before the narrowing to float, so a small step between two large
    // timestamps is not rounded away first.
    const float dt = static_cast<float>(it->time - prev->time);
    SampleData increment = prev->data + it->data;
    for (size_t i = 0; i < increment.size(); ++i) increment[i] = (increment[i] * 0.5f) * dt;
    // The first increment is assigned, not added, which gives the result its dimension and drops
    // whatever the caller's object held.
    if (first) {
      *rotation = increment;
      first = false;
    } else {
      *rotation += increment;
    }
    prev = &*it;
  }
  *time = gyro.back().time - t0;
  return true;
}

// Finds the turning axis, keeps the samples from the middle of the turn and averages them. On
// success rotation holds a rate, not an angle, and time is 0; on failure neither output is
// touched.
bool ImuMultipointCalibrator::SteadyRotationRate(const std::list<Sample>& gyro, SampleData* rotation, double* time) {
  yol::log(yol::LOG_INFO, "Filling calibration info with gyro rate instead of integrated angle.");
  // Checked up front because the axis search and the filters below index components 0 to 2 of the
  // samples and their mean.
  for (const Sample& s : gyro) {
    if (s.data.size() < 3) {
      yol::log(yol::LOG_ERROR, "observed gyro sample with dimension less than 3, calibration terminated");
      return false;
    }
  }
  if (gyro.empty()) return false;
  const SampleData m = sampleDataMean(gyro);
  size_t axis = 0;
  for (size_t i = 1; i < 3; ++i)
    if (std::fabs(m[i]) > std::fabs(m[axis])) axis = i;

  // Keeps samples faster than the overall mean, which sheds the rest before and after the turn:
  // rates 0, 0, 2, 2, 2, 0 average 1 and leave the three 2s. The comparison is strict, so a record
  // whose samples all equal the mean selects nothing and fails.
  std::list<Sample> selected;
  for (const Sample& s : gyro)
    if (std::fabs(s.data[axis]) > std::fabs(m[axis])) selected.push_back(s);
  if (selected.empty()) return false;

  const double t1 = selected.front().time, t2 = selected.back().time;
  const double mid = (t1 + t2) * 0.5;
  double start, end;
  // The window is centred on the selected span. With t1 = 10 and t2 = 18, mid is 14: a window of 2
  // keeps 13 to 15, while 0 means the middle half, 12 to 16.
  if (gyro_const_rate_window != 0) {
    const float half = gyro_const_rate_window * 0.5f;
    start = mid - half;
    end = mid + half;
  } else {
    start = (t1 + mid) * 0.5;
    end = (t2 + mid) * 0.5;
  }
  std::list<Sample> kept;
  for (const Sample& s : selected)
    if (s.time >= start && s.time <= end) kept.push_back(s);
  // A narrow window can fall between two samples, and the code below needs at least one for the
  // mean and for front().
  if (kept.empty()) return false;

  const SampleData rate = sampleDataMean(kept);
  yol::log(yol::LOG_INFO, "const_rate_window: %.2f (start: %.2f, end: %.2f) gyro avg on rotating axis: %f",
           static_cast<double>(gyro_const_rate_window), start, end, static_cast<double>(rate[axis]));
  float lo = kept.front().data[axis], hi = lo;
  for (const Sample& s : kept) {
    lo = std::min(lo, s.data[axis]);
    hi = std::max(hi, s.data[axis]);
  }
  // The spread from lowest to highest may be at most a quarter of the mean rate. At a rate of 2.0
  // the limit is 0.5, so 1.8 to 2.2 passes and 1.7 to 2.3 fails.
  if (std::fabs(rate[axis]) * 0.25f < hi - lo) {
    yol::log(yol::LOG_ERROR,
             "Heavy fluctuation detected on gyro data during steady rotating phase, please check if rotation "
             "station is functioning properly");
    return false;
  }
  *rotation = rate;
  *time = 0;
  return true;
}

// Condenses the samples of this run into one record. The outcome is in status; on failure the
// record may be partly filled, so status has to be looked at before the rest is used.
ImuMultipointCalibrator::CalibrationInfo ImuMultipointCalibrator::GenerateCalibrationInfo() {
  CalibrationInfo info;
  yol::log(yol::LOG_INFO, "Generating calibration info (phase: %s)", phase.c_str());
  if (!ValidPhase(phase)) {
    yol::log(yol::LOG_ERROR, "Invalid phase string to populate calibration info structure");
    info.status = kErrInvalid;
    return info;
  }
  info.phase = phase;
  const SampleData accel = GetAccelMean();
  const SampleData gyro = GetGyroMean();
  const SampleData temp = GetTempMean();

  SampleData rotation;
  double rotation_time = 0;
  const std::list<Sample>& gyro_samples = samples[gyro_suid];
  const bool have_rotation = use_gyro_rate ? SteadyRotationRate(gyro_samples, &rotation, &rotation_time)
                                           : IntegrateRotation(gyro_samples, &rotation, &rotation_time);

  // Set to failure ahead of the checks so that each early return below reports it; only the last
  // step, with every field filled, sets 0.
  info.status = kErrInvalid;
  if (!have_rotation) {
    yol::log(yol::LOG_ERROR, "unable to obtain rotation data from gyro calibration");
    return info;
  }
  if (!CopyVector3(accel, &info.accel_mean)) {
    yol::log(yol::LOG_ERROR, "accel_mean has invalid dimension (%d) when converting to CalibrationInfo",
             static_cast<int>(accel.size()));
    return info;
  }
  yol::log(yol::LOG_DEBUG, "CalibrationInfo::accel_mean: %s", ArrayToString(info.accel_mean, "").c_str());
  if (!CopyVector3(gyro, &info.gyro_mean)) {
    yol::log(yol::LOG_ERROR, "gyro_mean has invalid dimension (%d) when converting to CalibrationInfo",
             static_cast<int>(gyro.size()));
    return info;
  }
  yol::log(yol::LOG_DEBUG, "CalibrationInfo::gyro_mean: %s", ArrayToString(info.gyro_mean, "").c_str());
  if (temp.size() != 1) {
    yol::log(yol::LOG_ERROR, "temp_mean has invalid dimension (%d) when converting to CalibrationInfo",
             static_cast<int>(temp.size()));
    return info;
  }
  info.temp_mean = temp[0];
  yol::log(yol::LOG_DEBUG, "CalibrationInfo::temp_mean: %f", info.temp_mean);
  if (!CopyVector3(rotation, &info.rotation_integration)) {
    yol::log(yol::LOG_ERROR, "measured_rotation has invalid dimension (%d) when converting to CalibrationInfo",
             static_cast<int>(rotation.size()));
    return info;
  }
  info.rotation_integration_time = rotation_time;
  yol::log(yol::LOG_DEBUG, "CalibrationInfo::rotation_integration_time: %f", info.rotation_integration_time);
  yol::log(yol::LOG_DEBUG, "CalibrationInfo::rotation_integration: %s",
           ArrayToString(info.rotation_integration, "").c_str());
  info.status = 0;
  return info;
}

// Adds one line to the end and creates the file if needed, so lines stand in the order of the
// runs.
int ImuMultipointCalibrator::AppendCalibrationInfoToFile(const CalibrationInfo& info, const char* path) {
  yol::log(yol::LOG_INFO, "Appending calibration info to file: %s", path);
  FILE* f = std::fopen(devroot::Path(path).c_str(), "a");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open file to write calibration info to");
    return kErrFile;
  }
  const std::string text = info.ToString();
  yol::log(yol::LOG_DEBUG, "\"%s\" >> \"%s\"", text.c_str(), path);
  // A record that did not reach the file would silently drop a phase.
  bool ok = std::fputs(text.c_str(), f) >= 0 && std::fputc('\n', f) != EOF;
  // fclose stands first in the expression so it runs even after a failed write. It also flushes
  // the buffer, so a full disk may show up only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    yol::log(yol::LOG_ERROR, "Failed to write calibration info to file");
    return kErrFile;
  }
  return 0;
}

// Returns one entry per line in file order, including malformed ones, which the caller tells by
// well_formed. A file that cannot be opened gives an empty list, just like an empty file.
std::vector<ImuMultipointCalibrator::CalibrationInfo> ImuMultipointCalibrator::ReadCalibrationInfoListFromFile(
    const char* path) {
  yol::log(yol::LOG_INFO, "Reading calibration info from: %s", path);
  std::vector<CalibrationInfo> records;
  std::ifstream in(devroot::Path(path));
  if (!in) {
    yol::log(yol::LOG_ERROR, "Failed to open file to write calibration info to");
    return records;
  }
  std::string line;
  while (std::getline(in, line)) records.emplace_back(line);
  return records;
}

// Writes seven raw floats per position, accelerometer, gyroscope, temperature, with no header or
// separator. ReadMultipointData relies on this order and these sizes.
int ImuMultipointCalibrator::AppendMultipointData() {
  yol::say("Saving data to file...\n");
  const SampleData accel = GetAccelMean(), gyro = GetGyroMean(), temp = GetTempMean();
  // The reader takes 3, 3 and 1 values per record: anything else would
  // shift every later record.
  if (accel.size() != 3 || gyro.size() != 3 || temp.size() != 1) {
    yol::log(yol::LOG_ERROR, "IMU means have invalid dimensions (%zu, %zu, %zu)", accel.size(), gyro.size(),
             temp.size());
    return kErrInvalid;
  }
  const std::string path = devroot::Path(kDataFile);
  // Step 0 truncates the file and so starts a new series; later steps append to it. Running step 0
  // again discards the positions saved so far.
  FILE* f = std::fopen(path.c_str(), step == 0 ? "wb" : "ab");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open IMU calibration data file");
    return kErrFile;
  }
  int rc = 0;
  for (const SampleData* mean : {&accel, &gyro, &temp}) {
    if (std::fwrite(mean->values().data(), sizeof(float), mean->size(), f) != mean->size()) {
      rc = kErrFileShort;
      break;
    }
  }
  // A failed close means buffered data may not have been written, so it counts as a short write,
  // but it does not replace an earlier error.
  if (std::fclose(f) != 0 && rc == 0) rc = kErrFileShort;
  if (rc != 0) yol::log(yol::LOG_ERROR, "Failed to write data to file");
  return rc;
}

int ImuMultipointCalibrator::ReadMultipointData() {
  yol::say("Retrieving previous data...\n");
  const std::string path = devroot::Path(kDataFile);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open IMU calibration data file");
    return kErrFile;
  }
  // Entries from this run would otherwise mix with the file's. Afterwards, index i in each
  // sensor's list belongs to the i-th record; on an error the lists may differ in length.
  means.clear();
  int rc = 0;
  const std::pair<const yol::SensorUid*, size_t> parts[] = {{&accel_suid, 3}, {&gyro_suid, 3}, {&temp_suid, 1}};
  // Each pass reads one record. With two records, 14 floats, the third pass gets nothing for its
  // first part and ends with 0. With 10 floats the second record lacks its gyroscope part and the
  // result is kErrTooLittle.
  while (rc == 0) {
    bool done = false;
    for (size_t p = 0; p < 3 && rc == 0 && !done; ++p) {
      std::vector<float> values(parts[p].second);
      size_t got = std::fread(values.data(), sizeof(float), values.size(), f);
      if (got == values.size()) {
        means[*parts[p].first].push_back(SampleData(std::move(values)));
        continue;
      }
      // A short read without end of file is a read error, kept apart from a file that merely stops
      // early.
      if (!std::feof(f)) {
        yol::log(yol::LOG_ERROR, "Failed to read data from file");
        rc = kErrFileShort;
      } else if (p == 0) {
        done = true;  // the end of the file between records, or inside the last accelerometer part
      } else {
        yol::log(yol::LOG_ERROR, "Previous data is malformed or incomplete");
        rc = kErrTooLittle;
      }
    }
    if (done) break;
  }
  std::fclose(f);
  return rc;
}
