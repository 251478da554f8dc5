/*
 * Answers register read and write requests against a sensor's persisted register bank. OnRequest
 * hands the request to Access, which checks it, loads the bank by sensor UID, applies a write and
 * fills in the event; the event is then sent to the client unless a scripted reply replaces it.
 * Checks come before the bank is loaded, so a refused request leaves the state file untouched.
 */
#include "register_model.h"

#include "register_bank.h"
#include "sns_quopper.pb.h"
#include "yol/sensor_uid.h"

namespace yolsim {
namespace {

constexpr const char* kStateFile = "/sim/hub_registers.textproto";
constexpr uint32_t kMaxTransfer = 32;

class RegisterModel : public SensorModel {
 public:
  bool OnRequest(Hub& hub, Hub::SensorState& sensor, uint64_t client, const sns_client_request_msg& req,
                 bool scripted) override {
    if (req.msg_id() != QUOPPER_MSGID_REQUEST) return false;
    quopper_event ev;
    Access(sensor, req, &ev);
    // A scripted reply stands in for the answer; the access still happened.
    if (scripted) return true;
    sns_client_event_msg msg;
    hub.AddEvent(&msg, QUOPPER_MSGID_EVENT, ev.SerializeAsString());
    hub.Send(client, sensor, &msg, 0);
    return true;
  }

  std::string Summarize(const sns_client_request_msg& req) override {
    quopper_request q;
    if (req.msg_id() != QUOPPER_MSGID_REQUEST || !q.ParseFromString(req.request().payload())) return std::string();
    return q.ShortDebugString();
  }

 private:
  static void Access(const Hub::SensorState& sensor, const sns_client_request_msg& req, quopper_event* ev) {
    quopper_request q;
    if (!q.ParseFromString(req.request().payload())) {
      ev->set_error(QUOPPER_ERROR_DECODE);
      return;
    }
    // Set before the checks, so the errors below still carry the address.
    ev->set_register_address(q.register_address());
    ev->set_error(QUOPPER_ERROR_NONE);
    if (q.length() > kMaxTransfer || q.write_buffer().size() > kMaxTransfer) {
      ev->set_error(QUOPPER_ERROR_BUFFER_LIMIT);
      return;
    }
    // Equal sizes let the replace below keep the bank's length.
    if (q.write() && q.write_buffer().size() != q.length()) {
      ev->set_error(QUOPPER_ERROR_DECODE);
      return;
    }
    // Summed in 64 bits so a large address can't wrap: address 250 with length 6 ends at 256 and
    // passes, length 7 fails.
    if (uint64_t{q.register_address()} + q.length() > kBankSize) {
      ev->set_error(QUOPPER_ERROR_BUS);
      return;
    }
    std::string key = yol::SensorUid(sensor.uid_low, sensor.uid_high).str();
    // The description's registers count only until a save has stored a bank under this UID.
    std::string bank = LoadBank(kStateFile, key, sensor.desc ? sensor.desc->registers_hex() : std::string());
    if (q.write()) {
      bank.replace(q.register_address(), q.length(), q.write_buffer());
      if (!SaveBank(kStateFile, key, bank)) {
        ev->set_error(QUOPPER_ERROR_BUS);
        return;
      }
    }
    // A write returns data only with read_back, taken from the updated bank.
    if (!q.write() || q.read_back()) ev->set_buffer(bank.substr(q.register_address(), q.length()));
  }
};

}  // namespace

std::unique_ptr<SensorModel> MakeRegisterModel() { return std::make_unique<RegisterModel>(); }

}  // namespace yolsim
