// The SHA256_* calls are the ones the chip's hash layout was defined with.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "avb_locks.h"

#include <openssl/sha.h>

#include <iostream>
#include <utility>

#include "keymaster_steps.h"
#include "test_vectors.h"
#include "zyb/status.h"

namespace kestrin_provision {
namespace {

using namespace tamber::app::avb;

// GetAvbState refuses a reply with any other count, which keeps arrays of this size and the
// indices below in range.
constexpr size_t kLocks = 4;
// Positions in the lock bytes the chip reports. ValidateLocks wants the first two nonzero and the
// last two zero.
enum Lock { kCarrierLock = 0, kDeviceLock = 1, kBootLock = 2, kOwnerLock = 3 };

std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

void StatusText(const char* message, uint32_t status) {
  std::cerr << message << zyb::StatusCodeString(status) << std::endl;
}

// One length byte (the low eight bits) and the bytes of the value.
int UpdateHash(SHA256_CTX* context, const std::string& value) {
  // The length prefix keeps neighbouring values apart: "ab" then "c" is hashed as 02 61 62 01 63,
  // while "a" then "bc" is 01 61 02 62 63. An empty value still adds one zero byte.
  const uint8_t length = static_cast<uint8_t>(value.size());
  // The two failure codes differ so that the caller's message shows whether the length or the
  // value could not be added.
  if (SHA256_Update(context, &length, 1) != 1) return -2;
  std::cout << "  Adding '" << value << "' to device id hash" << std::endl;
  if (SHA256_Update(context, value.data(), value.size()) != 1) return -3;
  return 0;
}

// Hashes seven identity values with UpdateHash and sends the 32-byte SHA-256 digest as the device
// data of the carrier lock request. A hashing failure returns before the request is sent, so the
// chip is then left as it was.
bool SetCarrierLock(zyb::TamberClientInterface& client, const DeviceId& id) {
  std::cout << "Generating carrier lock device id hash..." << std::endl;
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1) {
    std::cerr << "GenerateCarrierLockData"
              << ": Unable to initialize SHA256 context" << std::endl;
    return false;
  }
  // The MEID is used only when there is no IMEI. With both present the IMEI is hashed; with
  // neither, the empty IMEI is, which still adds its zero length byte.
  const bool use_meid = id.imei.empty() && !id.meid.empty();
  // The order of the rows is part of the digest, so moving one changes the hash for the same
  // device. It is not the member order of DeviceId: the IMEI or MEID comes before manufacturer and
  // model here.
  const std::pair<const std::string*, const char*> values[] = {
      {&id.brand, ": Failed to hash id.brand"},
      {&id.device, ": Failed to hash id.device"},
      {&id.product, ": Failed to hash id.product"},
      {&id.serial_num, ": Failed to hash id.serial_num"},
      {use_meid ? &id.meid : &id.imei, use_meid ? ": Failed to hash id.meid" : ": Failed to hash id.imei"},
      {&id.manufacturer, ": Failed to hash id.manufacturer"},
      {&id.model, ": Failed to hash id.model"},
  };
  for (const auto& v : values) {
    int r = UpdateHash(&context, *v.first);
    if (r != 0) {
      std::cerr << "GenerateCarrierLockData" << v.second << ":" << r << std::endl;
      return false;
    }
  }
  uint8_t hash[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(hash, &context) != 1) {
    std::cerr << "GenerateCarrierLockData"
              << ": Failed to finalize hash" << std::endl;
    return false;
  }
  std::cout << "Locking the carrier lock..." << std::endl;
  Avb avb(client);
  CarrierLockRequest request;
  request.set_version(1);
  request.set_device_data(Bytes(hash, sizeof hash));
  CarrierLockResponse response;
  uint32_t status = avb.CarrierLock(request, &response);
  if (status != 0) {
    StatusText("AVB failed to set carrier lock: ", status);
    return false;
  }
  return true;
}

// Tag, length and value form one record, so the same text under another tag hashes differently.
// Tag 0x01 with "abc" adds 01 03 61 62 63. The && chain stops at the first update that fails.
bool HashField(SHA256_CTX* context, uint8_t tag, const std::string& value) {
  const uint8_t length = static_cast<uint8_t>(value.size());
  return SHA256_Update(context, &tag, 1) == 1 && SHA256_Update(context, &length, 1) == 1 &&
         SHA256_Update(context, value.data(), value.size()) == 1;
}

}  // namespace

