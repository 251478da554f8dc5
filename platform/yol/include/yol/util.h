#pragma once
#include <string>
#include <utility>
#include <vector>

#include "sns_registry.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"
#include "yol/client.h"

namespace yol {

// Utility clients: each call sends one request on the connection and waits
// for its answer (at most kUtilTimeout); -110 when none came.
constexpr std::chrono::milliseconds kUtilTimeout{2000};

// Sensor UIDs by data type.
class SuidUtil : public Client {
 public:
  explicit SuidUtil(Connection* connection);
  // 0 and the UIDs of that data type in the hub's order (possibly none);
  // the empty data type asks for every sensor.
  int Lookup(const std::string& datatype, std::vector<SensorUid>* uids);
  void OnEvent(const sns_client_event_msg& msg) override;

 private:
  std::string datatype_;
  std::vector<SensorUid> found_;
};

// Sensor attributes and their readers. Each reader returns 0 and the value
// when the attribute is present (and of the expected kind), else -2.
class AttrUtil : public Client {
 public:
  explicit AttrUtil(Connection* connection);
  // 0 when the attributes of uid were loaded into *attrs.
  int LoadAttributes(const SensorUid& uid, sns_std_attr_event* attrs);
  void OnEvent(const sns_client_event_msg& msg) override;

  static int GetName(const sns_std_attr_event& a, std::string* out);
  static int GetDisplayName(const sns_std_attr_event& a, std::string* out);
  static int GetDatatype(const sns_std_attr_event& a, std::string* out);
  static int GetVendor(const sns_std_attr_event& a, std::string* out);
  static int GetStreamType(const sns_std_attr_event& a, sns_std_sensor_stream_type* out);
  static int GetSensorIndex(const sns_std_attr_event& a, int32_t* out);  // HW_ID
  static int GetRates(const sns_std_attr_event& a, std::vector<float>* out);
  static int GetPhysicalSensor(const sns_std_attr_event& a, bool* out);
  static int GetActiveCurrent(const sns_std_attr_event& a, std::vector<int64_t>* out);
  static int GetApi(const sns_std_attr_event& a, std::vector<std::string>* out);
  static int GetAvailable(const sns_std_attr_event& a, bool* out);
  static int GetDri(const sns_std_attr_event& a, bool* out);
  static int GetDynamic(const sns_std_attr_event& a, bool* out);
  static int GetEventSize(const sns_std_attr_event& a, int64_t* out);
  static int GetFifoSize(const sns_std_attr_event& a, int64_t* out);
  static int GetAdditionalLowLatencyRates(const sns_std_attr_event& a, std::vector<float>* out);
  static int GetOpModes(const sns_std_attr_event& a, std::vector<std::string>* out);
  static int GetPassiveRequest(const sns_std_attr_event& a, bool* out);
  static int GetPhysicalSensorTests(const sns_std_attr_event& a, std::vector<int64_t>* out);
  static int GetPlacement(const sns_std_attr_event& a, std::vector<float>* out);
  static int GetRanges(const sns_std_attr_event& a, std::vector<std::pair<float, float>>* out);
  static int GetResolutions(const sns_std_attr_event& a, std::vector<float>* out);
  static int GetRigidBody(const sns_std_attr_event& a, int32_t* out);
  static int GetSelectedRange(const sns_std_attr_event& a, std::pair<float, float>* out);
  static int GetSelectedResolution(const sns_std_attr_event& a, float* out);
  static int GetSleepCurrent(const sns_std_attr_event& a, int64_t* out);
  static int GetStreamSync(const sns_std_attr_event& a, bool* out);
  static int GetVersion(const sns_std_attr_event& a, int64_t* out);

 private:
  SensorUid uid_;
  sns_std_attr_event* out_ = nullptr;
};

// Registry groups, read and written through the hub's registry sensor
// (data type "registry"). A group name that is empty, ".", "..", or holds
// '/' or NUL is refused with -22; no registry sensor gives -2.
class RegistryUtil : public Client {
 public:
  explicit RegistryUtil(Connection* connection);

  // 0 and the group's items; a never-written group reads as 0, no items.
  int Read(const std::string& group, sns_registry_data* data);
  // 0 when written. With subgroup_name and subgroup, subgroup is also
  // stored as the group of that name (written first) and the items of data
  // are merged into the group: its other items stay.
  int Write(const std::string& group, const sns_registry_data& data, const std::string* subgroup_name = nullptr,
            const sns_registry_data* subgroup = nullptr);

  // The item of that name, or null.
  static sns_registry_data_item* FindDataItem(const std::string& name, sns_registry_data* data);
  // The item of that name (appended when absent) with its version raised
  // by one, or set to 1 when it had none.
  static sns_registry_data_item* GetIncrementedDataItem(const std::string& name, sns_registry_data* data);
  // One float item per value: "x", "y", "z", then "3", "4", ...
  static void CreateRegistryVector(const std::vector<float>& values, sns_registry_data* data);
  // 3x3 float matrix "0_0" ... "2_2" from nine values row by row, or from
  // three values on the diagonal (the rest 0).
  static void CreateRegistryMatrix(const std::vector<float>& values, sns_registry_data* data);
  static std::vector<float> GetRegistryVector(const sns_registry_data& data);
  // diagonal: the three diagonal values; else the nine row by row.
  static std::vector<float> GetRegistryMatrix(const sns_registry_data& data, bool diagonal);
  // The registry folder, ending with '/'; a group's file is this + name.
  static std::string RegistryPath();
  // The naming rule above.
  static bool ValidGroupName(const std::string& group);

  void OnEvent(const sns_client_event_msg& msg) override;

 private:
  int FindRegistry(SensorUid* uid);
  int WriteOne(const SensorUid& uid, const std::string& group, const sns_registry_data& data, bool merge);
  sns_registry_data* read_out_ = nullptr;
};

}  // namespace yol
