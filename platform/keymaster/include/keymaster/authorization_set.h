#pragma once
// Parameter sets of the keymaster support library.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keymaster/km_types.h"

namespace keymaster {

keymaster_key_param_t Param(keymaster_tag_t tag);                                   // KM_BOOL
keymaster_key_param_t Param(keymaster_tag_t tag, uint64_t value);                   // enum, int, long, date by tag type
keymaster_key_param_t Param(keymaster_tag_t tag, const void* data, size_t length);  // bytes, big number

// An ordered list of parameters that owns the bytes of its blob values.
class AuthorizationSet {
 public:
  AuthorizationSet() = default;
  explicit AuthorizationSet(const keymaster_key_param_set_t& set) { Reinitialize(set); }
  AuthorizationSet(const AuthorizationSet& other) { *this = other; }
  AuthorizationSet& operator=(const AuthorizationSet& other);
  AuthorizationSet(AuthorizationSet&&) = default;
  AuthorizationSet& operator=(AuthorizationSet&&) = default;
  virtual ~AuthorizationSet() = default;

  bool Reinitialize(const keymaster_key_param_t* elems, size_t count);
  bool Reinitialize(const keymaster_key_param_set_t& set) { return Reinitialize(set.params, set.length); }
  void Clear();

  size_t size() const { return elems_.size(); }
  bool empty() const { return elems_.empty(); }
  const keymaster_key_param_t& operator[](size_t i) const { return elems_[i]; }
  const keymaster_key_param_t* begin() const { return elems_.data(); }
  const keymaster_key_param_t* end() const { return elems_.data() + elems_.size(); }

  // Copies the parameter, blob bytes included.
  bool push_back(const keymaster_key_param_t& elem);
  bool push_back(const AuthorizationSet& set);

  // By tag, then value.
  void Sort();

  // Index of the first entry with the tag after index begin, or -1.
  int find(keymaster_tag_t tag, int begin = -1) const;
  bool Contains(keymaster_tag_t tag) const { return find(tag) != -1; }
  bool GetTagValueBool(keymaster_tag_t tag) const { return Contains(tag); }
  bool GetTagValueEnum(keymaster_tag_t tag, uint32_t* value) const;
  bool GetTagValueInt(keymaster_tag_t tag, uint32_t* value) const;
  bool GetTagValueLong(keymaster_tag_t tag, uint64_t* value) const;
  bool GetTagValueBlob(keymaster_tag_t tag, keymaster_blob_t* value) const;

  // A view valid while the set is unchanged.
  keymaster_key_param_set_t param_set() const;
  // A deep copy in malloc'd memory, freed with keymaster_free_param_set.
  bool CopyToParamSet(keymaster_key_param_set_t* set) const;

 private:
  std::vector<keymaster_key_param_t> elems_;
  std::vector<std::vector<uint8_t>> blobs_;  // one entry per blob-valued element
};

class AuthorizationSetBuilder : public AuthorizationSet {
 public:
  AuthorizationSetBuilder& Authorization(keymaster_tag_t tag) { return Add(Param(tag)); }
  AuthorizationSetBuilder& Authorization(keymaster_tag_t tag, uint64_t value) { return Add(Param(tag, value)); }
  AuthorizationSetBuilder& Authorization(keymaster_tag_t tag, const void* data, size_t length) {
    return Add(Param(tag, data, length));
  }
  AuthorizationSetBuilder& Authorization(keymaster_tag_t tag, const std::string& bytes) {
    return Add(Param(tag, bytes.data(), bytes.size()));
  }

  AuthorizationSetBuilder& RsaKey(uint32_t key_size, uint64_t public_exponent);
  AuthorizationSetBuilder& EcdsaKey(uint32_t key_size);
  AuthorizationSetBuilder& SigningKey();
  AuthorizationSetBuilder& RsaSigningKey(uint32_t key_size, uint64_t public_exponent) {
    return RsaKey(key_size, public_exponent).SigningKey();
  }
  AuthorizationSetBuilder& EcdsaSigningKey(uint32_t key_size) { return EcdsaKey(key_size).SigningKey(); }
  AuthorizationSetBuilder& Digest(keymaster_digest_t digest) { return Authorization(KM_TAG_DIGEST, digest); }
  AuthorizationSetBuilder& Padding(keymaster_padding_t padding) { return Authorization(KM_TAG_PADDING, padding); }

  AuthorizationSet build() const { return *this; }

 private:
  AuthorizationSetBuilder& Add(const keymaster_key_param_t& p) {
    push_back(p);
    return *this;
  }
};

}  // namespace keymaster
