// The last step of imu-multipoint: closed-form solvers of the 2019 flow and
// the six-position least-squares fit.
#include <cmath>
#include <set>
#include <sstream>

#include "codes.h"
#include "imu_multipoint_calibrator.h"
#include "imu_multipoint_internal.h"
#include "lmfit/lmmin.h"
#include "registry.h"

using namespace imu_multipoint;

namespace {

using Vector3 = ImuMultipointCalibrator::Vector3;
using Matrix = Matrix3by3<double>;

// The names must match the phase names of the records exactly, as they serve as map keys. Both
// input generators demand all six, which is what lets the solvers use at() without a further
// check.
const char* const kStationaryPhases[] = {"a+x", "a-x", "a+y", "a-y", "a+z", "a-z"};
// The order matters: entry j supplies column j of the angle matrix in CalibrateGyro2019, so it has
// to follow the column order of gyro_ref.
const char* const kRotationPhases[] = {"g+x", "g+y", "g+z"};
// Six stationary phases plus three rotations. It is only a lower bound, since nine records may
// repeat a phase; the generators check that each name is present.
constexpr size_t kRecordsNeeded = 9;
// The fit has six unknowns, three scales and three biases, and each position gives one equation.
constexpr size_t kPositionsNeeded = 6;

// Matrices are stored row by row, element (i, j) at 3 * i + j. For example r[5], row 1 and column
// 2, is a[3] * b[2] + a[4] * b[5] + a[5] * b[8]. The parentheses fix the order of the additions,
// and with it the rounding.
Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r;
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) r[3 * i + j] = (a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j]) + a[3 * i + 2] * b[6 + j];
  return r;
}

// As Matrix3by3::Inverse computes it, so both agree on which matrices
// have none.
double Determinant(const Matrix& m) {
  Matrix c = m.Cofactors();
  return (m[0] * c[0] + m[1] * c[1]) + m[2] * c[2];
}

// Inverse(m) into *out; false when m has none.
bool Invert(const Matrix& m, Matrix* out) {
  const double det = Determinant(m);
  *out = m.Inverse();
  // Only an exact zero counts as singular. A NaN determinant compares unequal to zero and so
  // passes here; Solve2019 rejects such results through Finite.
  return det != 0;
}

bool Finite(const Matrix& m, const Vector3& v) {
  for (double x : m.m)
    if (!std::isfinite(x)) return false;
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// The second list may be left out, as CalibrateGyro does, having only a bias to check; an empty
// list counts as finite.
bool Finite(const std::vector<float>& a, const std::vector<float>& b = {}) {
  for (float x : a)
    if (!std::isfinite(x)) return false;
  for (float x : b)
    if (!std::isfinite(x)) return false;
  return true;
}

std::string BiasText(const Vector3& bias) {
  std::ostringstream out;
  for (double v : bias) out << "  [ " << v << " ]\n";
  return out.str();
}

std::string OutputText(const char* title, const ImuMultipointCalibrator::CalibrationOutput& out) {
  return std::string(title) + " scale =\n" + out.scale.ToString("  ") + " bias =\n" + BiasText(out.bias);
}

void LogMatrix(const char* title, const Matrix& m) { yol::log(yol::LOG_DEBUG, "%s%s", title, m.ToString("").c_str()); }

void LogBias(const char* title, const Vector3& bias) {
  yol::log(yol::LOG_DEBUG, "%s%s\n", title, ArrayToString(bias, "").c_str());
}

// "corr_mat" or "bias" as a subgroup, whatever kind it held before.
sns_registry_data* Subgroup(sns_registry_data_item* item) { return item->mutable_subgroup(); }

// An empty list divides zero by zero and gives NaN, not zero, so a mean without samples cannot be
// mistaken for a measured one.
float MeanOf(const std::vector<SampleData>& list, size_t index) {
  float sum = 0;
  for (const SampleData& d : list) sum += d[index];
  return sum / static_cast<float>(list.size());
}

}  // namespace

