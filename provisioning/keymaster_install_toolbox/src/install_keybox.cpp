/*
 * Scans a keybox XML file in one fixed layout, installs the first keybox whose ID matches this
 * phone, provisions the device identifiers and runs attestation self-tests. ParseFile drives the
 * scan: the Process methods take tags strictly in file order from one shared stream and fill
 * keyboxCtx, which is handed to provision_ and then wiped by cleanKeyBox. provisionDeviceID fills
 * the identifier fields that the self-tests later compare against, so it has to run before them on
 * the same object. status_ stays nonzero until ParseFile succeeds or Verify starts, and the
 * destructor uses it to decide whether to undo provisioning.
 */
#include "install_keybox.h"

#include <cutils/properties.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "verify_attestation.h"
#include "zpi/client.h"
#include "zpi/dms.h"

namespace keymasterdevice {

namespace {

// Also returned for failed allocations, a failed install and a missing keybox, so it does not
// always mean bad syntax.
constexpr int kErrMalformed = -2000;
// The one result that lets ParseFile go on to the next keybox; any other nonzero code ends the
// scan.
constexpr int kErrOtherDevice = -2002;
constexpr uint32_t kMaxCertificates = 0x10000000;
// Size of the raw reply buffer. Both offsets below index into it and must stay under it, or the
// remaining-length subtractions in provisionDeviceID would wrap.
constexpr size_t kDmsResponseLen = 368;
constexpr size_t kImeiOffset = 43;
constexpr size_t kMeidOffset = 77;

// Memory that held key text is wiped before it goes back to the heap,
// including the buffers a string leaves behind as it grows.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  // Containers may rebind the allocator to another element type, which needs this conversion;
  // there is no state to carry over.
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    // The wipe must come before the release. OPENSSL_cleanse is used because a plain memset on
    // memory about to be freed may be optimised away.
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    // With no state, one instance can release what another allocated, so containers may hand
    // buffers over instead of copying them.
    return true;
  }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const {
    return false;
  }
};
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The file stream's own buffer, wiped once the stream is gone.
struct WipedBuffer {
  std::vector<char> bytes = std::vector<char>(8192);
  ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The maximum stream size means "no limit" to ignore, so this runs to the delimiter or to the end
// of the file.
void SkipPast(std::ifstream& file, char c) { file.ignore(std::numeric_limits<std::streamsize>::max(), c); }

// The delimiter is consumed but not returned. At the end of the file the result is whatever was
// left, possibly empty.
std::string ReadUntil(std::ifstream& file, char c) {
  std::string s;
  std::getline(file, s, c);
  return s;
}

// A tag: everything up to the next "<" is skipped, the text up to ">" is the tag.
std::string ReadTag(std::ifstream& file) {
  SkipPast(file, '<');
  return ReadUntil(file, '>');
}

// <head"value" ...>
void ReadHeadedTag(std::ifstream& file, std::string* head, std::string* value) {
  // For <Keybox DeviceID="AB1"> the head is "Keybox DeviceID=" and the value "AB1". The head keeps
  // its "=", which is why callers compare against strings that end in one. Further attributes up
  // to ">" are dropped.
  SkipPast(file, '<');
  *head = ReadUntil(file, '"');
  *value = ReadUntil(file, '"');
  SkipPast(file, '>');
}

// Decimal as the reader of the counts takes it: blanks, an optional sign,
// digits; anything else ends it. Wraps to 32 bits like a C int would be
// reinterpreted; out-of-range magnitudes count as the largest value.
uint32_t ParseCount(const std::string& s) {
  // " 12x" gives 12, while "" and "abc" give 0, which the callers reject as a count.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t v = 0;
  bool big = false;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > 0xFFFFFFFFull) {
      big = true;
      // Clamping at every step keeps v * 10 + 9 far inside 64 bits however many digits follow; the
      // flag remembers that the true value was larger.
      v = 0xFFFFFFFFull;
    }
  }
  if (big) return 0xFFFFFFFFu;
  uint32_t u = static_cast<uint32_t>(v);
  // "-1" becomes 4294967295, which the certificate limit then rejects.
  return negative ? static_cast<uint32_t>(0u - u) : u;
}

