// Image-filter reference kernels. Loops are written row by row over short
// column tiles so the compiler can vectorise them; every form here gives
// exactly the elements of the direct window sums (integer sums do not depend
// on their order as long as no intermediate leaves its type).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "benchmark_ref.h"
#include "filter_tables.h"

namespace {

// Column tile for the separable and windowed kernels: the per-tile scratch
// lives on the stack (the kernels allocate nothing).
constexpr int kTile = 512;

// By value: std::max of references turns into address selection, which
// the vectoriser cannot follow.
inline uint8_t max_u8(uint8_t a, uint8_t b) { return a > b ? a : b; }
inline uint8_t min_u8(uint8_t a, uint8_t b) { return a < b ? a : b; }

// Element-by-element loops that the vectoriser would only slow down by
// assembling vectors from single elements.
#if defined(__GNUC__) && !defined(__clang__)
#define SCALAR_LOOP __attribute__((noinline, optimize("no-tree-vectorize")))
#else
#define SCALAR_LOOP __attribute__((noinline))
#endif

inline uint8_t clamp_u8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void conv3x3_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, const int8_t *mask,
                 int32_t shift, uint8_t *dst, int32_t dstStride) {
  if (width < 3 || height < 3) return;
  int32_t m[9];
  int32_t reach = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      m[3 * r + c] = mask[4 * r + c];
      reach += std::abs(m[3 * r + c]) * 255;
    }
  }
  // With small masks every partial sum fits 16 bits, which vectorises twice
  // as wide; larger masks take the 32-bit form.
  const bool narrow = reach <= INT16_MAX;
  for (int32_t y = 1; y < height - 1; ++y) {
    const uint8_t *__restrict r0 = src + static_cast<ptrdiff_t>(y - 1) * srcStride;
    const uint8_t *__restrict r1 = r0 + srcStride;
    const uint8_t *__restrict r2 = r1 + srcStride;
    uint8_t *__restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    if (narrow) {
      const int16_t m0 = static_cast<int16_t>(m[0]), m1 = static_cast<int16_t>(m[1]), m2 = static_cast<int16_t>(m[2]),
                    m3 = static_cast<int16_t>(m[3]), m4 = static_cast<int16_t>(m[4]), m5 = static_cast<int16_t>(m[5]),
                    m6 = static_cast<int16_t>(m[6]), m7 = static_cast<int16_t>(m[7]), m8 = static_cast<int16_t>(m[8]);
      for (int32_t x = 1; x < width - 1; ++x) {
        const int16_t sum =
            static_cast<int16_t>(m0 * r0[x - 1] + m1 * r0[x] + m2 * r0[x + 1] + m3 * r1[x - 1] + m4 * r1[x] +
                                 m5 * r1[x + 1] + m6 * r2[x - 1] + m7 * r2[x] + m8 * r2[x + 1]);
        const int16_t v = static_cast<int16_t>(sum >> shift);
        d[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    } else {
      for (int32_t x = 1; x < width - 1; ++x) {
        const int32_t sum = m[0] * r0[x - 1] + m[1] * r0[x] + m[2] * r0[x + 1] + m[3] * r1[x - 1] + m[4] * r1[x] +
                            m[5] * r1[x + 1] + m[6] * r2[x - 1] + m[7] * r2[x] + m[8] * r2[x + 1];
        d[x] = clamp_u8(sum >> shift);
      }
    }
  }
}

void dilate3x3_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, uint8_t *dst,
                   int32_t dstStride) {
  if (width < 3 || height < 3) return;
  for (int32_t y = 1; y < height - 1; ++y) {
    const uint8_t *__restrict r0 = src + static_cast<ptrdiff_t>(y - 1) * srcStride;
    const uint8_t *__restrict r1 = r0 + srcStride;
    const uint8_t *__restrict r2 = r1 + srcStride;
    uint8_t *__restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    for (int32_t x0 = 0; x0 < width; x0 += kTile) {
      const int32_t n = std::min(kTile + 2, width - x0);
      uint8_t col[kTile + 2];
      for (int32_t i = 0; i < n; ++i) {
        col[i] = max_u8(max_u8(r0[x0 + i], r1[x0 + i]), r2[x0 + i]);
      }
      for (int32_t i = 1; i < n - 1; ++i) {
        d[x0 + i] = max_u8(max_u8(col[i - 1], col[i]), col[i + 1]);
      }
    }
  }
}

