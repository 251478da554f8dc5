#include "sensor_model.h"

#include <functional>
#include <map>

#include "bus_model.h"
#include "mag_model.h"
#include "poffset_model.h"
#include "register_model.h"
#include "udals_model.h"

namespace yolsim {

std::unique_ptr<SensorModel> MakeSensorModel(const std::string& name) {
  // name -> factory; models add themselves here.
  static const std::map<std::string, std::function<std::unique_ptr<SensorModel>()>> kModels = {
      {"bus", MakeBusModel},
      {"mag", MakeMagModel},
      {"poffset", MakePoffsetModel},
      {"registers", MakeRegisterModel},
      {"udals", MakeUdAlsModel},
  };
  auto it = kModels.find(name);
  return it == kModels.end() ? nullptr : it->second();
}

}  // namespace yolsim
