/*
 * Simulates the co-processor with its core, AVB and keymaster apps, driven by a description file
 * and a persistent state file. Connect loads the description and must succeed first; Call then
 * applies scripted faults, dispatches to a handler and applies scripted replies. A handler loads
 * the state, works on that local copy and saves it if something changed, so a request that fails
 * earlier leaves the file alone. Within keymaster, the stored secret feeds the shared HMAC key,
 * and certificate blocks collect in the state until a complete file can be checked and its keys
 * passed to the StrongBox simulation.
 */
#include "chip.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

#include "proto/avb.pb.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "proto/keymaster.pb.h"
#include "tamber/app/avb.h"
#include "tamber/app/keymaster.h"
#include "zyb/sim/firmware_image.h"
#include "keymaster/sim_keymaster.h"
#include "zyb/status.h"

namespace zyb {
namespace sim {
namespace {

constexpr char kJournal[] = "zyb";
constexpr uint32_t kBadSignature = kAppSpecificBase + 1;

// Error codes of the keymaster app's responses.
enum : uint32_t { kKmOk = 0, kKmInvalidArgument = 1, kKmNoSecret = 2, kKmDigestMismatch = 3, kKmInternal = 4 };
// Certificate status.
enum : uint32_t { kCertInstalled = 0, kCertIncomplete = 1, kCertRejected = 2 };

// HMAC-SHA256 under the secret of the firmware's fixed check message (its
// text and the terminating NUL): the proof that the secret arrived.
std::string PskProof(const std::string& secret) {
  static const char kCheck[] = "kestrin-psk-proof-v1";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // sizeof counts the NUL too, so the 20 characters are hashed as 21 bytes; using strlen here
  // would change the proof.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(kCheck),
       sizeof kCheck, md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Little-endian bytes of v for the signed messages: Le(1, 4) gives 01 00 00 00. Keep `bytes`
// within 8, because a shift by 64 or more is undefined.
std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

const char* AvbName(uint16_t arg) {
  static const char* kNames[] = {"GetState",
                                 "Reset",
                                 "CarrierLock",
                                 "SetDeviceLock",
                                 "CarrierLockTest",
                                 "GetResetChallenge",
                                 "ProductionResetTest",
                                 "SetProduction"};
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

// A state file that exists but does not parse is the chip's storage gone
// bad: every call fails and the file is left as it is, never replaced by the
// factory state.
bool Chip::LoadState(ChipState* state) const {
  std::string error;
  switch (devroot::sim::LoadStateFile(kStatePath, state, &error)) {
    case devroot::sim::StateFile::kLoaded: return true;
    // A first run starts from the initial state in memory; the file is created later, by the first
    // handler that saves.
    case devroot::sim::StateFile::kMissing: *state = desc_.initial(); return true;
    case devroot::sim::StateFile::kUnreadable: break;
  }
  std::fprintf(stderr, "kestrin chip: unreadable state %s\n", error.c_str());
  devroot::sim::Journal(kJournal, "unreadable state " + error);
  return false;
}

// The state holds the provisioned secret: readable by its owner only.
bool Chip::SaveState(const ChipState& state) const { return devroot::sim::SaveTextProto(kStatePath, state, 0600); }

std::string Chip::SlotHeader(const ChipState& state, uint32_t slot) const {
  const RwHeaderSpec& spec = slot == 11 ? state.rw_b() : state.rw_a();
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
  // Slot B's header lies half an image further on than slot A's: 0x4000 + 0x80000 / 2 = 0x44000.
  auto bytes = BuildRwHeader(w, slot == 11 ? 0x44000 : 0x4000, kKestrinImageSize);
  return std::string(bytes.begin(), bytes.end());
}

// Checks a SHA-256 signature against a PEM public key. A key that cannot be read counts as a
// failed check, which Avb relies on when no key matches a selector.
bool Chip::VerifySignature(const std::string& pem, const std::string& message, const std::string& signature) const {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

uint32_t Chip::Call(uint32_t app, uint16_t arg, const std::string& request, std::string* reply) {
  reply->clear();
  // The count includes calls that a fault ended. With after = 1 the first call, seen as 0, goes
  // through and the second, seen as 1, fails before any handler runs, as do the later ones.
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
    case kAvbAppId: status = Avb(arg, request, reply, &what); break;
    case kKeymasterAppId: status = Keymaster(arg, request, reply, &what); break;
    default: status = kAppBogusArgs; what = "app " + std::to_string(app);
  }
  // Runs after the handler and regardless of its status: the handler's state changes and status
  // remain, only the reply bytes are swapped, and the last matching entry wins.
  for (const ReplyOverride& o : desc_.reply())
    if (o.app() == app && o.param() == arg) *reply = o.data();
  devroot::sim::Journal(kJournal, what + " -> " + std::to_string(status));
  return status;
}

uint32_t Chip::Core(uint16_t arg, const std::string& request, std::string* reply) {
  ChipState state;
  // Tested before the method number, so with unreadable storage even an unknown method gives
  // kAppInternal.
  if (!LoadState(&state)) return kAppInternal;
  switch (arg) {
    case 0:
      if (request != std::string(1, '\x01')) return kAppBogusArgs;
      *reply = state.version_text();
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
    case 11: *reply = SlotHeader(state, arg); return kAppSuccess;
    default: return kAppBogusArgs;
  }
}

// Cases that change the state break to the save after the switch, while queries and signature
// tests return from inside it.
uint32_t Chip::Avb(uint16_t arg, const std::string& request, std::string* reply, std::string* what) {
  using namespace tamber::app::avb;
  *what = std::string("avb.") + AvbName(arg);
  ChipState state;
  if (!LoadState(&state)) return kAppInternal;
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
      // Zeroes the locks but keeps their number, which later lock commands check before writing
      // byte 0 or 1.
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
      // Any nonzero request is stored as 1. `locks` is a local copy, so it has to be put back into
      // the state before the save.
      locks[1] = req.lock() ? 1 : 0;
      state.set_locks(locks);
      break;
    }
    case kCarrierLockTest: {
      CarrierLockTestRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      const CarrierUnlock& t = req.token();
      // An equal nonce is refused too: with last_nonce 7, the token needs at least 8.
      if (req.last_nonce() >= t.nonce() || t.version() != 1 || req.device_data().size() != 32) return kBadSignature;
      // The signer must use this exact layout: 8 bytes of version, 8 of nonce and 32 of device
      // data, 48 in all.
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
    default: return kAppBogusArgs;
  }
  return SaveState(state) ? kAppSuccess : kAppInternal;
}

// Errors come on two levels: a request that cannot be parsed or storage that fails gives a status
// word, while a refused but readable request gives kAppSuccess with an error code inside the
// response.
uint32_t Chip::Keymaster(uint16_t arg, const std::string& request, std::string* reply, std::string* what) {
  using namespace tamber::app::keymaster;
  // Secrets cross here: only the method is journalled.
  *what = std::string("keymaster.") + KeymasterName(arg);
  const KeymasterSpec& spec = desc_.keymaster();
  ChipState state;
  if (!LoadState(&state)) return kAppInternal;
  // Set by a case that altered `state`; without it the save at the end is skipped.
  bool dirty = false;
  switch (arg) {
    case kProvisionPresharedSecret: {
      ProvisionPresharedSecretRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      ProvisionPresharedSecretResponse resp;
      if (req.query()) {
        *what += " query";
        resp.set_error_code(kKmOk);
        resp.set_secret_status(state.psk_set() ? 1 : 0);
      } else if (req.preshared_secret().size() != 32) {
        resp.set_error_code(kKmInvalidArgument);
      } else {
        // Both fields are set together because ComputeSharedHmac needs the flag and a 32-byte
        // secret.
        state.set_psk(req.preshared_secret());
        state.set_psk_set(true);
        dirty = true;
        resp.set_error_code(kKmOk);
        // A digest in the description replaces the computed proof, so a caller can be shown a
        // wrong one.
        resp.set_digest(spec.has_digest() ? spec.digest() : PskProof(req.preshared_secret()));
        resp.set_boot_color(spec.boot_color());
      }
      resp.SerializeToString(reply);
      break;
    }
    case kGetHmacSharingParameters: {
      GetHmacSharingParametersRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      GetHmacSharingParametersResponse resp;
      resp.set_error_code(kKmOk);
      *resp.mutable_hmac_sharing_params() = OwnHmacParameters(&state, &dirty);
      resp.SerializeToString(reply);
      break;
    }
    case kComputeSharedHmac: {
      ComputeSharedHmacRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      ComputeSharedHmacResponse resp;
      // The same source as GetHmacSharingParameters, so the values handed out there are the ones
      // searched for below.
      HmacSharingParameters own = OwnHmacParameters(&state, &dirty);
      bool found = false;
      std::string context;
      for (int i = 0; i < req.hmac_sharing_params_size(); ++i) {
        const auto& p = req.hmac_sharing_params(i);
        if (!found && p.seed() == own.seed() && p.nonce() == own.nonce()) {
          found = true;
          *what += " own=" + std::to_string(i);  // where the caller's ordering put this chip
        }
        // Order matters: sets A and B give seed A, nonce A, seed B, nonce B, and swapping them
        // yields another key, so the parties must agree on one ordering.
        context += p.seed() + p.nonce();
      }
      *what += " sets=" + std::to_string(req.hmac_sharing_params_size());
      std::string key, check;
      if (!state.psk_set() || state.psk().size() != 32) {
        resp.set_error_code(kKmNoSecret);
      } else if (!found) {
        resp.set_error_code(kKmInvalidArgument);
      } else if (!keymaster_sim::SharedHmacKey(state.psk(), context, &key) ||
                 !keymaster_sim::SharingCheck(key, &check)) {
        resp.set_error_code(kKmInternal);
      } else {
        resp.set_error_code(kKmOk);
        resp.set_sharing_check(spec.has_sharing_check() ? spec.sharing_check() : check);
      }
      // Wipes the derived key on success and failure alike; the guard skips an empty string, which
      // has nothing to clear.
      if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
      resp.SerializeToString(reply);
      break;
    }
    case kProvisionDeviceIds: {
      ProvisionDeviceIdsRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      *what += " brand=" + req.product_brand() + " device=" + req.product_device() + " product=" + req.product_name() +
               " serial=" + req.serialno() + " manufacturer=" + req.product_manufacturer() +
               " model=" + req.product_model() + " imei=" + req.imei() + " meid=" + req.meid();
      // Clearing first makes a repeated call replace the ids instead of appending. Empty values
      // are stored too, so the list has eight entries and a position identifies its field.
      state.clear_device_id();
      for (const std::string* v : {&req.product_brand(), &req.product_device(), &req.product_name(), &req.serialno(),
                                   &req.product_manufacturer(), &req.product_model(), &req.imei(), &req.meid()})
        state.add_device_id(*v);
      dirty = true;
      ProvisionDeviceIdsResponse resp;
      resp.set_error_code(kKmOk);
      resp.set_chip_fusing(spec.chip_fusing());
      resp.set_nodelocked_ro(spec.nodelocked());
      resp.SerializeToString(reply);
      break;
    }
    case kProvisionCertificates: {
      ProvisionCertificatesRequest req;
      if (!req.ParseFromString(request)) return kAppBogusArgs;
      *what += " block=" + std::to_string(req.cert_block_index());
      ProvisionCertificatesResponse resp;
      unsigned char md[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(req.cert_block().data()), req.cert_block().size(), md);
      // Indexes 0 to 6 are valid, and the last block must be a full 1024 bytes like the others.
      if (req.cert_block_index() >= kCertBlocks || req.cert_block().size() != kCertBlockSize) {
        resp.set_error_code(kKmInvalidArgument);
      } else if (req.digest() != std::string(reinterpret_cast<char*>(md), sizeof md)) {
        resp.set_error_code(kKmDigestMismatch);
      } else {
        while (state.cert_block_size() < static_cast<int>(kCertBlocks)) state.add_cert_block();
        // The list was padded to seven entries above, so the index exists even if later blocks
        // arrive first; entries still empty mark blocks not received.
        state.set_cert_block(static_cast<int>(req.cert_block_index()), req.cert_block());
        // Tried after each accepted block, so the order of arrival is free: the status stays 1
        // until the seventh distinct block completes the file.
        state.set_cert_status(InstallCertificates(state));
        *what += " status=" + std::to_string(state.cert_status());
        dirty = true;
        resp.set_error_code(kKmOk);
        resp.set_cert_status(state.cert_status());
      }
      resp.SerializeToString(reply);
      break;
    }
    default: return kAppBogusArgs;
  }
  // Saving comes before success is reported, so the caller is never told of a change that was not
  // kept.
  if (dirty && !SaveState(state)) return kAppInternal;
  return kAppSuccess;
}

// Takes the nonce from the description if given, else from the state, else creates one and stores
// it.
tamber::app::keymaster::HmacSharingParameters Chip::OwnHmacParameters(ChipState* state, bool* dirty) const {
  tamber::app::keymaster::HmacSharingParameters p;
  p.set_seed(desc_.keymaster().hmac_seed());
  if (desc_.keymaster().has_hmac_nonce()) {
    p.set_nonce(desc_.keymaster().hmac_nonce());
    return p;
  }
  if (state->hmac_nonce().size() != 32) {
    unsigned char nonce[32];
    // On failure the nonce is left unset and nothing is marked for saving, so a later call tries
    // again.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return p;
    // Kept in the state, because ComputeSharedHmac recognises this chip by the nonce handed out
    // earlier.
    state->set_hmac_nonce(reinterpret_cast<char*>(nonce), sizeof nonce);
    *dirty = true;
  }
  p.set_nonce(state->hmac_nonce());
  return p;
}

// Expects the list already padded to seven entries, so that the joined file is 7 * 1024 = 7168
// bytes.
uint32_t Chip::InstallCertificates(const ChipState& state) const {
  std::string file;
  for (const auto& b : state.cert_block()) {
    if (b.size() != kCertBlockSize) return kCertIncomplete;
    file += b;
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(file.data()), kCertPayloadSize, md);
  // The payload is 7168 - 32 = 7136 bytes, and the 32 bytes from offset 7136 must equal its
  // SHA-256.
  if (file.compare(kCertPayloadSize, sizeof md, reinterpret_cast<char*>(md), sizeof md) != 0) return kCertRejected;
  // Little-endian length of the bundle: bytes 10 02 00 00 give 0x0210 = 528. The casts to uint8_t
  // stop a byte of 0x80 or more from being sign-extended.
  uint32_t length = static_cast<uint8_t>(file[0]) | static_cast<uint8_t>(file[1]) << 8 |
                    static_cast<uint8_t>(file[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(file[3])) << 24;
  CertBundle bundle;
  // The bundle may fill at most 7136 - 4 = 7132 bytes, so parsing never reaches the digest.
  if (length > kCertPayloadSize - 4 || !bundle.ParseFromArray(file.data() + 4, static_cast<int>(length)))
    return kCertRejected;
  // The chip's StrongBox attests with these keys from now on.
  keymaster_sim::Request req;
  req.set_call("install_keybox");
  req.set_from_coprocessor(true);
  req.mutable_keybox()->set_device_id(bundle.device_id());
  for (const auto& k : bundle.key()) {
    auto* out = req.mutable_keybox()->add_key();
    out->set_algorithm(k.algorithm());
    out->set_private_key_pem(k.private_key_pem());
    for (const auto& c : k.certificate_der()) out->add_certificate_der(c);
  }
  std::string wire = req.SerializeAsString(), answer;
  keymaster_sim::Response resp;
  // Order matters: the answer is parsed only after a completed exchange, and its error is read
  // only after a good parse.
  bool ok = keymaster_sim::Transact("strongbox", wire, &answer) && resp.ParseFromString(answer) && resp.error() == 0;
  OPENSSL_cleanse(&wire[0], wire.size());
  return ok ? kCertInstalled : kCertRejected;
}

}  // namespace sim
}  // namespace zyb
