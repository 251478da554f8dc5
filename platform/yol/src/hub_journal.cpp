// Journal of the simulated hub: lines "hub: <word> ..." in
// <root>/sim/journal.log, one per event below. Values never contain a
// newline; texts are C-escaped (see Escape).
//
//   hub: connect                                   a connection was opened
//   hub: connect-refused code=<n>                  description fault
//   hub: request suid=<uid> type=<data type> msg=<id>[ rate=<hz>][ passive] payload={<decoded>}
//        every request the hub received; <uid> is SensorUid::str(), <data
//        type> "?" for an unknown sensor, rate only for configurations (%g),
//        passive for a passive client's request,
//        <decoded> the payload in protobuf short text form, "hex:<bytes>"
//        when it is not a message the hub knows, empty when there is none
//   hub: send-failed suid=<uid> msg=<id> code=<n>  description fault; not received
//   hub: malformed-request bytes=<n>               bytes that are no envelope
//   hub: registry-write <group> <item> <item> ...  one line per group written,
//        item = <name>=<value>[@v<version>]; float %.7g, integer %lld,
//        string "<escaped>", subgroup {<item> ...}
//   hub: registry-refused "<escaped group>"        name refused, nothing written
//   hub: reconnect count=<n>                       connection lost and re-established
//   hub: run <n>                                   first hub of a process: its run number
#include "hub_journal.h"

#include <cinttypes>
#include <cstdio>

#include "devroot/sim.h"

namespace yolsim {

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c > 126) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string RegistryItems(const sns_registry_data& data) {
  std::string out;
  for (const auto& item : data.items()) {
    if (!out.empty()) out += ' ';
    out += Escape(item.name()) + "=";
    char buf[64];
    switch (item.data_case()) {
      case sns_registry_data_item::kFlt:
        std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(item.flt()));
        out += buf;
        break;
      case sns_registry_data_item::kSint:
        std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(item.sint()));
        out += buf;
        break;
      case sns_registry_data_item::kStr: out += "\"" + Escape(item.str()) + "\""; break;
      case sns_registry_data_item::kSubgroup: out += "{" + RegistryItems(item.subgroup()) + "}"; break;
      default: out += "-"; break;
    }
    if (item.has_version()) out += "@v" + std::to_string(item.version());
  }
  return out;
}

void JournalConnect(int code) {
  devroot::sim::Journal("hub", code == 0 ? std::string("connect") : "connect-refused code=" + std::to_string(code));
}

void JournalRequest(const std::string& uid_text, const std::string& data_type, const sns_client_request_msg& req,
                    const std::string& payload_summary, bool has_rate, float rate) {
  std::string line = "request suid=" + uid_text + " type=" + data_type + " msg=" + std::to_string(req.msg_id());
  if (has_rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " rate=%g", static_cast<double>(rate));
    line += buf;
  }
  if (req.request().is_passive()) line += " passive";
  line += " payload={" + payload_summary + "}";
  devroot::sim::Journal("hub", line);
}

void JournalSendFailed(const std::string& uid_text, uint32_t msg_id, int code) {
  devroot::sim::Journal("hub", "send-failed suid=" + uid_text + " msg=" + std::to_string(msg_id) +
                                   " code=" + std::to_string(code));
}

void JournalMalformedRequest(size_t size) {
  devroot::sim::Journal("hub", "malformed-request bytes=" + std::to_string(size));
}

void JournalRegistryWrite(const std::string& group, const sns_registry_data& data) {
  std::string items = RegistryItems(data);
  devroot::sim::Journal("hub", "registry-write " + Escape(group) + (items.empty() ? "" : " " + items));
}

void JournalRegistryRefused(const std::string& group) {
  devroot::sim::Journal("hub", "registry-refused \"" + Escape(group) + "\"");
}

void JournalRun(uint64_t run) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "run %" PRIu64, run);
  devroot::sim::Journal("hub", buf);
}

void JournalReconnect(unsigned count) { devroot::sim::Journal("hub", "reconnect count=" + std::to_string(count)); }

}  // namespace yolsim
