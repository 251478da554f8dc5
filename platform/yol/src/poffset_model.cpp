// Model "poffset": a proximity sensor that runs its POFFSET calibration on
// request 770 and answers with 771, its automatic calibration switched the
// way the request asked. A scripted reply to 770 replaces the answer.
#include "poffset_model.h"

#include "sns_proximity.pb.h"

namespace yolsim {
namespace {

class PoffsetModel : public SensorModel {
 public:
  bool OnRequest(Hub& hub, Hub::SensorState& sensor, uint64_t client, const sns_client_request_msg& req,
                 bool scripted) override {
    if (req.msg_id() != SNS_OEM_POFFSET_MSGID_REQ) return false;
    if (scripted) return true;
    sns_oem_poffset_req q;
    sns_oem_poffset_resp resp;
    bool parsed = req.has_request() && q.ParseFromString(req.request().payload());
    resp.set_success(parsed);
    resp.set_enabled(parsed && q.action() == SNS_OEM_POFFSET_ENABLE);
    sns_client_event_msg msg;
    hub.AddEvent(&msg, SNS_OEM_POFFSET_MSGID_RESP, resp.SerializeAsString());
    hub.Send(client, sensor, &msg, 0);
    return true;
  }
};

}  // namespace

std::unique_ptr<SensorModel> MakePoffsetModel() { return std::make_unique<PoffsetModel>(); }

}  // namespace yolsim
