/*
 * Holds two clients that send a request and wait for the answer, plus decoders for what comes
 * back. SuidUtil asks the hub's lookup sensor which sensors have a datatype; AttrUtil asks one
 * sensor for its attributes. Each prepares its shared fields under mutex before sending, and its
 * OnEvent fills them and wakes the waiting call. The static getters then pick single attributes
 * out of the loaded event: they return 0, or -2 when the attribute is absent or has another shape,
 * and write to out only on success.
 */
#include "hub.h"
#include "sns_std.pb.h"
#include "sns_suid.pb.h"
#include "yol/util.h"

namespace yol {

SuidUtil::SuidUtil(Connection* conn) : Client(conn) {}

int SuidUtil::Lookup(const std::string& datatype, std::vector<SensorUid>* uids) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Must be in place before the request goes out, because OnEvent compares each answer's
    // datatype with it. Clearing found_ keeps ids of an earlier lookup out of this one.
    datatype_ = datatype;
    found_.clear();
    result = 0;
  }
  sns_client_request_msg req = MakeRequest(SensorUid(yolsim::kSuidSensorLow, yolsim::kSuidSensorHigh));
  req.set_msg_id(SNS_SUID_MSGID_REQ);
  sns_suid_req q;
  q.set_data_type(datatype);
  q.set_default_only(false);
  req.mutable_request()->set_payload(q.SerializeAsString());
  int rc = SendRequestsAndWait({req.SerializeAsString()}, kUtilTimeout);
  // Success with an empty list means that no sensor of the type was reported, so callers have to
  // check the list as well as the code. On failure *uids keeps its old content.
  if (rc == 0 && uids) {
    std::lock_guard<std::mutex> lock(mutex);
    *uids = found_;
  }
  return rc;
}

void SuidUtil::OnEvent(const sns_client_event_msg& msg) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& e : msg.events()) {
    sns_suid_event ev;
    if (e.msg_id() != SNS_SUID_MSGID_EVENT || !ev.ParseFromString(e.payload())) continue;
    // Skips an answer meant for another datatype, such as a late one to an earlier Lookup on this
    // object.
    if (ev.data_type() != datatype_) continue;
    // Each answer carries a full list, so it replaces what an earlier one left instead of adding
    // to it.
    found_.clear();
    for (const auto& s : ev.suid()) found_.emplace_back(s);
    Wake(0);
    return;
  }
}

AttrUtil::AttrUtil(Connection* conn) : Client(conn) {}

int AttrUtil::LoadAttributes(const SensorUid& uid, sns_std_attr_event* attrs) {
  sns_std_attr_event loaded;
  {
    std::lock_guard<std::mutex> lock(mutex);
    uid_ = uid;
    // OnEvent writes into this local, not into the caller's attrs, which therefore stays unchanged
    // when the load fails.
    out_ = &loaded;
    result = 0;
  }
  sns_client_request_msg req = MakeRequest(uid);
  req.set_msg_id(SNS_STD_MSGID_ATTR_REQ);
  sns_std_attr_req q;
  q.set_register_updates(false);
  req.mutable_request()->set_payload(q.SerializeAsString());
  int rc = SendRequestsAndWait({req.SerializeAsString()}, kUtilTimeout);
  std::lock_guard<std::mutex> lock(mutex);
  // Cleared under the lock while loaded still exists; an answer after a timeout then finds null in
  // OnEvent and is dropped.
  out_ = nullptr;
  if (rc == 0 && attrs) *attrs = loaded;
  return rc;
}

void AttrUtil::OnEvent(const sns_client_event_msg& msg) {
  std::lock_guard<std::mutex> lock(mutex);
  // An envelope counts only while a load is waiting, before its first answer, and when it comes
  // from the sensor that was asked.
  if (!out_ || woken || SensorUid(msg.suid()) != uid_) return;
  for (const auto& e : msg.events()) {
    if (e.msg_id() == SNS_STD_MSGID_ATTR_EVENT) {
      // A failed parse may leave *out_ partly filled, but the -5 keeps LoadAttributes from copying
      // it to the caller.
      Wake(out_->ParseFromString(e.payload()) ? 0 : -5);
      return;
    }
    if (e.msg_id() == SNS_STD_MSGID_ERROR_EVENT) {
      Wake(-5);
      return;
    }
  }
}