// The values are narrowed to float first because the formatting belongs to SampleData. The scale
// comes out as nine numbers, row by row.
void PrintScaleAndBiasForFactoryScript(const std::string& name, const Matrix3by3<double>& scale,
                                       const std::array<double, 3>& bias) {
  SampleData s, b;
  for (double v : scale.m) s.push_back(static_cast<float>(v));
  for (double v : bias) b.push_back(static_cast<float>(v));
  yol::say("%s_SCALE: %s\n", name.c_str(), s.format(14, 6).c_str());
  yol::say("%s_BIAS:  %s\n", name.c_str(), b.format(14, 6).c_str());
}

std::string ImuMultipointCalibrator::AccelCalibrationInput::ToString() const {
  std::ostringstream out;
  out << "AccelCalibrationInput:\n";
  for (const auto& [p, context] : stationary)
    out << " <" << p << ">"
        << " temp: " << context.temp << " mean: " << ArrayToString(context.mean, "") << "\n";
  out << " accel ref input: \n" << ref.ToString("  ");
  return out.str();
}

std::string ImuMultipointCalibrator::GyroCalibrationInput::ToString() const {
  std::ostringstream out;
  out << "GyroCalibrationInput:\n";
  for (const auto& [p, mean] : stationary)
    out << " <" << p << ">"
        << " mean: " << ArrayToString(mean, "") << "\n";
  for (const auto& [p, m] : motion)
    out << " <" << p << ">"
        << " temp: " << m.temp << " bias_before: " << ArrayToString(m.bias_before, "")
        << " bias_after: " << ArrayToString(m.bias_after, "") << " rotation_time: " << m.rotation_time
        << " rotation: " << ArrayToString(m.rotation, "") << "\n";
  out << " gyro ref input: \n" << ref.ToString("  ");
  return out.str();
}

std::string ImuMultipointCalibrator::AccelCalibrationOutput::ToString() const {
  return OutputText("AccelCalibrationOutput:\n", *this);
}

std::string ImuMultipointCalibrator::GyroCalibrationOutput::ToString() const {
  return OutputText("GyroCalibrationOutput:\n", *this);
}

// Keeps the stationary records by phase name, so a phase measured twice counts with its last
// record. The result is valid only when all six phases are there; rotation records are passed
// over.
ImuMultipointCalibrator::AccelCalibrationInput ImuMultipointCalibrator::GenerateAccelCalibrationInput(
    const std::vector<CalibrationInfo>& records) {
  yol::log(yol::LOG_INFO, "Generating accel calibration input");
  AccelCalibrationInput in;
  in.ref = accel_ref;
  for (const CalibrationInfo& r : records)
    if (Stationary(r.phase)) in.stationary[r.phase] = {r.temp_mean, r.accel_mean};
  in.valid = true;
  for (const char* p : kStationaryPhases) in.valid = in.valid && in.stationary.count(p) > 0;
  return in;
}

// Needs an input marked valid, since at() throws for an absent phase. The model is reading = S *
// reference + bias: the bias comes from opposite positions, S from the three plus positions, and
// the stored scale is the inverse of S.
ImuMultipointCalibrator::AccelCalibrationOutput ImuMultipointCalibrator::CalibrateAccel2019(
    const AccelCalibrationInput& in) {
  yol::log(yol::LOG_INFO, "Calibrating accelerometer");
  AccelCalibrationOutput out;
  auto T = [&](const char* p) { return in.stationary.at(p).temp; };
  auto M = [&](const std::string& p) -> const Vector3& { return in.stationary.at(p).mean; };
  out.mean_temp = (T("a+x") + T("a-x") + T("a+y") + T("a-y") + T("a+z") + T("a-z")) / 6;
  const char axes[] = {'x', 'y', 'z'};
  for (size_t c = 0; c < 3; ++c) {
    const std::string plus = std::string("a+") + axes[c], minus = std::string("a-") + axes[c];
    // Gravity enters the two opposite positions with opposite signs and cancels in their midpoint.
    // Readings of 9.9 and -9.7 on an axis give a bias of 0.1. The bias stays in units of the
    // reading, with no scale applied to it.
    out.bias[c] = (M(plus)[c] + M(minus)[c]) * 0.5;
  }
  LogBias("bias = \n", out.bias);
  Matrix d;
  // Column j is the position with axis j up and row c the sensor axis, each reading less the bias
  // of its own row. The reference matrix has to use the same layout for the product below to hold.
  for (size_t c = 0; c < 3; ++c)
    for (size_t j = 0; j < 3; ++j) d[3 * c + j] = M(std::string("a+") + axes[j])[c] - out.bias[c];
  LogMatrix("dut_accel = \n", d);
  // Both inversions run, as the station sees their messages: a singular
  // reference gives a zero S, whose inverse reports again.
  Matrix inverse_ref;
  const bool ref_ok = Invert(in.ref, &inverse_ref);
  // With D = S * Ref, S is D times the inverse of Ref, in this order, as matrix products do not
  // commute. On one axis, a reading of 8 for a reference of 10 gives S = 0.8 and, inverted, a
  // correction scale of 1.25.
  const Matrix s = Multiply(d, inverse_ref);
  LogMatrix("scale = dut_accel / ref = \n", s);
  const bool s_ok = Invert(s, &out.scale);
  LogMatrix("scale = 1 / scale = \n", out.scale);
  LogBias("bias = bias / scale = \n", out.bias);
  out.valid = ref_ok && s_ok;
  return out;
}

