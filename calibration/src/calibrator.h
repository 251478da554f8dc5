#pragma once
// Base of every tarevo command: a hub client that streams samples from the
// sensors of its table and hands them to the main thread.
#include <getopt.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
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

  // What option parsing gives once -h has printed the full usage: the
  // command ends there with success.
  static constexpr int kHelpShown = 1;

  virtual int Run(const Arguments& arguments) = 0;
  // True once the collection is complete. Runs on the library thread with
  // `mutex` held.
  virtual bool OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event);

  void CopyGlobalOptions(const Arguments& arguments);
  bool DeviceHasMagTemp() const;
  void SetSensorInfo(const yol::SensorUid& uid, const std::string& name, float rate_hz);
  int LookupSuidsByName(const std::vector<std::string>& datatypes, std::map<std::string, yol::SensorUid>* suids,
                        std::string* package_name, sns_std_sensor_stream_type stream_type);
  static void SensorNameToPackageName(std::string* name);
  std::vector<std::string> GetAllConfigRequests();
  int CollectSamples(std::chrono::seconds duration, bool print);
  int CollectSamples(std::chrono::milliseconds duration, bool print);
  void DisableAllSensors();
  void PrintSamples();
  void PrintUsage(bool brief);

  // Walks the command's options from the start (glibc then permutes, so
  // options may follow the arguments). -h prints the full usage and gives
  // kHelpShown; an unknown option or a missing value is an error; every
  // other option goes to `handle`, and its non-zero result ends the walk.
  int ParseOptions(const Arguments& arguments, const char* optstring,
                   const std::function<int(int option, const char* value)>& handle);
  // The same with a long-option table (getopt_long's, null-terminated).
  int ParseOptions(const Arguments& arguments, const char* optstring, const option* long_options,
                   const std::function<int(int option, const char* value)>& handle);
  // Logs `message` as an error, prints the brief usage and gives kErrInvalid.
  int UsageError(const char* message);
  // A positive integer option value, else UsageError(message).
  int ParsePositiveInt(const char* value, const char* message, int* out);
  void WarnExtraArguments(const Arguments& arguments, int first);

  // The first streaming sensor of `datatype` and the package it names;
  // `failure` is logged when there is none.
  int FindStreamingSensor(const std::string& datatype, const char* searching, const char* failure, yol::SensorUid* uid,
                          std::string* package);

  // The factory-test request makes the sensor take up the calibration just
  // written; without it only a reboot does.
  int NotifyCalibrated(const yol::SensorUid& uid, const char* notifying, const char* failure);
  int NotifyReset(const yol::SensorUid& uid);
  // The calibration-completed notice through a Notifier; a sensor that does
  // not acknowledge gets the two reboot warnings and the run still succeeds.
  void NotifyCompleted(const std::set<yol::SensorUid>& uids);

  // On a dry run prints "Skipping registry write due to dry run." and gives
  // true: the command then reports success without writing or notifying.
  bool SkipWriteOnDryRun() const;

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
