#pragma once
// "baro": the bias that makes the barometer read a reference pressure.
#include <string>

#include "calibrator.h"

class BaroCalibrator : public Calibrator {
 public:
  explicit BaroCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;

 private:
  int ParseArgs(const Arguments& arguments);
  int LookupSuids();
  int Calibrate();
  int Reset();
  std::string GroupName() const;

  float reference_pressure = -1;
  float limit = -1;
  int seconds = 2;
  std::string package;
  yol::SensorUid pressure_uid;
  yol::SensorUid temperature_uid;
  bool raw = false;
};