// Relies on the order of the records: each rotation must stand directly between two stationary
// captures, whose gyroscope means give the drift before and after it. An error returns before
// valid is set to true. As with the accelerometer, a repeated phase keeps its last record.
ImuMultipointCalibrator::GyroCalibrationInput ImuMultipointCalibrator::GenerateGyroCalibrationInput(
    const std::vector<CalibrationInfo>& records) {
  yol::log(yol::LOG_INFO, "Generating gyro calibration input");
  GyroCalibrationInput in;
  in.ref = gyro_ref;
  for (size_t i = 0; i < records.size(); ++i) {
    const CalibrationInfo& r = records[i];
    if (Stationary(r.phase)) {
      in.stationary[r.phase] = r.gyro_mean;
      continue;
    }
    // Testing for the first index comes first, so that records[i - 1] is never read before the
    // start; the check for the following record guards the end in the same way.
    if (i == 0 || !Stationary(records[i - 1].phase)) {
      yol::log(yol::LOG_ERROR, "No stationary capture before phase: %s", r.phase.c_str());
      return in;
    }
    if (i + 1 == records.size() || !Stationary(records[i + 1].phase)) {
      yol::log(yol::LOG_ERROR, "No stationary capture after phase: %s", r.phase.c_str());
      return in;
    }
    in.motion[r.phase] = {r.temp_mean, records[i - 1].gyro_mean, records[i + 1].gyro_mean, r.rotation_integration_time,
                          r.rotation_integration};
  }
  in.valid = true;
  for (const char* p : kStationaryPhases) in.valid = in.valid && in.stationary.count(p) > 0;
  for (const char* p : kRotationPhases) in.valid = in.valid && in.motion.count(p) > 0;
  return in;
}

