// UIM service: event registration, card status per slot, the SIM-access
// (SAP) connection with its indications, and SAP requests answered by the
// card of the slot. The modem's SAP state per slot lives here, per device
// root, from the first request until the process ends.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "zpi/client.h"
#include "zpi/sim_modem.h"
#include "zpi/uim.h"

namespace zpi_sim {

namespace {

constexpr size_t kStatusLen = 10616;
constexpr size_t kEntryOffset = 24;
// The entry of slot index i starts at 24 + 628 * i, so the second one is at 652. 16 entries fit:
// the 16th ends at 10072, and a 17th would end at 10700, past the 10616 bytes of the record.
constexpr size_t kEntryLen = 628;
constexpr size_t kConnectionRespLen = 16;
constexpr size_t kSapRespLen = 1564;
constexpr size_t kIndLen = 12;
constexpr uint32_t kConnected = 2;

// A slot without an entry in sap reads as state 0, which is not connected. The match counts go by
// the fault's position in the description and grow as long as the process runs.
struct UimState {
  bool loaded = false;
  std::map<uint32_t, uint32_t> sap;       // ZPI slot -> SAP state
  std::map<int, uint32_t> fault_matches;  // fault index -> matches so far
};

// Never destroyed: the modem thread may still be answering while the
// process exits.
std::mutex& g_mu = *new std::mutex;
std::map<std::string, UimState>& g_states = *new std::map<std::string, UimState>;  // by device root

// Little-endian: the bytes 02 00 00 00 give 2. A field that the record is too short to hold reads
// as 0, so short or empty requests need no check of their own.
uint32_t U32(const std::string& rec, size_t off) {
  if (rec.size() < off + 4) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(rec[off + i]);
  return v;
}

// Does no bounds check; the caller sizes the record to at least off + 4 bytes first.
void PutU32(std::string* rec, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*rec)[off + i] = static_cast<char>(v >> (8 * i));
}

// Caller holds g_mu.
UimState& State(const UimDescription& d) {
  UimState& s = g_states[devroot::Root()];
  // Seeded once per device root. Later calls must not seed again, or a slot that was disconnected
  // since would turn connected once more. Slot index 1 of the description becomes key 2.
  if (!s.loaded) {
    s.loaded = true;
    // A card the status reports as already connected over SAP.
    for (int i = 0; i < d.slot_size(); ++i)
      if (d.slot(i).card_state() == 2 && d.slot(i).error_code() == 9) s.sap[i + 1] = kConnected;
  }
  return s;
}

const Card* CardOf(const UimDescription& d, uint32_t zpi_slot) {
  // Slot numbers start at 1, so 0 is refused before the subtraction could wrap. The returned
  // pointer points into the description and lives no longer than it.
  if (zpi_slot < 1 || zpi_slot > static_cast<uint32_t>(d.slot_size())) return nullptr;
  const auto& slot = d.slot(static_cast<int>(zpi_slot - 1));
  return slot.has_card() ? &slot.card() : nullptr;
}

// Valid is the byte at 0, state is at 4 and slot at 8. Valid 1, state 2, slot 1 gives 01 00 00 00
// 02 00 00 00 01 00 00 00.
std::string IndicationRecord(const SapIndication& ind) {
  std::string rec(kIndLen, '\0');
  rec[0] = static_cast<char>(ind.valid());
  PutU32(&rec, 4, ind.state());
  PutU32(&rec, 8, ind.slot());
  return rec;
}

void Journal(const std::string& text) { devroot::sim::Journal("uim", text); }

// Caller holds g_mu. The scripted answer of this request, or null.
const SapFault* MatchFault(const UimDescription& d, UimState& s, uint32_t msg_id, const std::string& rec) {
  const SapFault* found = nullptr;
  for (int i = 0; i < d.sap_fault_size(); ++i) {
    const auto& f = d.sap_fault(i);
    if (f.msg_id() != msg_id) continue;
    if (msg_id == ZPI_UIM_SAP_REQUEST_REQ_V01) {
      if (f.has_request_type() && f.request_type() != U32(rec, 0)) continue;
      if (f.has_apdu()) {
        uint32_t len = U32(rec, 12);
        // The size test comes first because compare throws when its start lies past the end of the
        // string. The sum is done in size_t, so a huge length cannot wrap. The last test refuses
        // an APDU that merely begins alike.
        if (rec.size() < 16 + size_t{len} || rec.compare(16, len, f.apdu()) != 0 || len != f.apdu().size()) continue;
      }
    }
    // Every fault counts the requests its filters match.
    uint32_t n = ++s.fault_matches[i];
    // The first fault that fits wins, but the loop goes on so that the later ones keep counting. A
    // fault with occurrence 2 is passed over at n = 1 and taken at n = 2; one without occurrence
    // fits each time.
    if (!found && (!f.has_occurrence() || f.occurrence() == n)) found = &f;
  }
  return found;
}

// Sends the fault's indication before the answer, if it has one.
void Prelude(ModemContext& ctx, const SapFault& f, uint32_t instance) {
  if (!f.has_indicate()) return;
  {
    // The lock ends with this block. Held through the wait below, it would stop other requests and
    // triggers for up to the whole time-out. The state changes before the indication leaves, so a
    // client that reacts to it at once meets the new state.
    std::lock_guard<std::mutex> l(g_mu);
    if (f.indicate().valid() && f.indicate().state())
      State(ctx.description().uim()).sap[f.indicate().slot()] = f.indicate().state();
  }
  uint64_t seq = ctx.Indicate(kUimServiceId, instance, ZPI_UIM_SAP_CONNECTION_IND_V01, IndicationRecord(f.indicate()));
  // The sequence number ties the wait to this one indication. When the time runs out the journal
  // says so and the answer goes on.
  if (f.await_delivery() && !ctx.AwaitDelivery(seq, 5000)) Journal("indication not delivered in time");
}

std::string CardStatus(const UimDescription& d) {
  std::string rec(kStatusLen, '\0');
  PutU32(&rec, 0, d.card_status_result());
  rec[8] = d.card_status_valid() ? 1 : 0;
  for (int i = 0; i < d.slot_size(); ++i) {
    size_t off = kEntryOffset + kEntryLen * static_cast<size_t>(i);
    // Slots that no longer fit into the fixed record are left out.
    if (off + kEntryLen > rec.size()) break;
    PutU32(&rec, off, d.slot(i).card_state());
    PutU32(&rec, off + 12, d.slot(i).error_code());
  }
  return rec;
}

}  // namespace

