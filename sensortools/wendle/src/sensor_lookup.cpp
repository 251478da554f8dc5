/*
 * Turns a dotted selector into sensor UIDs through two methods that call each other: MatchByIndex
 * filters a candidate list by HW_ID, and MatchByParent swaps a parent for its same-named children.
 * Each takes one part off the text, so the recursion ends when the text is used up. Match starts
 * it with the sensors of the root datatype. The flag single, passed all the way down, separates
 * picking one sensor from gathering a set. The stream type is tested on the last part only,
 * through stream_type_filter.
 */
#include "sensor_lookup.h"

#include <cstdlib>

namespace {
// Every hub read goes through a short-lived utility client.
int LoadAttributes(yol::Connection* connection, const yol::SensorUid& uid, sns_std_attr_event* attrs) {
  yol::AttrUtil util(connection);
  return util.LoadAttributes(uid, attrs);
}

int LookupDatatype(yol::Connection* connection, const std::string& datatype, std::vector<yol::SensorUid>* uids) {
  yol::SuidUtil util(connection);
  return util.Lookup(datatype, uids);
}
}  // namespace

// For "accel.1.sensor_temperature" this gives "accel", "1.sensor_temperature" and 5. Neither
// output may be the string passed as text, because first is written before rest is cut from text.
std::string::size_type SensorLookup::SplitDatatype(const std::string& text, std::string* first, std::string* rest) {
  std::string::size_type pos = text.find('.');
  if (pos == std::string::npos) {
    *first = text;
    rest->clear();
  } else {
    *first = text.substr(0, pos);
    *rest = text.substr(pos + 1);
  }
  return pos;
}

