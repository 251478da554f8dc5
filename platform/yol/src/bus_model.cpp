/*
 * Simulates a generic bus access sensor: a request names one device and lists register accesses,
 * and the answer is a single response with a result per access. OnRequest filters by message id
 * and sends the response, while Run decodes the request, finds the device in the sensor's
 * description, loads its register bank, applies the accesses in order and saves the bank once at
 * the end. The model keeps no state in memory; register contents live in the state file between
 * requests.
 */
#include "bus_model.h"

#include <algorithm>

#include "register_bank.h"
#include "sns_gba.pb.h"

namespace yolsim {
namespace {

constexpr const char* kStateFile = "/sim/hub_bus.textproto";

// Every device is a bank of 8-bit registers behind an auto-incrementing
// pointer: the first byte written sets the pointer (on SPI its bit 7 asks
// for a read and the rest of the bytes are not written), the other bytes
// are written from there on, and the bytes read come from the pointer as
// the first byte set it.
class BusModel : public SensorModel {
 public:
  bool OnRequest(Hub& hub, Hub::SensorState& sensor, uint64_t client, const sns_client_request_msg& req,
                 bool scripted) override {
    if (req.msg_id() != SNS_GBA_MSGID_REQUEST) return false;
    sns_gba_response resp;
    Run(sensor, req, &resp);
    // A scripted request has already run, so its register writes are stored, but no response event
    // goes out.
    if (scripted) return true;
    sns_client_event_msg msg;
    hub.AddEvent(&msg, SNS_GBA_MSGID_RESPONSE, resp.SerializeAsString());
    hub.Send(client, sensor, &msg, 0);
    return true;
  }

  std::string Summarize(const sns_client_request_msg& req) override {
    sns_gba_request q;
    if (req.msg_id() != SNS_GBA_MSGID_REQUEST || !q.ParseFromString(req.request().payload())) return std::string();
    return q.ShortDebugString();
  }

 private:
  static void Run(const Hub::SensorState& sensor, const sns_client_request_msg& req, sns_gba_response* resp) {
    sns_gba_request q;
    if (!q.ParseFromString(req.request().payload())) {
      resp->set_error(SNS_GBA_RESPONSE_ERROR_DECODE);
      return;
    }
    if (q.bus_type() > SNS_GBA_BUS_TYPE_I3C) {
      resp->set_error(SNS_GBA_RESPONSE_ERROR_INVALID_PARAM);
      return;
    }
    const BusDevice* dev = nullptr;
    if (sensor.desc) {
      // The loop does not stop at a match, so among duplicate entries the last one wins.
      for (const auto& d : sensor.desc->bus_device())
        if (d.bus_type() == q.bus_type() && d.instance() == q.bus_instance() && d.address() == q.slave_address())
          dev = &d;
    }
    if (dev && dev->response_error() != 0) {
      resp->set_error(dev->response_error());
      return;
    }
    // An unknown device is not a request error: the response says NONE and each access below fails
    // with a bus error before the empty bank is touched.
    resp->set_error(SNS_GBA_RESPONSE_ERROR_NONE);
    // Numbers are in decimal: type 0, instance 1, address 0x68 gives "type0.inst1.addr104".
    std::string key = "type" + std::to_string(q.bus_type()) + ".inst" + std::to_string(q.bus_instance()) + ".addr" +
                      std::to_string(q.slave_address());
    std::string bank = dev ? LoadBank(kStateFile, key, dev->registers_hex()) : std::string();
    bool written = false;
    bool spi = q.bus_type() == SNS_GBA_BUS_TYPE_SPI;
    for (int i = 0; i < q.access_size(); ++i) {
      const auto& a = q.access(i);
      auto* r = resp->add_result();
      bool fails = !dev || std::count(dev->fail_access().begin(), dev->fail_access().end(), static_cast<uint32_t>(i));
      if (fails) {
        r->set_error(SNS_GBA_RESPONSE_ERROR_BUS);
        continue;
      }
      const std::string& w = a.write_buffer();
      if ((w.empty() && a.read_length() == 0) || a.read_length() > kBankSize) {
        r->set_error(SNS_GBA_RESPONSE_ERROR_INVALID_PARAM);
        continue;
      }
      // The pointer does not carry over between accesses; one without write bytes reads from
      // register 0.
      size_t ptr = w.empty() ? 0 : static_cast<unsigned char>(w[0]);
      bool read_flag = false;
      if (spi) {
        // 0x8f, for example, splits into the read flag and pointer 0x0f.
        read_flag = (ptr & 0x80) != 0;
        ptr &= 0x7f;
      }
      if (!read_flag) {
        // Data starts at w[1], hence k - 1: bytes 10 aa bb (hex) put aa at pointer 0x10 and bb one
        // further.
        for (size_t k = 1; k < w.size(); ++k) {
          bank[(ptr + k - 1) % kBankSize] = w[k];
          written = true;
        }
      }
      if (a.read_length() > 0) {
        std::string out;
        for (size_t k = 0; k < a.read_length(); ++k) out.push_back(bank[(ptr + k) % kBankSize]);
        r->set_read_buffer(out);
      }
    }
    // Results are dropped when saving fails, so no access reports success for a write that was not
    // kept.
    if (written && !SaveBank(kStateFile, key, bank)) {
      resp->clear_result();
      resp->set_error(SNS_GBA_RESPONSE_ERROR_BUS);
    }
  }
};

}  // namespace

std::unique_ptr<SensorModel> MakeBusModel() { return std::make_unique<BusModel>(); }

}  // namespace yolsim