// Picks the scripted fault and reads the slot's state under the lock, then builds the answer
// without it. The fault pointer stays usable after the lock because it points into the context's
// description, not into the shared state.
int UimModel(ModemContext& ctx, const Request& req, std::string* response) {
  const UimDescription& d = ctx.description().uim();
  const SapFault* fault = nullptr;
  uint32_t connected = 0;
  {
    std::lock_guard<std::mutex> l(g_mu);
    UimState& s = State(d);
    if (req.msg_id == ZPI_UIM_SAP_CONNECTION_REQ_V01 || req.msg_id == ZPI_UIM_SAP_REQUEST_REQ_V01)
      fault = MatchFault(d, s, req.msg_id, req.record);
    // Read before Prelude runs, so an indication sent by this request's own fault counts from the
    // next request on: a power-on whose fault reports state 3 still succeeds, and the ATR request
    // after it is refused.
    connected = s.sap[U32(req.record, 4)];
  }
  if (fault) {
    Prelude(ctx, *fault, req.instance);
    if (fault->no_answer()) ctx.NoAnswer();
    if (fault->delay_ms()) ctx.DelayAnswer(fault->delay_ms());
  }

  switch (req.msg_id) {
    case ZPI_UIM_EVENT_REG_REQ_V01: *response = std::string(kStatusLen, '\0'); return ZPI_NO_ERR;
    case ZPI_UIM_GET_CARD_STATUS_REQ_V01: *response = CardStatus(d); return ZPI_NO_ERR;
    case ZPI_UIM_SAP_CONNECTION_REQ_V01: {
      *response = std::string(kConnectionRespLen, '\0');
      // A scripted result, even 0, or a withheld answer leaves the connection state alone and
      // sends no indication. A fault with just a delay or an indication goes on to the normal
      // outcome.
      if (fault && (fault->has_result() || fault->no_answer())) {
        PutU32(response, 0, fault->result());
        return ZPI_NO_ERR;
      }
      SapIndication ind;
      ind.set_slot(U32(req.record, 4));
      ind.set_state(U32(req.record, 0) ? d.connect_state() : d.disconnect_state());
      {
        std::lock_guard<std::mutex> l(g_mu);
        State(d).sap[ind.slot()] = ind.state();
      }
      Journal("sap_connection slot=" + std::to_string(ind.slot()) + " connect=" + std::to_string(U32(req.record, 0)) +
              " state=" + std::to_string(ind.state()));
      // The outcome follows the response as an indication.
      ctx.IndicateAfterAnswer(kUimServiceId, req.instance, ZPI_UIM_SAP_CONNECTION_IND_V01, IndicationRecord(ind));
      return ZPI_NO_ERR;
    }
    case ZPI_UIM_SAP_REQUEST_REQ_V01: {
      *response = std::string(kSapRespLen, '\0');
      uint32_t type = U32(req.record, 0);
      uint32_t slot = U32(req.record, 4);
      const Card* card = CardOf(d, slot);
      Journal("sap_request type=" + std::to_string(type) + " slot=" + std::to_string(slot));
      // Comes before the connection check, so a scripted result is given even for a slot that is
      // not connected.
      if (fault && fault->has_result()) {
        PutU32(response, 0, fault->result());
        return ZPI_NO_ERR;
      }
      if (connected != kConnected || !card) {
        PutU32(response, 0, 1);
        return ZPI_NO_ERR;
      }
      if (type == 0) {
        // Cut to 255 bytes: from offset 16 it then ends before 271, where the flag of the APDU
        // answer stands.
        std::string atr = card->atr().substr(0, 255);
        (*response)[8] = atr.empty() ? 0 : 1;
        PutU32(response, 12, static_cast<uint32_t>(atr.size()));
        std::memcpy(&(*response)[16], atr.data(), atr.size());
      } else if (type == 1) {
        uint32_t len = U32(req.record, 12);
        // With the 1024-byte limit a request needs at most 16 + 1024 = 1040 bytes. A missing APDU,
        // a longer one or a length beyond the record gets result 1.
        if (!req.record[8] || len > 1024 || req.record.size() < 16 + size_t{len}) {
          PutU32(response, 0, 1);
          return ZPI_NO_ERR;
        }
        std::string cmd = req.record.substr(16, len);
        std::string answer = card->default_response();
        // There is no break, so of several entries with the same command the last one answers. The
        // default stays when none matches.
        for (const auto& a : card->apdu())
          if (a.command() == cmd) answer = a.response();
        // Leaves 1564 - 276 = 1288 bytes for the answer, which keeps the copy below inside the
        // record.
        answer = answer.substr(0, kSapRespLen - 276);
        (*response)[271] = 1;
        PutU32(response, 272, static_cast<uint32_t>(answer.size()));
        std::memcpy(&(*response)[276], answer.data(), answer.size());
      }
      // Other request types, such as the power-on, get the zeroed record, which reads as result 0.
      return ZPI_NO_ERR;
    }
    default: response->clear(); return ZPI_NO_ERR;
  }
}

// Called by the listener for each trigger that parses; one without a sap part does nothing here.
// The indication goes to each instance that the description lists for the UIM service.
void UimTrigger(ModemContext& ctx, const ModemTrigger& trigger) {
  if (trigger.has_sap()) {
    const auto& ind = trigger.sap();
    {
      std::lock_guard<std::mutex> l(g_mu);
      // An indication marked invalid, or one with state 0, is still sent but leaves the modem's
      // state as it was.
      if (ind.valid() && ind.state()) State(ctx.description().uim()).sap[ind.slot()] = ind.state();
    }
    Journal("trigger sap valid=" + std::to_string(ind.valid()) + " state=" + std::to_string(ind.state()) +
            " slot=" + std::to_string(ind.slot()));
    for (const auto& s : ctx.description().service())
      if (s.id() == kUimServiceId)
        for (uint32_t inst : s.instance())
          ctx.Indicate(kUimServiceId, inst, ZPI_UIM_SAP_CONNECTION_IND_V01, IndicationRecord(ind));
  }
}

}  // namespace zpi_sim