// Needs an input marked valid, like its accelerometer counterpart. The bias is averaged over the
// six stationary phases, while the scale comes from three rotations, each corrected by the bias
// measured around it.
ImuMultipointCalibrator::GyroCalibrationOutput ImuMultipointCalibrator::CalibrateGyro2019(
    const GyroCalibrationInput& in) {
  yol::log(yol::LOG_INFO, "Calibrating gyroscope");
  GyroCalibrationOutput out;
  const GyroCalibrationInput::MotionContext* motion[3];
  for (size_t j = 0; j < 3; ++j) motion[j] = &in.motion.at(kRotationPhases[j]);
  out.mean_temp = (motion[0]->temp + motion[1]->temp + motion[2]->temp) / 3;
  for (size_t c = 0; c < 3; ++c) {
    double sum = 0;
    // The device is at rest in all six phases, so what the gyroscope reports there is its bias;
    // averaging over the positions evens out differences between them.
    for (const char* p : kStationaryPhases) sum += in.stationary.at(p)[c];
    out.bias[c] = sum / 6;
  }
  LogBias("bias = \n", out.bias);
  Matrix a, b, t;
  for (size_t c = 0; c < 3; ++c)
    for (size_t j = 0; j < 3; ++j) {
      a[3 * c + j] = motion[j]->rotation[c];
      // Each rotation gets its own bias, the midpoint of the captures on either side, so slow
      // drift over the session does not end up in the scale. With 0.01 before and 0.03 after, 0.02
      // is used.
      b[3 * c + j] = (motion[j]->bias_before[c] + motion[j]->bias_after[c]) * 0.5;
    }
  // Indices 0, 4 and 8 are the diagonal, so the product of b and t multiplies column j by the
  // duration of rotation j.
  for (size_t j = 0; j < 3; ++j) t[4 * j] = motion[j]->rotation_time;
  LogMatrix("dut_angle = \n", a);
  LogMatrix("dut_bias = \n", b);
  LogMatrix("rotation_time= \n", t);
  // A rotation time of zero marks a record whose rotation is an angular rate and not an angle. The
  // two need different bias corrections, so all three records must be of one kind.
  size_t zero_times = 0;
  for (size_t j = 0; j < 3; ++j) zero_times += motion[j]->rotation_time == 0.0 ? 1 : 0;
  if (zero_times != 0 && zero_times != 3) {
    yol::log(yol::LOG_ERROR, "Mixed input of rotation angle and angular rate from previous phases");
    return out;
  }
  // Rates lose the bias directly. Angles lose what the bias adds up to over the rotation: a bias
  // of 0.02 during 5 seconds takes 0.1 off the angle.
  if (zero_times == 3) {
    for (size_t k = 0; k < 9; ++k) a[k] = a[k] - b[k];
    LogMatrix("dut_angle = dut_angle - dut_bias = \n", a);
  } else {
    const Matrix bt = Multiply(b, t);
    for (size_t k = 0; k < 9; ++k) a[k] = a[k] - bt[k];
    LogMatrix("dut_angle = dut_angle - dut_bias * rotation_time = \n", a);
  }
  Matrix inverse_ref;
  const bool ref_ok = Invert(in.ref, &inverse_ref);
  // Solved as for the accelerometer: the corrected matrix equals S times the reference, and the
  // scale is the inverse of S. A singular matrix in either step leaves the output invalid.
  const Matrix s = Multiply(a, inverse_ref);
  LogMatrix("scale = dut_angle / ref = \n", s);
  const bool s_ok = Invert(s, &out.scale);
  LogMatrix("scale = 1 / scale = \n", out.scale);
  LogBias("bias = bias / scale = \n", out.bias);
  out.valid = ref_ok && s_ok;
  return out;
}

