#pragma once
// Connection to the keymaster of one security level (TEE or StrongBox).
#include <string>

#include "keymaster/km_types.h"

namespace keymasterutils {

class KeymasterUtils {
 public:
  explicit KeymasterUtils(keymaster_security_level_t level);
  virtual ~KeymasterUtils() = default;

  keymaster_security_level_t security_level() const { return level_; }
  // "default" for the TEE, "strongbox" for the StrongBox.
  const std::string& instance() const { return instance_; }

  // One serialized request to the keymaster and its serialized response.
  // False when the keymaster cannot be reached.
  bool Transact(const std::string& request, std::string* response) const;

 private:
  keymaster_security_level_t level_;
  std::string instance_;
};

}  // namespace keymasterutils
