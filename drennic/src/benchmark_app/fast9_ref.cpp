// FAST-9 segment test: a point is a corner when 9 or more contiguous points
// of the radius-3 circle are all brighter than c + b or all darker than c - b.
#include <algorithm>
#include <cstddef>

#include "benchmark_ref.h"

namespace {

constexpr int kCircle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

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

// The same test on 16-bit masks, cyclic: rotations instead of a doubled word,
// so that a row of candidates can run through it side by side.
inline uint16_t rotl16(uint16_t m, int s) { return static_cast<uint16_t>((m << s) | (m >> (16 - s))); }
inline uint16_t run_of_9_mask(uint16_t m) {
  uint16_t a = static_cast<uint16_t>(m & rotl16(m, 1));  // bits i, i-1
  a = static_cast<uint16_t>(a & rotl16(a, 2));           // i .. i-3
  a = static_cast<uint16_t>(a & rotl16(a, 4));           // i .. i-7
  return static_cast<uint16_t>(a & rotl16(a, 1));        // i .. i-8
}

constexpr int kTile = 256;

// Corner flags for n consecutive candidates starting at p, for a barrier of
// 0 to 256 (c + b and v + b then fit 16 bits, and a larger barrier finds no
// corner either).
void flag_corners(const uint8_t *p, const ptrdiff_t *offsets, uint16_t barrier, int32_t n, uint8_t *flags) {
  const uint8_t *q[16];
  for (int k = 0; k < 16; ++k) q[k] = p + offsets[k];
  for (int32_t i = 0; i < n; ++i) {
    const uint16_t c = p[i];
    const uint16_t hi = static_cast<uint16_t>(c + barrier);
    uint16_t bright = 0, dark = 0;
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      const uint16_t v = q[k][i];
      bright = static_cast<uint16_t>(bright | ((v > hi ? 1u : 0u) << k));
      dark = static_cast<uint16_t>(dark | ((static_cast<uint16_t>(v + barrier) < c ? 1u : 0u) << k));
    }
    flags[i] = (run_of_9_mask(bright) | run_of_9_mask(dark)) != 0;
  }
}

// Any barrier: one candidate at a time.
bool is_corner(const uint8_t *p, const ptrdiff_t *offsets, int32_t barrier) {
  const int64_t hi = int64_t{*p} + barrier;
  const int64_t lo = int64_t{*p} - barrier;
  unsigned bright = 0, dark = 0;
  for (int i = 0; i < 16; ++i) {
    const int v = p[offsets[i]];
    bright |= static_cast<unsigned>(v > hi) << i;
    dark |= static_cast<unsigned>(v < lo) << i;
  }
  return has_run_of_9(bright) || has_run_of_9(dark);
}

}  // namespace

void fast9_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, int32_t barrier, int32_t border,
               int16_t *corners, int32_t maxCorners, int32_t *count) {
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
    for (int32_t x0 = r; x0 < width - r; x0 += kTile) {
      const int32_t n = std::min(kTile, width - r - x0);
      uint8_t flags[kTile];
      if (barrier >= 0) {
        flag_corners(row + x0, offsets, static_cast<uint16_t>(std::min(barrier, 256)), n, flags);
      } else {
        for (int32_t i = 0; i < n; ++i) flags[i] = is_corner(row + x0 + i, offsets, barrier);
      }
      for (int32_t i = 0; i < n; ++i) {
        if (!flags[i]) continue;
        corners[2 * found] = static_cast<int16_t>(x0 + i);
        corners[2 * found + 1] = static_cast<int16_t>(y);
        *count = ++found;
        if (found == maxCorners) return;
      }
    }
  }
}
