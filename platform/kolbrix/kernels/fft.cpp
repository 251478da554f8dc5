// The emulated DSP's 2-D transform of a 1024 x 1024 image in 32-bit fixed
// point with 16-bit twiddles: rows as real sequences through a half-length
// complex transform, then columns 0 to 512, the rest by conjugate symmetry.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp_kernels.h"

namespace dspk {

namespace {

struct Cx {
  int32_t re, im;
};
struct Tw {
  int16_t re, im;
};

inline int32_t Sat(int64_t v) {
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}
inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Nearest for positive parts (capped at 32767), toward zero for negative ones.
int16_t Quantise(double v) {
  double x = 32768.0 * v;
  if (x >= 0) return static_cast<int16_t>(std::min(32767.0, std::floor(x + 0.5)));
  return static_cast<int16_t>(std::ceil(x));
}

unsigned Reverse(unsigned v, int bits) {
  unsigned r = 0;
  for (int b = 0; b < bits; ++b) r |= ((v >> b) & 1u) << (bits - 1 - b);
  return r;
}

// Per group i of three: e^(-2j t), -j e^(-j t), -j e^(-3j t) with
// t = 2 pi rev10(i) / 4096.
const std::vector<Tw>& StageTwiddles() {
  static const std::vector<Tw> t = [] {
    std::vector<Tw> w(3072);
    for (unsigned i = 0; i < 1024; ++i) {
      double th = 2.0 * M_PI * Reverse(i, 10) / 4096.0;
      w[3 * i] = {Quantise(std::cos(2 * th)), Quantise(-std::sin(2 * th))};
      w[3 * i + 1] = {Quantise(-std::sin(th)), Quantise(-std::cos(th))};
      w[3 * i + 2] = {Quantise(-std::sin(3 * th)), Quantise(-std::cos(3 * th))};
    }
    return w;
  }();
  return t;
}

// (sin, cos) of pi m / 2048, rounded to nearest, m = 0 to 1024.
const std::vector<Tw>& SplitTwiddles() {
  static const std::vector<Tw> t = [] {
    std::vector<Tw> w(1025);
    for (int m = 0; m <= 1024; ++m)
      w[static_cast<size_t>(m)] = {static_cast<int16_t>(std::floor(32767.0 * std::sin(M_PI * m / 2048.0) + 0.5)),
                                   static_cast<int16_t>(std::floor(32767.0 * std::cos(M_PI * m / 2048.0) + 0.5))};
    return w;
  }();
  return t;
}

// Product rounded to nearest, ties up: floor((u v + 2^14) / 2^15).
inline int64_t Round15(int64_t u, int64_t v) { return (u * v + (1 << 14)) >> 15; }

inline Cx Mul(Cx x, Tw w) {
  Cx r;
  r.re = Sat(static_cast<int64_t>(Sat(Round15(x.re, w.re))) - Sat(Round15(x.im, w.im)));
  r.im = Sat(Round15(x.re, w.im) + Sat(Round15(x.im, w.re)));
  return r;
}

inline Cx Add(Cx a, Cx b) { return {Sat(int64_t(a.re) + b.re), Sat(int64_t(a.im) + b.im)}; }
inline Cx Sub(Cx a, Cx b) { return {Sat(int64_t(a.re) - b.re), Sat(int64_t(a.im) - b.im)}; }

// Radix-4 butterfly whose odd outputs come out turned by j.
inline void ButterflyJ(Cx& x0, Cx& x1, Cx& x2, Cx& x3) {
  Cx a = Add(x0, x1), b = Sub(x0, x1), c = Add(x2, x3), d = Sub(x2, x3);
  int32_t nb = Sat(-int64_t(b.im));
  x0 = Add(a, c);
  x2 = Sub(a, c);
  x1 = {Sat(int64_t(d.re) + nb), Sat(int64_t(b.re) + d.im)};
  x3 = {Sat(int64_t(nb) - d.re), Sat(int64_t(b.re) - d.im)};
}

// The plain radix-4 butterfly of the last stage.
inline void Butterfly(Cx& x0, Cx& x1, Cx& x2, Cx& x3) {
  Cx a = Add(x0, x1), b = Sub(x0, x1), c = Add(x2, x3), d = Sub(x2, x3);
  int32_t nd = Sat(-int64_t(d.im));
  x0 = Add(a, c);
  x2 = Sub(a, c);
  x1 = {Sat(int64_t(b.re) - nd), Sat(int64_t(b.im) - d.re)};
  x3 = {Sat(int64_t(b.re) + nd), Sat(int64_t(b.im) + d.re)};
}

// Complex transform of n = 512 or 1024 points from x into y (apart).
void Transform(const Cx* x, int n, Cx* y) {
  const Tw* w = StageTwiddles().data();
  int m = 0;
  while ((1 << m) < n) ++m;
  for (int g = 0; g < n / 4; ++g) {
    int o = 4 * g;
    Cx a = x[Reverse(o, m)], b = x[Reverse(o + 1, m)], c = x[Reverse(o + 2, m)], d = x[Reverse(o + 3, m)];
    ButterflyJ(a, b, c, d);
    y[o] = a;
    y[o + 1] = Mul(b, w[3 * g + 1]);
    y[o + 2] = Mul(c, w[3 * g]);
    y[o + 3] = Mul(d, w[3 * g + 2]);
  }
  int counter = m - 2;
  for (int s = 4, groups = n / 16;; s *= 4, groups /= 4) {
    for (int i = 0; i < groups; ++i) {
      bool plain = n == 512 && counter <= 4 && i == 0;
      for (int k = 0; k < s; ++k) {
        int p = 4 * s * i + k;
        Cx a = y[p], b = y[p + s], c = y[p + 2 * s], d = y[p + 3 * s];
        ButterflyJ(a, b, c, d);
        y[p] = a;
        y[p + s] = Mul(b, w[3 * i + 1]);
        y[p + 2 * s] = plain ? c : Mul(c, w[3 * i]);
        y[p + 3 * s] = Mul(d, w[3 * i + 2]);
      }
    }
    if (counter <= 4) break;
    counter -= 2;
  }
  if (counter - 2 == 2) {
    int q = n / 4;
    for (int i = 0; i < q; ++i) Butterfly(y[i], y[i + q], y[i + 2 * q], y[i + 3 * q]);
  } else {
    int h = n / 2;
    for (int i = 0; i < h; ++i) {
      Cx a = y[i], b = y[i + h];
      y[i] = Add(a, b);
      y[i + h] = Sub(a, b);
    }
  }
}

// Turns the 512-point transform in p[0..511] into the 1024-point
// transform of the real row it was packed from.
void SplitReal(Cx* p) {
  const int n = 1024, half = 512, q = 2;
  const Tw* t = SplitTwiddles().data();
  int32_t r0 = p[0].re, i0 = p[0].im;
  p[half] = {Wrap(int64_t(r0) - i0), 0};
  p[0] = {Wrap(int64_t(r0) + i0), 0};
  for (int k = 1; k <= n / 4; ++k) {
    Cx a = p[k], b = p[half - k];
    int64_t bi = Wrap(-int64_t(b.im));
    int32_t sr = static_cast<int32_t>((int64_t(a.re) + b.re) >> 1), si = static_cast<int32_t>((a.im + bi) >> 1);
    int32_t dr = static_cast<int32_t>((int64_t(a.re) - b.re) >> 1), di = static_cast<int32_t>((a.im - bi) >> 1);
    Cx hh = Mul({dr, di}, t[k << q]);
    p[k] = {Sat(int64_t(sr) - hh.re), Sat(int64_t(si) - hh.im)};
    if (k != n / 4) p[half - k] = {Sat(int64_t(sr) + hh.re), Wrap(-int64_t(Sat(int64_t(si) + hh.im)))};
  }
  for (int l = 1; l < half; ++l) p[n - l] = {p[l].re, Wrap(-int64_t(p[l].im))};
}

}  // namespace

int Fft1024(const uint8_t* src, int32_t* dst) {
  const int n = 1024;
  Cx* out = reinterpret_cast<Cx*>(dst);  // 1024 rows of 1024 samples while working
  std::vector<Cx> work(2 * n);
  for (int r = 0; r < n; ++r) {
    const uint8_t* row = src + static_cast<size_t>(r) * n;
    for (int k = 0; k < n / 2; ++k) work[k] = {8 * row[2 * k], 8 * row[2 * k + 1]};
    Transform(work.data(), n / 2, out + static_cast<size_t>(r) * n);
    SplitReal(out + static_cast<size_t>(r) * n);
  }
  for (int c = 0; c <= n / 2; ++c) {
    for (int r = 0; r < n; ++r) work[r] = out[static_cast<size_t>(r) * n + c];
    Transform(work.data(), n, work.data() + n);
    for (int r = 0; r < n; ++r) out[static_cast<size_t>(r) * n + c] = work[n + r];
    if (c >= 1 && c < n / 2)
      for (int r = 0; r < n; ++r) {
        Cx v = work[n + r];
        out[static_cast<size_t>((n - r) % n) * n + (n - c)] = {v.re, Wrap(-int64_t(v.im))};
      }
  }
  std::vector<int32_t> line(2 * n);
  for (int r = 0; r < n; ++r) {
    Cx* row = out + static_cast<size_t>(r) * n;
    for (int k = 0; k < n; ++k) line[k] = row[k].re, line[n + k] = row[k].im;
    std::copy(line.begin(), line.end(), dst + static_cast<size_t>(r) * 2 * n);
  }
  return 0;
}

}  // namespace dspk