void dilate5x5_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, uint8_t *dst,
                   int32_t dstStride) {
  if (width < 5 || height < 5) return;
  for (int32_t y = 2; y < height - 2; ++y) {
    const uint8_t *__restrict r0 = src + static_cast<ptrdiff_t>(y - 2) * srcStride;
    const uint8_t *__restrict r1 = r0 + srcStride;
    const uint8_t *__restrict r2 = r1 + srcStride;
    const uint8_t *__restrict r3 = r2 + srcStride;
    const uint8_t *__restrict r4 = r3 + srcStride;
    uint8_t *__restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    for (int32_t x0 = 0; x0 < width; x0 += kTile) {
      const int32_t n = std::min(kTile + 4, width - x0);
      uint8_t col[kTile + 4];
      for (int32_t i = 0; i < n; ++i) {
        const int32_t x = x0 + i;
        col[i] = max_u8(max_u8(max_u8(r0[x], r1[x]), max_u8(r2[x], r3[x])), r4[x]);
      }
      for (int32_t i = 2; i < n - 2; ++i) {
        d[x0 + i] = max_u8(max_u8(max_u8(col[i - 2], col[i - 1]), max_u8(col[i], col[i + 1])), col[i + 2]);
      }
    }
  }
}

void gaussian7x7_ref(const uint8_t *src, int32_t width, int32_t height, int32_t srcStride, uint8_t *dst,
                     int32_t dstStride) {
  if (width < 7 || height < 7) return;
  // Weights b(i) b(j), b = 1 6 15 20 15 6 1: a vertical pass (at most
  // 64 * 255, 16 bits) then a horizontal one (at most 4096 * 255, 32 bits).
  for (int32_t y = 3; y < height - 3; ++y) {
    const uint8_t *__restrict r[7];
    for (int i = 0; i < 7; ++i) r[i] = src + static_cast<ptrdiff_t>(y - 3 + i) * srcStride;
    uint8_t *__restrict d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    for (int32_t x0 = 0; x0 < width; x0 += kTile) {
      const int32_t n = std::min(kTile + 6, width - x0);
      uint16_t col[kTile + 6];
      for (int32_t i = 0; i < n; ++i) {
        const int32_t x = x0 + i;
        col[i] = static_cast<uint16_t>((r[0][x] + r[6][x]) + 6 * (r[1][x] + r[5][x]) + 15 * (r[2][x] + r[4][x]) +
                                       20 * r[3][x]);
      }
      for (int32_t i = 3; i < n - 3; ++i) {
        const uint32_t sum = (uint32_t{col[i - 3]} + col[i + 3]) + 6 * (uint32_t{col[i - 2]} + col[i + 2]) +
                             15 * (uint32_t{col[i - 1]} + col[i + 1]) + 20 * uint32_t{col[i]};
        d[x0 + i] = static_cast<uint8_t>(sum >> 12);
      }
    }
  }
}

namespace {

// One row of the integral image: the running sum of s plus the row above.
// Sums are unsigned so that they wrap as 32-bit arithmetic does.
// Eight elements at a time in vector registers (GCC and Clang vector
// extensions): the serial running sum then takes one addition per eight.
typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef uint16_t u16x4 __attribute__((vector_size(8)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));

// Lane i becomes the sum of lanes 0 to i (at most 8 * 255, so 16 bits hold it).
inline u16x8 lane_prefix(u16x8 v) {
  const u16x8 zero = {};
  v += __builtin_shufflevector(zero, v, 0, 8, 9, 10, 11, 12, 13, 14);
  v += __builtin_shufflevector(zero, v, 0, 1, 8, 9, 10, 11, 12, 13);
  v += __builtin_shufflevector(zero, v, 0, 1, 2, 3, 8, 9, 10, 11);
  return v;
}

void integrate_row(const uint8_t *__restrict s, const int32_t *__restrict up, int32_t *__restrict d, int32_t width) {
  uint32_t run = 0;
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    u8x8 bytes;
    std::memcpy(&bytes, s + x, 8);
    const u16x8 prefix = lane_prefix(__builtin_convertvector(bytes, u16x8));
    const u32x4 low = __builtin_convertvector(__builtin_shufflevector(prefix, prefix, 0, 1, 2, 3), u32x4);
    const u32x4 high = __builtin_convertvector(__builtin_shufflevector(prefix, prefix, 4, 5, 6, 7), u32x4);
    u32x4 above_low, above_high;
    std::memcpy(&above_low, up + x, 16);
    std::memcpy(&above_high, up + x + 4, 16);
    const u32x4 out_low = low + run + above_low;
    const u32x4 out_high = high + run + above_high;
    std::memcpy(d + x, &out_low, 16);
    std::memcpy(d + x + 4, &out_high, 16);
    run += prefix[7];
  }
  for (; x < width; ++x) {
    run += s[x];
    d[x] = static_cast<int32_t>(run + static_cast<uint32_t>(up[x]));
  }
}

