#pragma once
// Resolves operator selectors of the form DATATYPE{.(DATATYPE|INDEX)} into
// sensor UIDs: an index part matches the HW_ID attribute, a child datatype
// part matches sensors of that datatype sharing the parent's NAME.
#include <set>
#include <string>
#include <vector>

#include "yol/yol.h"

class SensorLookup {
 public:
  explicit SensorLookup(yol::Connection* connection) : connection(connection) {}

  // Single mode: exactly one sensor of the given stream type, selecting
  // automatically when the selector does not decide. 0, -2 or a hub code.
  int Lookup(const std::string& selector, sns_std_sensor_stream_type stream_type, yol::SensorUid* uid);

  // Multi mode: every match; filter null accepts any stream type.
  int Match(const std::string& selector, const sns_std_sensor_stream_type* filter, std::set<yol::SensorUid>* uids);
  int Match(const std::string& selector, const sns_std_sensor_stream_type* filter, std::set<yol::SensorUid>* uids,
            bool single);

  // Position of the first period, or npos; first/rest as the split gives.
  static std::string::size_type SplitDatatype(const std::string& text, std::string* first, std::string* rest);
  // True when the part before the first period is all digits (or empty).
  static bool RootDatatypeIsIndex(const std::string& text);

  int MatchByIndex(const std::string& text, const std::vector<yol::SensorUid>& candidates,
                   std::set<yol::SensorUid>* uids, bool single);
  int MatchByParent(const std::string& text, const yol::SensorUid& parent, std::set<yol::SensorUid>* uids, bool single);

 private:
  int StreamTypeMatches(const yol::SensorUid& uid, bool* matches);
  int StreamTypeOf(const sns_std_attr_event& attrs, bool* matches);

  yol::Connection* connection;
  const sns_std_sensor_stream_type* stream_type_filter = nullptr;
};
