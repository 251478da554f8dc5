#pragma once
// "als" on device types 0-2: scales the ambient light sensor so that it
// reads a reference illuminance.
#include <string>

#include "calibrator.h"

class AlsCalibrator : public Calibrator {
 public:
  explicit AlsCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) override;

 private:
  int ParseArgs(const Arguments& arguments);
  int LookupSuid();
  int Calibrate();
  int Verify();
  int Reset();
  std::string GroupName() const;
  // Collects sample_count samples, applies the correction and prints them.
  int Collect(float correction);

  bool skip_correction = false;
  float reference_lux = -1;
  int sample_count = 5;
  std::string package;
  yol::SensorUid uid;
  float percent = 0;
};
