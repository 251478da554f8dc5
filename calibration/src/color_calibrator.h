/*
 * Declares a calibrator whose Run chooses between collecting, fitting, verifying and resetting,
 * with the private steps sharing the options, sensor ids and package name kept in its fields.
 */
#pragma once
// "color": the colour light sensor's infrared crosstalk, lux scales and
// CCT models from steps under known lamps (device type 1).
#include <string>
#include <vector>

#include "calibrator.h"

class ColorCalibrator : public Calibrator {
 public:
  explicit ColorCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) override;

 private:
  int ParseArgs(const Arguments& arguments);
  int FindSensors();
  int CollectData();
  int Calibrate();
  int Verify();
  int Reset();
  int SaveData(const SampleData& record);
  int LoadData(std::vector<SampleData>* records);
  int UnbatchAls();
  int UnbatchColor();
  std::string AlsGroup() const;
  std::string ColorGroup() const;

  yol::SensorUid als_suid;
  bool clear_data = false;
  bool clear_data_only = false;
  yol::SensorUid color_suid;
  float cct_ref = -1;
  // Negative means not given; ParseArgs replaces it with the argument or 0.
  float lux_ref = -1;
  int sample_count = 10;
  // Set by FindSensors and used as the start of both registry group names.
  std::string package_name;
  float percent = 0;
  bool write = false;
  bool write_only = false;
};
