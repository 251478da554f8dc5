// FAST corners, 9 of 16: a run of 9 circle points all brighter than
// centre + barrier, or all darker than centre - barrier, wrapping round.
#include <vector>

#include "dsp_kernels.h"

namespace dspk {

namespace {

// The circle of radius 3, clockwise from straight below.
const int kCircle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                            {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

// Whether the 16 flags (bit k for circle point k) hold 9 set in a row,
// counting round from the last point to the first.
bool NineInARow(unsigned bits) {
  unsigned twice = bits | (bits << 16);
  unsigned run = twice;
  for (int k = 1; k < 9; ++k) run &= twice >> k;
  return run != 0;
}

// NineInARow of every 16-bit pattern, one bit each.
bool Segment(unsigned bits) {
  static const std::vector<uint64_t> table = [] {
    std::vector<uint64_t> t(65536 / 64, 0);
    for (unsigned b = 0; b < 65536; ++b)
      if (NineInARow(b)) t[b / 64] |= 1ull << (b % 64);
    return t;
  }();
  return (table[bits / 64] >> (bits % 64)) & 1;
}

}  // namespace

void Fast9(const uint8_t* src, int stride, int w, int h, int barrier, int border, int16_t* corners, int max_corners,
           int32_t* count) {
  *count = 0;
  const int r = border > 3 ? border : 3;
  if (w < 2 * r + 1 || h < 2 * r + 1) return;
  std::ptrdiff_t offset[16];
  for (int k = 0; k < 16; ++k) offset[k] = static_cast<std::ptrdiff_t>(kCircle[k][1]) * stride + kCircle[k][0];
  // A row of candidates at a time. Any 9 points in a row take in one of
  // points 0 and 8 and one of 4 and 12; that quick test runs along the row
  // first, the full test only where it passes, in raster order (so the
  // scan still stops at the first max_corners).
  const int n = w - 2 * r;
  std::vector<uint8_t> maybe(static_cast<size_t>(n));
  for (int y = r; y < h - r; ++y) {
    const uint8_t* row = src + static_cast<std::ptrdiff_t>(y) * stride + r;
    const uint8_t *p0 = row + offset[0], *p4 = row + offset[4], *p8 = row + offset[8], *p12 = row + offset[12];
    for (int i = 0; i < n; ++i) {
      int16_t hi = static_cast<int16_t>(row[i] + barrier), lo = static_cast<int16_t>(row[i] - barrier);
      int16_t a = p0[i], b = p4[i], c = p8[i], d = p12[i];
      bool bright = ((a > hi) | (c > hi)) & ((b > hi) | (d > hi));
      bool dark = ((a < lo) | (c < lo)) & ((b < lo) | (d < lo));
      maybe[i] = bright | dark;
    }
    for (int i = 0; i < n; ++i) {
      if (!maybe[i]) continue;
      const uint8_t* p = row + i;
      int hi = *p + barrier, lo = *p - barrier;
      unsigned bright = 0, dark = 0;
      for (int k = 0; k < 16; ++k) {
        int v = p[offset[k]];
        bright |= static_cast<unsigned>(v > hi) << k;
        dark |= static_cast<unsigned>(v < lo) << k;
      }
      if (!Segment(bright) && !Segment(dark)) continue;
      corners[2 * *count] = static_cast<int16_t>(r + i);
      corners[2 * *count + 1] = static_cast<int16_t>(y);
      if (++*count >= max_corners) return;
    }
  }
}

}  // namespace dspk
