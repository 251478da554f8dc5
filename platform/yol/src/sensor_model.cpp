/*
 * Turns the model name in a sensor description into a new model object through one static table,
 * and derives a sensor's registry prefix from its name.
 */
#include "sensor_model.h"

#include <cctype>
#include <functional>
#include <map>

#include "bus_model.h"
#include "mag_model.h"
#include "poffset_model.h"
#include "register_model.h"
#include "udals_model.h"

namespace yolsim {

std::string PackageOf(const std::string& sensor_name) {
  size_t cut = sensor_name.find(' ');
  // The underscore counts only when there is no blank: "late_gyro" gives "late", but "a_b c" gives
  // "a_b". With neither, the whole name is kept.
  if (cut == std::string::npos) cut = sensor_name.find('_');
  std::string out = sensor_name.substr(0, cut);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::unique_ptr<SensorModel> MakeSensorModel(const std::string& name) {
  // name -> factory; models add themselves here.
  static const std::map<std::string, std::function<std::unique_ptr<SensorModel>()>> kModels = {
      {"bus", MakeBusModel},     {"mag", MakeMagModel}, {"poffset", MakePoffsetModel}, {"registers", MakeRegisterModel},
      {"udals", MakeUdAlsModel},
  };
  auto it = kModels.find(name);
  return it == kModels.end() ? nullptr : it->second();
}

}  // namespace yolsim