// The PEM text that follows a headed tag: the rest of the tag's line is
// dropped, the block runs to the next "<"; every non-blank line loses its
// leading white space and ends in "\n".
SecretString ReadPemBlock(std::ifstream& file) {
  // Key or certificate text must therefore start on the line after its tag; text on the same line
  // would be lost.
  SkipPast(file, '\n');
  SecretString raw;
  // This consumes the "<" of the closing tag. The next tag read skips to the following "<", so
  // "</PrivateKey>" and "</Certificate>" are passed over without being compared.
  std::getline(file, raw, '<');
  SecretString out;
  // The result is at most one character longer than the input, when the last line lacks its
  // newline, so regrowth is rare.
  out.reserve(raw.size());
  size_t start = 0;
  // "  AB\n\n CD" becomes "AB\nCD\n". The bound is inclusive, but the step to end + 1 ends the
  // loop once end reaches the size.
  while (start <= raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string::npos) end = raw.size();
    size_t first = start;
    while (first < end && std::isspace(static_cast<unsigned char>(raw[first]))) ++first;
    if (first < end) {
      out.append(raw, first, end - first);
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

// Copies into malloc memory because cleanKeyBox releases it with free. Empty input still gets one
// byte, so a null result can only mean that allocation failed.
template <typename String>
uint8_t* CopyOut(const String& s) {
  auto* p = static_cast<uint8_t*>(std::malloc(s.empty() ? 1 : s.size()));
  if (p && !s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}

}  // namespace

InstallKeybox::InstallKeybox(std::string keybox_path, std::string device_id, bool provision_ids,
                             keymaster_security_level_t level)
    : keybox_path_(std::move(keybox_path)),
      device_id_(std::move(device_id)),
      provision_(std::make_unique<KeymasterKeyProvision>(std::make_shared<keymasterutils::KeymasterUtils>(level))),
      provision_ids_(provision_ids),
      level_(level) {
  // Null pointers and zero counts let cleanKeyBox run even if nothing is ever parsed.
  std::memset(&keyboxCtx, 0, sizeof keyboxCtx);
}

InstallKeybox::~InstallKeybox() {
  cleanKeyBox();
  // An object destroyed before ParseFile succeeded or Verify was called has its provisioning state
  // cleaned up. The path "!" opts out of that.
  if (status_ != 0 && keybox_path_ != "!") provision_->CleanProvisioningState();
  provision_.reset();
}

// Releases everything keyboxCtx owns. It may be called repeatedly, since the final memset nulls
// the pointers and free accepts null.
void InstallKeybox::cleanKeyBox() {
  std::free(const_cast<uint8_t*>(keyboxCtx.device_id.data));
  for (auto& key : keyboxCtx.keybox) {
    if (key.priv_key.key_material) {
      // Private key text never lingers in freed memory.
      OPENSSL_cleanse(const_cast<uint8_t*>(key.priv_key.key_material), key.priv_key.key_material_size);
      std::free(const_cast<uint8_t*>(key.priv_key.key_material));
    }
    // entry_count covers just the entries already zeroed or filled, so a chain abandoned halfway
    // is released correctly.
    for (size_t i = 0; key.cert_chain.entries && i < key.cert_chain.entry_count; ++i)
      std::free(const_cast<uint8_t*>(key.cert_chain.entries[i].data));
    std::free(key.cert_chain.entries);
  }
  std::memset(&keyboxCtx, 0, sizeof keyboxCtx);
}

// The comparison is exact, including spaces and quotes. In a truncated file the tag comes back
// empty and fails to match, which stops the scan.
int InstallKeybox::ConsumeTag(std::ifstream& file, const std::string& expected) {
  std::string tag = ReadTag(file);
  if (tag == expected) return 0;
  std::cerr << "Corrupt input, expected tag: '" << expected << "' found '" << tag << "'\n";
  return kErrMalformed;
}

std::string InstallKeybox::ConsumeElement(std::ifstream& file, const std::string& name) {
  ConsumeTag(file, name);
  std::string value;
  std::getline(file, value, '<');
  // getline has eaten the "<" of the closing tag, and ConsumeTag needs to find it again. For
  // <NumberOfKeyboxes>2</NumberOfKeyboxes> the value is "2", then the "<" goes back and
  // "/NumberOfKeyboxes" is matched.
  if (!file.eof()) file.unget();
  file.clear(file.rdstate() & ~std::ios::failbit);
  ConsumeTag(file, "/" + name);
  return value;
}

int InstallKeybox::ProcessDeviceID(std::ifstream& file, keymaster_blob_t* device_id) {
  std::string head, value;
  ReadHeadedTag(file, &head, &value);
  if (head != "Keybox DeviceID=") {
    std::cerr << "Failed to find 'Keybox DeviceID= in input\n";
    return kErrMalformed;
  }
  uint8_t* data = CopyOut(value);
  if (!data) {
    std::cerr << "device_id->data NULL\n";
    return kErrMalformed;
  }
  // Ownership passes to the caller's blob; for keyboxCtx, cleanKeyBox frees it.
  device_id->data = data;
  device_id->data_length = value.size();
  return 0;
}

int InstallKeybox::ProcessKeyAlgo(std::ifstream& file, keymaster_algorithm_t* algo) {
  std::string head, value;
  ReadHeadedTag(file, &head, &value);
  if (head != "Key algorithm=") {
    std::cerr << "Failed to find 'Key algorithm in input\n";
    return kErrMalformed;
  }
  // Case matters: "RSA" or "EC" would be refused.
  if (value == "ecdsa") {
    *algo = KM_ALGORITHM_EC;
  } else if (value == "rsa") {
    *algo = KM_ALGORITHM_RSA;
  } else {
    std::cerr << "KeyAlgorithm is not 'ecdsa' or 'rsa' in input\n";
    return kErrMalformed;
  }
  return 0;
}

int InstallKeybox::ProcessKeyFormat(std::ifstream& file) {
  std::string head, value;
  ReadHeadedTag(file, &head, &value);
  if (head != "PrivateKey format=") {
    std::cerr << "Failed to find 'PrivateKey format' in input\n";
    return kErrMalformed;
  }
  if (value != "pem") {
    std::cerr << "KeyFormat is not 'pem' in input\n";
    return kErrMalformed;
  }
  return 0;
}

int InstallKeybox::ProcessCertFormat(std::ifstream& file) {
  std::string head, value;
  ReadHeadedTag(file, &head, &value);
  if (head != "Certificate format=") {
    std::cerr << "Failed to find 'Certificate format' in input\n";
    return kErrMalformed;
  }
  if (value != "pem") {
    std::cerr << "certFormat is not 'pem' in input\n";
    return kErrMalformed;
  }
  return 0;
}

// Two copies of the key exist for a moment: the string's heap buffer, wiped by its allocator, and
// the malloc copy, wiped later by cleanKeyBox.
int InstallKeybox::ProcessPrivKey(std::ifstream& file, keymaster_key_blob_t* priv_key) {
  SecretString pem = ReadPemBlock(file);
  uint8_t* data = CopyOut(pem);
  size_t size = pem.size();
  if (!data) {
    std::cerr << "priv_key->key_material NULL\n";
    return kErrMalformed;
  }
  priv_key->key_material = data;
  priv_key->key_material_size = size;
  return 0;
}

int InstallKeybox::ProcessCertificate(std::ifstream& file, keymaster_blob_t* certificate) {
  SecretString pem = ReadPemBlock(file);
  uint8_t* data = CopyOut(pem);
  if (!data) {
    std::cerr << "certificate->data\n";
    return kErrMalformed;
  }
  certificate->data = data;
  certificate->data_length = pem.size();
  return 0;
}

int InstallKeybox::ProcessOneXmlKeybox(std::ifstream& file) {
  // Drops whatever an earlier keybox left, since the fields below are overwritten without being
  // freed.
  cleanKeyBox();
  if (ProcessDeviceID(file, &keyboxCtx.device_id) != 0) return kErrMalformed;
  std::cerr << "myDeviceID: " << device_id_ << "\n";
  std::cerr << "keyboxCtx.device_id.data: ";
  std::cerr.write(reinterpret_cast<const char*>(keyboxCtx.device_id.data),
                  static_cast<std::streamsize>(keyboxCtx.device_id.data_length));
  std::cerr << "\n";

  // Exactly two keys are expected per keybox, and they fill the slots in file order, whatever
  // their algorithms.
  for (int keyitem = 0; keyitem < 2; ++keyitem) {
    km_keybox_key_t& key = keyboxCtx.keybox[keyitem];
    if (ProcessKeyAlgo(file, &key.algo) != 0) return kErrMalformed;
    if (ProcessKeyFormat(file) != 0) return kErrMalformed;
    if (ProcessPrivKey(file, &key.priv_key) != 0) return kErrMalformed;
    if (ConsumeTag(file, "CertificateChain") != 0) return kErrMalformed;
    uint32_t count = ParseCount(ConsumeElement(file, "NumberOfCertificates"));
    if (count == 0) {
      std::cerr << "certCount value is not valid\n";
      return kErrMalformed;
    }
    if (count >= kMaxCertificates) {
      std::cerr << "Value too large to allocate memory\n";
      return kErrMalformed;
    }
    // The count says how many certificates to read, not how much to
    // allocate: the array grows as certificates are read.
    for (uint32_t i = 0; i < count; ++i) {
      if (ProcessCertFormat(file) != 0) return kErrMalformed;
      // With a null array realloc acts as malloc. The result is checked before it is stored, so on
      // failure the old array still belongs to key and gets freed.
      auto* grown = static_cast<keymaster_blob_t*>(
          std::realloc(key.cert_chain.entries, (key.cert_chain.entry_count + 1) * sizeof(keymaster_blob_t)));
      if (!grown) {
        std::cerr << "keyboxCtx.keybox[keyitem].cert_chain.entries NULL" << keyitem << "\n";
        return kErrMalformed;
      }
      key.cert_chain.entries = grown;
      keymaster_blob_t& cert = key.cert_chain.entries[key.cert_chain.entry_count];
      // The entry is zeroed and counted before it is read: if ProcessCertificate fails,
      // cleanKeyBox finds a null pointer there instead of garbage.
      cert = {};
      ++key.cert_chain.entry_count;
      if (ProcessCertificate(file, &cert) != 0) return kErrMalformed;
    }
    if (ConsumeTag(file, "/CertificateChain") != 0) return kErrMalformed;
    if (ConsumeTag(file, "/Key") != 0) return kErrMalformed;
  }
  // The whole keybox is read before its ID is compared, which leaves the stream at the start of
  // the next one when this one belongs to another device.
  if (ConsumeTag(file, "/Keybox") != 0) return kErrMalformed;

  // An ID that this phone's ID begins with is this phone's keybox.
  size_t len = keyboxCtx.device_id.data_length;
  // The length test comes first so that memcmp stays inside the phone's ID. For phone "AB123",
  // keybox "AB1" matches, while "AB1234" is refused on length alone.
  if (len > device_id_.size() || (len && std::memcmp(device_id_.data(), keyboxCtx.device_id.data, len) != 0))
    return kErrOtherDevice;

  int ret = provision_->KeyMasterInstallKeybox(&keyboxCtx);
  if (ret != 0) {
    std::cerr << "KeyMasterInstallKeybox error" << ret << "\n";
    return kErrMalformed;
  }
  std::cerr << "KeyMaster Attestation Key Provisioning success for KeyID" << device_id_ << "\n";
  return 0;
}

int InstallKeybox::ParseFile(bool id_only) {
  WipedBuffer io;  // outlives the stream that reads through it
  std::ifstream file;
  // The buffer has to be set before open, because replacing it once the stream is in use is not
  // portable.
  file.rdbuf()->pubsetbuf(io.bytes.data(), static_cast<std::streamsize>(io.bytes.size()));
  file.open(keybox_path_, std::ios::in | std::ios::binary);
  int ret = provision_->KeyMasterProvisionInit();
  if (ret != 0) return ret;
  ret = provisionDeviceID(false);
  if (ret != 0) return ret;
  if (id_only) {
    std::cout << "Only provision Device ID but not Keybox.\n";
    status_ = 0;
    return 0;
  }
  // Checked this late because an ID-only run needs no keybox file.
  if (!file.is_open()) {
    std::cerr << "ERROR: Unable to open xml keyfile!\n";
    return kErrMalformed;
  }
  // The declaration must match to the letter; one with an added encoding attribute is refused.
  if (ConsumeTag(file, "?xml version=\"1.0\"?") != 0 || ConsumeTag(file, "AndroidAttestation") != 0)
    return kErrMalformed;
  uint32_t count = ParseCount(ConsumeElement(file, "NumberOfKeyboxes"));
  std::cout << "Number of keyboxes " << count << "\n";
  if (count == 0) {
    // No keybox at all is no keybox for this device: a failed installation.
    std::cerr << "Keybox for '" << device_id_ << "' not found!\n";
    return kErrMalformed;
  }
  uint32_t read = 0;
  do {
    ret = ProcessOneXmlKeybox(file);
    // Wipes the key text after each keybox, whether it was installed, skipped or malformed.
    cleanKeyBox();
    ++read;
  } while (ret == kErrOtherDevice && read < count);
  if (ret == 0) {
    status_ = 0;
    return 0;
  }
  if (ret != kErrOtherDevice) return ret;
  if (ConsumeTag(file, "/AndroidAttestation") != 0) return kErrMalformed;
  std::cerr << "Keybox for '" << device_id_ << "' not found!\n";
  // Nothing was installed: the pass fails, no self-test runs.
  return kErrMalformed;
}

int InstallKeybox::provisionDeviceID(bool get_only) {
  // Without ID provisioning the identifier fields keep their current contents and this counts as
  // success.
  if (!provision_ids_) return 0;

  bool have_serials = false;
  std::string imei, meid;
  zpi_idl_service_object_type service = dms_get_service_object_internal_v01(1, 0x53, 6);
  if (!service) {
    std::cerr << "service_object NULL\n";
    return -1;
  }
  zpi_client_os_params os_params;
  std::memset(&os_params, 0, sizeof os_params);
  zpi_client_type client = nullptr;
  int rc = zpi_client_init_instance(service, ZPI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os_params, 5000, &client);
  // A timeout is tolerated: the properties are still read, and IMEI and MEID keep their earlier
  // values. Other errors abort.
  if (rc != 0 && rc != ZPI_TIMEOUT_ERR) {
    std::cerr << "zpi_client_init_instance error" << rc << "\n";
    return -1;
  }
  if (rc == 0) {
    char resp[kDmsResponseLen];
    // Zeroing first means that a short reply leaves NULs behind it, where the string reads below
    // stop.
    std::memset(resp, 0, sizeof resp);
    rc = zpi_client_send_msg_sync(client, DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, nullptr, 0, resp, sizeof resp, 5000);
    if (rc != 0) {
      std::cerr << "zpi_client_send_msg_sync error" << rc << "\n";
      zpi_client_release(client);
      return -1;
    }
    // Each read ends at the first NUL or at the end of the buffer; for the IMEI that is at most
    // 368 - 43 = 325 bytes.
    imei.assign(resp + kImeiOffset, strnlen(resp + kImeiOffset, kDmsResponseLen - kImeiOffset));
    meid.assign(resp + kMeidOffset, strnlen(resp + kMeidOffset, kDmsResponseLen - kMeidOffset));
    zpi_client_release(client);
    have_serials = true;
  }

  char value[PROPERTY_VALUE_MAX];
  // A missing property yields the empty default, so the fields may be empty but value is a
  // terminated string.
  property_get("ro.product.brand", value, "");
  brand_ = value;
  property_get("ro.product.device", value, "");
  device_ = value;
  property_get("ro.product.name", value, "");
  product_ = value;
  property_get("ro.serialno", value, "");
  serial_ = value;
  property_get("ro.product.manufacturer", value, "");
  manufacturer_ = value;
  property_get("ro.product.model", value, "");
  model_ = value;
  if (have_serials) {
    imei_ = imei;
    meid_ = meid;
  }

  std::cerr << "Brand: " << brand_ << "\n"
            << "Device: " << device_ << "\n"
            << "Product: " << product_ << "\n"
            << "SerialNum: " << serial_ << "\n"
            << "Manufacturer: " << manufacturer_ << "\n"
            << "Model: " << model_ << "\n"
            << "Imei: " << imei_ << "\n"
            << "Meid: " << meid_ << "\n";
  if (get_only) {
    std::cerr << "Only get DeviceID but not to provision it, return...\n";
    return 0;
  }
  rc = provision_->KeyMasterProvisionDeviceId(brand_, device_, product_, serial_, manufacturer_, model_, imei_, meid_);
  if (rc != 0) {
    std::cerr << "KeyMasterProvisionDeviceId error" << rc << "\n";
    return rc;
  }
  return 0;
}

int InstallKeybox::ValidateProvisionedKeys() {
  // Uses the identifiers stored by provisionDeviceID, so ParseFile has to come first on this
  // object.
  VerifyAttestation verify(provision_ids_, brand_, device_, product_, serial_, manufacturer_, model_, imei_, meid_,
                           level_);
  int r = verify.RsaAttestation(false);
  if (r != 0) {
    std::cout << "RsaAttestation failed " << r << "\n";
    return r;
  }
  r = verify.EcAttestation(false);
  if (r != 0) {
    std::cout << "EcAttestation failed " << r << "\n";
    return r;
  }
  // Success is recorded only after both the RSA and the EC attestation have passed.
  r = provision_->SetProvisioniningSuccess();
  if (r != 0) {
    std::cerr << "SetProvisioniningSuccess error" << r << "\n";
    return r;
  }
  return 0;
}

int InstallKeybox::Verify(const char* mode) {
  // Verification installs nothing, so a failure here must not make the destructor clean up the
  // existing provisioning state.
  status_ = 0;
  // Only the first four characters count: "prod" and "production" both turn the requirement on,
  // "pro" does not.
  bool require = std::strncmp(mode, "prod", 4) == 0;
  std::cerr << "kRequireProdRoot " << (require ? 1 : 0) << "\n";
  // Reads the identifiers without provisioning them, so the attestations below have values to
  // compare with.
  int r = provisionDeviceID(true);
  if (r != 0) return r;
  VerifyAttestation verify(true, brand_, device_, product_, serial_, manufacturer_, model_, imei_, meid_, level_);
  r = verify.RsaAttestation(require);
  if (r != 0) {
    std::cout << "RsaAttestation failed " << r << "\n";
    return r;
  }
  r = verify.EcAttestation(require);
  if (r != 0) {
    std::cout << "EcAttestation failed " << r << "\n";
    return r;
  }
  std::cout << "Attestation provisioning good\n";
  return 0;
}

}  // namespace keymasterdevice
