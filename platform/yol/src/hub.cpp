/*
 * Simulates a sensor hub described by /sim/hub.textproto. Open loads the description and
 * precompiles its payloads; Submit then takes a serialized request, journals it and passes it on
 * to scripted replies, the sensor's model and the built-in behaviour, in that order. Replies and
 * stream ticks don't go straight to the client: they enter queue_, ordered by due time, and Next
 * takes them out one at a time, building a sample message only when its tick is due. Time is
 * either the real clock or a virtual one that Next moves forward from item to item. The waiter
 * calls keep virtual time from running ahead of clients that are waiting with a timeout, and mu_
 * guards the state that these calls share.
 */
#include "hub.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include "base/hex.h"
#include "base/unique_fd.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "hub_journal.h"
#include "registry_store.h"
#include "sensor_model.h"
#include "sns_cal.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_proximity.pb.h"
#include "sns_registry.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"
#include "sns_suid.pb.h"
#include "thermal_model.h"
#include "yol/sensor_uid.h"

namespace yolsim {
void LinkAllProtos();  // generated

namespace {

// Fallback for a stream when neither the request nor the first described rate is above zero.
constexpr float kDefaultRateHz = 10.0f;
// About 11.6 days: later ticks of such a stream still fit in 64 bits.
constexpr int64_t kMaxPeriodNs = 1000000000000000LL;

// Taken once per process, under a lock so concurrent programs get distinct
// numbers.
uint64_t ProcessRun() {
  static std::once_flag once;
  static uint64_t run = 0;
  std::call_once(once, [] {
    std::string path = devroot::Path("/sim/hub_run");
    devroot::sim::MakeDirs(devroot::Path("/sim"));
    // The lock spans both the read and the write below, so two processes can't read the same
    // number. If the lock file can't be opened, the count still goes on, just without that
    // exclusion.
    base::UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.valid()) ::flock(lock.get(), LOCK_EX);
    std::string text;
    // A missing file leaves run at 0: the first process uses 0 and writes 1 for the next one.
    if (devroot::sim::ReadFile(path, &text)) run = std::strtoull(text.c_str(), nullptr, 10);
    devroot::sim::AtomicWriteFile(path, std::to_string(run + 1) + "\n");
    lock.reset();  // releases the lock
    JournalRun(run);
  });
  return run;
}

bool HexDecode(const std::string& hex, std::string* out) { return base::HexDecode(hex, out, " :\t"); }

// Payload of a described event: a message in text form, or raw bytes.
bool CompilePayload(const Event& ev, std::string* out, std::string* error) {
  out->clear();
  // Hex wins when an event gives both forms; payload_type and payload_text are then not looked at.
  if (ev.has_payload_hex()) {
    if (!HexDecode(ev.payload_hex(), out)) {
      *error = "bad payload_hex \"" + ev.payload_hex() + "\"";
      return false;
    }
    return true;
  }
  // An event with neither form is valid and has an empty payload.
  if (!ev.has_payload_type()) return true;
  // The generated pool knows only message types linked into the program, so Load calls
  // LinkAllProtos before it compiles anything.
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(ev.payload_type());
  if (!desc) {
    *error = "unknown payload_type \"" + ev.payload_type() + "\"";
    return false;
  }
  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
  if (!google::protobuf::TextFormat::ParseFromString(ev.payload_text(), msg.get())) {
    *error = "payload_text of " + ev.payload_type() + " does not parse: \"" + ev.payload_text() + "\"";
    return false;
  }
  *out = msg->SerializePartialAsString();
  return true;
}

// Appends one attribute and lets fill write into its value in place, so the same path serves
// single values, lists and nested ranges.
void AddAttr(sns_std_attr_event* ev, int id, const std::function<void(sns_std_attr_value*)>& fill) {
  auto* a = ev->add_attributes();
  a->set_attr_id(id);
  fill(a->mutable_value());
}
void AttrStr(sns_std_attr_event* ev, int id, const std::string& s) {
  AddAttr(ev, id, [&](sns_std_attr_value* v) { v->add_values()->set_str(s); });
}
void AttrSint(sns_std_attr_event* ev, int id, int64_t n) {
  AddAttr(ev, id, [&](sns_std_attr_value* v) { v->add_values()->set_sint(n); });
}
void AttrBool(sns_std_attr_event* ev, int id, bool b) {
  AddAttr(ev, id, [&](sns_std_attr_value* v) { v->add_values()->set_boolean(b); });
}
template <typename List>
void AttrFloats(sns_std_attr_event* ev, int id, const List& list) {
  AddAttr(ev, id, [&](sns_std_attr_value* v) {
    for (float f : list) v->add_values()->set_flt(f);
  });
}
template <typename List>
void AttrSints(sns_std_attr_event* ev, int id, const List& list) {
  AddAttr(ev, id, [&](sns_std_attr_value* v) {
    for (int64_t n : list) v->add_values()->set_sint(n);
  });
}
template <typename List>
void AttrStrs(sns_std_attr_event* ev, int id, const List& list) {
  AddAttr(ev, id, [&](sns_std_attr_value* v) {
    for (const std::string& s : list) v->add_values()->set_str(s);
  });
}
// A range is a single value whose subtype holds two floats, min first. A list of three ranges
// therefore gives three values, not six.
void AddRange(sns_std_attr_value* v, const Range& r) {
  auto* sub = v->add_values()->mutable_subtype();
  sub->add_values()->set_flt(r.min());
  sub->add_values()->set_flt(r.max());
}

// An attribute is left out when the description doesn't set it, so a client can tell absent from
// zero. Availability and stream type are the exceptions: they are sent in either case, with the
// field's default if unset.
sns_std_attr_event Attributes(const Sensor& s) {
  sns_std_attr_event ev;
  if (s.has_name()) AttrStr(&ev, SNS_STD_SENSOR_ATTRID_NAME, s.name());
  if (s.has_vendor()) AttrStr(&ev, SNS_STD_SENSOR_ATTRID_VENDOR, s.vendor());
  if (s.has_data_type()) AttrStr(&ev, SNS_STD_SENSOR_ATTRID_TYPE, s.data_type());
  AttrBool(&ev, SNS_STD_SENSOR_ATTRID_AVAILABLE, s.available());
  if (s.has_version()) AttrSint(&ev, SNS_STD_SENSOR_ATTRID_VERSION, s.version());
  if (s.api_size()) AttrStrs(&ev, SNS_STD_SENSOR_ATTRID_API, s.api());
  if (s.rates_size()) AttrFloats(&ev, SNS_STD_SENSOR_ATTRID_RATES, s.rates());
  if (s.resolutions_size()) AttrFloats(&ev, SNS_STD_SENSOR_ATTRID_RESOLUTIONS, s.resolutions());
  if (s.has_fifo_size()) AttrSint(&ev, SNS_STD_SENSOR_ATTRID_FIFO_SIZE, s.fifo_size());
  if (s.active_current_size()) AttrSints(&ev, SNS_STD_SENSOR_ATTRID_ACTIVE_CURRENT, s.active_current());
  if (s.has_sleep_current()) AttrSint(&ev, SNS_STD_SENSOR_ATTRID_SLEEP_CURRENT, s.sleep_current());
  if (s.ranges_size())
    AddAttr(&ev, SNS_STD_SENSOR_ATTRID_RANGES, [&](sns_std_attr_value* v) {
      for (const auto& r : s.ranges()) AddRange(v, r);
    });
  if (s.op_modes_size()) AttrStrs(&ev, SNS_STD_SENSOR_ATTRID_OP_MODES, s.op_modes());
  if (s.has_dri()) AttrBool(&ev, SNS_STD_SENSOR_ATTRID_DRI, s.dri());
  if (s.has_stream_sync()) AttrBool(&ev, SNS_STD_SENSOR_ATTRID_STREAM_SYNC, s.stream_sync());
  if (s.has_event_size()) AttrSint(&ev, SNS_STD_SENSOR_ATTRID_EVENT_SIZE, s.event_size());
  AttrSint(&ev, SNS_STD_SENSOR_ATTRID_STREAM_TYPE, s.stream_type());
  if (s.has_dynamic()) AttrBool(&ev, SNS_STD_SENSOR_ATTRID_DYNAMIC, s.dynamic());
  if (s.has_hw_id()) AttrSint(&ev, SNS_STD_SENSOR_ATTRID_HW_ID, s.hw_id());
  if (s.has_rigid_body()) AttrSint(&ev, SNS_STD_SENSOR_ATTRID_RIGID_BODY, s.rigid_body());
  if (s.placement_size()) AttrFloats(&ev, SNS_STD_SENSOR_ATTRID_PLACEMENT, s.placement());
  if (s.has_physical_sensor()) AttrBool(&ev, SNS_STD_SENSOR_ATTRID_PHYSICAL_SENSOR, s.physical_sensor());
  if (s.physical_sensor_tests_size())
    AttrSints(&ev, SNS_STD_SENSOR_ATTRID_PHYSICAL_SENSOR_TESTS, s.physical_sensor_tests());
  if (s.has_selected_resolution())
    AttrFloats(&ev, SNS_STD_SENSOR_ATTRID_SELECTED_RESOLUTION, std::vector<float>{s.selected_resolution()});
  if (s.has_selected_range())
    AddAttr(&ev, SNS_STD_SENSOR_ATTRID_SELECTED_RANGE, [&](sns_std_attr_value* v) { AddRange(v, s.selected_range()); });
  if (s.additional_low_latency_rates_size())
    AttrFloats(&ev, SNS_STD_SENSOR_ATTRID_ADDITIONAL_LOW_LATENCY_RATES, s.additional_low_latency_rates());
  if (s.has_passive_request()) AttrBool(&ev, SNS_STD_SENSOR_ATTRID_PASSIVE_REQUEST, s.passive_request());
  if (s.has_display_name()) AttrStr(&ev, SNS_STD_SENSOR_ATTRID_DISPLAY_NAME, s.display_name());
  return ev;
}

// Decoded payload of a request for the journal.
std::string Summarize(const Hub::SensorState* sensor, const sns_client_request_msg& req, bool* has_rate, float* rate) {
  *has_rate = false;
  // An empty result means there was no payload to show; has_rate stays false unless a config
  // message parses below.
  if (!req.has_request() || !req.request().has_payload()) return std::string();
  const std::string& payload = req.request().payload();
  std::unique_ptr<google::protobuf::Message> msg;
  const std::string type = sensor && sensor->desc ? sensor->desc->data_type() : std::string();
  uint32_t id = req.msg_id();
  // A sensor without a description is the lookup sensor. A null sensor, meaning an unknown UID,
  // takes the branches below with an empty type, so its standard messages are still decoded.
  if (sensor && !sensor->desc) {
    if (id == SNS_SUID_MSGID_REQ) msg.reset(new sns_suid_req);
  } else if (type == "registry") {
    if (id == SNS_REGISTRY_MSGID_READ_REQ) msg.reset(new sns_registry_read_req);
    if (id == SNS_REGISTRY_MSGID_WRITE_REQ) msg.reset(new sns_registry_write_req);
  } else if (id == SNS_STD_MSGID_ATTR_REQ) {
    msg.reset(new sns_std_attr_req);
  } else if (id == SNS_STD_SENSOR_MSGID_CONFIG) {
    auto* config = new sns_std_sensor_config;
    msg.reset(config);
    // This parse is only for the rate; the common parse at the end fills the message again for the
    // text.
    if (config->ParseFromString(payload)) {
      *has_rate = true;
      *rate = config->sample_rate();
    }
  } else if (id == SNS_PHYSICAL_SENSOR_TEST_MSGID_CONFIG) {
    msg.reset(new sns_physical_sensor_test_config);
  } else if (type == "proximity" && id == SNS_OEM_POFFSET_MSGID_REQ) {
    msg.reset(new sns_oem_poffset_req);
  }
  // Unknown message ids and payloads that don't parse are journaled as hex, so no bytes are lost
  // from the record.
  if (!msg || !msg->ParseFromString(payload)) return "hex:" + base::HexEncode(payload);
  return msg->ShortDebugString();
}

int64_t ClockNs(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// Returns 0 and sets *out, or returns a nonzero code and leaves *out alone. The described connect
// error is looked at only after a good load, and the attempt is journaled whether it is refused or
// not.
int Hub::Open(std::unique_ptr<Hub>* out) {
  std::unique_ptr<Hub> hub(new Hub);
  int rc = hub->Load();
  if (rc == 0) {
    int refused = hub->desc_.faults().connect_error();
    JournalConnect(refused);
    if (refused != 0) return refused;
  }
  if (rc != 0) return rc;
  *out = std::move(hub);
  return 0;
}

// Stop wakes threads blocked in Next but doesn't wait for them to leave, so the owner must see
// them out before destroying the hub.
Hub::~Hub() { Stop(); }

int Hub::Load() {
  LinkAllProtos();
  // Both bases are taken at the same point: the steady one is time zero for Now, and the boot one
  // turns hub time into tick timestamps in Ticks.
  steady_base_ns_ = SteadyNs();
  boot_base_ns_ = ClockNs(CLOCK_BOOTTIME);
  std::string error;
  if (!devroot::sim::LoadTextProto("/sim/hub.textproto", &desc_, &error)) {
    std::string text;
    // Tells a broken description from an absent one: if the file can be read, the load failure is
    // an error in its content and ends with -5.
    if (devroot::sim::ReadFile(devroot::Path("/sim/hub.textproto"), &text)) {
      std::fprintf(stderr, "hub: %s\n", error.c_str());
      return -5;
    }
    desc_.Clear();  // no description: a hub without sensors
  }
  run_ = ProcessRun();
  // Folds the script chosen for this run into each sensor. This must finish before the loop below,
  // which keeps pointers into desc_ that a later change to these lists would invalidate.
  for (auto& s : *desc_.mutable_sensor()) {
    if (s.run_size() == 0) continue;
    // Runs cycle through the entries: with three of them, run 5 uses entry 5 % 3 = 2, the last.
    const RunScript& r = s.run(static_cast<int>(run_ % static_cast<uint64_t>(s.run_size())));
    if (r.script_size() > 0) {
      *s.mutable_script() = r.script();
      s.set_loop(r.loop());
    }
    // The run's replies go ahead of the sensor's own. Handle fires each matching rule in list
    // order, so this also sets the order in which replies due at the same time go out.
    google::protobuf::RepeatedPtrField<Reply> replies = r.reply();
    for (const auto& own : s.reply()) *replies.Add() = own;
    *s.mutable_reply() = std::move(replies);
  }
  for (const auto& s : desc_.sensor()) {
    auto state = std::make_unique<SensorState>();
    state->desc = &s;
    state->uid_low = s.uid_low();
    state->uid_high = s.uid_high();
    for (const auto& r : s.reply()) {
      for (const auto& ev : r.event()) {
        // Payloads are keyed by the address of the event in desc_, and Handle and Produce look
        // them up by that same address. The description must therefore stay unmoved for the life
        // of the hub.
        if (!CompilePayload(ev, &payloads_[&ev], &error)) {
          std::fprintf(stderr, "hub: /sim/hub.textproto: sensor \"%s\": %s\n", s.name().c_str(), error.c_str());
          return -5;
        }
      }
    }
    // The sensor's main script and those of its steps get the same checks, because a step's script
    // may replace the main one while the hub runs.
    std::vector<const Envelope*> envelopes;
    for (const auto& env : s.script()) envelopes.push_back(&env);
    for (const auto& step : s.step())
      for (const auto& env : step.script()) envelopes.push_back(&env);
    for (const Envelope* envp : envelopes) {
      const Envelope& env = *envp;
      for (const auto& ev : env.event()) {
        if (!CompilePayload(ev, &payloads_[&ev], &error)) {
          std::fprintf(stderr, "hub: /sim/hub.textproto: sensor \"%s\": %s\n", s.name().c_str(), error.c_str());
          return -5;
        }
      }
      for (const auto& sample : env.sample()) {
        std::string raw;
        // The decoded bytes are thrown away here. Produce decodes them again without checking the
        // result, so bad hex has to be caught now.
        if (sample.has_payload_hex() && !HexDecode(sample.payload_hex(), &raw)) {
          std::fprintf(stderr, "hub: /sim/hub.textproto: sensor \"%s\": bad payload_hex\n", s.name().c_str());
          return -5;
        }
        // Produce casts this number straight to the enum, so it relies on the range check made
        // here.
        if (!sns_std_sensor_sample_status_IsValid(sample.status())) {
          std::fprintf(stderr, "hub: /sim/hub.textproto: sensor \"%s\": status %d is not 0-3\n", s.name().c_str(),
                       sample.status());
          return -5;
        }
      }
    }
    if (s.has_model() || s.physical_sensor()) {
      // Physical sensors answer register access unless they have a model.
      state->model = MakeSensorModel(s.has_model() ? s.model() : "registers");
      if (!state->model) {
        std::fprintf(stderr, "hub: /sim/hub.textproto: unknown model \"%s\"\n", s.model().c_str());
        return -5;
      }
    }
    ReloadCalibration(state.get());
    sensors_.push_back(std::move(state));
  }
  // suid_sensor_ keeps a null desc, which is how the other methods recognise the lookup sensor.
  suid_sensor_.uid_low = kSuidSensorLow;
  suid_sensor_.uid_high = kSuidSensorHigh;
  // One counter for each send fault, at the same index as the fault in the description.
  fault_counts_.assign(static_cast<size_t>(desc_.faults().send_size()), 0);
  return 0;
}

int64_t Hub::SteadyNs() const { return ClockNs(CLOCK_MONOTONIC); }

// Nanoseconds since Load in real time, otherwise the virtual clock, which stands still until Next
// moves it. Takes no lock, so callers must hold mu_.
int64_t Hub::Now() { return real_time() ? SteadyNs() - steady_base_ns_ : virtual_ns_; }

// For callers outside the lock. Code that already holds mu_ must use Now, since a std::mutex can't
// be locked twice by one thread.
int64_t Hub::NowNs() {
  std::lock_guard<std::mutex> lock(mu_);
  return Now();
}

// The division comes first, so the result moves in steps of 24 ticks: 1 ms more is 800 * 24 =
// 19200 ticks, while a remainder below 1250 ns is dropped.
uint64_t Hub::Ticks(int64_t ns) const {
  // 19.2 MHz: 24 ticks per 1250 ns.
  return static_cast<uint64_t>(boot_base_ns_ + ns) / 1250 * 24;
}

// The lookup sensor's UID is tested first, so a described sensor with the same UID can't be
// reached. Among described duplicates the first wins, and null means nobody has that UID.
Hub::SensorState* Hub::Find(const sns_client_request_msg& req) {
  uint64_t low = req.suid().suid_low(), high = req.suid().suid_high();
  if (low == kSuidSensorLow && high == kSuidSensorHigh) return &suid_sensor_;
  for (auto& s : sensors_)
    if (s->uid_low == low && s->uid_high == high) return s.get();
  return nullptr;
}

// Returns 0 once the request is taken, -22 if the bytes don't parse, -32 after Stop, or the code
// of a described send fault. An unknown UID still returns 0; its error arrives later as an event.
int Hub::Submit(uint64_t client, const std::string& bytes) {
  sns_client_request_msg req;
  if (!req.ParseFromString(bytes)) {
    JournalMalformedRequest(bytes.size());
    return -22;
  }
  // Held until the return, so models called from here run under the lock too.
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return -32;
  SensorState* sensor = Find(req);
  std::string uid_text = yol::SensorUid(req.suid().suid_low(), req.suid().suid_high()).str();
  for (int i = 0; i < desc_.faults().send_size(); ++i) {
    const auto& f = desc_.faults().send(i);
    if (f.msg_id() != 0 && f.msg_id() != req.msg_id()) continue;
    // Only matching requests are counted; msg_id 0 matches any. With nth 3 the third match fails,
    // with nth 0 each match does. The first fault that fires returns at once, so entries after it
    // don't count this request.
    uint32_t n = ++fault_counts_[static_cast<size_t>(i)];
    if (f.nth() == 0 || f.nth() == n) {
      JournalSendFailed(uid_text, req.msg_id(), f.code());
      return f.code();
    }
  }
  bool has_rate = false;
  float rate = 0;
  std::string summary;
  // The model may describe its own messages. An empty text from it falls back to the general
  // decoder, and only that one reports a rate.
  if (sensor && sensor->model) summary = sensor->model->Summarize(req);
  if (summary.empty()) summary = Summarize(sensor, req, &has_rate, &rate);
  std::string type = !sensor ? "?" : sensor->desc ? sensor->desc->data_type() : "suid";
  JournalRequest(uid_text, type, req, summary, has_rate, rate);
  if (!sensor) {
    // Nobody there: the standard error event from the addressed UID.
    SensorState ghost;
    // Send reads nothing but the UID from the state, so these two fields are enough for a sensor
    // that doesn't exist.
    ghost.uid_low = req.suid().suid_low();
    ghost.uid_high = req.suid().suid_high();
    sns_std_error_event err;
    err.set_error(SNS_STD_ERROR_INVALID_TYPE);
    sns_client_event_msg msg;
    AddEvent(&msg, SNS_STD_MSGID_ERROR_EVENT, err.SerializeAsString());
    Send(client, ghost, &msg, 0);
    return 0;
  }
  Handle(client, sensor, req);
  return 0;
}

// Runs with mu_ held. The request count is kept for each sensor and message id, across clients,
// and drives both the step choice and the nth match of reply rules.
void Hub::Handle(uint64_t client, SensorState* sensor, const sns_client_request_msg& req) {
  uint32_t id = req.msg_id();
  uint32_t count = ++sensor->request_counts[id];
  // The count starts at 1, hence the minus one: with three steps, requests 1, 2 and 3 pick steps
  // 0, 1 and 2, and request 4 picks step 0 again. The script position restarts so the new step
  // plays from its beginning.
  if (sensor->desc && sensor->desc->step_size() > 0 && id == sensor->desc->step_msg_id()) {
    sensor->step =
        &sensor->desc->step(static_cast<int>((count - 1) % static_cast<uint32_t>(sensor->desc->step_size())));
    sensor->script_pos = 0;
  }
  bool scripted = false;
  if (sensor->desc) {
    for (const auto& rule : sensor->desc->reply()) {
      if (rule.msg_id() != id || (rule.nth() != 0 && rule.nth() != count)) continue;
      // Set before the drop test: a dropped reply sends nothing, yet still silences the built-in
      // answer.
      scripted = true;
      if (rule.drop()) continue;
      sns_client_event_msg msg;
      for (const auto& ev : rule.event()) {
        auto* e = msg.add_events();
        e->set_msg_id(ev.msg_id());
        // Without a fixed timestamp the event is stamped with the time it falls due, the same
        // delay that Send uses below, not the time of the request.
        e->set_timestamp(ev.has_timestamp() ? ev.timestamp() : Ticks(Now() + int64_t{rule.delay_ms()} * 1000000));
        e->set_payload(payloads_[&ev]);
      }
      Send(client, *sensor, &msg, rule.delay_ms());
    }
  }
  // A model that returns true has dealt with the request completely. Otherwise Builtin still runs
  // after a scripted reply, for its effects only.
  if (sensor->model && sensor->model->OnRequest(*this, *sensor, client, req, scripted)) return;
  Builtin(client, sensor, req, !scripted);
}

// reply false holds back the answers, not the effects: registry writes, stream changes and
// calibration reloads still happen.
void Hub::Builtin(uint64_t client, SensorState* sensor, const sns_client_request_msg& req, bool reply) {
  uint32_t id = req.msg_id();
  const std::string payload = req.has_request() ? req.request().payload() : std::string();
  sns_client_event_msg msg;
  if (!sensor->desc) {  // the lookup sensor
    sns_suid_req q;
    if (id != SNS_SUID_MSGID_REQ || !q.ParseFromString(payload) || !reply) return;
    sns_suid_event ev;
    ev.set_data_type(q.data_type());
    // Counts this lookup as well, for each data type apart. With hidden_lookups 2 a sensor is
    // missing from the first two lookups and shows up in the third.
    uint32_t lookups = ++lookup_counts_[q.data_type()];
    // Uses the steady clock even when the hub runs on virtual time, so appear_after_ms is measured
    // in real milliseconds since Load.
    int64_t age_ms = (SteadyNs() - steady_base_ns_) / 1000000;
    for (const auto& s : sensors_) {
      if (!q.data_type().empty() && s->desc->data_type() != q.data_type()) continue;
      if (age_ms < int64_t{s->desc->appear_after_ms()} || lookups <= s->desc->hidden_lookups()) continue;
      auto* uid = ev.add_suid();
      uid->set_suid_low(s->uid_low);
      uid->set_suid_high(s->uid_high);
    }
    // Sent even when nothing matched; an event without UIDs is the answer for an absent type.
    AddEvent(&msg, SNS_SUID_MSGID_EVENT, ev.SerializeAsString());
    Send(client, *sensor, &msg, 0);
    return;
  }
  if (sensor->desc->data_type() == "registry" &&
      (id == SNS_REGISTRY_MSGID_READ_REQ || id == SNS_REGISTRY_MSGID_WRITE_REQ)) {
    int rc;
    std::string out;
    uint32_t out_id;
    if (id == SNS_REGISTRY_MSGID_READ_REQ) {
      sns_registry_read_req q;
      sns_registry_read_event ev;
      rc = q.ParseFromString(payload) ? ReadGroup(q.name(), ev.mutable_data()) : -22;
      if (rc == -22) JournalRegistryRefused(q.name());
      ev.set_name(q.name());
      out = ev.SerializeAsString();
      out_id = SNS_REGISTRY_MSGID_READ_EVENT;
    } else {
      sns_registry_write_req q;
      rc = q.ParseFromString(payload) ? WriteGroup(q.name(), q.data(), q.merge()) : -22;
      if (rc == 0) JournalRegistryWrite(q.name(), q.data());
      if (rc == -22) JournalRegistryRefused(q.name());
      sns_registry_write_event ev;
      ev.set_status(rc == 0     ? SNS_REGISTRY_WRITE_STATUS_SUCCESS
                    : rc == -22 ? SNS_REGISTRY_WRITE_STATUS_ERROR_INVALID_NAME
                                : SNS_REGISTRY_WRITE_STATUS_ERROR_OTHER);
      out = ev.SerializeAsString();
      out_id = SNS_REGISTRY_MSGID_WRITE_EVENT;
    }
    // Placed after the read or write, so that a scripted reply replaces the answer but a write
    // still takes effect.
    if (!reply) return;
    // A failed read has no status field to carry the result and becomes a standard error event:
    // invalid value for -22, failed for other codes. A failed write reports through the status set
    // above.
    if (rc != 0 && id == SNS_REGISTRY_MSGID_READ_REQ) {
      sns_std_error_event err;
      err.set_error(rc == -22 ? SNS_STD_ERROR_INVALID_VALUE : SNS_STD_ERROR_FAILED);
      AddEvent(&msg, SNS_STD_MSGID_ERROR_EVENT, err.SerializeAsString());
    } else {
      AddEvent(&msg, out_id, out);
    }
    Send(client, *sensor, &msg, 0);
    return;
  }
  switch (id) {
    case SNS_STD_MSGID_ATTR_REQ:
      if (!reply) return;
      AddEvent(&msg, SNS_STD_MSGID_ATTR_EVENT, Attributes(*sensor->desc).SerializeAsString());
      Send(client, *sensor, &msg, 0);
      return;
    case SNS_STD_SENSOR_MSGID_CONFIG: {
      sns_std_sensor_config config;
      // A config that doesn't parse still starts a stream; rate 0 makes StartStream pick the
      // default.
      float rate = config.ParseFromString(payload) ? config.sample_rate() : 0.0f;
      StartStream(client, sensor, rate);
      return;
    }
    case SNS_STD_SENSOR_MSGID_ON_CHANGE_CONFIG: StartStream(client, sensor, 0.0f); return;
    case SNS_CLIENT_MSGID_DISABLE_REQ: StopStream(client, sensor); return;
    case SNS_PHYSICAL_SENSOR_TEST_MSGID_CONFIG: {
      sns_physical_sensor_test_config test;
      bool parsed = test.ParseFromString(payload);
      // Reloads before the outcome is worked out, and even when reply is false, so later samples
      // use what the registry holds now.
      if (parsed && test.test_type() == SNS_PHYSICAL_SENSOR_TEST_TYPE_FACTORY) ReloadCalibration(sensor);
      if (!reply) return;
      const SelfTest* outcome = nullptr;
      // There is no break, so the last described outcome for the test type wins.
      for (const auto& t : sensor->desc->self_test())
        if (parsed && t.test_type() == test.test_type()) outcome = &t;
      if (outcome && outcome->has_error_event()) {
        sns_std_error_event err;
        err.set_error(sns_std_error_IsValid(outcome->error_event()) ? static_cast<sns_std_error>(outcome->error_event())
                                                                    : SNS_STD_ERROR_FAILED);
        AddEvent(&msg, SNS_STD_MSGID_ERROR_EVENT, err.SerializeAsString());
        Send(client, *sensor, &msg, 0);
        return;
      }
      sns_physical_sensor_test_event ev;
      // A test without a described outcome passes as long as its request parsed.
      ev.set_test_passed(parsed && (!outcome || outcome->passed()));
      ev.set_test_type(test.test_type());
      AddEvent(&msg, SNS_PHYSICAL_SENSOR_TEST_MSGID_EVENT, ev.SerializeAsString());
      Send(client, *sensor, &msg, 0);
      return;
    }
    case SNS_CAL_MSGID_COMPLETED_REQ:
      ReloadCalibration(sensor);
      if (!reply) return;
      AddEvent(&msg, SNS_CAL_MSGID_COMPLETED_EVENT, std::string());
      Send(client, *sensor, &msg, 0);
      return;
    default: return;
  }
}

// Rebuilds the factors from the registry. An entry whose group, item or numeric value is missing
// is skipped, and samples then go out without that correction. The order of the description is
// kept, and Produce applies the factors in that order.
void Hub::ReloadCalibration(SensorState* sensor) {
  sensor->cal.clear();
  if (!sensor->desc) return;
  for (const auto& c : sensor->desc->calibration()) {
    sns_registry_data data;
    if (ReadGroup(c.group(), &data) != 0) continue;
    for (const auto& item : data.items()) {
      if (item.name() != c.item()) continue;
      double v;
      if (item.has_flt())
        v = item.flt();
      else if (item.has_sint())
        v = static_cast<double>(item.sint());
      else
        break;
      // A divisor lets the registry hold scaled integers: a stored 1024 with divisor 1000 gives
      // 1.024. Divisor 0 means the value is used as it is.
      sensor->cal.emplace_back(&c, c.divisor() != 0 ? v / c.divisor() : v);
      break;
    }
  }
}

// Stamps the event with its due time, so a delayed message needs the same delay_ms here and in
// Send.
void Hub::AddEvent(sns_client_event_msg* msg, uint32_t msg_id, const std::string& payload, uint32_t delay_ms) {
  auto* e = msg->add_events();
  e->set_msg_id(msg_id);
  e->set_timestamp(Ticks(Now() + int64_t{delay_ms} * 1000000));
  e->set_payload(payload);
}

// Serializes at once, so the queued bytes don't change if the sensor or message does later.
void Hub::Send(uint64_t client, const SensorState& sensor, sns_client_event_msg* msg, uint32_t delay_ms) {
  msg->mutable_suid()->set_suid_low(sensor.uid_low);
  msg->mutable_suid()->set_suid_high(sensor.uid_high);
  Item item;
  item.client = client;
  item.bytes = msg->SerializeAsString();
  Push(Now() + int64_t{delay_ms} * 1000000, std::move(item));
}

// The sequence number orders items with equal due times by their arrival. The wake-up is needed
// because Next may be sleeping towards a later item than this one.
void Hub::Push(int64_t due, Item item) {
  queue_.emplace(Key{due, seq_++}, std::move(item));
  cv_.notify_all();
}

// A client has at most one stream on a sensor, so a new config replaces the old stream. Streams of
// other clients on the sensor go on, and the script position is left where it is.
void Hub::StartStream(uint64_t client, SensorState* sensor, float rate_hz) {
  StopStream(client, sensor);
  // Written as a negation so that NaN is caught along with zero and negative rates.
  if (!(rate_hz > 0)) rate_hz = sensor->desc->rates_size() ? sensor->desc->rates(0) : kDefaultRateHz;
  if (!(rate_hz > 0)) rate_hz = kDefaultRateHz;
  Stream st;
  st.client = client;
  st.sensor = sensor;
  // A rate whose period does not fit the clock (or rounds to nothing) is
  // clamped: a tiny rate streams about never, a huge one once a nanosecond.
  double period = 1e9 / static_cast<double>(rate_hz);
  // At 50 Hz the period is 20000000 ns. The clamp has to come before the cast, since converting a
  // double that doesn't fit an int64_t is undefined.
  st.period_ns = period >= static_cast<double>(kMaxPeriodNs) ? kMaxPeriodNs
                 : period < 1                                ? 1
                                                             : static_cast<int64_t>(period);
  st.start_ns = Now();
  // Numbers aren't reused, so a tick left over from a replaced stream can't be taken for one of
  // the new stream.
  uint64_t id = next_stream_++;
  streams_[id] = st;
  Item item;
  item.client = client;
  item.stream = id;
  // The first sample comes one full period after the start, at 10 Hz after 100 ms.
  Push(st.start_ns + st.period_ns, std::move(item));
}

void Hub::StopStream(uint64_t client, SensorState* sensor) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.client == client && it->second.sensor == sensor)
      it = streams_.erase(it);
    else
      ++it;
  }
  // Their queued ticks are skipped when they come up.
}