// Reads the stored records, solves both sensors, then writes the accelerometer and after it the
// gyroscope. A dry run computes and prints the same but skips both registry updates.
int ImuMultipointCalibrator::Solve2019() {
  const std::vector<CalibrationInfo> records = ReadCalibrationInfoListFromFile(kDataFile);
  bool well_formed = records.size() >= kRecordsNeeded;
  // One malformed record rejects the whole file, even when the remaining ones would be enough.
  for (const CalibrationInfo& r : records) well_formed = well_formed && r.well_formed;
  if (!well_formed) {
    yol::log(yol::LOG_ERROR, "Calibration input is invalid.");
    return kErrInvalid;
  }
  yol::log(yol::LOG_DEBUG, "Calibration Info:");
  for (const CalibrationInfo& r : records) yol::log(yol::LOG_DEBUG, " %s", r.ToString().c_str());

  const AccelCalibrationInput accel_in = GenerateAccelCalibrationInput(records);
  if (!accel_in.valid) {
    yol::log(yol::LOG_ERROR, "Cannot extract accel calibration input.");
    return kErrInvalid;
  }
  yol::log(yol::LOG_INFO, "%s", accel_in.ToString().c_str());
  const AccelCalibrationOutput accel_out = CalibrateAccel2019(accel_in);
  if (!accel_out.valid) {
    yol::log(yol::LOG_ERROR, "Failed to compute accel calibration output.");
    return kErrInvalid;
  }
  yol::log(yol::LOG_INFO, "%s", accel_out.ToString().c_str());
  // Shared by both sensors. It is called before write_accel in either case, so neither registry
  // group has been touched when it returns.
  auto not_finite = []() {
    yol::log(yol::LOG_ERROR, "Computed calibration is not a finite number");
    return kErrInvalid;
  };
  // Neither printed for the station nor written.
  if (!Finite(accel_out.scale, accel_out.bias)) return not_finite();
  PrintScaleAndBiasForFactoryScript("ACCEL", accel_out.scale, accel_out.bias);

  // Called from three places below, and each of them must run it at most once per solution. On a
  // dry run it reports success without writing, so callers need no check of their own.
  auto write_accel = [&]() {
    if (dry_run) return 0;
    int rc = UpdateAccelRegistry(accel_out);
    if (rc != 0) yol::log(yol::LOG_ERROR, "Failed to write accel calibration output to regsitry");
    return rc;
  };

  // The gyroscope is solved before the accelerometer is written, so that a
  // solution that is not a number leaves both groups as they were. A
  // gyroscope that cannot be solved at all still leaves the accelerometer
  // written.
  const GyroCalibrationInput gyro_in = GenerateGyroCalibrationInput(records);
  if (!gyro_in.valid) {
    yol::log(yol::LOG_ERROR, "Cannot extract gyro calibration input.");
    int rc = write_accel();
    // A registry error takes precedence over the invalid input, but the run never reports success
    // here, even when the accelerometer was written.
    return rc != 0 ? rc : kErrInvalid;
  }
  yol::log(yol::LOG_INFO, "%s", gyro_in.ToString().c_str());
  const GyroCalibrationOutput gyro_out = CalibrateGyro2019(gyro_in);
  if (!gyro_out.valid) {
    yol::log(yol::LOG_ERROR, "Failed to compute gyro calibration output.");
    int rc = write_accel();
    return rc != 0 ? rc : kErrInvalid;
  }
  if (!Finite(gyro_out.scale, gyro_out.bias)) return not_finite();
  // From here on both solutions are known to be finite. A failed accelerometer write ends the run
  // before the gyroscope is printed or written.
  int rc = write_accel();
  if (rc != 0) return rc;
  yol::log(yol::LOG_INFO, "%s", gyro_out.ToString().c_str());
  PrintScaleAndBiasForFactoryScript("GYRO", gyro_out.scale, gyro_out.bias);
  if (!dry_run) {
    rc = UpdateGyroRegistry(gyro_out);
    if (rc != 0) {
      yol::log(yol::LOG_ERROR, "Failed to write gyro calibration output to regsitry");
      return rc;
    }
  }
  // Sent on a dry run too.
  NotifyCompleted({accel_suid, gyro_suid});
  return 0;
}

// Residual function for lmmin: for each position, gravity less the length of the corrected
// reading. Only the length is compared, so the device need not be aligned exactly with an axis.
// The first three parameters are scales and the last three biases, and the bias is subtracted
// before scaling.
void ImuMultipointCalibrator::AccelError(const double* par, int m, const void* data, double* fvec, int* /*stop_flag*/) {
  const ImuMultipointCalibrator* self = static_cast<const ImuMultipointCalibrator*>(data);
  const std::vector<SampleData>& positions = self->means.at(self->accel_suid);
  // For a reading of (0, 0, 10), scales of 1 and a z bias of 0.5, the length is 9.5; with gravity
  // at 9.8 the residual is 0.3. The fit drives the sum of the squared residuals down.
  const double g = self->gravity;
  for (int i = 0; i < m; ++i) {
    const SampleData& a = positions[static_cast<size_t>(i)];
    double sum = 0;
    for (size_t c = 0; c < 3; ++c) {
      const double v = par[c] * (static_cast<double>(a[c]) - par[3 + c]);
      sum += v * v;
    }
    fvec[i] = g - std::sqrt(sum);
  }
}

