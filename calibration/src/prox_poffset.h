#pragma once
// "prox" on device types 1 and 2: samples the proximity sensor, optionally
// after a POFFSET calibration that leaves automatic calibration off or on.
#include <string>

#include "calibrator.h"

class ProxPoffset : public Calibrator {
 public:
  explicit ProxPoffset(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  void OnEvent(const sns_client_event_msg& msg) override;
  // True once num_samples samples were printed. Library thread, mutex held.
  bool OnProxEvent(const sns_proximity_event& event, uint64_t timestamp);

 private:
  enum Mode { kNone = 0, kSample = 1, kPoffset = 2, kPoffsetDisable = 3, kPoffsetEnable = 4 };

  int ParseArgs(const Arguments& arguments);
  int LookupSuid();

  float range_max = 5.0f;
  int mode = kNone;
  int samples_taken = 0;
  int num_samples = 5;
  float adc_sum = 0;
  std::string package_name;
  yol::SensorUid prox_suid;
};