// Sends a single reset request and reports its status. The locks are not read back here;
// DumpAvbState shows their state afterwards.
bool ResetAvbLocks(zyb::TamberClientInterface& client) {
  std::cout << "Resetting AVB locks..." << std::endl;
  Avb avb(client);
  ResetRequest request;
  request.set_kind(1);
  ResetResponse response;
  uint32_t status = avb.Reset(request, &response);
  if (status != 0) {
    StatusText("AVB failed to reset locks: ", status);
    std::cerr << "Failed to ResetLocks" << std::endl;
    return false;
  }
  return true;
}

// The carrier lock comes first and its failure ends the call, so the device lock is not requested
// without it. A failure in the second step does not undo the carrier lock.
bool ProvisionAvbLocks(zyb::TamberClientInterface& client, const DeviceId& id) {
  if (!SetCarrierLock(client, id)) {
    std::cerr << "Failed to SetCarrierLock" << std::endl;
    return false;
  }
  std::cout << "Locking the device lock..." << std::endl;
  Avb avb(client);
  SetDeviceLockRequest request;
  request.set_lock(1);
  SetDeviceLockResponse response;
  uint32_t status = avb.SetDeviceLock(request, &response);
  if (status != 0) {
    StatusText("AVB failed to update device lock: ", status);
    std::cerr << "Failed to SetDeviceLock" << std::endl;
    return false;
  }
  return true;
}

// Fetches the state once and copies out the parts the caller asked for. The reply is checked
// before any output is written, but a short locks buffer is noticed only after the other outputs
// are filled, so use none of them when this returns false.
bool GetAvbState(Avb& avb, uint64_t* version, bool* bootloader, bool* production, uint32_t* number_of_locks,
                 uint8_t* locks, uint32_t locks_size) {
  GetStateRequest request;
  GetStateResponse response;
  uint32_t status = avb.GetState(request, &response);
  if (status != 0) {
    StatusText("AVB failed to get current state: ", status);
    return false;
  }
  if (response.number_of_locks() != kLocks) {
    std::cerr << "There are unexpected locks which might be a problem" << std::endl;
    return false;
  }
  // The count is a separate field and does not prove that as many bytes arrived. The copy loop
  // indexes this string up to 3, so its own length has to be checked too.
  if (response.locks().size() != kLocks) {
    std::cerr << "Number of locks is inconsistent" << std::endl;
    return false;
  }
  if (version) *version = response.version();
  if (bootloader) *bootloader = response.bootloader();
  if (production) *production = response.production();
  if (number_of_locks) *number_of_locks = kLocks;
  if (locks) {
    // The size matters only when a buffer is given; a caller that passes a null locks pointer may
    // pass any size.
    if (locks_size < kLocks) {
      std::cerr << "Insufficient buffer size to return locks" << std::endl;
      return false;
    }
    for (size_t i = 0; i < kLocks; ++i) locks[i] = static_cast<uint8_t>(response.locks()[i]);
  }
  return true;
}

// Prints the state without judging it. A false result comes from GetAvbState failing, not from the
// values of the locks.
bool DumpAvbState(zyb::TamberClientInterface& client) {
  Avb avb(client);
  uint64_t version = 0;
  bool bootloader = false, production = false;
  uint32_t number_of_locks = 0;
  uint8_t locks[kLocks] = {};
  if (!GetAvbState(avb, &version, &bootloader, &production, &number_of_locks, locks, sizeof locks)) return false;
  std::cout << std::endl
            << "Kestrin state   :" << std::endl
            << "Version         : " << version << std::endl
            << "Bootloader state: " << (bootloader ? 1 : 0) << std::endl
            << "Production state: " << (production ? 1 : 0) << std::endl
            << "Number of locks : " << number_of_locks << std::endl;
  // The cast makes the stream print a number; a plain uint8_t would come out as a character.
  for (uint32_t i = 0; i < number_of_locks; ++i)
    std::cout << "         Lock[" << i << "]: " << static_cast<unsigned>(locks[i]) << std::endl;
  return true;
}

