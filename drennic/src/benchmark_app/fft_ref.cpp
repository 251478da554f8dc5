// Fixed-point FFT reference: 32-bit samples, 16-bit twiddles, saturating
// butterflies. Every rounding and saturation is part of the bit-exact
// contract with the DSP, so none of them may be merged or reordered.
#include "fft_ref.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "benchmark_ref.h"

#define ALWAYS_INLINE __attribute__((always_inline))

namespace {

inline int32_t sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Modulo 2^32 into the signed range.
inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// How a butterfly stores an exact 64-bit sum as a 32-bit part. Each butterfly
// is written once over this choice: Saturate clamps, as the contract says;
// Plain only narrows, and is used only where no clamp could act (see
// fits_plain), so it gives the same bits without the comparisons.
struct Saturate {
  static int32_t fit(int64_t v) { return sat32(v); }
};
struct Plain {
  static int32_t fit(int64_t v) { return static_cast<int32_t>(v); }
};

template <class Fit>
inline cint32 add(cint32 a, cint32 b) {
  return {Fit::fit(int64_t{a.re} + b.re), Fit::fit(int64_t{a.im} + b.im)};
}
template <class Fit>
inline cint32 sub(cint32 a, cint32 b) {
  return {Fit::fit(int64_t{a.re} - b.re), Fit::fit(int64_t{a.im} - b.im)};
}
inline cint32 sat_add(cint32 a, cint32 b) { return add<Saturate>(a, b); }
inline cint32 sat_sub(cint32 a, cint32 b) { return sub<Saturate>(a, b); }

// True when every part of the n samples lies in [-2^27, 2^27). Then the
// sums inside a radix-4 butterfly stay within 2^29 and a product with a
// twiddle within 2^30, so every saturation of the butterfly, its twiddle
// products included, is the identity. The transforms check whole blocks of
// butterflies at once, which keeps the choice out of their inner loops.
inline bool fits_plain(const cint32 *X, int n) {
  uint32_t bits = 0;
  for (int k = 0; k < n; ++k) {
    bits |= (static_cast<uint32_t>(X[k].re) + (1u << 27)) | (static_cast<uint32_t>(X[k].im) + (1u << 27));
  }
  return bits < (1u << 28);
}

// floor((u * v + 2^14) / 2^15), exact in 64 bits.
inline int64_t round_q15(int32_t u, int16_t v) { return (int64_t{u} * v + (int64_t{1} << 14)) >> 15; }

// Reverses the low m bits of i (m from 0 to 32).
inline unsigned bit_reverse(unsigned i, int m) {
  if (m == 0) return 0;
  uint32_t v = i;
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  v = (v >> 16) | (v << 16);
  return v >> (32 - m);
}

int16_t quantise_twiddle(double v) {
  const double x = 32768.0 * v;
  if (x >= 0) {
    const double n = std::floor(x + 0.5);
    return static_cast<int16_t>(n > 32767.0 ? 32767.0 : n);
  }
  return static_cast<int16_t>(std::ceil(x));
}

struct TwiddleTables {
  twiddle16 w[kWtwiddlesSize];
  twiddle16 w2[kWtwiddles2Size];

