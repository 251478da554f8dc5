// Model "udals": the under-display ambient light sensor. Every vendor
// request is answered with success (the trigger and auto gain answers
// report the state asked for); a request that does not parse is answered
// with success false. A scripted reply to a request replaces the answer, so
// descriptions script failures, malformed, late or missing answers.
#include "udals_model.h"

#include "sns_oem_als.pb.h"

namespace yolsim {
namespace {

// A fresh message of the request type of id; null for other ids.
std::unique_ptr<google::protobuf::Message> RequestOf(uint32_t id) {
  switch (id) {
    case SNS_OEM_ALS_MSGID_TRIGGER_REQ: return std::make_unique<sns_oem_als_trigger_req>();
    case SNS_OEM_ALS_MSGID_AUTO_GAIN_REQ: return std::make_unique<sns_oem_auto_gain_req>();
    case SNS_OEM_ALS_MSGID_DELAY_CALIB_REQ: return std::make_unique<sns_oem_delay_calib_req>();
    case SNS_OEM_ALS_MSGID_GAIN_CALIB_REQ: return std::make_unique<sns_oem_gain_calib_req>();
    case SNS_OEM_ALS_MSGID_PWM_REQ: return std::make_unique<sns_oem_pwm_req>();
    case SNS_OEM_ALS_MSGID_SET_GAIN_REQ: return std::make_unique<sns_oem_set_gain_req>();
    case SNS_OEM_ALS_MSGID_SET_ITIME_REQ: return std::make_unique<sns_oem_set_itime_req>();
    case SNS_OEM_ALS_MSGID_SET_GAIN_ITIME_REQ: return std::make_unique<sns_oem_set_gain_itime_req>();
    default: return nullptr;
  }
}

// The serialized answer to a request of id (parsed: whether it parsed).
std::string Answer(uint32_t id, const google::protobuf::Message* request, bool parsed) {
  auto with_state = [&](auto resp, int enable) {
    resp.set_success(parsed);
    resp.set_enabled(parsed && enable == SNS_OEM_ALS_ENABLE);
    return resp.SerializeAsString();
  };
  auto plain = [&](auto resp) {
    resp.set_success(parsed);
    return resp.SerializeAsString();
  };
  switch (id) {
    case SNS_OEM_ALS_MSGID_TRIGGER_REQ:
      return with_state(sns_oem_als_trigger_resp(), static_cast<const sns_oem_als_trigger_req*>(request)->enable());
    case SNS_OEM_ALS_MSGID_AUTO_GAIN_REQ:
      return with_state(sns_oem_auto_gain_resp(), static_cast<const sns_oem_auto_gain_req*>(request)->enable());
    case SNS_OEM_ALS_MSGID_DELAY_CALIB_REQ: return plain(sns_oem_delay_calib_resp());
    case SNS_OEM_ALS_MSGID_GAIN_CALIB_REQ: return plain(sns_oem_gain_calib_resp());
    case SNS_OEM_ALS_MSGID_PWM_REQ: return plain(sns_oem_pwm_resp());
    case SNS_OEM_ALS_MSGID_SET_GAIN_REQ: return plain(sns_oem_set_gain_resp());
    case SNS_OEM_ALS_MSGID_SET_ITIME_REQ: return plain(sns_oem_set_itime_resp());
    default: return plain(sns_oem_set_gain_itime_resp());
  }
}

class UdAlsModel : public SensorModel {
 public:
  bool OnRequest(Hub& hub, Hub::SensorState& sensor, uint64_t client, const sns_client_request_msg& req,
                 bool scripted) override {
    std::unique_ptr<google::protobuf::Message> request = RequestOf(req.msg_id());
    if (!request) return false;
    if (scripted) return true;
    bool parsed = req.has_request() && request->ParseFromString(req.request().payload());
    sns_client_event_msg msg;
    hub.AddEvent(&msg, req.msg_id() + 1, Answer(req.msg_id(), request.get(), parsed));
    hub.Send(client, sensor, &msg, 0);
    return true;
  }

  std::string Summarize(const sns_client_request_msg& req) override {
    std::unique_ptr<google::protobuf::Message> request = RequestOf(req.msg_id());
    if (!request || !req.has_request() || !request->ParseFromString(req.request().payload())) return std::string();
    return request->ShortDebugString();
  }
};

}  // namespace

std::unique_ptr<SensorModel> MakeUdAlsModel() { return std::make_unique<UdAlsModel>(); }

}  // namespace yolsim
