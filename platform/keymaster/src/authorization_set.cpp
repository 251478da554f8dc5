/*
 * Holds lists of tagged key parameters and converts them to and from the plain C structures. A set
 * keeps its parameters in elems_ and the bytes of blob values in blobs_, with the parameters
 * pointing into those copies, so the two members have to change together. param_set lends a view
 * of that storage, while CopyToParamSet makes an independent heap copy. The C functions at the end
 * release such heap copies and must not be given a lent view.
 */
#include "keymaster/authorization_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace keymaster {

keymaster_key_param_t Param(keymaster_tag_t tag) {
  keymaster_key_param_t p{};
  p.tag = tag;
  p.boolean = 1;
  return p;
}

// The tag's type selects the union member. Enums and 32-bit numbers keep the low 32 bits of value,
// and a bytes tag is left with an empty blob.
keymaster_key_param_t Param(keymaster_tag_t tag, uint64_t value) {
  keymaster_key_param_t p{};
  p.tag = tag;
  switch (keymaster_tag_get_type(tag)) {
    case KM_ENUM:
    case KM_ENUM_REP: p.enumerated = static_cast<uint32_t>(value); break;
    case KM_UINT:
    case KM_UINT_REP: p.integer = static_cast<uint32_t>(value); break;
    case KM_ULONG:
    case KM_ULONG_REP: p.long_integer = value; break;
    case KM_DATE: p.date_time = value; break;
    case KM_BOOL: p.boolean = value != 0; break;
    default: break;
  }
  return p;
}

// Borrows data without copying it; the bytes must stay valid until the parameter has been pushed
// into a set.
keymaster_key_param_t Param(keymaster_tag_t tag, const void* data, size_t length) {
  keymaster_key_param_t p{};
  p.tag = tag;
  p.blob.data = static_cast<const uint8_t*>(data);
  p.blob.data_length = length;
  return p;
}

static bool IsBlob(keymaster_tag_t tag) {
  auto t = keymaster_tag_get_type(tag);
  return t == KM_BYTES || t == KM_BIGNUM;
}

// Copying elems_ member by member would leave pointers into the other set's blobs, so each element
// is pushed again and gets its own copy. The self check matters because Clear would empty the
// source.
AuthorizationSet& AuthorizationSet::operator=(const AuthorizationSet& other) {
  if (this != &other) {
    Clear();
    push_back(other);
  }
  return *this;
}

void AuthorizationSet::Clear() {
  elems_.clear();
  blobs_.clear();
}

// Clears before reading, so elems must not come from this set's own param_set. A null elems is
// accepted when count is zero and gives an empty set.
bool AuthorizationSet::Reinitialize(const keymaster_key_param_t* elems, size_t count) {
  Clear();
  if (count && !elems) return false;
  for (size_t i = 0; i < count; ++i) push_back(elems[i]);
  return true;
}

bool AuthorizationSet::push_back(const keymaster_key_param_t& elem) {
  keymaster_key_param_t p = elem;
  if (IsBlob(p.tag)) {
    // Element pointers into blobs_ stay valid: each blob is its own vector.
    const uint8_t* src = p.blob.data;
    blobs_.emplace_back(src ? src : nullptr, src ? src + p.blob.data_length : nullptr);
    p.blob.data = src ? blobs_.back().data() : nullptr;
    // The data pointer of an empty vector may be null. Pointing at a static empty string keeps a
    // present but empty blob distinct from one without data.
    if (src && p.blob.data_length == 0) p.blob.data = reinterpret_cast<const uint8_t*>("");
  }
  elems_.push_back(p);
  return true;
}

bool AuthorizationSet::push_back(const AuthorizationSet& set) {
  for (const auto& e : set.elems_) push_back(e);
  return true;
}

namespace {

// Returns a negative, zero or positive result for two parameters with the same tag. Blobs compare
// by bytes first, and a prefix sorts before the longer value: "ab" precedes "abc".
int CompareValue(const keymaster_key_param_t& a, const keymaster_key_param_t& b) {
  switch (keymaster_tag_get_type(a.tag)) {
    case KM_ENUM:
    case KM_ENUM_REP:
    case KM_UINT:
    case KM_UINT_REP: return a.integer < b.integer ? -1 : a.integer > b.integer;
    case KM_ULONG:
    case KM_ULONG_REP:
    case KM_DATE: return a.long_integer < b.long_integer ? -1 : a.long_integer > b.long_integer;
    case KM_BOOL: return (a.boolean != 0) - (b.boolean != 0);
    case KM_BYTES:
    case KM_BIGNUM: {
      size_t n = std::min(a.blob.data_length, b.blob.data_length);
      int c = n ? std::memcmp(a.blob.data, b.blob.data, n) : 0;
      if (c) return c;
      return a.blob.data_length < b.blob.data_length ? -1 : a.blob.data_length > b.blob.data_length;
    }
    default: return 0;
  }
}

}  // namespace

// Orders by the whole tag, type bits included, so entries group by value type before tag number.
// The unsigned cast matters for types that set the top bit, and equal entries keep their insertion
// order.
void AuthorizationSet::Sort() {
  std::stable_sort(elems_.begin(), elems_.end(), [](const keymaster_key_param_t& a, const keymaster_key_param_t& b) {
    if (a.tag != b.tag) return static_cast<uint32_t>(a.tag) < static_cast<uint32_t>(b.tag);
    return CompareValue(a, b) < 0;
  });
}

