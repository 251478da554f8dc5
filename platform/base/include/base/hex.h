#pragma once
// Hex text of bytes: two lower-case digits a byte.
#include <cstddef>
#include <string>

namespace base {

// `separator` goes between bytes ("" for none).
std::string HexEncode(const void* data, size_t size, const char* separator = "");
std::string HexEncode(const std::string& bytes, const char* separator = "");

// Value of one hex digit (either case), or -1.
int HexDigit(char c);

// Pairs of hex digits into bytes. Characters of `skip` are passed over
// wherever they stand; any other character, or a digit left without its
// pair, makes it false.
bool HexDecode(const std::string& hex, std::string* out, const char* skip = "");

}  // namespace base