bool SensorLookup::RootDatatypeIsIndex(const std::string& text) {
  for (char c : text) {
    if (c == '.') break;
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int SensorLookup::Lookup(const std::string& selector, sns_std_sensor_stream_type stream_type, yol::SensorUid* uid) {
  std::set<yol::SensorUid> uids;
  int result = Match(selector, &stream_type, &uids, true);
  if (!uids.empty() && uid != nullptr) *uid = *uids.begin();
  // The filter points at this call's own stream_type parameter, so it must not outlive the call.
  stream_type_filter = nullptr;
  return result;
}

int SensorLookup::Match(const std::string& selector, const sns_std_sensor_stream_type* filter,
                        std::set<yol::SensorUid>* uids) {
  return Match(selector, filter, uids, false);
}

int SensorLookup::Match(const std::string& selector, const sns_std_sensor_stream_type* filter,
                        std::set<yol::SensorUid>* uids, bool single) {
  std::string root, rest;
  std::string::size_type pos = SplitDatatype(selector, &root, &rest);
  std::vector<yol::SensorUid> candidates;
  int result = LookupDatatype(connection, root, &candidates);
  if (result != 0) return result;
  stream_type_filter = filter;
  if (RootDatatypeIsIndex(rest)) return MatchByIndex(rest, candidates, uids, single);
  // Here pos is the position of a period and not npos, because an empty rest already counted as an
  // index. Keeping the period gives ".sensor_temperature", which MatchByIndex splits into an empty
  // index and the child type.
  return MatchByIndex(selector.substr(pos), candidates, uids, single);
}

int SensorLookup::StreamTypeMatches(const yol::SensorUid& uid, bool* matches) {
  sns_std_attr_event attrs;
  int result = LoadAttributes(connection, uid, &attrs);
  if (result != 0) return result;
  return StreamTypeOf(attrs, matches);
}

// Dereferences stream_type_filter, so callers check it for null first. matches is written on
// success only.
int SensorLookup::StreamTypeOf(const sns_std_attr_event& attrs, bool* matches) {
  sns_std_sensor_stream_type type = SNS_STD_SENSOR_STREAM_TYPE_STREAMING;
  int result = yol::AttrUtil::GetStreamType(attrs, &type);
  if (result != 0) return result;
  *matches = type == *stream_type_filter;
  return 0;
}

int SensorLookup::MatchByIndex(const std::string& text, const std::vector<yol::SensorUid>& candidates,
                               std::set<yol::SensorUid>* uids, bool single) {
  std::string index_text, rest;
  SplitDatatype(text, &index_text, &rest);
  // Without an index, multi mode takes each candidate, while single mode first tries HW_ID 0:
  // "accel" prefers index 0 over a sensor listed earlier with index 1.
  const bool any = index_text.empty() && !single;
  const int wanted = index_text.empty() ? 0 : std::atoi(index_text.c_str());

  for (const yol::SensorUid& candidate : candidates) {
    sns_std_attr_event attrs;
    int result = LoadAttributes(connection, candidate, &attrs);
    if (result != 0) return result;
    if (!any) {
      int32_t index = 0;
      if (yol::AttrUtil::GetSensorIndex(attrs, &index) != 0 || index != wanted) continue;
    }
    if (!rest.empty()) {
      result = MatchByParent(rest, candidate, uids, single);
      // In single mode the first parent with the wanted index decides: its failure is returned
      // without trying another.
      if (result != 0 || single) return result;
    } else if (stream_type_filter != nullptr) {
      bool matches = false;
      result = StreamTypeOf(attrs, &matches);
      if (result != 0) return result;
      if (matches) {
        uids->insert(candidate);
        if (single) return 0;
      }
    } else {
      uids->insert(candidate);
      if (single) return 0;
    }
  }
  if (!single) return 0;

  // Nothing carried the wanted index: pick one ourselves.
  if (!index_text.empty())
    yol::log(yol::log_level(1), "Unable to find sensor index %d; performing auto-selection", wanted);
  if (!rest.empty()) {
    if (candidates.empty()) return -2;
    return MatchByParent(rest, candidates.front(), uids, single);
  }
  if (stream_type_filter == nullptr) return -2;
  // The index no longer counts: the first candidate of the wanted stream type wins. For "gyro"
  // with indices 1 and 2 that is the one the hub listed first.
  for (const yol::SensorUid& candidate : candidates) {
    bool matches = false;
    int result = StreamTypeMatches(candidate, &matches);
    if (result != 0) return result;
    if (matches) {
      uids->insert(candidate);
      return 0;
    }
  }
  return -2;
}

int SensorLookup::MatchByParent(const std::string& text, const yol::SensorUid& parent, std::set<yol::SensorUid>* uids,
                                bool single) {
  std::string child_type, rest;
  std::string::size_type pos = SplitDatatype(text, &child_type, &rest);

  sns_std_attr_event parent_attrs;
  int result = LoadAttributes(connection, parent, &parent_attrs);
  if (result != 0) return result;
  std::string parent_name;
  result = yol::AttrUtil::GetName(parent_attrs, &parent_name);
  // A parent without NAME cannot be joined to children, so this is an error and not an empty
  // result.
  if (result != 0) return result;

  std::vector<yol::SensorUid> found;
  result = LookupDatatype(connection, child_type, &found);
  if (result != 0) return result;

  std::vector<yol::SensorUid> children;
  for (const yol::SensorUid& uid : found) {
    sns_std_attr_event attrs;
    result = LoadAttributes(connection, uid, &attrs);
    if (result != 0) return result;
    std::string name;
    result = yol::AttrUtil::GetName(attrs, &name);
    if (result != 0) return result;
    if (name == parent_name) children.push_back(uid);
  }
  if (children.empty()) {
    // In multi mode a childless parent is no error, since another parent may still have children.
    if (!single) return 0;
    yol::log(yol::log_level(0), "No children of type \"%s\"", child_type.c_str());
    return -2;
  }
  if (RootDatatypeIsIndex(rest)) return MatchByIndex(rest, children, uids, single);
  return MatchByIndex(text.substr(pos), children, uids, single);
}
