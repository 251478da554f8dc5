// The Keymaster 4.0 services over the simulated keymasters: every call
// crosses as one serialized request.
#include <algorithm>

#include "android/hardware/keymaster/4.0/IKeymasterDevice.h"
#include "devroot/sim.h"
#include "keymaster/km4_support.h"
#include "keymaster/sim_keymaster.h"
#include "params.h"

namespace android {
namespace hardware {
namespace keymaster {
namespace V4_0 {
namespace {

// Each override builds a request named after the keymaster call, sends it through Call and unpacks
// the response into the callback. A transport failure returns Return<void>(false) without running
// the callback; an error the keymaster itself reports arrives as the callback's ErrorCode.
class SimDevice : public IKeymasterDevice {
 public:
  explicit SimDevice(std::string instance) : instance_(std::move(instance)) {}

  Return<void> getHmacSharingParameters(getHmacSharingParameters_cb hidl_cb) override {
    keymaster_sim::Response r;
    if (!Call(Named("get_hmac_sharing_parameters"), &r)) return Return<void>(false);
    HmacSharingParameters p;
    p.seed.assign(r.hmac_params().seed().begin(), r.hmac_params().seed().end());
    const std::string& nonce = r.hmac_params().nonce();
    // The smaller of the two sizes bounds the copy, so a nonce longer than the field is cut and a
    // shorter one is not read past its end.
    std::copy_n(nonce.begin(), std::min(nonce.size(), p.nonce.size()), p.nonce.begin());
    hidl_cb(static_cast<ErrorCode>(r.error()), p);
    return Return<void>();
  }

  Return<void> computeSharedHmac(const hidl_vec<HmacSharingParameters>& params, computeSharedHmac_cb hidl_cb) override {
    auto req = Named("compute_shared_hmac");
    // The sets go out in the caller's order, because the keymaster concatenates them in that order
    // for the key derivation; another order gives another check value.
    for (const auto& p : params) {
      auto* q = req.add_hmac_params();
      q->set_seed(std::string(p.seed.begin(), p.seed.end()));
      q->set_nonce(std::string(p.nonce.begin(), p.nonce.end()));
    }
    keymaster_sim::Response r;
    if (!Call(req, &r)) return Return<void>(false);
    hidl_cb(static_cast<ErrorCode>(r.error()), hidl_vec<uint8_t>(r.sharing_check().begin(), r.sharing_check().end()));
    return Return<void>();
  }

  Return<void> generateKey(const ::keymaster::AuthorizationSet& keyParams, generateKey_cb hidl_cb) override {
    auto req = Named("generate_key");
    keymaster_sim::ToProto(keyParams, req.mutable_params());
    keymaster_sim::Response r;
    if (!Call(req, &r)) return Return<void>(false);
    KeyCharacteristics c;
    c.hardwareEnforced = keymaster_sim::FromProto(r.hw_enforced());
    c.softwareEnforced = keymaster_sim::FromProto(r.sw_enforced());
    hidl_cb(static_cast<ErrorCode>(r.error()), hidl_vec<uint8_t>(r.key_blob().begin(), r.key_blob().end()), c);
    return Return<void>();
  }

  Return<void> attestKey(const hidl_vec<uint8_t>& keyToAttest, const ::keymaster::AuthorizationSet& attestParams,
                         attestKey_cb hidl_cb) override {
    auto req = Named("attest_key");
    req.set_key_blob(std::string(keyToAttest.begin(), keyToAttest.end()));
    keymaster_sim::ToProto(attestParams, req.mutable_params());
    keymaster_sim::Response r;
    if (!Call(req, &r)) return Return<void>(false);
    hidl_vec<hidl_vec<uint8_t>> chain;
    for (const auto& c : r.certificate_der()) chain.emplace_back(c.begin(), c.end());
    hidl_cb(static_cast<ErrorCode>(r.error()), chain);
    return Return<void>();
  }

 private:
  static keymaster_sim::Request Named(const char* call) {
    keymaster_sim::Request r;
    r.set_call(call);
    return r;
  }

  // True means just that an answer came back and parsed; it may still carry an error code, which
  // the callers pass on.
  bool Call(const keymaster_sim::Request& req, keymaster_sim::Response* r) const {
    std::string out;
    return keymaster_sim::Transact(instance_, req.SerializeAsString(), &out) && r->ParseFromString(out);
  }

  std::string instance_;
};

// Bytes compare as unsigned values, and a proper prefix sorts first: {1} comes before {1, 0}.
bool Less(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

sp<IKeymasterDevice> IKeymasterDevice::getService(const std::string& serviceName, bool /*getStub*/) {
  keymaster_sim::Description desc;
  // The description is loaded just to learn whether this keymaster exists, then dropped. Transact
  // loads it again on each call, so a later change to it reaches devices already handed out.
  if (!devroot::sim::LoadTextProto(keymaster_sim::DescriptionPath(serviceName), &desc)) return nullptr;
  return std::make_shared<SimDevice>(serviceName);
}

std::string toString(ErrorCode code) {
  switch (code) {
// The macro turns the enumerator's name into its string; a code without a NAME line falls out of
// the switch and is returned as its decimal number.
#define NAME(n) \
  case ErrorCode::n: return #n;
    NAME(OK)
    NAME(UNSUPPORTED_PURPOSE)
    NAME(UNSUPPORTED_ALGORITHM)
    NAME(UNSUPPORTED_KEY_SIZE)
    NAME(INVALID_KEY_BLOB)
    NAME(INVALID_ARGUMENT)
    NAME(SECURE_HW_COMMUNICATION_FAILED)
    NAME(ATTESTATION_CHALLENGE_MISSING)
    NAME(KEYMASTER_NOT_CONFIGURED)
    NAME(ATTESTATION_APPLICATION_ID_MISSING)
    NAME(CANNOT_ATTEST_IDS)
    NAME(UNIMPLEMENTED)
    NAME(UNKNOWN_ERROR)
#undef NAME
  }
  return std::to_string(static_cast<int32_t>(code));
}

// The seed decides first and the nonce breaks ties: with seeds {1} and {2} the nonces do not
// matter. Two equal sets are less in neither direction, as sorting requires.
bool operator<(const HmacSharingParameters& a, const HmacSharingParameters& b) {
  std::vector<uint8_t> an(a.nonce.begin(), a.nonce.end()), bn(b.nonce.begin(), b.nonce.end());
  if (Less(a.seed, b.seed)) return true;
  if (Less(b.seed, a.seed)) return false;
  return Less(an, bn);
}

}  // namespace V4_0
}  // namespace keymaster
}  // namespace hardware
}  // namespace android