// Turns a queue item into a delivery. False means there is nothing to hand out, as with a tick of
// a stopped stream, and Next goes on to the following item.
bool Hub::Produce(const Key& key, Item item, Delivery* out) {
  // Stream 0 marks a message that Send has already serialized; other numbers are ticks whose
  // message is built below.
  if (item.stream == 0) {
    out->kind = Delivery::kEvent;
    out->client = item.client;
    out->bytes = std::move(item.bytes);
    return true;
  }
  auto it = streams_.find(item.stream);
  if (it == streams_.end()) return false;
  Stream& st = it->second;
  SensorState* sensor = st.sensor;
  const Sensor& s = *sensor->desc;
  const auto& script = sensor->step ? sensor->step->script() : s.script();
  const bool loop = sensor->step ? sensor->step->loop() : s.loop();
  if (script.empty() || sensor->script_pos >= static_cast<size_t>(script.size())) {
    streams_.erase(it);
    return false;
  }
  // The position belongs to the sensor, not to the stream. Two clients streaming from one sensor
  // take turns on a single script, and each tick uses up one envelope.
  const Envelope& env = script.Get(static_cast<int>(sensor->script_pos++));
  bool more = true;
  if (sensor->script_pos >= static_cast<size_t>(script.size())) {
    if (loop)
      sensor->script_pos = 0;
    else
      more = false;
  }
  sns_client_event_msg msg;
  msg.mutable_suid()->set_suid_low(sensor->uid_low);
  msg.mutable_suid()->set_suid_high(sensor->uid_high);
  for (const auto& sample : env.sample()) {
    auto* e = msg.add_events();
    e->set_msg_id(SNS_STD_SENSOR_MSGID_EVENT);
    // Stamped with the due time of the tick rather than Now, so timestamps stay evenly spaced even
    // when delivery is late.
    e->set_timestamp(sample.has_timestamp() ? sample.timestamp() : Ticks(key.first));
    // A raw payload is sent as written: thermal effects, calibration, the model and the sample
    // status don't apply to it.
    if (sample.has_payload_hex()) {
      std::string raw;
      HexDecode(sample.payload_hex(), &raw);
      e->set_payload(raw);
      continue;
    }
    sns_std_sensor_event ev;
    for (float v : sample.value()) ev.add_data(v);
    // The order matters: calibration works on the value after thermal effects, and the model sees
    // the calibrated result.
    if (s.has_thermal()) ApplyThermal(desc_.warming(), s, key.first, &ev);
    for (const auto& [c, value] : sensor->cal) {
      // A factor for an axis that this sample doesn't have is ignored.
      if (c->index() >= static_cast<uint32_t>(ev.data_size())) continue;
      float v = ev.data(static_cast<int>(c->index()));
      // With a reading of 2.0 and a factor of 1.5, ADD gives 3.5 and any other op multiplies to
      // 3.0.
      v = c->op() == Calibration::ADD ? static_cast<float>(v + value) : static_cast<float>(v * value);
      ev.set_data(static_cast<int>(c->index()), v);
    }
    if (sensor->model) sensor->model->OnSample(*sensor, &ev);
    ev.set_status(static_cast<sns_std_sensor_sample_status>(sample.status()));
    e->set_payload(ev.SerializeAsString());
  }
  for (const auto& ev : env.event()) {
    auto* e = msg.add_events();
    e->set_msg_id(ev.msg_id());
    e->set_timestamp(ev.has_timestamp() ? ev.timestamp() : Ticks(key.first));
    e->set_payload(payloads_[&ev]);
    if (sensor->model) sensor->model->OnScriptEvent(*sensor, e);
  }
  out->kind = Delivery::kEvent;
  out->client = st.client;
  out->bytes = msg.SerializeAsString();
  if (more) {
    ++st.ticks;
    Item next;
    next.client = st.client;
    next.stream = item.stream;
    // Counted from the start of the stream, so lateness doesn't add up. After the first tick of a
    // 100 ms stream ticks is 1, and the next one is due at start + 200 ms.
    Push(st.start_ns + static_cast<int64_t>(st.ticks + 1) * st.period_ns, std::move(next));
  } else {
    streams_.erase(it);
  }
  return true;
}

