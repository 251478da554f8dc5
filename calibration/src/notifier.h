#pragma once
// Tells sensors that their calibration changed and waits for their
// acknowledgements.
#include <set>

#include "yol/yol.h"

class Notifier : public yol::Client {
 public:
  explicit Notifier(yol::Connection* connection);
  ~Notifier() override;

  void OnEvent(const sns_client_event_msg& msg) override;

  // 0 when every sensor acknowledged within 3 s, -110 on time-out, or the
  // send code.
  int NotifyCalibrationCompleted(const std::set<yol::SensorUid>& uids);
  int NotifyCalibrationCompleted(const yol::SensorUid& uid);

 private:
  std::set<yol::SensorUid> pending;
};
