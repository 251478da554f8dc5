#pragma once
// Streams samples of the configured sensors, prints each one and sums them
// up when the stream ends.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "yol/yol.h"

class SensorStreamer : public yol::Client {
 public:
  struct SensorConfig {
    std::string datatype;
    std::string display_name;
    bool passive = false;
    uint32_t sample_limit = 0;
    float rate = 0;
    int stream_type = 0;
    char type_letter = 's';
    int64_t first_timestamp = -1;
    int64_t last_timestamp = -1;
    uint32_t count = 0;
    std::vector<double> sums;
    std::vector<double> sums_of_squares;
  };

  explicit SensorStreamer(yol::Connection* connection);

  void OnEvent(const sns_client_event_msg& envelope) override;

  void SetMinimumAccuracy(int level) { min_accuracy = level; }
  void SetSampleLimit(uint32_t samples);
  void SetSampleRate(float rate) { config_template.rate = rate > 0 ? rate : 0; }
  void SetShowTimestampDiffs() { show_diffs = true; }
  void SetStreamType(char letter);
  void SetTimeLimit(unsigned seconds) { time_limit = seconds; }
  void SetPassive() { config_template.passive = true; }

  // Resolves the selector and stores a configuration for its sensor.
  int AddSensor(const std::string& selector);
  // Runs the stream to its end and prints the summary.
  int Stream();

 private:
  int WaitForSignal(const std::vector<std::string>& requests);
  bool AnySampleLimit() const;
  void PrintSummary(int64_t start, int64_t end);

  int min_accuracy = 0;
  bool limit_set = false;
  bool show_diffs = false;
  unsigned time_limit = 0;
  SensorConfig config_template;
  std::map<yol::SensorUid, SensorConfig> configs;
  bool limit_reached = false;  // guarded by mutex
};