namespace {

// The first attribute with this id, or null. The pointer refers into a, so it must not outlive the
// event.
const sns_std_attr_value* FindAttr(const sns_std_attr_event& a, int id) {
  for (const auto& attr : a.attributes())
    if (attr.attr_id() == id) return &attr.value();
  return nullptr;
}

int GetStr(const sns_std_attr_event& a, int id, std::string* out) {
  const auto* v = FindAttr(a, id);
  // The size test has to come before values(0), which needs at least one value. Further values are
  // ignored, and a first value of another type is refused rather than converted. GetBool and
  // GetSint follow the same pattern.
  if (!v || v->values_size() < 1 || !v->values(0).has_str()) return -2;
  if (out) *out = v->values(0).str();
  return 0;
}

int GetBool(const sns_std_attr_event& a, int id, bool* out) {
  const auto* v = FindAttr(a, id);
  if (!v || v->values_size() < 1 || !v->values(0).has_boolean()) return -2;
  if (out) *out = v->values(0).boolean();
  return 0;
}

int GetSint(const sns_std_attr_event& a, int id, int64_t* out) {
  const auto* v = FindAttr(a, id);
  if (!v || v->values_size() < 1 || !v->values(0).has_sint()) return -2;
  if (out) *out = v->values(0).sint();
  return 0;
}

// Unlike the single-value getters, this accepts an attribute that is present but has no values: it
// returns 0 and an empty list.
int GetFloats(const sns_std_attr_event& a, int id, std::vector<float>* out) {
  const auto* v = FindAttr(a, id);
  if (!v) return -2;
  std::vector<float> list;
  for (const auto& d : v->values()) {
    // One value of another type refuses the whole list. As the values are gathered in a local,
    // *out is not left half filled.
    if (!d.has_flt()) return -2;
    list.push_back(d.flt());
  }
  if (out) *out = list;
  return 0;
}

int GetSints(const sns_std_attr_event& a, int id, std::vector<int64_t>* out) {
  const auto* v = FindAttr(a, id);
  if (!v) return -2;
  std::vector<int64_t> list;
  for (const auto& d : v->values()) {
    // No conversion here either: a float among the integers fails the call.
    if (!d.has_sint()) return -2;
    list.push_back(d.sint());
  }
  if (out) *out = list;
  return 0;
}

int GetStrs(const sns_std_attr_event& a, int id, std::vector<std::string>* out) {
  const auto* v = FindAttr(a, id);
  if (!v) return -2;
  std::vector<std::string> list;
  for (const auto& d : v->values()) {
    if (!d.has_str()) return -2;
    list.push_back(d.str());
  }
  if (out) *out = list;
  return 0;
}

// Accepts a nested list of exactly two floats: a subtype holding -4 and 4 gives {-4, 4}. With one
// or three values, or an integer among them, it returns false and leaves *out alone.
bool Pair(const sns_std_attr_value_data& d, std::pair<float, float>* out) {
  if (!d.has_subtype() || d.subtype().values_size() != 2 || !d.subtype().values(0).has_flt() ||
      !d.subtype().values(1).has_flt())
    return false;
  *out = {d.subtype().values(0).flt(), d.subtype().values(1).flt()};
  return true;
}

}  // namespace

