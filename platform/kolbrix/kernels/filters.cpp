// The emulated DSP's image kernels. Separable windows are done in two
// passes over one row at a time: integer sums and maxima come out the same
// whichever order they are taken in.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "dsp_kernels.h"

namespace dspk {

namespace {

// Computes window filters, an integral image and block copies on 8-bit images. The window filters
// return at once when the image is smaller than the window; otherwise they write just the
// positions whose whole window lies inside and leave the border of the destination as it was.
// Source and destination must not overlap, since source rows are read again for later output rows.
// Calls share nothing but the two bilateral tables, which are built on first use and then only
// read.
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Largest of k consecutive elements of each of the rows y - r .. y + r,
// column by column, then across the window.
template <int K>
void Dilate(const uint8_t* src, int ss, int w, int h, uint8_t* dst, int ds) {
  constexpr int r = K / 2;
  // Returning before the cast to size_t also keeps a negative width from turning into a huge
  // allocation.
  if (w < K || h < K) return;
  std::vector<uint8_t> col(static_cast<size_t>(w));
  for (int y = r; y < h - r; ++y) {
    const uint8_t* top = src + static_cast<std::ptrdiff_t>(y - r) * ss;
    // The top row seeds the maxima, so the loop below starts at the second row of the window.
    std::memcpy(col.data(), top, static_cast<size_t>(w));
    for (int k = 1; k < K; ++k) {
      const uint8_t* row = top + static_cast<std::ptrdiff_t>(k) * ss;
      // Covers the full width, not just the output columns: the pass across reads r columns beyond
      // them on both sides.
      for (int x = 0; x < w; ++x) col[x] = row[x] > col[x] ? row[x] : col[x];
    }
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * ds;
    for (int x = r; x < w - r; ++x) {
      uint8_t m = col[x - r];
      // For K = 5 and x = 2 this takes in col[0] to col[4]. Two passes cost 4 + 4 comparisons an
      // element where the whole window would cost 24.
      for (int k = 1; k < K; ++k) m = col[x - r + k] > m ? col[x - r + k] : m;
      out[x] = m;
    }
  }
}

}  // namespace

namespace {
// One output row of the 3x3 convolution, sums held in T. Callers pick a
// T that no partial sum of this mask can leave.
template <typename T>
void ConvRow(const uint8_t* a, const uint8_t* b, const uint8_t* c, const int16_t* m, int w, int shift, uint8_t* out) {
  for (int x = 1; x < w - 1; ++x) {
    // Products and sums are formed in int and cut back to T at each step, which loses nothing as
    // long as T was chosen by the bound in Conv3x3.
    T sum = static_cast<T>(m[0] * a[x - 1]);
    sum = static_cast<T>(sum + m[1] * a[x]);
    sum = static_cast<T>(sum + m[2] * a[x + 1]);
    sum = static_cast<T>(sum + m[3] * b[x - 1]);
    sum = static_cast<T>(sum + m[4] * b[x]);
    sum = static_cast<T>(sum + m[5] * b[x + 1]);
    sum = static_cast<T>(sum + m[6] * c[x - 1]);
    sum = static_cast<T>(sum + m[7] * c[x]);
    sum = static_cast<T>(sum + m[8] * c[x + 1]);
    // The shift comes before the clamp and drops the fraction: 1500 >> 4 gives 93. A negative sum
    // stays negative under the arithmetic shift and so ends as 0.
    out[x] = Clamp255(static_cast<int>(sum) >> shift);
  }
}
}  // namespace

void Conv3x3(const uint8_t* src, int ss, int w, int h, const int8_t* mask, int shift, uint8_t* dst, int ds) {
  if (w < 3 || h < 3) return;
  int16_t m[9];
  int pos = 0, neg = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Packs the mask to nine entries, skipping the fourth of each row; pos and neg gather the
      // positive and negative entries apart, because a partial sum can reach further than the
      // final one.
      m[r * 3 + c] = mask[r * 4 + c];
      (mask[r * 4 + c] > 0 ? pos : neg) += mask[r * 4 + c];
    }
  // With pixels of at most 255 every partial sum lies in [255 * neg, 255 * pos].
  bool narrow = 255 * pos <= 32767 && 255 * neg >= -32768;
  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* a = src + static_cast<std::ptrdiff_t>(y - 1) * ss;
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * ds;
    // 16 bits suffice while pos is at most 128 and neg at least -128 (128 * 255 = 32640, but 129 *
    // 255 = 32895). Both widths then give the same pixels.
    if (narrow)
      ConvRow<int16_t>(a, a + ss, a + 2 * ss, m, w, shift, out);
    else
      ConvRow<int32_t>(a, a + ss, a + 2 * ss, m, w, shift, out);
  }
}

