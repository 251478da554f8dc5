/*
 * Turns bytes into lowercase hex text and back; the decoder takes either letter case and can step
 * over separator characters the caller names.
 */
#include "base/hex.h"

#include <cstring>

namespace base {

std::string HexEncode(const void* data, size_t size, const char* separator) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out += separator;
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string HexEncode(const std::string& bytes, const char* separator) {
  return HexEncode(bytes.data(), bytes.size(), separator);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexDecode(const std::string& hex, std::string* out, const char* skip) {
  out->clear();
  // Holds the first digit of a pair, or -1 between pairs: "1b" gives 1 * 16 + 11 = 27.
  int high = -1;
  for (char c : hex) {
    int v = HexDigit(c);
    if (v < 0) {
      // strchr also finds the terminating NUL of skip, so a NUL in the input has to be ruled out
      // first.
      if (c != '\0' && std::strchr(skip, c)) continue;
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // A digit still waiting for its partner means an odd count; out then keeps the pairs decoded
  // before it.
  return high < 0;
}

}  // namespace base
