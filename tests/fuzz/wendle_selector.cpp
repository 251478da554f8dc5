// Operator selectors (DATATYPE{.(DATATYPE|INDEX)}) resolved against the
// default phone's sensors, in single and multi mode.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "fuzzkit.h"
#include "sensor_lookup.h"
#include "yol/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static yol::Connection* connection = [] {
    fuzzkit::Root();
    static std::unique_ptr<yol::Connection> c;
    if (yol::Connection::Create(&c) != 0) std::abort();
    return c.get();
  }();
  if (size > 256) return 0;
  std::string selector(reinterpret_cast<const char*>(data), size);
  // Every part multiplies the lookups by the sensors sharing a name, so a
  // selector of many parts takes long without being wrong; real ones have
  // two or three.
  if (std::count(selector.begin(), selector.end(), '.') > 4) return 0;
  SensorLookup lookup(connection);
  std::set<yol::SensorUid> uids;
  lookup.Match(selector, nullptr, &uids);
  yol::SensorUid uid;
  lookup.Lookup(selector, SNS_STD_SENSOR_STREAM_TYPE_STREAMING, &uid);
  return 0;
}
