// Frees one copy of the secret given in hex without wiping it, and one after
// wiping it: the scan must report exactly the first.
#include <cstdlib>
#include <cstring>

#include <strings.h>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) % 2 != 0 || std::strlen(argv[1]) > 128) return 2;
  unsigned char bytes[64];
  size_t n = std::strlen(argv[1]) / 2;
  for (size_t i = 0; i < n; ++i) {
    char two[3] = {argv[1][2 * i], argv[1][2 * i + 1], 0};
    bytes[i] = static_cast<unsigned char>(std::strtoul(two, nullptr, 16));
  }
  char* kept = new char[n + 100];
  std::memcpy(kept + 50, bytes, n);
  asm volatile("" : : "r"(kept) : "memory");  // the compiler may not drop the copy
  delete[] kept;
  void* wiped = std::malloc(n);
  std::memcpy(wiped, bytes, n);
  explicit_bzero(wiped, n);
  asm volatile("" : : "r"(wiped) : "memory");
  std::free(wiped);
  explicit_bzero(bytes, sizeof bytes);
  return 0;
}
