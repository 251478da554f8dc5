#pragma once
// 256-byte register banks of the register and bus models, persisted by key
// in one state file each (yolsim.RegisterState in text form, written
// atomically), so a later run reads back what an earlier run wrote.
#include <string>

namespace yolsim {

constexpr size_t kBankSize = 256;

// The bank's persisted contents, else initial_hex (from address 0, rest
// zero). Always kBankSize bytes.
std::string LoadBank(const std::string& device_path, const std::string& key, const std::string& initial_hex);
bool SaveBank(const std::string& device_path, const std::string& key, const std::string& bank);

}  // namespace yolsim
