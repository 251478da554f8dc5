#include "parse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "codes.h"

namespace {

template <typename T, typename Convert>
int parseStrict(const char* text, T* out, Convert convert) {
  char* end = nullptr;
  errno = 0;
  auto value = convert(text, &end);
  if (errno != 0) return kErrInvalid;
  if (*end != '\0') return kErrMalformed;
  if (out) *out = static_cast<T>(value);
  return 0;
}

}  // namespace

int parseInt(const char* text, int* out) {
  return parseStrict(text, out, [](const char* t, char** end) {
    long v = std::strtol(t, end, 0);
    // A long that does not fit an int is as out of range as one that does
    // not fit a long.
    if (errno == 0 && (v < INT_MIN || v > INT_MAX)) errno = ERANGE;
    return v;
  });
}

int parseFloat(const char* text, float* out) {
  return parseStrict(text, out, [](const char* t, char** end) { return std::strtof(t, end); });
}

int parseDouble(const char* text, double* out) {
  return parseStrict(text, out, [](const char* t, char** end) { return std::strtod(t, end); });
}