// Searches after begin, so -1 starts at the first element and passing the last result continues
// from there. With matches at 2 and 5, the calls return 2, 5 and then -1.
int AuthorizationSet::find(keymaster_tag_t tag, int begin) const {
  for (size_t i = static_cast<size_t>(begin + 1); i < elems_.size(); ++i)
    if (elems_[i].tag == tag) return static_cast<int>(i);
  return -1;
}

// Like the getters below, takes the first match and leaves *value alone when there is none. The
// tag's type is not checked, so the caller must pick the getter that fits it.
bool AuthorizationSet::GetTagValueEnum(keymaster_tag_t tag, uint32_t* value) const {
  int i = find(tag);
  if (i < 0) return false;
  *value = elems_[i].enumerated;
  return true;
}

bool AuthorizationSet::GetTagValueInt(keymaster_tag_t tag, uint32_t* value) const {
  int i = find(tag);
  if (i < 0) return false;
  *value = elems_[i].integer;
  return true;
}

bool AuthorizationSet::GetTagValueLong(keymaster_tag_t tag, uint64_t* value) const {
  int i = find(tag);
  if (i < 0) return false;
  *value = elems_[i].long_integer;
  return true;
}

// The returned blob points into this set's storage and is valid only until the set is cleared,
// reassigned or destroyed.
bool AuthorizationSet::GetTagValueBlob(keymaster_tag_t tag, keymaster_blob_t* value) const {
  int i = find(tag);
  if (i < 0) return false;
  *value = elems_[i].blob;
  return true;
}

// A view and not a copy: the caller must not free it or write through it, and adding an element
// may move the array.
keymaster_key_param_set_t AuthorizationSet::param_set() const {
  return {const_cast<keymaster_key_param_t*>(elems_.data()), elems_.size()};
}

bool AuthorizationSet::CopyToParamSet(keymaster_key_param_set_t* set) const {
  set->params = nullptr;
  set->length = 0;
  if (elems_.empty()) return true;
  auto* out = static_cast<keymaster_key_param_t*>(std::calloc(elems_.size(), sizeof(keymaster_key_param_t)));
  if (!out) return false;
  for (size_t i = 0; i < elems_.size(); ++i) {
    out[i] = elems_[i];
    if (IsBlob(out[i].tag) && out[i].blob.data) {
      auto* b = static_cast<uint8_t*>(std::malloc(out[i].blob.data_length ? out[i].blob.data_length : 1));
      if (!b) {
        // Entries before i own their copies, but entry i still points into this set's blobs_. A
        // length of i keeps the cleanup from freeing that one.
        keymaster_key_param_set_t partial{out, i};
        keymaster_free_param_set(&partial);
        return false;
      }
      if (out[i].blob.data_length) std::memcpy(b, out[i].blob.data, out[i].blob.data_length);
      out[i].blob.data = b;
    }
  }
  set->params = out;
  set->length = elems_.size();
  return true;
}

AuthorizationSetBuilder& AuthorizationSetBuilder::RsaKey(uint32_t key_size, uint64_t public_exponent) {
  Authorization(KM_TAG_ALGORITHM, KM_ALGORITHM_RSA);
  Authorization(KM_TAG_KEY_SIZE, key_size);
  return Authorization(KM_TAG_RSA_PUBLIC_EXPONENT, public_exponent);
}

AuthorizationSetBuilder& AuthorizationSetBuilder::EcdsaKey(uint32_t key_size) {
  Authorization(KM_TAG_ALGORITHM, KM_ALGORITHM_EC);
  return Authorization(KM_TAG_KEY_SIZE, key_size);
}

// The purpose tag is repeatable, so the two purposes are separate entries.
AuthorizationSetBuilder& AuthorizationSetBuilder::SigningKey() {
  Authorization(KM_TAG_PURPOSE, KM_PURPOSE_SIGN);
  return Authorization(KM_TAG_PURPOSE, KM_PURPOSE_VERIFY);
}

}  // namespace keymaster

extern "C" {

// Expects memory from malloc or calloc, as CopyToParamSet provides. The structure itself stays
// with the caller and is reset, so a second call does nothing.
void keymaster_free_param_set(keymaster_key_param_set_t* set) {
  if (!set) return;
  for (size_t i = 0; set->params && i < set->length; ++i) {
    auto t = keymaster_tag_get_type(set->params[i].tag);
    if (t == KM_BYTES || t == KM_BIGNUM) std::free(const_cast<uint8_t*>(set->params[i].blob.data));
  }
  std::free(set->params);
  set->params = nullptr;
  set->length = 0;
}

void keymaster_free_characteristics(keymaster_key_characteristics_t* characteristics) {
  if (!characteristics) return;
  keymaster_free_param_set(&characteristics->hw_enforced);
  keymaster_free_param_set(&characteristics->sw_enforced);
}

// Relies on entry_count covering just the filled entries, which attest_key maintains while it
// builds a chain.
void keymaster_free_cert_chain(keymaster_cert_chain_t* chain) {
  if (!chain) return;
  for (size_t i = 0; chain->entries && i < chain->entry_count; ++i)
    std::free(const_cast<uint8_t*>(chain->entries[i].data));
  std::free(chain->entries);
  chain->entries = nullptr;
  chain->entry_count = 0;
}

}  // extern "C"
