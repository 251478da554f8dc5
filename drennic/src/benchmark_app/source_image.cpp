// Benchmark source image: a 16-bit multiply-with-carry sequence, one byte
// per step: fixed, so that results on it can be pinned.
#include <cstddef>

#include "benchmark_ref.h"

void generate_source_image(uint8_t *src, int32_t width, int32_t height) {
  uint32_t z = 0xABCD4321u;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      z = (z & 0xFFFFu) * 36969u + (z >> 16);
      src[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(z);
    }
  }
}