int AttrUtil::GetName(const sns_std_attr_event& a, std::string* out) {
  return GetStr(a, SNS_STD_SENSOR_ATTRID_NAME, out);
}
int AttrUtil::GetDisplayName(const sns_std_attr_event& a, std::string* out) {
  return GetStr(a, SNS_STD_SENSOR_ATTRID_DISPLAY_NAME, out);
}
int AttrUtil::GetDatatype(const sns_std_attr_event& a, std::string* out) {
  return GetStr(a, SNS_STD_SENSOR_ATTRID_TYPE, out);
}
int AttrUtil::GetVendor(const sns_std_attr_event& a, std::string* out) {
  return GetStr(a, SNS_STD_SENSOR_ATTRID_VENDOR, out);
}
int AttrUtil::GetStreamType(const sns_std_attr_event& a, sns_std_sensor_stream_type* out) {
  int64_t v;
  int rc = GetSint(a, SNS_STD_SENSOR_ATTRID_STREAM_TYPE, &v);
  // v has no initial value and is read only after rc 0, the one case in which GetSint has filled
  // it. GetSensorIndex and GetRigidBody rely on the same order.
  if (rc == 0 && out) *out = static_cast<sns_std_sensor_stream_type>(v);
  return rc;
}
int AttrUtil::GetSensorIndex(const sns_std_attr_event& a, int32_t* out) {
  int64_t v;
  int rc = GetSint(a, SNS_STD_SENSOR_ATTRID_HW_ID, &v);
  if (rc == 0 && out) *out = static_cast<int32_t>(v);
  return rc;
}
int AttrUtil::GetRates(const sns_std_attr_event& a, std::vector<float>* out) {
  return GetFloats(a, SNS_STD_SENSOR_ATTRID_RATES, out);
}
int AttrUtil::GetPhysicalSensor(const sns_std_attr_event& a, bool* out) {
  return GetBool(a, SNS_STD_SENSOR_ATTRID_PHYSICAL_SENSOR, out);
}
// A list of integers, while GetSleepCurrent reads a single one.
int AttrUtil::GetActiveCurrent(const sns_std_attr_event& a, std::vector<int64_t>* out) {
  return GetSints(a, SNS_STD_SENSOR_ATTRID_ACTIVE_CURRENT, out);
}
int AttrUtil::GetApi(const sns_std_attr_event& a, std::vector<std::string>* out) {
  return GetStrs(a, SNS_STD_SENSOR_ATTRID_API, out);
}
int AttrUtil::GetAvailable(const sns_std_attr_event& a, bool* out) {
  return GetBool(a, SNS_STD_SENSOR_ATTRID_AVAILABLE, out);
}
int AttrUtil::GetDri(const sns_std_attr_event& a, bool* out) { return GetBool(a, SNS_STD_SENSOR_ATTRID_DRI, out); }
int AttrUtil::GetDynamic(const sns_std_attr_event& a, bool* out) {
  return GetBool(a, SNS_STD_SENSOR_ATTRID_DYNAMIC, out);
}
int AttrUtil::GetEventSize(const sns_std_attr_event& a, int64_t* out) {
  return GetSint(a, SNS_STD_SENSOR_ATTRID_EVENT_SIZE, out);
}
int AttrUtil::GetFifoSize(const sns_std_attr_event& a, int64_t* out) {
  return GetSint(a, SNS_STD_SENSOR_ATTRID_FIFO_SIZE, out);
}
int AttrUtil::GetAdditionalLowLatencyRates(const sns_std_attr_event& a, std::vector<float>* out) {
  return GetFloats(a, SNS_STD_SENSOR_ATTRID_ADDITIONAL_LOW_LATENCY_RATES, out);
}
int AttrUtil::GetOpModes(const sns_std_attr_event& a, std::vector<std::string>* out) {
  return GetStrs(a, SNS_STD_SENSOR_ATTRID_OP_MODES, out);
}
int AttrUtil::GetPassiveRequest(const sns_std_attr_event& a, bool* out) {
  return GetBool(a, SNS_STD_SENSOR_ATTRID_PASSIVE_REQUEST, out);
}
int AttrUtil::GetPhysicalSensorTests(const sns_std_attr_event& a, std::vector<int64_t>* out) {
  return GetSints(a, SNS_STD_SENSOR_ATTRID_PHYSICAL_SENSOR_TESTS, out);
}
// The floats come back flat, in the order the sensor sent them, and their number is not checked.
int AttrUtil::GetPlacement(const sns_std_attr_event& a, std::vector<float>* out) {
  return GetFloats(a, SNS_STD_SENSOR_ATTRID_PLACEMENT, out);
}
int AttrUtil::GetRanges(const sns_std_attr_event& a, std::vector<std::pair<float, float>>* out) {
  const auto* v = FindAttr(a, SNS_STD_SENSOR_ATTRID_RANGES);
  if (!v) return -2;
  std::vector<std::pair<float, float>> list;
  for (const auto& d : v->values()) {
    std::pair<float, float> p;
    // A single malformed pair fails the call, so a caller never gets a shortened list of ranges.
    if (!Pair(d, &p)) return -2;
    list.push_back(p);
  }
  if (out) *out = list;
  return 0;
}
int AttrUtil::GetResolutions(const sns_std_attr_event& a, std::vector<float>* out) {
  return GetFloats(a, SNS_STD_SENSOR_ATTRID_RESOLUTIONS, out);
}
int AttrUtil::GetRigidBody(const sns_std_attr_event& a, int32_t* out) {
  int64_t v;
  int rc = GetSint(a, SNS_STD_SENSOR_ATTRID_RIGID_BODY, &v);
  if (rc == 0 && out) *out = static_cast<int32_t>(v);
  return rc;
}
int AttrUtil::GetSelectedRange(const sns_std_attr_event& a, std::pair<float, float>* out) {
  const auto* v = FindAttr(a, SNS_STD_SENSOR_ATTRID_SELECTED_RANGE);
  std::pair<float, float> p;
  // The pair must be nested in the first value: two plain floats side by side, as GetFloats would
  // read them, give -2.
  if (!v || v->values_size() < 1 || !Pair(v->values(0), &p)) return -2;
  if (out) *out = p;
  return 0;
}
int AttrUtil::GetSelectedResolution(const sns_std_attr_event& a, float* out) {
  const auto* v = FindAttr(a, SNS_STD_SENSOR_ATTRID_SELECTED_RESOLUTION);
  // Reads the first float only; GetFloats would also accept an empty list, which has no resolution
  // to report.
  if (!v || v->values_size() < 1 || !v->values(0).has_flt()) return -2;
  if (out) *out = v->values(0).flt();
  return 0;
}
int AttrUtil::GetSleepCurrent(const sns_std_attr_event& a, int64_t* out) {
  return GetSint(a, SNS_STD_SENSOR_ATTRID_SLEEP_CURRENT, out);
}
int AttrUtil::GetStreamSync(const sns_std_attr_event& a, bool* out) {
  return GetBool(a, SNS_STD_SENSOR_ATTRID_STREAM_SYNC, out);
}
int AttrUtil::GetVersion(const sns_std_attr_event& a, int64_t* out) {
  return GetSint(a, SNS_STD_SENSOR_ATTRID_VERSION, out);
}

}  // namespace yol