  // Built in double precision step by step (the library is compiled without
  // floating-point contraction), so every compiler gets the same tables.
  TwiddleTables() {
    const double pi = 3.14159265358979323846;
    for (unsigned i = 0; i < 1024; ++i) {
      const double theta = 2.0 * pi * static_cast<double>(bit_reverse(i, 10)) / 4096.0;
      const double t2 = 2.0 * theta;
      const double t3 = 3.0 * theta;
      // e^(-2j theta), -j e^(-j theta), -j e^(-3j theta)
      w[3 * i] = {quantise_twiddle(std::cos(t2)), quantise_twiddle(-std::sin(t2))};
      w[3 * i + 1] = {quantise_twiddle(-std::sin(theta)), quantise_twiddle(-std::cos(theta))};
      w[3 * i + 2] = {quantise_twiddle(-std::sin(t3)), quantise_twiddle(-std::cos(t3))};
    }
    for (int m = 0; m < kWtwiddles2Size; ++m) {
      const double a = pi * m / 2048.0;
      w2[m] = {static_cast<int16_t>(std::floor(32767.0 * std::sin(a) + 0.5)),
               static_cast<int16_t>(std::floor(32767.0 * std::cos(a) + 0.5))};
    }
  }
};

const TwiddleTables &tables() {
  static const TwiddleTables t;
  return t;
}

inline void radix2(cint32 &a, cint32 &b) {
  const cint32 s = sat_add(a, b);
  b = sat_sub(a, b);
  a = s;
}

// The public routines below wrap the saturating forms; the transforms inline
// them, and the plain forms where fits_plain allows.
template <class Fit>
ALWAYS_INLINE inline cint32 cmult(cint32 x, twiddle16 w) {
  const int64_t ac = Fit::fit(round_q15(x.re, w.re));
  const int64_t bd = Fit::fit(round_q15(x.im, w.im));
  const int64_t bc = Fit::fit(round_q15(x.im, w.re));
  // a * d joins the sum unsaturated: it reaches 2^31 only for a = d = min.
  const int64_t ad = round_q15(x.re, w.im);
  return {Fit::fit(ac - bd), Fit::fit(ad + bc)};
}

template <class Fit>
ALWAYS_INLINE inline void radix4_qv3(cint32 *X) {
  const cint32 A = add<Fit>(X[0], X[1]);
  const cint32 B = sub<Fit>(X[0], X[1]);
  const cint32 C = add<Fit>(X[2], X[3]);
  const cint32 D = sub<Fit>(X[2], X[3]);
  const int64_t nB = Fit::fit(-int64_t{B.im});
  X[0] = add<Fit>(A, C);
  X[1] = {Fit::fit(D.re + nB), Fit::fit(int64_t{B.re} + D.im)};
  X[2] = sub<Fit>(A, C);
  X[3] = {Fit::fit(nB - D.re), Fit::fit(int64_t{B.re} - D.im)};
}

template <class Fit>
ALWAYS_INLINE inline void radix4_sc(cint32 *X) {
  const cint32 A = add<Fit>(X[0], X[1]);
  const cint32 B = sub<Fit>(X[0], X[1]);
  const cint32 C = add<Fit>(X[2], X[3]);
  const cint32 D = sub<Fit>(X[2], X[3]);
  const int64_t nD = Fit::fit(-int64_t{D.im});
  X[0] = add<Fit>(A, C);
  X[1] = {Fit::fit(B.re - nD), Fit::fit(int64_t{B.im} - D.re)};
  X[2] = sub<Fit>(A, C);
  X[3] = {Fit::fit(B.re + nD), Fit::fit(int64_t{B.im} + D.re)};
}

// A butterfly of the first or a middle stage with its three twiddle
// products; X2 keeps its value when scale_x2 is false.
template <class Fit>
ALWAYS_INLINE inline void twiddled_qv3(cint32 *X, twiddle16 w0, twiddle16 w1, twiddle16 w2, bool scale_x2) {
  radix4_qv3<Fit>(X);
  X[1] = cmult<Fit>(X[1], w1);
  if (scale_x2) X[2] = cmult<Fit>(X[2], w0);
  X[3] = cmult<Fit>(X[3], w2);
}
ALWAYS_INLINE inline void twiddled_qv3(cint32 *X, twiddle16 w0, twiddle16 w1, twiddle16 w2, bool scale_x2) {
  if (fits_plain(X, 4)) {
    twiddled_qv3<Plain>(X, w0, w1, w2, scale_x2);
  } else {
    twiddled_qv3<Saturate>(X, w0, w1, w2, scale_x2);
  }
}

// One butterfly of a middle stage on p[0], p[s], p[2s], p[3s], in place.
template <class Fit>
ALWAYS_INLINE inline void middle_butterfly(cint32 *p, int s, twiddle16 w0, twiddle16 w1, twiddle16 w2, bool scale_x2) {
  cint32 X[4] = {p[0], p[s], p[2 * s], p[3 * s]};
  twiddled_qv3<Fit>(X, w0, w1, w2, scale_x2);
  p[0] = X[0];
  p[s] = X[1];
  p[2 * s] = X[2];
  p[3 * s] = X[3];
}

// One butterfly of the twiddle-free last stage on p[0], p[q], p[2q], p[3q].
template <class Fit>
ALWAYS_INLINE inline void last_butterfly(cint32 *p, int q) {
  cint32 X[4] = {p[0], p[q], p[2 * q], p[3 * q]};
  radix4_sc<Fit>(X);
  p[0] = X[0];
  p[q] = X[1];
  p[2 * q] = X[2];
  p[3 * q] = X[3];
}

// The same two butterflies choosing the plain form for their own four
// samples, for blocks that as a whole do not fit it.
ALWAYS_INLINE inline void middle_butterfly(cint32 *p, int s, twiddle16 w0, twiddle16 w1, twiddle16 w2, bool scale_x2) {
  const cint32 X[4] = {p[0], p[s], p[2 * s], p[3 * s]};
  if (fits_plain(X, 4)) {
    middle_butterfly<Plain>(p, s, w0, w1, w2, scale_x2);
  } else {
    middle_butterfly<Saturate>(p, s, w0, w1, w2, scale_x2);
  }
}
ALWAYS_INLINE inline void last_butterfly(cint32 *p, int q) {
  const cint32 X[4] = {p[0], p[q], p[2 * q], p[3 * q]};
  if (fits_plain(X, 4)) {
    last_butterfly<Plain>(p, q);
  } else {
    last_butterfly<Saturate>(p, q);
  }
}

void *default_alloc(size_t alignment, size_t size) {
  void *p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

}  // namespace

const twiddle16 *Wtwiddles() { return tables().w; }
const twiddle16 *Wtwiddles2() { return tables().w2; }

cint32 L_cmult32x16(cint32 x, twiddle16 w) { return cmult<Saturate>(x, w); }
void Radix4BTFLYqv3sc32(cint32 *X) { radix4_qv3<Saturate>(X); }
void Radix4BTFLYsc32(cint32 *X) { radix4_sc<Saturate>(X); }

void fft32x16(const cint32 *x, int N, cint32 *y) {
  if (N == 2) {
    y[0] = sat_add(x[0], x[1]);
    y[1] = sat_sub(x[0], x[1]);
    return;
  }
  const twiddle16 *W = Wtwiddles();
  int m = 0;
  while ((1 << m) < N) ++m;

  // First stage: bit-reversed input, twiddle group per butterfly.
  const bool all_plain = fits_plain(x, N);
  for (int g = 0; g < N / 4; ++g) {
    const int o = 4 * g;
    // rev(o + k): the reversed group number, with k's two bits on top.
    const unsigned r = bit_reverse(static_cast<unsigned>(g), m - 2);
    cint32 X[4] = {x[r], x[r + N / 2], x[r + N / 4], x[r + 3 * N / 4]};
    if (all_plain) {
      twiddled_qv3<Plain>(X, W[3 * g], W[3 * g + 1], W[3 * g + 2], true);
    } else {
      twiddled_qv3(X, W[3 * g], W[3 * g + 1], W[3 * g + 2], true);
    }
    for (int k = 0; k < 4; ++k) y[o + k] = X[k];
  }

  int n = m - 2;
  if (N >= 32) {
    int s = 4;
    int G = N / 16;
    for (;;) {
      // Group 0's X2 twiddle is 32767/32768; the 512-point transform skips it
      // in its last middle stage.
      const bool skip_first_x2 = N == 512 && n <= 4;
      for (int i = 0; i < G; ++i) {
        const twiddle16 w0 = W[3 * i], w1 = W[3 * i + 1], w2 = W[3 * i + 2];
        const bool scale_x2 = !(skip_first_x2 && i == 0);
        cint32 *g = y + 4 * s * i;
        // The group's butterflies read disjoint samples, so one check of
        // all of them before the first covers each.
        if (fits_plain(g, 4 * s)) {
          for (int k = 0; k < s; ++k) middle_butterfly<Plain>(g + k, s, w0, w1, w2, scale_x2);
        } else {
          for (int k = 0; k < s; ++k) middle_butterfly(g + k, s, w0, w1, w2, scale_x2);
        }
      }
      if (n <= 4) break;
      n -= 2;
      s *= 4;
      G /= 4;
    }
    n -= 2;
  }

  if (n == 2) {
    const int q = N / 4;
    if (fits_plain(y, N)) {
      for (int i = 0; i < q; ++i) last_butterfly<Plain>(y + i, q);
    } else {
      for (int i = 0; i < q; ++i) last_butterfly(y + i, q);
    }
  } else if (n == 1) {
    const int h = N / 2;
    for (int i = 0; i < h; ++i) radix2(y[i], y[i + h]);
  }
}

void lastButterfly(cint32 *p, int N) {
  const cint32 p0 = p[0];
  p[N / 2] = {wrap32(int64_t{p0.re} - p0.im), 0};
  p[0] = {wrap32(int64_t{p0.re} + p0.im), 0};
  if (N < 4) return;

  int log2n = 0;
  while ((1 << log2n) < N) ++log2n;
  const int step = 1 << (12 - log2n);
  const twiddle16 *T = Wtwiddles2();
  const int half = N / 2;
  const int quarter = N / 4;
  for (int k = 1; k <= quarter; ++k) {
    const cint32 A = p[k];
    const cint32 B = p[half - k];
    const int64_t b = wrap32(-int64_t{B.im});
    // Halved sums of 33-bit values fit 32 bits again.
    const cint32 S = {static_cast<int32_t>((int64_t{A.re} + B.re) >> 1), static_cast<int32_t>((A.im + b) >> 1)};
    const cint32 D = {static_cast<int32_t>((int64_t{A.re} - B.re) >> 1), static_cast<int32_t>((A.im - b) >> 1)};
    const cint32 h = cmult<Saturate>(D, T[k * step]);
    p[k] = {sat32(int64_t{S.re} - h.re), sat32(int64_t{S.im} - h.im)};
    if (k != quarter) {
      p[half - k] = {sat32(int64_t{S.re} + h.re), wrap32(-int64_t{sat32(int64_t{S.im} + h.im)})};
    }
  }
  for (int l = 1; l < half; ++l) p[N - l] = {p[l].re, wrap32(-int64_t{p[l].im})};
}

int fft1024_ref_with(const uint8_t *src, int32_t *dst, const fft_allocator &allocator) {
  constexpr int kSize = 1024;
  auto *buf = static_cast<cint32 *>(allocator.alloc(16, 2 * kSize * sizeof(cint32)));
  if (buf == nullptr) return -5;
  // Row r of dst, seen as 1024 complex samples during the transform.
  auto row = [dst](int r) { return reinterpret_cast<cint32 *>(dst + 2 * kSize * r); };

  // Rows: each real row is a 512-point complex transform of its even and
  // odd samples, then split into the 1024-point spectrum.
  for (int r = 0; r < kSize; ++r) {
    const uint8_t *s = src + kSize * r;
    for (int k = 0; k < kSize / 2; ++k) {
      buf[k] = {int32_t{s[2 * k]} << 3, int32_t{s[2 * k + 1]} << 3};
    }
    fft32x16(buf, kSize / 2, row(r));
    lastButterfly(row(r), kSize);
  }

  // Columns 0..512; the rest follow from the conjugate symmetry of a real
  // image's transform.
  // Writing column c back and fetching column c + 1 share one pass: both
  // touch the same cache line of each row, and with rows 8 KB apart those
  // lines compete for the same cache sets and are gone by the next pass.
  for (int r = 0; r < kSize; ++r) buf[r] = row(r)[0];
  for (int c = 0; c <= kSize / 2; ++c) {
    fft32x16(buf, kSize, buf + kSize);
    if (c < kSize / 2) {
      for (int r = 0; r < kSize; ++r) {
        row(r)[c] = buf[kSize + r];
        buf[r] = row(r)[c + 1];
      }
    } else {
      for (int r = 0; r < kSize; ++r) row(r)[c] = buf[kSize + r];
    }
  }
  // F[r][1024 - c] = conj(F[-r][c]) for c = 1..511, filled row by row rather
  // than column by column: the same values, without another pass of 8 KB
  // strides through the image.
  for (int r = 0; r < kSize; ++r) {
    const cint32 *from = row((kSize - r) % kSize);
    cint32 *to = row(r);
    for (int c = 1; c < kSize / 2; ++c) to[kSize - c] = {from[c].re, wrap32(-int64_t{from[c].im})};
  }

  auto *rowbuf = static_cast<cint32 *>(allocator.alloc(16, kSize * sizeof(cint32)));
  if (rowbuf == nullptr) {
    allocator.release(buf);
    return -5;
  }
  for (int r = 0; r < kSize; ++r) {
    std::memcpy(rowbuf, row(r), kSize * sizeof(cint32));
    int32_t *out = dst + 2 * kSize * r;
    for (int v = 0; v < kSize; ++v) {
      out[v] = rowbuf[v].re;
      out[kSize + v] = rowbuf[v].im;
    }
  }
  allocator.release(rowbuf);
  allocator.release(buf);
  return 0;
}

int fft1024_ref(const uint8_t *src, int32_t *dst) {
  return fft1024_ref_with(src, dst, fft_allocator{default_alloc, std::free});
}
