#pragma once
// "imu-multipoint": accelerometer and gyroscope calibration over several
// runs, one per position or motion of the phone; the last run solves.
//
// Device types 1, 3, 4 and 5 run the 2019 flow (per-phase text records,
// closed-form solvers); 0 and 2 the six-position flow (binary records of
// means, least-squares accelerometer fit, averaged gyroscope bias).
#include <array>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "calibrator.h"
#include "matrix.h"

class ImuMultipointCalibrator : public Calibrator {
 public:
  using Vector3 = std::array<double, 3>;

  // What one run of the 2019 flow keeps of its phase.
  struct CalibrationInfo {
    CalibrationInfo() = default;
    // One line of the intermediate file.
    explicit CalibrationInfo(const std::string& line);
    std::string ToString() const;

    int status = 0;
    std::string phase;
    Vector3 accel_mean{};
    Vector3 gyro_mean{};
    double temp_mean = 0;
    double rotation_integration_time = 0;
    Vector3 rotation_integration{};
    // False when the line did not hold a phase and 11 finite numbers.
    bool well_formed = true;
  };

  struct AccelCalibrationInput {
    struct StationaryContext {
      double temp = 0;
      Vector3 mean{};
    };
    std::string ToString() const;
    bool valid = false;
    Matrix3by3<double> ref;
    std::unordered_map<std::string, StationaryContext> stationary;
  };

  struct GyroCalibrationInput {
    struct MotionContext {
      double temp = 0;
      Vector3 bias_before{};
      Vector3 bias_after{};
      double rotation_time = 0;
      Vector3 rotation{};
    };
    std::string ToString() const;
    bool valid = false;
    std::unordered_map<std::string, Vector3> stationary;
    Matrix3by3<double> ref;
    std::unordered_map<std::string, MotionContext> motion;
  };

  struct CalibrationOutput {
    bool valid = false;
    double mean_temp = 0;
    Matrix3by3<double> scale;
    Vector3 bias{};
  };
  struct AccelCalibrationOutput : CalibrationOutput {
    std::string ToString() const;
  };
  struct GyroCalibrationOutput : CalibrationOutput {
    std::string ToString() const;
  };

  explicit ImuMultipointCalibrator(yol::Connection* connection);
  ~ImuMultipointCalibrator() override;

  int Run(const Arguments& arguments) override;
  bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) override;

  // lmmin's evaluation callback: data is the calibrator, m the positions.
  static void AccelError(const double* par, int m, const void* data, double* fvec, int* stop_flag);

 private:
  int ParseArgs(const Arguments& arguments);
  int LookupSuids();
  int Calibrate();
  bool Is2019Flow() const;

  // Collection checks.
  int VerifyPosition();
  bool ValidateStationaryAccel(const SampleData& accel_mean);
  int CleanData();
  int VerifyStandardDeviations();
  SampleData GetAccelMean();
  SampleData GetGyroMean();
  SampleData GetTempMean();
  SampleData GetMean(const yol::SensorUid& uid);

  // Records and the intermediate file (paths as the phone names them).
  CalibrationInfo GenerateCalibrationInfo();
  bool IntegrateRotation(const std::list<Sample>& gyro, SampleData* rotation, double* time);
  bool SteadyRotationRate(const std::list<Sample>& gyro, SampleData* rotation, double* time);
  int AppendCalibrationInfoToFile(const CalibrationInfo& info, const char* path);
  std::vector<CalibrationInfo> ReadCalibrationInfoListFromFile(const char* path);
  int AppendMultipointData();
  int ReadMultipointData();

  // 2019 flow.
  int Solve2019();
  AccelCalibrationInput GenerateAccelCalibrationInput(const std::vector<CalibrationInfo>& records);
  AccelCalibrationOutput CalibrateAccel2019(const AccelCalibrationInput& in);
  GyroCalibrationInput GenerateGyroCalibrationInput(const std::vector<CalibrationInfo>& records);
  GyroCalibrationOutput CalibrateGyro2019(const GyroCalibrationInput& in);

  // Six-position flow.
  int CalibrateAccel();
  int CalibrateGyro();

  // Registry groups.
  int Reset();
  int UpdateAccelRegistry(const AccelCalibrationOutput& out);
  int UpdateGyroRegistry(const GyroCalibrationOutput& out);
  std::string AccelGroup() const;
  std::string GyroGroup() const;

  std::string phase;
  float gravity;
  float accel_bias_limit;
  float accel_scale_limit;
  float accel_stdev_limit;
  float gyro_bias_limit;
  float gyro_stdev_limit;
  std::map<yol::SensorUid, std::vector<SampleData>> means;
  int seconds;
  std::string package_name;
  int step;
  yol::SensorUid accel_suid;
  yol::SensorUid gyro_suid;
  yol::SensorUid temp_suid;
  Matrix3by3<double> accel_ref;
  Matrix3by3<double> gyro_ref;
  bool use_gyro_rate;
  float gyro_const_rate_window;
};

// Removes, pass after pass, the samples further than threshold standard
// deviations from the mean on any axis; -22 when more than 10 went.
int RemoveOutliers(std::list<Sample>* samples, int passes, int threshold);

// "[ a, b, c ]" after prefix; an empty list gives "[empty]".
std::string ArrayToString(const std::vector<float>& values, const std::string& prefix);
std::string ArrayToString(const std::array<double, 3>& values, const std::string& prefix);
std::string ArrayToString(const SampleData& values, const std::string& prefix);

// Removes the intermediate file: 0, or -1 when it exists and cannot be removed.
int ClearIntermediateFiles();

// The ACCEL/GYRO lines the station script reads.
void PrintScaleAndBiasForFactoryScript(const std::string& name, const Matrix3by3<double>& scale,
                                       const std::array<double, 3>& bias);
