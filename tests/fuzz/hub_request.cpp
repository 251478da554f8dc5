// Requests to the simulated hub as clients send them: mostly well-formed
// envelopes for the default phone's sensors carrying fuzzed payloads (what
// the sensor models parse), sometimes raw envelope bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "devroot/sim.h"
#include "fuzzkit.h"
#include "hub.h"
#include "sns_client.pb.h"
#include "yol_sim.pb.h"

namespace {

struct Fixture {
  std::unique_ptr<yolsim::Hub> hub;
  std::vector<std::pair<uint64_t, uint64_t>> uids;
};

Fixture& Get() {
  static Fixture* f = [] {
    fuzzkit::Root();
    auto* fx = new Fixture;
    yolsim::Description desc;
    if (!devroot::sim::LoadTextProto("/sim/hub.textproto", &desc) || yolsim::Hub::Open(&fx->hub) != 0) std::abort();
    for (const auto& s : desc.sensor()) fx->uids.emplace_back(s.uid_low(), s.uid_high());
    fx->uids.emplace_back(yolsim::kSuidSensorLow, yolsim::kSuidSensorHigh);
    return fx;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Get();
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    f.hub->Submit(1, in.ConsumeRemainingBytesAsString());
    return 0;
  }
  sns_client_request_msg req;
  auto uid = f.uids[in.ConsumeIntegralInRange<size_t>(0, f.uids.size() - 1)];
  req.mutable_suid()->set_suid_low(uid.first);
  req.mutable_suid()->set_suid_high(uid.second);
  // Message ids of the hub's protocols are small numbers.
  req.set_msg_id(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 1100) : in.ConsumeIntegral<uint32_t>());
  req.mutable_request()->set_payload(in.ConsumeRemainingBytesAsString());
  f.hub->Submit(1 + (size & 1), req.SerializeAsString());
  return 0;
}