// Passes for lock bytes such as 1 1 0 0: carrier and device nonzero, boot and owner zero. It stops
// at the first mismatch, so one message does not rule out others.
bool ValidateLocks(Avb& avb) {
  uint8_t locks[kLocks] = {};
  if (!GetAvbState(avb, nullptr, nullptr, nullptr, nullptr, locks, sizeof locks)) return false;
  if (!locks[kCarrierLock]) {
    std::cerr << "Carrier lock wasn't locked as expected" << std::endl;
    return false;
  }
  if (!locks[kDeviceLock]) {
    std::cerr << "Device lock wasn't locked as expected" << std::endl;
    return false;
  }
  if (locks[kOwnerLock]) {
    std::cerr << "Owner lock wasn't unlocked as expected" << std::endl;
    return false;
  }
  if (locks[kBootLock]) {
    std::cerr << "Boot lock wasn't unlocked as expected" << std::endl;
    return false;
  }
  std::cout << "Validated the locks are in the expected state" << std::endl;
  return true;
}

// Runs three checks in order, each ending the call if it fails: the lock states, the carrier lock
// key against a fixed test token, and the keymaster attestation. fusing and nodelocked are handed
// on to the last check without being looked at here.
bool ValidateProvisioningBeforeCommit(zyb::TamberClientInterface& client,
                                      const tamber::app::keymaster::ChipFusing* fusing, const bool* nodelocked) {
  Avb avb(client);
  if (!ValidateLocks(avb)) return false;
  CarrierLockTestRequest request;
  // One below the token's nonce, so the token carries the larger of the two: for a token nonce of
  // 5 this would be 4.
  request.set_last_nonce(kCarrierUnlockTestNonce - 1);
  request.set_version(1);
  // Device data, nonce and signature are constants used as a set; this device's own identity hash
  // plays no part in the test.
  request.set_device_data(Bytes(kCarrierUnlockTestDeviceData, sizeof kCarrierUnlockTestDeviceData));
  CarrierUnlock* token = request.mutable_token();
  token->set_version(1);
  token->set_nonce(kCarrierUnlockTestNonce);
  token->set_signature(Bytes(kCarrierUnlockTestSignature, sizeof kCarrierUnlockTestSignature));
  CarrierLockTestResponse response;
  uint32_t status = avb.CarrierLockTest(request, &response);
  if (status != 0) {
    StatusText("AVB failed to validate carrier lock key: ", status);
    return false;
  }
  std::cout << "Validated the carrier lock key" << std::endl;
  return ValidateKeymasterAttestation(fusing, nodelocked);
}

// Has the chip check a stored signature for the given selector. Nonce and device data are fixed,
// which lets the signature be a constant. An unknown selector is refused before anything is sent.
bool ValidateProductionKey(Avb& avb, uint32_t selector) {
  // Needs no initial value, because the switch either assigns it or returns.
  const uint8_t* signature;
  switch (selector) {
    case 1: signature = kProductionResetTestSignature1; break;
    case 2: signature = kProductionResetTestSignature2; break;
    default: std::cerr << "No NullSig for selector " << selector << std::endl; return false;
  }
  ProductionResetTestRequest request;
  request.set_selector(selector);
  request.set_nonce(0);
  // The array's size is lost in the pointer, so the length is written out; both signature arrays
  // must hold at least 256 bytes.
  request.set_signature(Bytes(signature, 256));
  request.set_device_data(Bytes(kProductionResetTestDeviceData, sizeof kProductionResetTestDeviceData));
  ProductionResetTestResponse response;
  uint32_t status = avb.ProductionResetTest(request, &response);
  if (status != 0) {
    StatusText("AVB failed to validate production key: ", status);
    return false;
  }
  std::cout << "Validated the production key" << std::endl;
  return true;
}

