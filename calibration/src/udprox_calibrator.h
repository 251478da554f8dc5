#pragma once
// "prox" on device types 3-5: the under-display proximity sensor. Samples
// its raw stream, runs its POFFSET calibration, switches its offset range
// extension (ORE), and calibrates the emitter's pulse number ("ppulse") or
// pulse current ("pldrive") against a PDATA target.
#include <string>

#include "calibrator.h"

class UdProxCalibrator : public Calibrator {
 public:
  explicit UdProxCalibrator(yol::Connection* connection);

  int Run(const Arguments& arguments) override;
  void OnEvent(const sns_client_event_msg& msg) override;
  // True once num_samples samples were taken. Library thread, mutex held.
  bool OnProxEvent(const sns_proximity_event& event, uint64_t timestamp);

  int ParseArgs(const Arguments& arguments);
  int LookupSuid();
  int Reset(const Arguments& arguments);
  int PulseCalibrate();
  int PldriveCalibrate();
  int UpdateRegistry();

 private:
  enum Mode {
    kNone = 0,
    kSample = 1,
    kPoffset = 2,
    kPoffsetDisable = 3,
    kPoffsetEnable = 4,
    kPpulse = 5,
    kPldrive = 6,
    kOre = 7,
    kOreDisable = 8,
    kOreEnable = 9,
  };

  std::string GroupName() const;
  // The vendor request (770 or 772) and its answer, within 3 s.
  int SendVendorRequest(uint32_t msg_id, const std::string& payload, const char* failure);
  // The timed collection of the calibrations; logs a time-out.
  int Collect(bool print);

  float range_max = 5.0f;
  int mode = kNone;
  float pulse_number = -1;
  float pulse_length = -1;
  float pdata_target = -1;
  int samples_taken = 0;
  int num_samples = 10;
  float adc_sum = 0;
  float ore_sum = 0;
  float poffset_sum = 0;
  std::string package_name;
  yol::SensorUid prox_suid;
  bool first_seen = false;
  bool write = false;
};