void Dilate3x3(const uint8_t* src, int ss, int w, int h, uint8_t* dst, int ds) { Dilate<3>(src, ss, w, h, dst, ds); }
void Dilate5x5(const uint8_t* src, int ss, int w, int h, uint8_t* dst, int ds) { Dilate<5>(src, ss, w, h, dst, ds); }

// Width and height come before the source stride here, unlike in the other kernels; all three are
// int, so a call in the wrong order still compiles.
void Gaussian7x7(const uint8_t* src, int w, int h, int ss, uint8_t* dst, int ds) {
  // The seven weights sum to 64, so the two passes together scale by 64 * 64 = 4096, which the
  // final shift by 12 takes out.
  static const int kB[7] = {1, 6, 15, 20, 15, 6, 1};
  if (w < 7 || h < 7) return;
  // Vertical pass into one row of column sums (at most 255 * 64), then
  // the horizontal pass over them.
  std::vector<uint32_t> col(static_cast<size_t>(w));
  for (int y = 3; y < h - 3; ++y) {
    const uint8_t* top = src + static_cast<std::ptrdiff_t>(y - 3) * ss;
    for (int x = 0; x < w; ++x) {
      uint32_t s = 0;
      for (int k = 0; k < 7; ++k) s += static_cast<uint32_t>(kB[k]) * top[static_cast<std::ptrdiff_t>(k) * ss + x];
      col[x] = s;
    }
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * ds;
    for (int x = 3; x < w - 3; ++x) {
      const uint32_t* c = &col[x - 3];
      // At most 16320 * 64 = 1044480, and that shifted right by 12 is exactly 255, so no clamp is
      // needed. Nothing is rounded before the shift, hence the result equals the full 49-term sum.
      uint32_t s = c[0] + 6 * c[1] + 15 * c[2] + 20 * c[3] + 15 * c[4] + 6 * c[5] + c[6];
      out[x] = static_cast<uint8_t>(s >> 12);
    }
  }
}

void Integrate(const uint8_t* src, int ss, int w, int h, uint32_t* dst, int ds_bytes) {
  if (w < 1 || h < 1) return;
  // Turns the byte stride into elements, 64 bytes into 16; the stride must be a multiple of 4.
  int ds = ds_bytes / 4;
  uint32_t run = 0;
  // The first row has no row above it, so its running sum is already the result.
  for (int x = 0; x < w; ++x) dst[x] = run += src[x];
  for (int y = 1; y < h; ++y) {
    const uint8_t* in = src + static_cast<std::ptrdiff_t>(y) * ss;
    const uint32_t* above = dst + static_cast<std::ptrdiff_t>(y - 1) * ds;
    uint32_t* out = dst + static_cast<std::ptrdiff_t>(y) * ds;
    // Starts afresh on each row, as the earlier rows come in through the value above. For rows {1,
    // 2} and {3, 4} the second row gives 3 + 1 = 4 and 7 + 3 = 10.
    run = 0;
    for (int x = 0; x < w; ++x) {
      run += in[x];
      out[x] = run + above[x];
    }
  }
}

void Epsilon(const uint8_t* src, int stride, int w, int h, int threshold, uint8_t* dst) {
  if (w < 9 || h < 9) return;
  // Reciprocals 16384 / n for the count of kept elements.
  uint32_t recip[82];
  recip[0] = 0;
  // The division truncates, so a mean can come out low: 81 elements of 100 give 8100 * 202 >> 14 =
  // 99.
  for (int n = 1; n <= 81; ++n) recip[n] = 16384u / static_cast<uint32_t>(n);
  // A whole row at a time, one window place after another, so the inner
  // loop runs along the row (sums stay below 81 * 255, counts below 82).
  const int n_out = w - 8;
  std::vector<uint16_t> sum(static_cast<size_t>(n_out)), count(static_cast<size_t>(n_out));
  std::vector<int16_t> centre(static_cast<size_t>(n_out));
  const int span = 2 * threshold;
  for (int y = 4; y < h - 4; ++y) {
    const uint8_t* c = src + static_cast<std::ptrdiff_t>(y) * stride + 4;
    // Holds the low end of the accepted range, so that the test below needs one subtraction and
    // one comparison. With centre 100 and threshold 16 it is 84 and span is 32: 84 and 116 pass,
    // 117 gives 33 and fails, and 83 gives -1, which is huge as unsigned.
    for (int i = 0; i < n_out; ++i) centre[i] = static_cast<int16_t>(c[i] - threshold);
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(count.begin(), count.end(), 0);
    for (int dy = -4; dy <= 4; ++dy) {
      const uint8_t* row = src + static_cast<std::ptrdiff_t>(y + dy) * stride;
      for (int dx = 0; dx < 9; ++dx) {
        // Output i sits at column i + 4, so r[i] is its neighbour dx - 4 columns away.
        const uint8_t* r = row + dx;
        for (int i = 0; i < n_out; ++i) {
          int v = r[i];
          // |v - c| <= t, as one unsigned comparison.
          uint16_t keep = static_cast<uint16_t>(static_cast<unsigned>(v - centre[i]) <= static_cast<unsigned>(span));
          // keep is 0 or 1, so the product adds the element or nothing without a branch.
          sum[i] = static_cast<uint16_t>(sum[i] + keep * v);
          count[i] = static_cast<uint16_t>(count[i] + keep);
        }
      }
    }
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * stride + 4;
    for (int i = 0; i < n_out; ++i) {
      // With a threshold of 0 or more the centre keeps itself, so the count is at least 1. The
      // product cannot pass 255 * 16384, which fits 32 bits.
      uint32_t scaled = static_cast<uint32_t>(sum[i]) * recip[count[i]];
      out[i] = scaled >= 255u * 16384u ? 255 : static_cast<uint8_t>(scaled >> 14);
    }
  }
}

