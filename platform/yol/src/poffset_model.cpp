// Model "poffset": a proximity sensor's vendor requests. It runs its
// POFFSET calibration on request 770 and answers with 771, its automatic
// calibration switched the way the request asked; the under-display sensor
// also switches its offset range extension on request 772 and answers with
// 773. A scripted reply to either replaces the answer. With `prox_setting`
// entries in the description, the raw ADC of its events 769 follows the
// emitter setting its factory group holds (loaded when a stream starts for
// the first time, and again on a calibration notice or a self-test request).
#include "poffset_model.h"

#include "registry_store.h"
#include "sns_cal.pb.h"
#include "sns_misc_events.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_proximity.pb.h"
#include "sns_std_sensor.pb.h"

namespace yolsim {
namespace {

class PoffsetModel : public SensorModel {
 public:
  bool OnRequest(Hub& hub, Hub::SensorState& sensor, uint64_t client, const sns_client_request_msg& req,
                 bool scripted) override {
    uint32_t id = req.msg_id();
    if ((id == SNS_STD_SENSOR_MSGID_CONFIG && !loaded_) || id == SNS_CAL_MSGID_COMPLETED_REQ ||
        id == SNS_PHYSICAL_SENSOR_TEST_MSGID_CONFIG)
      LoadSetting(sensor);
    if (id == SNS_STD_SENSOR_MSGID_CONFIG) delivered_ = 0;
    if (id != SNS_OEM_POFFSET_MSGID_REQ && id != SNS_OEM_ORE_MSGID_REQ) return false;
    if (scripted) return true;
    const std::string payload = req.has_request() ? req.request().payload() : std::string();
    sns_client_event_msg msg;
    if (id == SNS_OEM_POFFSET_MSGID_REQ) {
      sns_oem_poffset_req q;
      sns_oem_poffset_resp resp;
      bool parsed = q.ParseFromString(payload);
      resp.set_success(parsed);
      resp.set_enabled(parsed && q.action() == SNS_OEM_POFFSET_ENABLE);
      hub.AddEvent(&msg, SNS_OEM_POFFSET_MSGID_RESP, resp.SerializeAsString());
    } else {
      sns_oem_ore_req q;
      sns_oem_ore_resp resp;
      bool parsed = q.ParseFromString(payload);
      resp.set_success(parsed);
      resp.set_enabled(parsed && q.action() == SNS_OEM_ORE_ENABLE);
      hub.AddEvent(&msg, SNS_OEM_ORE_MSGID_RESP, resp.SerializeAsString());
    }
    hub.Send(client, sensor, &msg, 0);
    return true;
  }

  void OnScriptEvent(Hub::SensorState& sensor, sns_client_event_msg_sns_client_event* event) override {
    (void)sensor;
    if (event->msg_id() != SNS_PROXIMITY_MSGID_EVENT || !adc_ || adc_->raw_adc_size() == 0) return;
    sns_proximity_event ev;
    if (!ev.ParseFromString(event->payload())) return;
    ev.set_raw_adc(adc_->raw_adc(static_cast<int>(delivered_++ % static_cast<uint64_t>(adc_->raw_adc_size()))));
    event->set_payload(ev.SerializeAsString());
  }

  std::string Summarize(const sns_client_request_msg& req) override {
    if (!req.has_request()) return std::string();
    if (req.msg_id() == SNS_OEM_POFFSET_MSGID_REQ) return Decode<sns_oem_poffset_req>(req);
    if (req.msg_id() == SNS_OEM_ORE_MSGID_REQ) return Decode<sns_oem_ore_req>(req);
    return std::string();
  }

 private:
  template <typename M>
  static std::string Decode(const sns_client_request_msg& req) {
    M m;
    return m.ParseFromString(req.request().payload()) ? m.ShortDebugString() : std::string();
  }

  void LoadSetting(const Hub::SensorState& sensor) {
    loaded_ = true;
    adc_ = nullptr;
    if (!sensor.desc || sensor.desc->prox_setting_size() == 0) return;
    sns_registry_data data;
    if (ReadGroup(PackageOf(sensor.desc->name()) + "_0_platform.prox.fac_cal", &data) != 0) return;
    const sns_registry_data_item* ppulse = nullptr;
    const sns_registry_data_item* pldrive = nullptr;
    for (const auto& item : data.items()) {
      if (item.name() == "ppulse" && item.has_flt()) ppulse = &item;
      if (item.name() == "pldrive" && item.has_sint()) pldrive = &item;
    }
    if (!ppulse && !pldrive) return;
    double setting = ppulse ? ppulse->flt() : static_cast<double>(pldrive->sint());
    for (const auto& s : sensor.desc->prox_setting())
      if (s.value() == setting) adc_ = &s;
  }

  bool loaded_ = false;
  const ProxSetting* adc_ = nullptr;
  uint64_t delivered_ = 0;
};

}  // namespace

std::unique_ptr<SensorModel> MakePoffsetModel() { return std::make_unique<PoffsetModel>(); }

}  // namespace yolsim