// Blocks until there is something to deliver and returns false only after Stop. Each wait leads
// back to the top, because the queue, the waiters and the stop flag may all have changed
// meanwhile.
bool Hub::Next(Delivery* out) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_) return false;
    bool unarmed = std::any_of(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.second.armed; });
    // Virtual time stands still while a client has registered a wait but not armed it, or still
    // has a timeout to deal with. Otherwise the clock could pass events that client is about to
    // cause. hold_ uses 0 for nobody, so client numbers must not be 0.
    if (hold_ != 0 || (unarmed && !real_time())) {
      cv_.wait(lock);
      continue;
    }
    bool have = !queue_.empty();
    if (!real_time()) {
      auto w = std::min_element(waiters_.begin(), waiters_.end(),
                                [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
      // The comparison is strict, so an event due exactly at a deadline is delivered before the
      // timeout.
      if (w != waiters_.end() && (!have || w->second.deadline < queue_.begin()->first.first)) {
        // max keeps the clock from running backwards when the deadline already lies in the past.
        virtual_ns_ = std::max(virtual_ns_, w->second.deadline);
        out->kind = Delivery::kTimeout;
        out->client = w->first;
        out->bytes.clear();
        // No more deliveries until this client calls RemoveWaiter or is dropped, which gives it
        // time to react to the timeout.
        hold_ = w->first;
        waiters_.erase(w);
        return true;
      }
      if (!have) {
        cv_.wait(lock);
        continue;
      }
      virtual_ns_ = std::max(virtual_ns_, queue_.begin()->first.first);
    } else {
      if (!have) {
        cv_.wait(lock);
        continue;
      }
      int64_t wait = queue_.begin()->first.first - Now();
      if (wait > 0) {
        // May end early when Push adds an item; the loop then works out the wait again from the
        // new front of the queue.
        cv_.wait_for(lock, std::chrono::nanoseconds(wait));
        continue;
      }
    }
    // Taken out before Produce runs, because Produce may push the next tick into the same queue.
    auto node = queue_.extract(queue_.begin());
    if (Produce(node.key(), std::move(node.mapped()), out)) return true;
  }
}

