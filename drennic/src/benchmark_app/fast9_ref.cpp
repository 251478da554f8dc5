// FAST-9 segment test: a point is a corner when 9 or more contiguous points
// of the radius-3 circle are all brighter than c + b or all darker than c - b.
#include <algorithm>
#include <cstddef>

#include "benchmark_ref.h"

namespace {

constexpr int kCircle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1},
                                {2, -2}, {1, -3},  {0, -3},  {-1, -3}, {-2, -2}, {-3, -1},
                                {-3, 0}, {-3, 1},  {-2, 2},  {-1, 3}};

// Bit i of mask set: circle point i passes. True when 9 contiguous bits are
// set, counting the wrap from point 15 to point 0.
inline bool has_run_of_9(unsigned mask) {
  unsigned m = mask | (mask << 16);  // 32 bits: the circle twice
  // After these steps bit i is set when bits i-8 .. i all are.
  m &= m << 1;
  m &= m << 2;
  m &= m << 4;  // runs of 8
  m &= m << 1;  // runs of 9
  return (m & 0xFFFF0000u) != 0;
}

}  // namespace

void fast9_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height,
               int32_t barrier, int32_t border, int16_t *corners, int32_t maxCorners,
               int32_t *count) {
  *count = 0;
  if (maxCorners <= 0) return;
  const int32_t r = std::max(border, 3);
  ptrdiff_t offsets[16];
  for (int i = 0; i < 16; ++i) {
    offsets[i] = static_cast<ptrdiff_t>(kCircle[i][1]) * stride + kCircle[i][0];
  }
  int32_t found = 0;
  for (int32_t y = r; y < height - r; ++y) {
    const uint8_t *row = src + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x = r; x < width - r; ++x) {
      const uint8_t *p = row + x;
      const int64_t hi = int64_t{*p} + barrier;
      const int64_t lo = int64_t{*p} - barrier;
      // Any 9-run holds point 0 or 8, and point 4 or 12: reject early.
      const bool b0 = p[offsets[0]] > hi, b8 = p[offsets[8]] > hi;
      const bool d0 = p[offsets[0]] < lo, d8 = p[offsets[8]] < lo;
      if (!(b0 || b8 || d0 || d8)) continue;
      const bool b4 = p[offsets[4]] > hi, b12 = p[offsets[12]] > hi;
      const bool d4 = p[offsets[4]] < lo, d12 = p[offsets[12]] < lo;
      const bool maybe_bright = (b0 || b8) && (b4 || b12);
      const bool maybe_dark = (d0 || d8) && (d4 || d12);
      if (!maybe_bright && !maybe_dark) continue;
      unsigned bright = 0, dark = 0;
      for (int i = 0; i < 16; ++i) {
        const int v = p[offsets[i]];
        bright |= static_cast<unsigned>(v > hi) << i;
        dark |= static_cast<unsigned>(v < lo) << i;
      }
      if (!has_run_of_9(bright) && !has_run_of_9(dark)) continue;
      corners[2 * found] = static_cast<int16_t>(x);
      corners[2 * found + 1] = static_cast<int16_t>(y);
      *count = ++found;
      if (found == maxCorners) return;
    }
  }
}