// Requests a new challenge and compares it with what the caller expects: the same selector, and
// device data equal in length and in every byte.
bool ValidateResetChallenge(Avb& avb, uint32_t selector, std::vector<uint8_t>& expected_device_data) {
  GetResetChallengeRequest request;
  GetResetChallengeResponse response;
  uint32_t status = avb.GetResetChallenge(request, &response);
  if (status != 0) {
    StatusText("AVB failed to get reset challenge: ", status);
    return false;
  }
  if (response.selector() != selector) {
    std::cerr << "Reset challenge is using the wrong selector: " << response.selector() << " not " << selector
              << std::endl;
    return false;
  }
  if (response.device_data() != Bytes(expected_device_data.data(), expected_device_data.size())) {
    std::cerr << "Reset challenge is not reporting the correct device data" << std::endl;
    return false;
  }
  std::cout << "Validated the reset challenge" << std::endl;
  return true;
}

// The order of the steps matters. Reading the selector, testing the production key and computing
// the digest all come before the switch to production mode, so a failure in any of them returns
// without requesting it. The challenge is then read again to confirm what the chip holds.
bool CommitAllProvisioningOfKestrin(zyb::TamberClientInterface& client, const DeviceId& id) {
  Avb avb(client);
  GetResetChallengeRequest challenge_request;
  GetResetChallengeResponse challenge;
  uint32_t status = avb.GetResetChallenge(challenge_request, &challenge);
  if (status != 0) {
    StatusText("AVB failed to get reset challenge: ", status);
    return false;
  }
  const uint32_t selector = challenge.selector();
  // These are the two selectors ValidateProductionKey has signatures for.
  if (selector != 1 && selector != 2) {
    std::cerr << "Unkonwn reset challenge selector requested: " << selector << std::endl;
    return false;
  }
  std::cout << "Production challange using selector " << selector << std::endl;
  if (!ValidateProductionKey(avb, selector)) return false;

  std::cout << "Generating production reset data..." << std::endl;
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1) {
    std::cerr << "GenerateProductionResetData"
              << ": Unable to initialize SHA256 context" << std::endl;
    return false;
  }
  std::cout << "  Adding '" << id.serial_num << "' to production reset data" << std::endl;
  // Serial number and model are hashed as two tagged records. Serial "S1" and model "M" give the
  // bytes 00 02 53 31 01 01 4D.
  if (!HashField(&context, 0x00, id.serial_num)) {
    std::cerr << "Failed to hash serial number" << std::endl;
    return false;
  }
  std::cout << "  Adding '" << id.model << "' to production reset data" << std::endl;
  if (!HashField(&context, 0x01, id.model)) {
    std::cerr << "Failed to hash device model" << std::endl;
    return false;
  }
  // Kept as a vector because the same digest is sent to the chip and later passed to
  // ValidateResetChallenge for comparison.
  std::vector<uint8_t> hash(SHA256_DIGEST_LENGTH);
  if (SHA256_Final(hash.data(), &context) != 1) {
    std::cerr << "GenerateProductionResetData"
              << ": Failed to finalize hash" << std::endl;
    return false;
  }

  // A check that must be able to refuse a device belongs above this point.
  std::cout << "Switching to production mode" << std::endl;
  SetProductionRequest request;
  request.set_production(true);
  request.set_device_data(Bytes(hash.data(), hash.size()));
  SetProductionResponse response;
  status = avb.SetProduction(request, &response);
  if (status != 0) {
    StatusText("AVB failed to set production mode: ", status);
    return false;
  }
  // The selector read earlier and the digest just sent must both come back. This runs after the
  // switch, so a false result from here does not mean that production mode is off.
  if (!ValidateResetChallenge(avb, selector, hash)) {
    std::cerr << "This device is likely bricked :'(" << std::endl;
    return false;
  }
  return true;
}

}  // namespace kestrin_provision
