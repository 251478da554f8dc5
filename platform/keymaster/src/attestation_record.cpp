// DER form of the key description:
//   SEQUENCE { attestationVersion INTEGER, attestationSecurityLevel ENUMERATED,
//              keymasterVersion INTEGER, keymasterSecurityLevel ENUMERATED,
//              attestationChallenge OCTET STRING, uniqueId OCTET STRING,
//              softwareEnforced AuthorizationList, teeEnforced AuthorizationList }
// An AuthorizationList is a SEQUENCE of [tag number] EXPLICIT values in
// ascending tag order: INTEGER for enums and numbers, SET OF INTEGER for
// repeated tags, NULL for booleans, OCTET STRING for bytes.
#include "keymaster/attestation_record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace keymaster {

namespace {

// The DER form carries only a tag's number, while decoding also needs the value type held in the
// tag's upper bits, so the reader looks the full tag up here. AuthorizationList does not consult
// this table: a tag left out of it is still written, but ReadList drops it, so a new tag must be
// added here to survive a round trip.
const keymaster_tag_t kKnownTags[] = {
    KM_TAG_PURPOSE,
    KM_TAG_ALGORITHM,
    KM_TAG_KEY_SIZE,
    KM_TAG_BLOCK_MODE,
    KM_TAG_DIGEST,
    KM_TAG_PADDING,
    KM_TAG_CALLER_NONCE,
    KM_TAG_MIN_MAC_LENGTH,
    KM_TAG_KDF,
    KM_TAG_EC_CURVE,
    KM_TAG_RSA_PUBLIC_EXPONENT,
    KM_TAG_ECIES_SINGLE_HASH_MODE,
    KM_TAG_INCLUDE_UNIQUE_ID,
    KM_TAG_BLOB_USAGE_REQUIREMENTS,
    KM_TAG_BOOTLOADER_ONLY,
    KM_TAG_ROLLBACK_RESISTANCE,
    KM_TAG_HARDWARE_TYPE,
    KM_TAG_ACTIVE_DATETIME,
    KM_TAG_ORIGINATION_EXPIRE_DATETIME,
    KM_TAG_USAGE_EXPIRE_DATETIME,
    KM_TAG_MIN_SECONDS_BETWEEN_OPS,
    KM_TAG_MAX_USES_PER_BOOT,
    KM_TAG_ALL_USERS,
    KM_TAG_USER_ID,
    KM_TAG_USER_SECURE_ID,
    KM_TAG_NO_AUTH_REQUIRED,
    KM_TAG_USER_AUTH_TYPE,
    KM_TAG_AUTH_TIMEOUT,
    KM_TAG_ALLOW_WHILE_ON_BODY,
    KM_TAG_TRUSTED_USER_PRESENCE_REQUIRED,
    KM_TAG_TRUSTED_CONFIRMATION_REQUIRED,
    KM_TAG_UNLOCKED_DEVICE_REQUIRED,
    KM_TAG_ALL_APPLICATIONS,
    KM_TAG_APPLICATION_ID,
    KM_TAG_EXPORTABLE,
    KM_TAG_APPLICATION_DATA,
    KM_TAG_CREATION_DATETIME,
    KM_TAG_ORIGIN,
    KM_TAG_ROLLBACK_RESISTANT,
    KM_TAG_ROOT_OF_TRUST,
    KM_TAG_OS_VERSION,
    KM_TAG_OS_PATCHLEVEL,
    KM_TAG_UNIQUE_ID,
    KM_TAG_ATTESTATION_CHALLENGE,
    KM_TAG_ATTESTATION_APPLICATION_ID,
    KM_TAG_ATTESTATION_ID_BRAND,
    KM_TAG_ATTESTATION_ID_DEVICE,
    KM_TAG_ATTESTATION_ID_PRODUCT,
    KM_TAG_ATTESTATION_ID_SERIAL,
    KM_TAG_ATTESTATION_ID_IMEI,
    KM_TAG_ATTESTATION_ID_MEID,
    KM_TAG_ATTESTATION_ID_MANUFACTURER,
    KM_TAG_ATTESTATION_ID_MODEL,
    KM_TAG_VENDOR_PATCHLEVEL,
    KM_TAG_BOOT_PATCHLEVEL,
    KM_TAG_ASSOCIATED_DATA,
    KM_TAG_NONCE,
    KM_TAG_AUTH_TOKEN,
    KM_TAG_MAC_LENGTH,
    KM_TAG_RESET_SINCE_ID_ROTATION,
};

// Compares with the type bits masked off and takes the first match, so two entries must not share
// a number. *tag is left untouched when nothing matches.
bool TagByNumber(uint32_t number, keymaster_tag_t* tag) {
  for (auto t : kKnownTags)
    if (keymaster_tag_mask_type(t) == number) {
      *tag = t;
      return true;
    }
  return false;
}

// ---- writer
std::string Length(size_t n) {
  // Short form: a length up to 127 is its own single byte with the top bit clear.
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  // Long form: the first byte is 0x80 plus the count of length bytes, which follow with the most
  // significant first. A length of 300 is 0x012C and gives 82 01 2C.
  std::string b;
  while (n) {
    b.insert(b.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | b.size())) + b;
}

// ident is the complete identifier byte, so this serves tag numbers below 31; ContextTlv handles
// the larger ones.
std::string Tlv(uint8_t ident, const std::string& content) {
  return std::string(1, static_cast<char>(ident)) + Length(content.size()) + content;
}

// Numbers below 31 fit in the identifier byte, so 1 gives A1. Larger ones follow a BF byte in
// groups of seven bits, with the top bit set on each group but the last: 503 is 3 * 128 + 119 and
// gives BF 83 77.
std::string ContextTlv(uint32_t number, const std::string& content) {
  std::string id;
  if (number < 31) {
    id = std::string(1, static_cast<char>(0xA0 | number));
  } else {
    std::string n;
    n.insert(n.begin(), static_cast<char>(number & 0x7F));
    for (number >>= 7; number; number >>= 7) n.insert(n.begin(), static_cast<char>(0x80 | (number & 0x7F)));
    id = std::string(1, static_cast<char>(0xBF)) + n;
  }
  return id + Length(content.size()) + content;
}

// Takes the shortest big-endian form. The loop runs at least once, so zero still gets its one
// content byte.
std::string Integer(uint64_t v, uint8_t ident = 0x02) {
  std::string b;
  do {
    b.insert(b.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v);
  // DER integers are signed, so a leading byte with its top bit set would read as negative. A zero
  // byte in front keeps the value positive: 128 becomes 02 02 00 80.
  if (static_cast<uint8_t>(b[0]) & 0x80) b.insert(b.begin(), '\0');
  return Tlv(ident, b);
}

// The value members share a union, so enums are read through integer and dates through
// long_integer.
uint64_t NumberOf(const keymaster_key_param_t& p) {
  switch (keymaster_tag_get_type(p.tag)) {
    case KM_ULONG:
    case KM_ULONG_REP:
    case KM_DATE: return p.long_integer;
    default: return p.integer;
  }
}

// Grouping in an ordered map gives the ascending tag order whatever the order of the set, and
// brings the values of a repeated tag together so that they can share one element.
std::string AuthorizationList(const AuthorizationSet& set) {
  std::map<uint32_t, std::vector<const keymaster_key_param_t*>> by_number;
  for (const auto& p : set) by_number[keymaster_tag_mask_type(p.tag)].push_back(&p);
  std::string body;
  for (auto& kv : by_number) {
    auto type = keymaster_tag_get_type(kv.second[0]->tag);
    if (type == KM_ENUM_REP || type == KM_UINT_REP || type == KM_ULONG_REP) {
      std::vector<std::string> items;
      for (auto* p : kv.second) items.push_back(Integer(NumberOf(*p)));
      std::sort(items.begin(), items.end());  // DER orders a SET OF by encoding
      std::string set_body;
      for (auto& i : items) set_body += i;
      body += ContextTlv(kv.first, Tlv(0x31, set_body));
      continue;
    }
    // A tag of a non-repeatable type that occurs more than once gets one element per occurrence,
    // in the order of the set.
    for (auto* p : kv.second) {
      std::string v;
      switch (type) {
        case KM_BOOL: v = Tlv(0x05, ""); break;
        case KM_BYTES:
        case KM_BIGNUM:
          v = Tlv(0x04, std::string(reinterpret_cast<const char*>(p->blob.data), p->blob.data_length));
          break;
        default: v = Integer(NumberOf(*p));
      }
      body += ContextTlv(kv.first, v);
    }
  }
  return Tlv(0x30, body);
}

// ---- reader
struct Reader {
  // A view into memory owned by the caller. p and n advance together as elements are consumed and
  // nothing is copied, so the record must outlive its readers.
  const uint8_t* p;
  size_t n;

  // One element: ident (class/constructed bits), tag number, content.
  bool Next(uint8_t* ident, uint32_t* number, Reader* content) {
    // The shortest possible element is one identifier byte and one length byte.
    if (n < 2) return false;
    size_t i = 0;
    uint8_t id = p[i++];
    uint32_t num = id & 0x1F;
    if (num == 0x1F) {
      num = 0;
      for (int k = 0;; ++k) {
        // At most four groups of seven bits are accepted, which keeps the number within 28 bits
        // and clear of overflow in num.
        if (i >= n || k == 4) return false;
        uint8_t b = p[i++];
        num = (num << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
      }
    }
    if (i >= n) return false;
    size_t len = p[i++];
    if (len & 0x80) {
      size_t bytes = len & 0x7F;
      // A count of zero would be the indefinite form, which DER does not allow. Four length bytes
      // at most keep the shifts below within 32 bits.
      if (bytes == 0 || bytes > 4 || i + bytes > n) return false;
      len = 0;
      for (size_t k = 0; k < bytes; ++k) len = (len << 8) | p[i++];
    }
    // i never exceeds n here, so the subtraction cannot wrap, whereas adding a huge len to i
    // could.
    if (len > n - i) return false;
    *ident = id & 0xE0;
    *number = num;
    content->p = p + i;
    content->n = len;
    p += i + len;
    n -= i + len;
    return true;
  }

  // The element is consumed even when its identifier is not the wanted one, so a caller cannot
  // retry with another kind and has to give up on the record.
  bool Expect(uint8_t want_ident_full, Reader* content) {
    uint8_t id;
    uint32_t num;
    if (!Next(&id, &num, content)) return false;
    // Without the limit on num, the bits of a larger tag number could merge with the class bits
    // and imitate the wanted byte.
    return (id | num) == want_ident_full && num < 31;
  }
};

// Accepts up to eight value bytes, plus a ninth in front if it is zero, which is how Integer
// writes values from 2^63 upwards. The reader is taken by value, so the caller's position does not
// move.
bool ReadInteger(Reader r, uint64_t* v) {
  if (r.n == 0 || r.n > 9 || (r.n == 9 && r.p[0] != 0)) return false;
  if (r.p[0] & 0x80) return false;  // no negative values here
  *v = 0;
  for (size_t i = 0; i < r.n; ++i) *v = (*v << 8) | r.p[i];
  return true;
}

// Replaces the contents of out, and on failure leaves there the entries decoded so far;
// parse_attestation_record therefore decodes into local sets.
bool ReadList(Reader list, AuthorizationSet* out) {
  out->Clear();
  while (list.n) {
    uint8_t id;
    uint32_t num;
    Reader item;
    if (!list.Next(&id, &num, &item) || id != 0xA0) return false;
    keymaster_tag_t tag;
    // Next has already moved past the whole element, so skipping it leaves the list at the
    // following one.
    if (!TagByNumber(num, &tag)) continue;  // a tag this library does not know
    auto type = keymaster_tag_get_type(tag);
    Reader v;
    if (type == KM_ENUM_REP || type == KM_UINT_REP || type == KM_ULONG_REP) {
      if (!item.Expect(0x31, &v)) return false;
      while (v.n) {
        Reader i;
        uint64_t x;
        if (!v.Expect(0x02, &i) || !ReadInteger(i, &x)) return false;
        // Each member of the SET becomes an entry of its own under the same tag, undoing the
        // grouping done by AuthorizationList.
        out->push_back(Param(tag, x));
      }
      continue;
    }
    switch (type) {
      case KM_BOOL:
        if (!item.Expect(0x05, &v) || v.n) return false;
        // Presence alone stands for true, so the NULL must be empty.
        out->push_back(Param(tag));
        break;
      case KM_BYTES:
      case KM_BIGNUM:
        if (!item.Expect(0x04, &v)) return false;
        // This parameter still points into the record; push_back makes the set's own copy.
        out->push_back(Param(tag, v.p, v.n));
        break;
      default: {
        uint64_t x;
        if (!item.Expect(0x02, &v) || !ReadInteger(v, &x)) return false;
        out->push_back(Param(tag, x));
      }
    }
  }
  return true;
}

// Allocates at least one byte, so a null result means a failed allocation and not an empty value.
// The caller releases the copy with free.
bool CopyBlob(Reader r, keymaster_blob_t* out) {
  auto* b = static_cast<uint8_t*>(std::malloc(r.n ? r.n : 1));
  if (!b) return false;
  if (r.n) std::memcpy(b, r.p, r.n);
  out->data = b;
  out->data_length = r.n;
  return true;
}

}  // namespace

std::string build_attestation_record(uint32_t attestation_version, uint32_t attestation_security_level,
                                     uint32_t keymaster_version, uint32_t keymaster_security_level,
                                     const std::string& challenge, const std::string& unique_id,
                                     const AuthorizationSet& software_enforced, const AuthorizationSet& tee_enforced) {
  std::string body = Integer(attestation_version) + Integer(attestation_security_level, 0x0A) +
                     Integer(keymaster_version) + Integer(keymaster_security_level, 0x0A) + Tlv(0x04, challenge) +
                     Tlv(0x04, unique_id) + AuthorizationList(software_enforced) + AuthorizationList(tee_enforced);
  return Tlv(0x30, body);
}

// Decodes into locals and writes the outputs only once nothing can fail any more, so they stay
// unchanged on an error. unique_id may be null; the other output pointers must be valid. On
// success the caller owns the challenge and the unique id and releases them with free.
keymaster_error_t parse_attestation_record(const uint8_t* asn1_key_desc, size_t asn1_key_desc_len,
                                           uint32_t* attestation_version,
                                           keymaster_security_level_t* attestation_security_level,
                                           uint32_t* keymaster_version,
                                           keymaster_security_level_t* keymaster_security_level,
                                           keymaster_blob_t* attestation_challenge, AuthorizationSet* software_enforced,
                                           AuthorizationSet* tee_enforced, keymaster_blob_t* unique_id) {
  if (!asn1_key_desc) return KM_ERROR_INVALID_ARGUMENT;
  Reader top{asn1_key_desc, asn1_key_desc_len}, seq, e;
  if (!top.Expect(0x30, &seq)) return KM_ERROR_UNKNOWN_ERROR;
  uint64_t v[4];
  // Versions are INTEGER and levels ENUMERATED, in the order build_attestation_record writes them.
  // The range check on each value makes the later narrowing to 32 bits lossless.
  const uint8_t kinds[4] = {0x02, 0x0A, 0x02, 0x0A};
  for (int i = 0; i < 4; ++i)
    if (!seq.Expect(kinds[i], &e) || !ReadInteger(e, &v[i]) || v[i] > 0xFFFFFFFFu) return KM_ERROR_UNKNOWN_ERROR;
  // Levels are read as integers: one outside the defined levels is a malformed record.
  if (v[1] > KM_SECURITY_LEVEL_STRONGBOX || v[3] > KM_SECURITY_LEVEL_STRONGBOX) return KM_ERROR_UNKNOWN_ERROR;
  Reader challenge, uid, sw, tee;
  if (!seq.Expect(0x04, &challenge) || !seq.Expect(0x04, &uid) || !seq.Expect(0x30, &sw) || !seq.Expect(0x30, &tee))
    return KM_ERROR_UNKNOWN_ERROR;
  AuthorizationSet sw_set, tee_set;
  if (!ReadList(sw, &sw_set) || !ReadList(tee, &tee_set)) return KM_ERROR_UNKNOWN_ERROR;
  keymaster_blob_t c{}, u{};
  if (!CopyBlob(challenge, &c)) return KM_ERROR_UNKNOWN_ERROR;
  if (!CopyBlob(uid, &u)) {
    std::free(const_cast<uint8_t*>(c.data));
    return KM_ERROR_UNKNOWN_ERROR;
  }
  *attestation_version = static_cast<uint32_t>(v[0]);
  *attestation_security_level = static_cast<keymaster_security_level_t>(v[1]);
  *keymaster_version = static_cast<uint32_t>(v[2]);
  *keymaster_security_level = static_cast<keymaster_security_level_t>(v[3]);
  *attestation_challenge = c;
  // The copy has no owner when the caller did not ask for it, so it is released here.
  if (unique_id)
    *unique_id = u;
  else
    std::free(const_cast<uint8_t*>(u.data));
  *software_enforced = std::move(sw_set);
  *tee_enforced = std::move(tee_set);
  return KM_ERROR_OK;
}

}  // namespace keymaster
