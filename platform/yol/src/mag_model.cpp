// Model "mag": a calibrated magnetometer stream. The script holds the raw
// field; each delivered sample is corr_mat * (raw - bias), from the
// sensor's "<package>_0_platform.mag.fac_cal" group ("bias" x, y, z and
// the 3x3 "corr_mat", identity when it is absent or incomplete). The
// calibration is loaded when the first stream starts and again on a
// calibration notice or a self-test request.
#include "mag_model.h"

#include <array>
#include "registry_store.h"
#include "sns_cal.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_std_sensor.pb.h"

namespace yolsim {
namespace {

const sns_registry_data_item* Item(const sns_registry_data& data, const std::string& name) {
  for (const auto& item : data.items())
    if (item.name() == name) return &item;
  return nullptr;
}

class MagModel : public SensorModel {
 public:
  bool OnRequest(Hub& hub, Hub::SensorState& sensor, uint64_t client, const sns_client_request_msg& req,
                 bool scripted) override {
    (void)hub;
    (void)client;
    (void)scripted;
    uint32_t id = req.msg_id();
    if ((id == SNS_STD_SENSOR_MSGID_CONFIG && !loaded_) || id == SNS_CAL_MSGID_COMPLETED_REQ ||
        id == SNS_PHYSICAL_SENSOR_TEST_MSGID_CONFIG)
      Load(sensor);
    return false;
  }

  void OnSample(Hub::SensorState& sensor, sns_std_sensor_event* event) override {
    (void)sensor;
    if (event->data_size() < 3) return;
    float d[3];
    for (int i = 0; i < 3; ++i) d[i] = event->data(i) - bias_[static_cast<size_t>(i)];
    for (int r = 0; r < 3; ++r) {
      const float* row = &corr_[static_cast<size_t>(r * 3)];
      event->set_data(r, row[0] * d[0] + row[1] * d[1] + row[2] * d[2]);
    }
  }

 private:
  void Load(const Hub::SensorState& sensor) {
    loaded_ = true;
    bias_ = {0, 0, 0};
    corr_ = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (!sensor.desc) return;
    sns_registry_data data;
    if (ReadGroup(PackageOf(sensor.desc->name()) + "_0_platform.mag.fac_cal", &data) != 0) return;
    static const char* kAxes[] = {"x", "y", "z"};
    if (const auto* bias = Item(data, "bias"); bias && bias->has_subgroup())
      for (size_t i = 0; i < 3; ++i)
        if (const auto* v = Item(bias->subgroup(), kAxes[i]); v && v->has_flt()) bias_[i] = v->flt();
    const auto* corr = Item(data, "corr_mat");
    if (!corr || !corr->has_subgroup()) return;
    std::array<float, 9> m;
    for (size_t i = 0; i < 9; ++i) {
      const auto* v = Item(corr->subgroup(), std::to_string(i / 3) + "_" + std::to_string(i % 3));
      if (!v || !v->has_flt()) return;
      m[i] = v->flt();
    }
    corr_ = m;
  }

  bool loaded_ = false;
  std::array<float, 3> bias_{};
  std::array<float, 9> corr_{};
};

}  // namespace

std::unique_ptr<SensorModel> MakeMagModel() { return std::make_unique<MagModel>(); }

}  // namespace yolsim