const uint8_t* BilateralRangeWeights() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> g(256);
    for (int k = 0; k < 256; ++k) {
      // volatile makes each step a stored double, so the compiler cannot fuse steps or carry extra
      // precision. The truncation at the end could turn a tiny difference into another weight.
      volatile double t = k * (1.0 / 256.0);
      volatile double q = -(t * t);
      volatile double e = std::exp(q / 0.08000000000000002);
      volatile double scaled = 256.0 * e;
      volatile double v = scaled - 1.0;
      // Truncates toward zero by way of int: far differences leave a value between -1 and 0, which
      // becomes 0.
      g[static_cast<size_t>(k)] = static_cast<uint8_t>(static_cast<int>(v));
    }
    return g;
  }();
  return table.data();
}

void Bilateral9x9(const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  static const uint8_t kHalf[5][5] = {{146, 165, 180, 190, 193},
                                      {165, 187, 203, 214, 218},
                                      {180, 203, 222, 233, 238},
                                      {190, 214, 233, 246, 250},
                                      {193, 218, 238, 250, 255}};
  if (w < 9 || h < 9) return;
  const uint8_t* g = BilateralRangeWeights();
  // Combined weight floor(P * G / 256) of each window place, by the
  // difference from the centre taken as a signed index (-255..255).
  static const std::vector<uint8_t> weight = [g] {
    // One run of 511 differences for each of the 81 window places, row by row; the loops that read
    // the table step through it in the same order.
    std::vector<uint8_t> out(81 * 511);
    for (int r = 0; r < 9; ++r)
      for (int c = 0; c < 9; ++c) {
        // Only one quadrant of the symmetric weights is stored, so rows and columns past the
        // middle fold back: 7 reads entry 1.
        int p = kHalf[r < 5 ? r : 8 - r][c < 5 ? c : 8 - c];
        for (int d = -255; d <= 255; ++d)
          out[static_cast<size_t>((r * 9 + c) * 511 + d + 255)] = static_cast<uint8_t>(p * g[d < 0 ? -d : d] / 256);
      }
    return out;
  }();
  // Two neighbouring elements at a time: they share the rows they read.
  auto one = [&](int y, int x, uint32_t* a, uint32_t* b) {
    int c0 = src[static_cast<std::ptrdiff_t>(y) * stride + x];
    int c1 = src[static_cast<std::ptrdiff_t>(y) * stride + x + 1];
    uint32_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
    // Points at difference 0 of the first place. Adding 511 moves to the next place, and a
    // difference of -255 to 255 stays within that place's run.
    const uint8_t* wt = weight.data() + 255;
    for (int dy = -4; dy <= 4; ++dy) {
      const uint8_t* row = src + static_cast<std::ptrdiff_t>(y + dy) * stride + x - 4;
      for (int k = 0; k < 9; ++k, wt += 511) {
        // The second window lies one column to the right, so the pair reads ten columns, x - 4 to
        // x + 5.
        int v0 = row[k], v1 = row[k + 1];
        uint32_t w0 = wt[v0 - c0], w1 = wt[v1 - c1];
        a0 += w0;
        b0 += w0 * static_cast<uint32_t>(v0);
        a1 += w1;
        b1 += w1 * static_cast<uint32_t>(v1);
      }
    }
    a[0] = a0, a[1] = a1, b[0] = b0, b[1] = b1;
  };
  for (int y = 4; y < h - 4; ++y) {
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * stride;
    int x = 4;
    uint32_t a[2], b[2];
    // Both elements must be inside the border. At width 37 the pairs cover columns 4 to 31 and
    // leave column 32 over.
    for (; x + 1 < w - 4; x += 2) {
      one(y, x, a, b);
      // The centre contributes 255 * 255 / 256 = 254, so the divisor is not zero in practice; the
      // quotient truncates.
      out[x] = a[0] ? static_cast<uint8_t>(b[0] / a[0]) : 0;
      out[x + 1] = a[1] ? static_cast<uint8_t>(b[1] / a[1]) : 0;
    }
    // Using the pair here would read column w and write into the right border.
    if (x < w - 4) {
      // The last, odd one on its own.
      int c0 = src[static_cast<std::ptrdiff_t>(y) * stride + x];
      uint32_t a0 = 0, b0 = 0;
      const uint8_t* wt = weight.data() + 255;
      for (int dy = -4; dy <= 4; ++dy) {
        const uint8_t* row = src + static_cast<std::ptrdiff_t>(y + dy) * stride + x - 4;
        for (int k = 0; k < 9; ++k, wt += 511) {
          uint32_t w0 = wt[row[k] - c0];
          a0 += w0;
          b0 += w0 * row[k];
        }
      }
      out[x] = a0 ? static_cast<uint8_t>(b0 / a0) : 0;
    }
  }
}