SCALAR_LOOP void integrate_first_row(const uint8_t *__restrict s, int32_t *__restrict d, int32_t width) {
  uint32_t run = 0;
  for (int32_t x = 0; x < width; ++x) {
    run += s[x];
    d[x] = static_cast<int32_t>(run);
  }
}

}  // namespace

void integrate_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, int32_t *dst,
                   int32_t dstStride) {
  if (width < 1 || height < 1) return;
  const ptrdiff_t stride = dstStride / 4;
  integrate_first_row(src, dst, width);
  for (int32_t y = 1; y < height; ++y) {
    integrate_row(src + static_cast<ptrdiff_t>(y) * srcStride, dst + (y - 1) * stride, dst + y * stride, width);
  }
}

void epsilon_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, int32_t threshold, uint8_t *dst) {
  if (width < 9 || height < 9) return;
  const uint16_t *R = reciprocal_table();
  // |v - c| of two bytes is at most 255, so the threshold reduces to a byte;
  // a negative one keeps nothing, not even the centre.
  const bool keep_none = threshold < 0;
  const uint8_t t = static_cast<uint8_t>(std::min(threshold, 255));
  for (int32_t y = 4; y < height - 4; ++y) {
    const uint8_t *centre = src + static_cast<ptrdiff_t>(y) * stride;
    uint8_t *d = dst + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x0 = 4; x0 < width - 4; x0 += kTile) {
      const int32_t n = std::min(kTile, width - 4 - x0);
      uint16_t sum[kTile] = {};
      uint16_t count[kTile] = {};
      if (!keep_none) {
        for (int dy = -4; dy <= 4; ++dy) {
          const uint8_t *row = centre + static_cast<ptrdiff_t>(dy) * stride;
          for (int dx = -4; dx <= 4; ++dx) {
            const uint8_t *__restrict v = row + x0 + dx;
            const uint8_t *__restrict c = centre + x0;
            for (int32_t i = 0; i < n; ++i) {
              const uint8_t diff = static_cast<uint8_t>(max_u8(v[i], c[i]) - min_u8(v[i], c[i]));
              const uint16_t keep = diff <= t ? 0xFFFF : 0;
              sum[i] = static_cast<uint16_t>(sum[i] + (keep & v[i]));
              count[i] = static_cast<uint16_t>(count[i] + (keep & 1));
            }
          }
        }
      }
      for (int32_t i = 0; i < n; ++i) {
        const uint32_t p = uint32_t{sum[i]} * R[count[i]];
        d[x0 + i] = static_cast<uint8_t>(p >= 255u * 16384u ? 255 : p >> 14);
      }
    }
  }
}

namespace {

SCALAR_LOOP void lookup(const uint8_t *__restrict table, const uint8_t *__restrict index, uint8_t *__restrict out,
                        int32_t n) {
  int32_t i = 0;
  // Four look-ups, one store: single-byte stores are what limits this loop.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bytes packed low first");
  for (; i + 4 <= n; i += 4) {
    const uint32_t word = uint32_t{table[index[i]]} | uint32_t{table[index[i + 1]]} << 8 |
                          uint32_t{table[index[i + 2]]} << 16 | uint32_t{table[index[i + 3]]} << 24;
    std::memcpy(out + i, &word, 4);
  }
  for (; i < n; ++i) out[i] = table[index[i]];
}

}  // namespace