// Final: nothing clears the flag. Items still queued are not delivered, and later calls to Submit
// get -32.
void Hub::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

// Counts deliveries and returns true when the total is one listed in reconnect_after_event; with 5
// listed, that is the fifth call. The streams are gone then and clients must configure them again,
// but messages already queued remain.
bool Hub::Delivered() {
  std::lock_guard<std::mutex> lock(mu_);
  ++delivered_;
  const auto& points = desc_.faults().reconnect_after_event();
  if (std::find(points.begin(), points.end(), delivered_) == points.end()) return false;
  streams_.clear();
  return true;
}

// Only virtual time needs waiters, so this does nothing in real time. The waiter starts unarmed,
// which stops Next until ArmWaiter; a second call for the same client replaces the first.
void Hub::AddWaiter(uint64_t client, int64_t duration_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  if (real_time()) return;
  waiters_[client] = Waiter{Now() + duration_ns, false};
}

// Call once the client is really ready to wait; from then on Next may move the clock up to its
// deadline. A waiter that is already gone is ignored.
void Hub::ArmWaiter(uint64_t client) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = waiters_.find(client);
  if (it == waiters_.end()) return;
  it->second.armed = true;
  cv_.notify_all();
}

// Needed after a timeout too: Next has erased the waiter by then, but hold_ keeps deliveries
// stopped until it is cleared here.
void Hub::RemoveWaiter(uint64_t client) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.erase(client);
  if (hold_ == client) {
    hold_ = 0;
    cv_.notify_all();
  }
}

// Clears the client's waiter, hold, streams and queued items together. Unlike StopStream it also
// empties the queue, since ready messages carry no stream and would still be delivered.
void Hub::DropClient(uint64_t client) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.erase(client);
  if (hold_ == client) {
    hold_ = 0;
    cv_.notify_all();
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.client == client)
      it = streams_.erase(it);
    else
      ++it;
  }
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->second.client == client)
      it = queue_.erase(it);
    else
      ++it;
  }
}

}  // namespace yolsim