void Sobel3x3(const uint8_t* src, int stride, int w, int h, uint8_t* dst) {
  if (w < 3 || h < 3) return;
  for (int y = 1; y < h - 1; ++y) {
    const uint8_t* a = src + static_cast<std::ptrdiff_t>(y - 1) * stride;
    const uint8_t* b = a + stride;
    const uint8_t* c = b + stride;
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 1; x < w - 1; ++x) {
      // Every intermediate stays within +-2040: 16 bits are enough.
      int16_t gy = static_cast<int16_t>((a[x - 1] + 2 * a[x] + a[x + 1]) - (c[x - 1] + 2 * c[x] + c[x + 1]));
      int16_t gx = static_cast<int16_t>((a[x - 1] + 2 * b[x - 1] + c[x - 1]) - (a[x + 1] + 2 * b[x + 1] + c[x + 1]));
      int16_t m = static_cast<int16_t>((gy < 0 ? -gy : gy) + (gx < 0 ? -gx : gx));
      // An edge from 0 to 50 across the columns gives |gx| = 200 and is kept; one from 0 to 255
      // gives 1020 and saturates.
      out[x] = static_cast<uint8_t>(m > 255 ? 255 : m);
    }
  }
}

namespace {
// Offset of block i's top-left element.
std::ptrdiff_t BlockAt(int i, int stride, int h, int step_x, int step_y) {
  // The product is taken in 64 bits so that it cannot overflow before the remainder. Steps must
  // not be negative, as the remainder would keep the sign.
  long long x = (static_cast<long long>(step_x) * i) % stride;
  long long y = (static_cast<long long>(step_y) * i) % h;
  // Needs a stride of at least 16 and a height of at least 8. With stride 32 and height 10, a
  // block at (30, 9) moves to (16, 2), offset 80.
  if (x > stride - 16) x = stride - 16;
  if (y > h - 8) y = h - 8;
  return static_cast<std::ptrdiff_t>(x + y * stride);
}
}  // namespace

// blocks must hold 128 * count bytes; the 8 rows of a block lie end to end in its slot.
void Gather(const uint8_t* image, uint8_t* blocks, int stride, int h, int count, int step_x, int step_y) {
  for (int i = 0; i < count; ++i) {
    const uint8_t* at = image + BlockAt(i, stride, h, step_x, step_y);
    for (int r = 0; r < 8; ++r)
      std::memcpy(blocks + 128 * i + 16 * r, at + static_cast<std::ptrdiff_t>(r) * stride, 16);
  }
}

// Finds positions through BlockAt as Gather does, so equal arguments put each block back where it
// came from. Where blocks overlap, the later one wins.
void Scatter(const uint8_t* blocks, uint8_t* image, int stride, int h, int count, int step_x, int step_y) {
  for (int i = 0; i < count; ++i) {
    uint8_t* at = image + BlockAt(i, stride, h, step_x, step_y);
    for (int r = 0; r < 8; ++r)
      std::memcpy(at + static_cast<std::ptrdiff_t>(r) * stride, blocks + 128 * i + 16 * r, 16);
  }
}

}  // namespace dspk
