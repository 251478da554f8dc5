#include "prox_lookup.h"

namespace tarevo {
namespace prox {

void ReadRangeMax(yol::Connection* connection, const yol::SensorUid& uid, float* range_max) {
  yol::AttrUtil attr_util(connection);
  sns_std_attr_event attrs;
  if (attr_util.LoadAttributes(uid, &attrs) != 0) return;
  std::pair<float, float> range;
  if (yol::AttrUtil::GetSelectedRange(attrs, &range) == 0) *range_max = range.second;
}

}  // namespace prox
}  // namespace tarevo