// Fits scale and bias to the measured positions, combines them with the calibration already in the
// registry, checks the result and writes it. All checks come before the first change to the group
// data.
int ImuMultipointCalibrator::CalibrateAccel() {
  yol::say("Computing accelerometer parameters...\n");
  const std::vector<SampleData>& positions = means[accel_suid];
  const size_t n = positions.size();
  if (n < kPositionsNeeded) {
    yol::log(yol::LOG_ERROR, "Only %zu of %d positions have been measured", n, static_cast<int>(kPositionsNeeded));
    yol::log(yol::LOG_WARNING, "Calibration is not complete");
    return kErrTooLittle;
  }
  // The group is read before the fit because the stored calibration is part of the result; without
  // it the new values cannot be computed.
  tarevo::registry::GroupUpdate update(connection, AccelGroup());
  int rc = update.Read();
  if (rc != 0) return rc;
  sns_registry_data_item* corr = yol::RegistryUtil::FindDataItem("corr_mat", &update.data());
  std::vector<float> prev_scale;
  if (corr) prev_scale = yol::RegistryUtil::GetRegistryMatrix(*Subgroup(corr), true);
  // An absent item leaves the vector empty, so one size test covers both a missing and a malformed
  // matrix. It also makes the indexing by axis further down valid.
  if (prev_scale.size() != 3) {
    yol::log(yol::LOG_ERROR, "Invalid registry; missing accel \"corr_mat\"");
    return kErrInvalid;
  }
  sns_registry_data_item* bias = yol::RegistryUtil::FindDataItem("bias", &update.data());
  std::vector<float> prev_bias;
  if (bias) prev_bias = yol::RegistryUtil::GetRegistryVector(*Subgroup(bias));
  if (prev_bias.size() != 3) {
    yol::log(yol::LOG_ERROR, "Invalid registry; missing accel \"bias\"");
    return kErrInvalid;
  }
  // An existing calibration only causes a warning; the run goes on and builds on it.
  if (prev_scale != std::vector<float>{1, 1, 1} || prev_bias != std::vector<float>{0, 0, 0}) {
    yol::log(yol::LOG_WARNING, "The accelerometer has an existing calibration%s",
             dry_run ? "" : " which may be overwritten");
    yol::log(yol::LOG_WARNING, "PREV_ACCEL_SCALE:%s", SampleData(prev_scale).format(14, 6).c_str());
    yol::log(yol::LOG_WARNING, "PREV_ACCEL_BiAS: %s", SampleData(prev_bias).format(14, 6).c_str());
  }

  // The search starts from no correction at all: scales of 1, biases of 0. lmmin replaces the
  // starting values with the fitted ones.
  double par[6] = {1, 1, 1, 0, 0, 0};
  lmmin(6, par, static_cast<int>(n), this, AccelError, &lm_control_double, nullptr);
  std::vector<float> new_scale(3), new_bias(3);
  for (size_t c = 0; c < 3; ++c) {
    // The readings already carry the stored correction, scale * (raw - bias). Applying the fit on
    // top gives the product of the scales, and a fitted bias that must be divided by the old scale
    // to return to raw units. With a stored scale of 2 and bias of 0.1, a fitted scale of 0.5 and
    // bias of 0.4 give a scale of 1 and a bias of 0.3.
    new_bias[c] = prev_bias[c] + static_cast<float>(par[3 + c]) / prev_scale[c];
    new_scale[c] = prev_scale[c] * static_cast<float>(par[c]);
  }
  yol::say("ACCEL_SCALE:%s\n", SampleData(new_scale).format(14, 6).c_str());
  yol::say("ACCEL_BIAS: %s\n", SampleData(new_bias).format(14, 6).c_str());
  // A limit of zero or less turns the check off. The values have been printed by now, so the
  // operator sees them even when they are refused.
  for (size_t c = 0; c < 3 && accel_scale_limit > 0; ++c) {
    if (std::fabs(new_scale[c]) > accel_scale_limit) {
      yol::log(yol::LOG_ERROR, "Accelerometer %c-axis scale is out of tolerance: |%.*f| > %.*f",
               static_cast<char>('x' + c), 6, static_cast<double>(new_scale[c]), 6,
               static_cast<double>(accel_scale_limit));
      return kErrInvalid;
    }
  }
  for (size_t c = 0; c < 3 && accel_bias_limit > 0; ++c) {
    if (std::fabs(new_bias[c]) > accel_bias_limit) {
      yol::log(yol::LOG_ERROR, "Accelerometer %c-axis bias is out of tolerance: |%.*f| > %.*f",
               static_cast<char>('x' + c), 6, static_cast<double>(new_bias[c]), 6,
               static_cast<double>(accel_bias_limit));
      return kErrInvalid;
    }
  }
  // Needed besides the limits: a NaN compares false with any limit and would slip through both
  // loops, and the limits may be turned off.
  if (!Finite(new_scale, new_bias)) {
    yol::log(yol::LOG_ERROR, "Computed calibration is not a finite number");
    return kErrInvalid;
  }
  if (SkipWriteOnDryRun()) return 0;
  yol::say("Writing accelerometer calibration to registry...\n");
  // corr and bias point into the data of update, so filling them here is what the write below
  // stores.
  yol::RegistryUtil::CreateRegistryMatrix(new_scale, Subgroup(corr));
  yol::RegistryUtil::CreateRegistryVector(new_bias, Subgroup(bias));
  update.SetFloat("mean_temp", MeanOf(means[temp_suid], 0));
  return update.WriteQuietly();
}

