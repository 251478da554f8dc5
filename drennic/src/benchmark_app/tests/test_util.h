// Small helpers shared by the reference-kernel tests.
#ifndef DRENNIC_BENCHMARK_APP_TESTS_TEST_UTIL_H_
#define DRENNIC_BENCHMARK_APP_TESTS_TEST_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench_test {

// FNV-1a over bytes: pins results compactly.
inline uint64_t Fnv1a(const void *data, size_t size, uint64_t h = 1469598103934665603ull) {
  const auto *p = static_cast<const uint8_t *>(data);
  // Xor comes before the multiply, so byte order changes the result. Passing an earlier hash as h
  // continues it, and a size of 0 returns h without reading data.
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Image of `rows` rows of `stride` bytes.
struct Image {
  int32_t width, height, stride;
  std::vector<uint8_t> px;

  // Allocates 64 bytes beyond the last row: stride 10 and height 3 give 94. A negative height
  // counts as no rows.
  Image(int32_t w, int32_t h, int32_t s, uint8_t fill = 0)
      : width(w), height(h), stride(s), px(static_cast<size_t>(s) * (h > 0 ? h : 0) + 64, fill) {}
  uint8_t &at(int y, int x) { return px[static_cast<size_t>(y) * stride + x]; }
  uint8_t at(int y, int x) const { return px[static_cast<size_t>(y) * stride + x]; }
  uint8_t *data() { return px.data(); }
  const uint8_t *data() const { return px.data(); }
};

// Draws one value per byte of px, row padding and tail included, so a different stride changes the
// pixels for the same seed.
inline Image RandomImage(int32_t w, int32_t h, int32_t s, uint32_t seed) {
  Image img(w, h, s);
  std::mt19937 rng(seed);
  for (auto &v : img.px) v = static_cast<uint8_t>(rng());
  return img;
}

}  // namespace bench_test

#endif  // DRENNIC_BENCHMARK_APP_TESTS_TEST_UTIL_H_
