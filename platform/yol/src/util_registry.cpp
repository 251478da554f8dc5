/*
 * Reads and writes registry groups by sending requests to the hub's registry sensor and waiting
 * until OnEvent wakes the caller with a result code. Read and Write first find that sensor through
 * a SuidUtil on the same connection. OnEvent hands a loaded group over through read_out_, which
 * points at a local of Read and is guarded by mutex. The static helpers need no connection: they
 * find items, raise versions and turn float vectors and 3x3 matrices into named items and back.
 */
#include "registry_store.h"
#include "sns_std.pb.h"
#include "yol/util.h"

namespace yol {

RegistryUtil::RegistryUtil(Connection* conn) : Client(conn) {}

bool RegistryUtil::ValidGroupName(const std::string& group) { return yolsim::ValidGroupName(group); }

std::string RegistryUtil::RegistryPath() { return yolsim::RegistryDir(); }

int RegistryUtil::FindRegistry(SensorUid* uid) {
  SuidUtil suids(connection);
  std::vector<SensorUid> found;
  int rc = suids.Lookup("registry", &found);
  if (rc != 0) return rc;
  // A lookup can succeed and still find nothing, so the empty list gets its own code before
  // front() is used.
  if (found.empty()) return -2;
  *uid = found.front();
  return 0;
}

int RegistryUtil::Read(const std::string& group, sns_registry_data* data) {
  if (!ValidGroupName(group)) return -22;
  SensorUid uid;
  int rc = FindRegistry(&uid);
  if (rc != 0) return rc;
  sns_registry_data loaded;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set before the request goes out, since OnEvent drops a read event while this is null.
    read_out_ = &loaded;
    result = 0;
  }
  sns_client_request_msg req = MakeRequest(uid);
  req.set_msg_id(SNS_REGISTRY_MSGID_READ_REQ);
  sns_registry_read_req q;
  q.set_name(group);
  req.mutable_request()->set_payload(q.SerializeAsString());
  rc = SendRequestsAndWait({req.SerializeAsString()}, kUtilTimeout);
  std::lock_guard<std::mutex> lock(mutex);
  // Must happen under the lock before loaded goes out of scope: an answer that arrives after a
  // timeout then finds null instead of a dead stack object.
  read_out_ = nullptr;
  if (rc == 0 && data) *data = loaded;
  return rc;
}

int RegistryUtil::WriteOne(const SensorUid& uid, const std::string& group, const sns_registry_data& data, bool merge) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    result = 0;
  }
  sns_client_request_msg req = MakeRequest(uid);
  req.set_msg_id(SNS_REGISTRY_MSGID_WRITE_REQ);
  sns_registry_write_req q;
  q.set_name(group);
  *q.mutable_data() = data;
  if (merge) q.set_merge(true);
  req.mutable_request()->set_payload(q.SerializeAsString());
  return SendRequestsAndWait({req.SerializeAsString()}, kUtilTimeout);
}

int RegistryUtil::Write(const std::string& group, const sns_registry_data& data, const std::string* subgroup_name,
                        const sns_registry_data* subgroup) {
  if (!ValidGroupName(group)) return -22;
  // Both names are checked before anything is sent, so a bad subgroup name cannot leave half of
  // the write done.
  if (subgroup_name && subgroup && !ValidGroupName(*subgroup_name)) return -22;
  SensorUid uid;
  int rc = FindRegistry(&uid);
  if (rc != 0) return rc;
  // The subgroup is stored as its own group, then recorded under the
  // group without dropping the group's other items.
  bool with_subgroup = subgroup_name && subgroup;
  if (with_subgroup && *subgroup_name != group) {
    rc = WriteOne(uid, *subgroup_name, *subgroup, false);
    // Stopping here leaves the group itself unwritten when its subgroup could not be stored.
    if (rc != 0) return rc;
  }
  // With a subgroup the items are merged into the stored group; without one they replace it.
  return WriteOne(uid, group, data, with_subgroup);
}

