#pragma once
// "prox" on device type 0: the near or far threshold from the mean raw
// proximity value, the other threshold kept at least MIN_DIFF away.
#include <string>

#include "calibrator.h"

class ProxCalibrator : public Calibrator {
 public:
  explicit ProxCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  void OnEvent(const sns_client_event_msg& msg) override;

 private:
  int ParseArgs(const Arguments& arguments);
  int LookupSuid();
  int Calibrate();
  int Reset();
  std::string GroupName() const;

  float range_max = 5.0f;
  bool near = true;
  int num_samples = 10;
  std::string package_name;
  yol::SensorUid prox_suid;
};
