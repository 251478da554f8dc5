/*
 * Plays the security co-processor for programs that call its apps. Connect reads the chip's
 * description, which supplies the faults, canned replies, keys and initial state, so it has to
 * succeed before Call is used. Call counts the request, lets a matching fault end it, and
 * otherwise hands it to the core, AVB or keymaster handler, after which a canned reply may replace
 * the handler's output. Handlers load the state anew for a request, and AVB commands that change
 * something write it back before reporting success.
 */
#include "chip.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "proto/avb.pb.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "proto/keymaster.pb.h"
#include "tamber/app/avb.h"
#include "tamber/app/keymaster.h"
#include "zyb/sim/firmware_image.h"
#include "zyb/status.h"

namespace zyb {
namespace sim {
namespace {

constexpr char kJournal[] = "zyb";
// Works out to 32 + 1 = 33, and covers a token with unacceptable fields as well as a signature
// that does not verify.
constexpr uint32_t kBadSignature = kAppSpecificBase + 1;

// Lowest byte first, so Le(0x0102, 4) gives 02 01 00 00. The signed messages are built from this,
// so a changed width or order makes good signatures fail. `bytes` may be at most 8, as shifting a
// 64-bit value by 64 is undefined.
std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

const char* AvbName(uint16_t arg) {
  static const char* kNames[] = {"GetState",          "Reset",          "CarrierLock",
                                 "SetDeviceLock",     "CarrierLockTest", "GetResetChallenge",
                                 "ProductionResetTest", "SetProduction"};
  return arg < sizeof kNames / sizeof kNames[0] ? kNames[arg] : "unknown";
}

const char* KeymasterName(uint16_t arg) {
  static const char* kNames[] = {"ProvisionPresharedSecret", "GetHmacSharingParameters", "ComputeSharedHmac",
                                 "ProvisionDeviceIds", "ProvisionCertificates"};
  return arg < sizeof kNames / sizeof kNames[0] ? kNames[arg] : "unknown";
}

}  // namespace

bool Chip::Connect(std::string* why) {
  std::string error;
  if (!devroot::sim::LoadTextProto(kDescriptionPath, &desc_, &error)) {
    *why = error;
    return false;
  }
  if (desc_.daemon_unreachable()) {
    *why = "kestrind is not running";
    return false;
  }
  return true;
}

// With no state file yet, the description's initial state stands in; it is not written here, so
// the file first appears when a command saves.
bool Chip::LoadState(ChipState* state) const {
  if (devroot::sim::LoadTextProto(kStatePath, state)) return true;
  *state = desc_.initial();
  return true;
}

bool Chip::SaveState(const ChipState& state) const { return devroot::sim::SaveTextProto(kStatePath, state); }

std::string Chip::SlotHeader(const ChipState& state, uint32_t slot) const {
  const RwHeaderSpec& spec = slot == 11 ? state.rw_b() : state.rw_a();
  // Raw bytes from the state win over the separate fields and are returned as they are, without
  // the geometry words BuildRwHeader would add.
  if (spec.has_raw()) return spec.raw();
  HeaderWords w;
  w.magic = spec.magic();
  w.key_id = spec.key_id();
  w.family_word = spec.family_word();
  w.flavour_word = spec.flavour_word();
  w.epoch = spec.epoch();
  w.major = spec.major();
  w.minor = spec.minor();
  w.timestamp = spec.timestamp();
  // Slot B starts at half the image plus 0x4000: 0x80000 / 2 + 0x4000 = 0x44000. Any slot other
  // than 11 is treated as A.
  auto bytes = BuildRwHeader(w, slot == 11 ? 0x44000 : 0x4000, kKestrinImageSize);
  return std::string(bytes.begin(), bytes.end());
}

bool Chip::VerifySignature(const std::string& pem, const std::string& message, const std::string& signature) const {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for an
  // error, so the result is compared with 1 instead of being used as a truth value.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

uint32_t Chip::Call(uint32_t app, uint16_t arg, const std::string& request, std::string* reply) {
  reply->clear();
  // Counts earlier calls of this app and method, including those that failed by a fault. With
  // after = 2 the calls seen as 0 and 1 pass, and the third and later ones fail.
  uint32_t seen = calls_[{app, arg}]++;
  for (const Fault& f : desc_.fault()) {
    if (f.app() == app && f.param() == arg && seen >= f.after()) {
      devroot::sim::Journal(kJournal, "app " + std::to_string(app) + " param " + std::to_string(arg) +
                                          " fails with status " + std::to_string(f.status()));
      return f.status();
    }
  }
  uint32_t status;
  std::string what;
  switch (app) {
    case kCoreAppId:
      status = Core(arg, request, reply);
      what = "core param " + std::to_string(arg);
      break;
    case kAvbAppId:
      status = Avb(arg, request, reply, &what);
      break;
    case kKeymasterAppId:
      status = Keymaster(arg, request, reply, &what);
      break;
    default:
      status = kAppBogusArgs;
      what = "app " + std::to_string(app);
  }
  // Applied whatever the status, after the handler has run, so state changes and the status stand
  // while the reply bytes are replaced; of several matches the last wins.
  for (const ReplyOverride& o : desc_.reply())
    if (o.app() == app && o.param() == arg) *reply = o.data();
  devroot::sim::Journal(kJournal, what + " -> " + std::to_string(status));
  return status;
}

uint32_t Chip::Core(uint16_t arg, const std::string& request, std::string* reply) {
  ChipState state;
  LoadState(&state);
  switch (arg) {
    case 0:
      if (request != std::string(1, '\x01')) return kAppBogusArgs;
      *reply = state.version_text();
      // The NUL ends the version text, so a reader can find where the optional header begins:
      // after 5 characters of text it starts at byte 6.
      reply->push_back('\0');
      if (desc_.version_reply_has_header()) *reply += SlotHeader(state, state.active_slot());
      return kAppSuccess;
    case 7: {
      if (desc_.has_slot_list()) {
        *reply = desc_.slot_list();
        return kAppSuccess;
      }
      const std::string& v = state.version_text();
      *reply = "RO_A   " + v + "\nRO_B   " + v + "\n";
      *reply += std::string("RW_A ") + (state.active_slot() == 10 ? "* " : "  ") + v + "\n";
      *reply += std::string("RW_B ") + (state.active_slot() == 11 ? "* " : "  ") + v + "\n";
      return kAppSuccess;
    }
    case 10:
    case 11:
      *reply = SlotHeader(state, arg);
      return kAppSuccess;
    default:
      return kAppBogusArgs;
  }
}

// Commands that change the state break out of the switch to the shared save at the end; queries
// and tests return directly and leave the file untouched.
uint32_t Chip::Avb(uint16_t arg, const std::string& request, std::string* reply, std::string* what) {
  using namespace tamber::app::avb;
  *what = std::string("avb.") + AvbName(arg);
  ChipState state;
  LoadState(&state);
  std::string locks = state.locks();
  switch (arg) {
    case kGetState: {
      GetStateRequest req;
      if (!req.ParseFromString(request)) return kAppRpc;
      GetStateResponse resp;
      resp.set_version(state.avb_version());
      resp.set_bootloader(state.bootloader());
      resp.set_production(state.production());
      resp.set_number_of_locks(desc_.has_number_of_locks_override() ? desc_.number_of_locks_override()
                                                                     : static_cast<uint32_t>(locks.size()));
      resp.set_locks(locks);
      resp.SerializeToString(reply);
      return kAppSuccess;
    }
    case kReset: {
      ResetRequest req;
      if (!req.ParseFromString(request) || req.kind() != 1) return kAppBogusArgs;
      *what += " kind=1";
      // Keeps the number of locks and clears them all, so four locks stay four zero bytes.
      state.set_locks(std::string(locks.size(), '\0'));
      state.clear_carrier_device_data();
      break;
    }
    case kCarrierLock: {
      CarrierLockRequest req;
      if (!req.ParseFromString(request) || req.version() != 1 || req.device_data().size() != 32) return kAppBogusArgs;
      if (locks.size() < 1) return kAppInternal;
      locks[0] = 1;
      state.set_locks(locks);
      state.set_carrier_device_data(req.device_data());
      break;
    }
    case kSetDeviceLock: {
      SetDeviceLockRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      if (locks.size() < 2) return kAppInternal;
      *what += " lock=" + std::to_string(req.lock());
      locks[1] = req.lock() ? 1 : 0;
      state.set_locks(locks);
      break;
    }
    case kCarrierLockTest: {
      CarrierLockTestRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      const CarrierUnlock& t = req.token();
      // The nonce must be strictly newer: last_nonce 5 with token nonce 5 is refused. The caller
      // supplies last_nonce; the chip keeps no record of it here.
      if (req.last_nonce() >= t.nonce() || t.version() != 1 || req.device_data().size() != 32) return kBadSignature;
      std::string message = Le(t.version(), 8) + Le(t.nonce(), 8) + req.device_data();
      return VerifySignature(desc_.carrier_unlock_key_pem(), message, t.signature()) ? kAppSuccess : kBadSignature;
    }
    case kGetResetChallenge: {
      GetResetChallengeResponse resp;
      resp.set_selector(state.reset_selector());
      resp.set_device_data(state.reset_device_data());
      resp.SerializeToString(reply);
      return kAppSuccess;
    }
    case kProductionResetTest: {
      ProductionResetTestRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      *what += " selector=" + std::to_string(req.selector());
      // Stays empty when no key has the selector, and VerifySignature then finds no key to read
      // and fails.
      std::string pem;
      for (const ProductionKey& k : desc_.production_key())
        if (k.selector() == req.selector()) pem = k.public_key_pem();
      std::string message = Le(req.selector(), 4) + req.device_data();
      return VerifySignature(pem, message, req.signature()) ? kAppSuccess : kBadSignature;
    }
    case kSetProduction: {
      SetProductionRequest req;
      if (!req.ParseFromString(request) || req.device_data().size() != 32) return kAppBogusArgs;
      state.set_production(req.production());
      state.set_reset_device_data(req.device_data());
      break;
    }
    default:
      return kAppBogusArgs;
  }
  return SaveState(state) ? kAppSuccess : kAppInternal;
}

uint32_t Chip::Keymaster(uint16_t arg, const std::string& request, std::string* reply, std::string* what) {
  using namespace tamber::app::keymaster;
  // Secrets cross here: only the method is journalled.
  *what = std::string("keymaster.") + KeymasterName(arg);
  if (arg == kProvisionPresharedSecret) {
    ProvisionPresharedSecretRequest req;
    if (!req.ParseFromString(request)) return kAppBogusArgs;
    if (req.query()) {
      ChipState state;
      LoadState(&state);
      ProvisionPresharedSecretResponse resp;
      // The app's error code travels inside the response, separate from the status word that Call
      // returns.
      resp.set_error_code(0);
      resp.set_secret_status(state.psk_set() ? 1 : 0);
      resp.SerializeToString(reply);
      return kAppSuccess;
    }
  }
  // The rest of the keymaster app is not modelled yet.
  return kAppNotReady;
}

}  // namespace sim
}  // namespace zyb