void RegistryUtil::OnEvent(const sns_client_event_msg& msg) {
  std::lock_guard<std::mutex> lock(mutex);
  // The first answer settles the request; later envelopes must not change its result or data.
  if (woken) return;
  for (const auto& e : msg.events()) {
    switch (e.msg_id()) {
      case SNS_REGISTRY_MSGID_READ_EVENT: {
        sns_registry_read_event ev;
        // This break leaves only the switch, so the remaining events of the envelope are still
        // looked at.
        if (!read_out_) break;
        if (!ev.ParseFromString(e.payload())) {
          Wake(-5);
          return;
        }
        *read_out_ = ev.data();
        Wake(0);
        return;
      }
      case SNS_REGISTRY_MSGID_WRITE_EVENT: {
        sns_registry_write_event ev;
        if (!ev.ParseFromString(e.payload())) {
          Wake(-5);
          return;
        }
        Wake(ev.status() == SNS_REGISTRY_WRITE_STATUS_SUCCESS              ? 0
             : ev.status() == SNS_REGISTRY_WRITE_STATUS_ERROR_INVALID_NAME ? -22
                                                                           : -5);
        return;
      }
      case SNS_STD_MSGID_ERROR_EVENT: {
        sns_std_error_event ev;
        ev.ParseFromString(e.payload());
        Wake(ev.error() == SNS_STD_ERROR_INVALID_VALUE ? -22 : -5);
        return;
      }
      default: break;
    }
  }
}

// The first item of that name, or null. The pointer refers into data, which keeps ownership.
sns_registry_data_item* RegistryUtil::FindDataItem(const std::string& name, sns_registry_data* data) {
  if (!data) return nullptr;
  for (auto& item : *data->mutable_items())
    if (item.name() == name) return &item;
  return nullptr;
}

sns_registry_data_item* RegistryUtil::GetIncrementedDataItem(const std::string& name, sns_registry_data* data) {
  sns_registry_data_item* item = FindDataItem(name, data);
  if (!item) {
    item = data->add_items();
    item->set_name(name);
  }
  // A new item, or one without a version, starts at 1; version 4 becomes 5. The value is left for
  // the caller to set.
  item->set_version(item->has_version() ? item->version() + 1 : 1);
  return item;
}

namespace {

// Reuses an item of the same name, so filling the same data twice updates values instead of adding
// duplicates.
void SetFloat(sns_registry_data* data, const std::string& name, float value) {
  sns_registry_data_item* item = RegistryUtil::FindDataItem(name, data);
  if (!item) {
    item = data->add_items();
    item->set_name(name);
  }
  item->set_flt(value);
}

std::string VectorName(size_t i) {
  static const char* kAxes[] = {"x", "y", "z"};
  return i < 3 ? kAxes[i] : std::to_string(i);
}

std::string MatrixName(int row, int col) { return std::to_string(row) + "_" + std::to_string(col); }

}  // namespace

void RegistryUtil::CreateRegistryVector(const std::vector<float>& values, sns_registry_data* data) {
  if (!data) return;
  for (size_t i = 0; i < values.size(); ++i) SetFloat(data, VectorName(i), values[i]);
}

void RegistryUtil::CreateRegistryMatrix(const std::vector<float>& values, sns_registry_data* data) {
  // Nine values are a full matrix in row order, three are its diagonal. Any other size leaves data
  // untouched.
  if (!data || (values.size() != 9 && values.size() != 3)) return;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // From {2, 3, 4}, item "1_1" gets 3 and "1_2" gets 0; from nine values, "1_2" gets
      // values[5].
      float v = values.size() == 9 ? values[static_cast<size_t>(r * 3 + c)]
                                   : (r == c ? values[static_cast<size_t>(r)] : 0.0f);
      SetFloat(data, MatrixName(r, c), v);
    }
}

// Follows the order of the items, not their names, and skips items without a float.
std::vector<float> RegistryUtil::GetRegistryVector(const sns_registry_data& data) {
  std::vector<float> out;
  for (const auto& item : data.items())
    if (item.has_flt()) out.push_back(item.flt());
  return out;
}

// Gives nine values in row order, or three for a diagonal. One missing item empties the whole
// result, so a partial matrix is never returned. Among duplicate names the last float item wins.
std::vector<float> RegistryUtil::GetRegistryMatrix(const sns_registry_data& data, bool diagonal) {
  std::vector<float> out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      if (diagonal && r != c) continue;
      const sns_registry_data_item* found = nullptr;
      for (const auto& item : data.items())
        if (item.name() == MatrixName(r, c) && item.has_flt()) found = &item;
      if (!found) return {};
      out.push_back(found->flt());
    }
  return out;
}

}  // namespace yol
