#pragma once
// "mag": the magnetometer's hard-iron bias, from the field measured in a
// known reference field.
#include <string>
#include <vector>

#include "calibrator.h"

class MagCalibrator : public Calibrator {
 public:
  explicit MagCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) override;

  int Reset();
  int ParseArgs(const Arguments& arguments);
  int LookupSuids();
  int Calibrate();

 private:
  std::string GroupName() const;

  float limit = 0;
  std::vector<float> reference;
  int seconds = 2;
  std::string package_name;
  bool raw = false;
  yol::SensorUid mag_suid;
  yol::SensorUid mag_temp_suid;
};
