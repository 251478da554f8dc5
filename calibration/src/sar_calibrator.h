#pragma once
// "sar": the SAR sensor measures its own offset compensation; the offsets
// plus a margin become its maximum offsets in the registry.
#include <string>

#include "calibrator.h"

class SarCalibrator : public Calibrator {
 public:
  explicit SarCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  void OnEvent(const sns_client_event_msg& msg) override;

 private:
  int ParseArgs(const Arguments& arguments);
  int LookupSuid();
  int Calibrate();
  int Reset();
  std::string GroupName() const;

  int hardware_id = 0;
  float top_offset = 0;
  float bottom_offset = 0;
  std::string package;
  yol::SensorUid uid;
};