void bilateral_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, uint8_t *dst) {
  if (width < 9 || height < 9) return;
  // weights[r][c][k] = floor(P[r][c] * G[k] / 256), one table per window place.
  const uint8_t(*weights)[9][256] = bilateral_weights();
  for (int32_t y = 4; y < height - 4; ++y) {
    const uint8_t *centre = src + static_cast<ptrdiff_t>(y) * stride;
    uint8_t *d = dst + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x0 = 4; x0 < width - 4; x0 += kTile) {
      const int32_t n = std::min(kTile, width - 4 - x0);
      const uint8_t *__restrict c = centre + x0;
      // A is at most 81 * 254 (16 bits), B at most 81 * 254 * 255 (32 bits).
      uint16_t A[kTile] = {};
      uint32_t B[kTile] = {};
      uint8_t diff[kTile], w[kTile];
      for (int r = 0; r < 9; ++r) {
        const uint8_t *row = centre + static_cast<ptrdiff_t>(r - 4) * stride + x0 - 4;
        for (int k = 0; k < 9; ++k) {
          const uint8_t *__restrict v = row + k;
          const uint8_t *__restrict table = weights[r][k];
          // Differences and sums run vectorised; only the table look-up is
          // element by element.
          for (int32_t i = 0; i < n; ++i) diff[i] = static_cast<uint8_t>(max_u8(v[i], c[i]) - min_u8(v[i], c[i]));
          lookup(table, diff, w, n);
          for (int32_t i = 0; i < n; ++i) {
            A[i] = static_cast<uint16_t>(A[i] + w[i]);
            B[i] += uint32_t{w[i]} * v[i];
          }
        }
      }
      // B < 2^23 and A < 2^15: the double quotient never reaches the next
      // integer when the exact one is below it, so truncating it is floor(B / A).
      for (int32_t i = 0; i < n; ++i) {
        d[x0 + i] = static_cast<uint8_t>(A[i] == 0 ? 0 : static_cast<uint32_t>(double(B[i]) / double(A[i])));
      }
    }
  }
}

void sobel3x3_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, uint8_t *dst) {
  if (width < 3 || height < 3) return;
  for (int32_t y = 1; y < height - 1; ++y) {
    const uint8_t *__restrict r0 = src + static_cast<ptrdiff_t>(y - 1) * stride;
    const uint8_t *__restrict r1 = r0 + stride;
    const uint8_t *__restrict r2 = r1 + stride;
    uint8_t *__restrict d = dst + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x = 1; x < width - 1; ++x) {
      const int16_t gy = static_cast<int16_t>(r0[x - 1] + 2 * r0[x] + r0[x + 1] - r2[x - 1] - 2 * r2[x] - r2[x + 1]);
      const int16_t gx =
          static_cast<int16_t>(r0[x - 1] + 2 * r1[x - 1] + r2[x - 1] - r0[x + 1] - 2 * r1[x + 1] - r2[x + 1]);
      const int16_t ay = static_cast<int16_t>(gy < 0 ? -gy : gy);
      const int16_t ax = static_cast<int16_t>(gx < 0 ? -gx : gx);
      const int16_t g = static_cast<int16_t>(ay + ax);
      d[x] = static_cast<uint8_t>(g > 255 ? 255 : g);
    }
  }
}

namespace {

// Top-left offset of block i, kept inside the image.
inline ptrdiff_t block_offset(int32_t i, int32_t stride, int32_t height, int32_t colStep, int32_t rowStep) {
  auto mod = [](int64_t v, int64_t n) { return ((v % n) + n) % n; };
  const int64_t x = mod(int64_t{colStep} * i, stride);
  const int64_t y = mod(int64_t{rowStep} * i, height);
  return static_cast<ptrdiff_t>(std::min<int64_t>(x, stride - 16) + int64_t{stride} * std::min<int64_t>(y, height - 8));
}

// An image narrower than 16 or shorter than 8 cannot hold a block.
inline bool blocks_fit(int32_t stride, int32_t height, int32_t blockCount) {
  return blockCount > 0 && stride >= 16 && height >= 8;
}

}  // namespace

void gather_ref(const uint8_t *src, uint8_t *blocks, int32_t stride, int32_t height, int32_t blockCount,
                int32_t colStep, int32_t rowStep) {
  if (!blocks_fit(stride, height, blockCount)) return;
  for (int32_t i = 0; i < blockCount; ++i) {
    const uint8_t *s = src + block_offset(i, stride, height, colStep, rowStep);
    uint8_t *b = blocks + static_cast<ptrdiff_t>(128) * i;
    for (int row = 0; row < 8; ++row) std::memcpy(b + 16 * row, s + static_cast<ptrdiff_t>(row) * stride, 16);
  }
}

void scatter_ref(const uint8_t *blocks, uint8_t *dst, int32_t stride, int32_t height, int32_t blockCount,
                 int32_t colStep, int32_t rowStep) {
  if (!blocks_fit(stride, height, blockCount)) return;
  for (int32_t i = 0; i < blockCount; ++i) {
    uint8_t *d = dst + block_offset(i, stride, height, colStep, rowStep);
    const uint8_t *b = blocks + static_cast<ptrdiff_t>(128) * i;
    for (int row = 0; row < 8; ++row) std::memcpy(d + static_cast<ptrdiff_t>(row) * stride, b + 16 * row, 16);
  }
}
