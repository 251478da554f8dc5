#pragma once
// "als" on device types 3-5: the light sensor sits under the display, so one
// run is one step of a multi-run procedure (records kept in a data file) or
// one setting of the sensor, chosen by the mode word.
#include <functional>
#include <set>
#include <string>

#include "calibrator.h"
#include "registry.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

class UdAlsCalibrator : public Calibrator {
 public:
  enum Mode : int32_t {
    TRIGGER = 0,
    TRIGGER_DISABLE = 1,
    TRIGGER_ENABLE = 2,
    AUTOGAIN = 3,
    AUTOGAIN_DISABLE = 4,
    AUTOGAIN_ENABLE = 5,
    CALDELAY = 6,
    CALDELAY_TE2 = 7,
    LUX = 8,
    CALGAIN = 9,
    CALGAIN_IR = 10,
    PWM = 11,
    SAMPLE = 12,
    PATTERN = 13,
    DELAY = 14,
    GAIN = 15,
    GAIN_ITIME = 16,
    ITIME = 17,
    ITIME_GAIN = 18,
    SET_TE2 = 19,
  };

  explicit UdAlsCalibrator(yol::Connection* connection);

  void OnEvent(const sns_client_event_msg& msg) override;
  int Run(const Arguments& arguments) override;
  bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) override;

 private:
  int ParseArgs(const Arguments& arguments);
  // One positional argument in the current mode; *i may skip the next one.
  int TakeArgument(const Arguments& arguments, int* i);
  int CheckFinalMode();
  int CheckScan(float start, float end, float step);
  int LookupSuid();
  int RunMode();

  // Sends one vendor request and waits for its answer: 0, -5 when the
  // sensor answered with a failure, the malformed-data code, -110, or the
  // library's send error.
  int Exchange(uint32_t msg_id, const google::protobuf::MessageLite& payload);
  int SettingMode();
  // Mode request of the calgain and pwm steps.
  int StepRequest();

  // Collection and data files.
  int CollectData(const char* csv_path);
  int CollectDelayCalData(const char* csv_path);
  int Collect(const char* csv_path, bool delay_rows);
  int SaveData(const SampleData& mean);
  int LoadData(std::vector<SampleData>* records);
  int SaveDataToCsv(const char* path, const SampleData& values);
  int SaveDelayDataToCsv(const char* path, const SampleData& values);
  int RemoveDataFile();
  // Truncates a CSV file to its header line; false when it cannot be opened.
  static bool StartCsv(const char* path, const char* header);
  // With -r the first write of the run to a file starts it afresh.
  bool FirstClearingWrite(const std::string& path);
  void PrintMeans(const SampleData& mean);
  float StepDelay() const;

  // The lux mode and the operations of the calibration procedures.
  int LuxMode();
  int Reset(const Arguments& arguments);
  int CalibrateLux();
  int Verify();
  int DelayMode();
  int SetAlsDelayAndCollectData(float step_delay, const char* csv_path);
  int DelayCalibrate();
  int SetTe2(int rising, int falling);
  int GainCalibrate();
  int IRGainCalibrate();
  int PwmCalibrate();
  int ScreenPatternCalibrate();
  // Fewer than two records fail with `insufficient` logged.
  int LoadRecords(std::vector<SampleData>* records, const char* insufficient);
  std::string GroupName() const;
  // The write-out the calibrations end with: dry run, read, `set` the items
  // (the version rule by name), "Writing registry...", then `report`,
  // write, notice, status line.
  int WriteOut(const std::function<void(tarevo::registry::GroupUpdate&)>& set, const std::function<void()>& report);
  // Writes the group and tells the sensor; the status line follows either
  // way ("Writing registry..." is printed before).
  int WriteAndNotify(tarevo::registry::GroupUpdate& update);
  static int Failed(int rc);

  bool clear_data;
  bool clear_data_only;
  bool skip_correction = false;
  float brightness = -1.0f;
  float delay = -1.0f;
  float delay_end = -1.0f;
  float delay_start = -1.0f;
  float delay_step = -1.0f;
  int32_t gain = -1;
  float itime = -1.0f;
  int32_t mode = LUX;
  float cct_ref = -1.0f;
  float lux_ref = -1.0f;
  int32_t sample_count = 10;
  std::string pattern_color;
  std::string package_name;
  yol::SensorUid suid;
  float percent = 0.0f;
  bool write;
  bool write_only;
  bool first_sample_skipped;
  std::string display_color;
  float te2_delay = -1.0f;
  float te2_end = -1.0f;
  float te2_start = -1.0f;
  float te2_step = -1.0f;
  int32_t rising_edge = -1;
  int32_t falling_edge = -1;

  // Data files already written in this run (the -r rule).
  std::set<std::string> started_files;
};