// Corrects the bias only; the gyroscope's corr_mat is neither read nor changed. The measured mean
// is taken as the remaining error of a device at rest.
int ImuMultipointCalibrator::CalibrateGyro() {
  yol::say("Computing gyroscope biases...\n");
  tarevo::registry::GroupUpdate update(connection, GyroGroup());
  int rc = update.Read();
  if (rc != 0) return rc;
  sns_registry_data_item* bias = yol::RegistryUtil::FindDataItem("bias", &update.data());
  std::vector<float> prev_bias;
  if (bias) prev_bias = yol::RegistryUtil::GetRegistryVector(*Subgroup(bias));
  if (prev_bias.size() != 3) {
    yol::log(yol::LOG_ERROR, "Invalid registry; missing gyro \"bias\"");
    return kErrInvalid;
  }
  if (prev_bias != std::vector<float>{0, 0, 0}) {
    yol::log(yol::LOG_WARNING, "The gyroscope has an existing calibration%s",
             dry_run ? "" : " which may be overwritten");
    yol::log(yol::LOG_WARNING, "PREV_GYRO_BIAS:%s", SampleData(prev_bias).format(14, 6).c_str());
  }
  const std::vector<SampleData>& gyro = means[gyro_suid];
  std::vector<float> new_bias(3);
  // The readings already have the stored bias removed, so the mean is added to it and does not
  // replace it: 0.02 stored and 0.003 measured give 0.023. Without any means MeanOf gives NaN,
  // which the finite check below refuses.
  for (size_t c = 0; c < 3; ++c) new_bias[c] = prev_bias[c] + MeanOf(gyro, c);
  yol::say(" GYRO_BIAS: %s\n", SampleData(new_bias).format(14, 6).c_str());
  // Tests the combined bias, not just the newly measured part, so repeated runs cannot creep past
  // the limit. Zero or less disables the check.
  for (size_t c = 0; c < 3 && gyro_bias_limit > 0; ++c) {
    if (std::fabs(new_bias[c]) > gyro_bias_limit) {
      yol::log(yol::LOG_ERROR, "Gyroscope %c-axis bias is out of tolerance: |%.*f| > %.*f", static_cast<char>('x' + c),
               6, static_cast<double>(new_bias[c]), 6, static_cast<double>(gyro_bias_limit));
      return kErrInvalid;
    }
  }
  if (!Finite(new_bias)) {
    yol::log(yol::LOG_ERROR, "Computed calibration is not a finite number");
    return kErrInvalid;
  }
  if (SkipWriteOnDryRun()) return 0;
  yol::say("Writing gyroscope calibration to registry...\n");
  yol::RegistryUtil::CreateRegistryVector(new_bias, Subgroup(bias));
  update.SetFloat("mean_temp", MeanOf(means[temp_suid], 0));
  return update.WriteQuietly();
}
