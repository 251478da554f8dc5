/*
 * Keeps register banks as hex text in a state file, one entry per key. Each load or save reads the
 * file again under a process-wide mutex, and a save replaces one entry and writes the whole state
 * back. Banks are brought to kBankSize bytes in both directions.
 */
#include "register_bank.h"

#include <mutex>

#include "base/hex.h"
#include "devroot/sim.h"
#include "hub_journal.h"
#include "yol_sim.pb.h"

namespace yolsim {
namespace {

// Both models of every hub in this process share the state files.
std::mutex g_bank_mutex;

// Hex digits in pairs; blanks and anything else between pairs are skipped.
std::string Unhex(const std::string& hex) {
  std::string out;
  // The pending first digit of a pair, or -1: "1A" gives 1 * 16 + 10 = 26, and an unpaired last
  // digit is dropped.
  int hi = -1;
  for (char c : hex) {
    int v = base::HexDigit(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string Sized(std::string bytes) {
  bytes.resize(kBankSize, '\0');
  return bytes;
}

}  // namespace

std::string LoadBank(const std::string& device_path, const std::string& key, const std::string& initial_hex) {
  std::lock_guard<std::mutex> lock(g_bank_mutex);
  RegisterState state;
  if (devroot::sim::LoadTextProto(device_path, &state)) {
    for (const auto& b : state.bank())
      if (b.key() == key) return Sized(Unhex(b.hex()));
  }
  // Reached without a state file or an entry for the key; loading stores nothing.
  return Sized(Unhex(initial_hex));
}

bool SaveBank(const std::string& device_path, const std::string& key, const std::string& bank) {
  std::lock_guard<std::mutex> lock(g_bank_mutex);
  RegisterState state;
  devroot::sim::LoadTextProto(device_path, &state);
  RegisterBank* slot = nullptr;
  for (auto& b : *state.mutable_bank())
    if (b.key() == key) slot = &b;
  if (!slot) {
    slot = state.add_bank();
    slot->set_key(key);
  }
  slot->set_hex(base::HexEncode(Sized(bank)));
  return devroot::sim::SaveTextProto(device_path, state);
}

}  // namespace yolsim
