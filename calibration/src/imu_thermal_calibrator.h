#pragma once
// "imu-thermal": the accelerometer's and gyroscope's drift with
// temperature while the phone warms up, written as per-axis slopes
// ("scale") and intercepts ("bias"); the magnetometer and barometer are
// only correlated and printed.
#include <map>
#include <vector>

#include "calibrator.h"

class ImuThermalCalibrator : public Calibrator {
 public:
  explicit ImuThermalCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) override;

 private:
  int Reset();
  int ParseArgs(const Arguments& arguments);
  int LookupSuids();
  int Calibrate();
  int ValidateTemperatures();
  int CalibrateSensor(const yol::SensorUid& uid);

  void InterpolateTemperature(const yol::SensorUid& sensor, const yol::SensorUid& temperature);
  int CorrelateTemperature(const yol::SensorUid& sensor, const yol::SensorUid& temperature, const char* name,
                           SampleData* scale, SampleData* bias);
  int DetectBumpsByTime();
  int DetectBumpsByTemperature();
  void PrintScaleAndBias(const char* name, const SampleData& scale, const SampleData& bias);

  const char* SensorName(const yol::SensorUid& uid) const;
  // Device types whose IMU events carry the raw axes as values 4-6.
  bool RawImu() const;

  int bump_bsize = 50;
  float bump_tbrng = 0.1f;
  float bump_thold = 0.01f;
  bool no_validate_temp = false;
  int seconds = -1;
  bool use_old_bump = false;
  yol::SensorUid accel_suid;
  yol::SensorUid gyro_suid;
  yol::SensorUid imu_temp_suid;
  yol::SensorUid mag_suid;
  yol::SensorUid mag_temp_suid;
  yol::SensorUid baro_suid;
  yol::SensorUid baro_temp_suid;
  std::map<yol::SensorUid, std::vector<float>> interpolated_temps;
};
