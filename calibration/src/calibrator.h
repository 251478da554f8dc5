#pragma once
// Base of every tarevo command: a hub client that streams samples from the
// sensors of its table and hands them to the main thread.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "sample.h"
#include "yol/yol.h"

class Calibrator : public yol::Client {
 public:
  // The global options of one run.
  struct Arguments {
    int device_type = 0;
    bool dry_run = false;
    bool quiet = false;
    bool reset = false;
    std::string command;
    int argc = 0;
    char** argv = nullptr;  // argv[0] is the command word

    // 0-5, or 6 when the code name is unknown.
    static int DeviceNameToDeviceType(const std::string& name);
  };

  struct SensorInfo {
    std::string name;
    float rate = 0;
  };

  Calibrator(yol::Connection* connection, const char* usage, const char* options);
  ~Calibrator() override;

  void OnEvent(const sns_client_event_msg& msg) override;
  void OnReconnect() override;

  virtual int Run(const Arguments& arguments) = 0;
  // True once the collection is complete. Runs on the library thread with
  // `mutex` held.
  virtual bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp,
                             const sns_std_sensor_event& event);

  void CopyGlobalOptions(const Arguments& arguments);
  bool DeviceHasMagTemp() const;
  void SetSensorInfo(const yol::SensorUid& uid, const std::string& name, float rate_hz);
  int LookupSuidsByName(const std::vector<std::string>& datatypes,
                        std::map<std::string, yol::SensorUid>* suids, std::string* package_name,
                        sns_std_sensor_stream_type stream_type);
  static void SensorNameToPackageName(std::string* name);
  std::vector<std::string> GetAllConfigRequests();
  int CollectSamples(std::chrono::seconds duration, bool print);
  int CollectSamples(std::chrono::milliseconds duration, bool print);
  void DisableAllSensors();
  void PrintSamples();
  void PrintUsage(bool brief);

 protected:
  bool dry_run;
  bool quiet;
  int device_type;
  std::map<yol::SensorUid, std::list<Sample>> samples;
  std::map<yol::SensorUid, SensorInfo> sensors;
  uint32_t retries;
  const char* const usage;
  const char* const options;
};
