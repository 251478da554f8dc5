#pragma once
// Extension point for sensors whose behaviour needs state beyond the
// description (a bus, register files, ...). A description names a model
// with `model: "<name>"`; add the model's factory to the table in
// sensor_model.cpp and put the model itself in a source file of its own.
#include <memory>
#include <string>

#include "hub.h"
#include "sns_std_sensor.pb.h"

namespace yolsim {

class SensorModel {
 public:
  virtual ~SensorModel() = default;
  // Every request the sensor receives, after its scripted replies were
  // queued (scripted: some rule matched). Return true when the model
  // answered it; the built-in handling is then skipped. Runs with the hub
  // lock held: use hub.Send / hub.AddEvent, never block.
  virtual bool OnRequest(Hub& hub, Hub::SensorState& sensor, uint64_t client, const sns_client_request_msg& req,
                         bool scripted) = 0;
  // Every standard sample the sensor streams, after the description's
  // calibration was applied; hub lock held.
  virtual void OnSample(Hub::SensorState& sensor, sns_std_sensor_event* event) {
    (void)sensor;
    (void)event;
  }
  // Every other event of a streamed envelope (a sensor's own sample event,
  // say), with its payload as described; hub lock held.
  virtual void OnScriptEvent(Hub::SensorState& sensor, sns_client_event_msg_sns_client_event* event) {
    (void)sensor;
    (void)event;
  }
  // Decoded payload for the journal; "" lets the hub decide.
  virtual std::string Summarize(const sns_client_request_msg& req) {
    (void)req;
    return std::string();
  }
};

// The sensor name cut at its first blank, else its first underscore,
// lower-cased: the prefix of the sensor's registry groups.
std::string PackageOf(const std::string& sensor_name);

// Null for an unknown name.
std::unique_ptr<SensorModel> MakeSensorModel(const std::string& name);

}  // namespace yolsim
