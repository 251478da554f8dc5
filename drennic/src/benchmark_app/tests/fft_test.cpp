// Fixed-point FFT: tables, the complex product and butterflies at their
// saturation points, transforms against a floating-point DFT, the real-split
// symmetry, the 2-D transform's documented images and allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "benchmark_ref.h"
#include "fft_ref.h"
#include "test_util.h"

// Found by argument lookup, so beside the type.
bool operator==(cint32 a, cint32 b) { return a.re == b.re && a.im == b.im; }
std::ostream &operator<<(std::ostream &os, cint32 v) { return os << "(" << v.re << ", " << v.im << ")"; }

namespace {

using cd = std::complex<double>;
constexpr int32_t kMax = INT32_MAX;
constexpr int32_t kMin = INT32_MIN;

std::vector<cd> Dft(const std::vector<cd> &x) {
  const size_t n = x.size();
  std::vector<cd> phase(n), X(n);
  for (size_t k = 0; k < n; ++k) phase[k] = std::polar(1.0, -2 * M_PI * static_cast<double>(k) / n);
  for (size_t k = 0; k < n; ++k) {
    cd s = 0;
    for (size_t t = 0; t < n; ++t) s += x[t] * phase[k * t % n];
    X[k] = s;
  }
  return X;
}

// Largest error against the DFT, relative to the largest DFT magnitude.
double RelativeError(const std::vector<cint32> &got, const std::vector<cd> &want) {
  double err = 0, mag = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    err = std::max(err, std::abs(cd(got[k].re, got[k].im) - want[k]));
    mag = std::max(mag, std::abs(want[k]));
  }
  return err / mag;
}

TEST(FftTables, SpotValues) {
  const twiddle16 *W = Wtwiddles();
  const int16_t groups[5][6] = {
      {32767, 0, 0, -32768, 0, -32768},
      {0, -32768, -23170, -23170, -23170, 23170},
      {23170, -23170, -12539, -30273, -30273, -12539},
      {-23170, -23170, -30273, -12539, 12540, 30274},
      {-32767, -100, -32767, -50, 32767, 151},
  };
  const int group_index[5] = {0, 1, 2, 3, 1023};
  for (int g = 0; g < 5; ++g) {
    for (int e = 0; e < 3; ++e) {
      const twiddle16 w = W[3 * group_index[g] + e];
      EXPECT_EQ(w.re, groups[g][2 * e]) << "group " << group_index[g] << " entry " << e;
      EXPECT_EQ(w.im, groups[g][2 * e + 1]) << "group " << group_index[g] << " entry " << e;
    }
  }
  const twiddle16 *T = Wtwiddles2();
  const int16_t t2[4][3] = {{0, 0, 32767}, {4, 201, 32766}, {512, 23170, 23170}, {1024, 32767, 0}};
  for (const auto &t : t2) {
    EXPECT_EQ(T[t[0]].re, t[1]) << t[0];
    EXPECT_EQ(T[t[0]].im, t[2]) << t[0];
  }
  // Real half first in memory.
  static_assert(sizeof(twiddle16) == 4 && sizeof(cint32) == 8, "packed layouts");
  uint32_t word;
  std::memcpy(&word, &W[4], 4);
  EXPECT_EQ(static_cast<int16_t>(word & 0xFFFF), -23170);
}

// Rebuilds both tables in extended precision and checks that every entry
// agrees and stays clear of its rounding boundary, so no compiler, libm or
// optimisation level can move a value.
TEST(FftTables, StableUnderRecomputation) {
  auto quantise = [](long double v, long double *margin) {
    const long double x = 32768.0L * v;
    if (x >= 0) {
      *margin = std::fabs(x - std::floor(x) - 0.5L);
      return static_cast<int>(std::min(32767.0L, std::floor(x + 0.5L)));
    }
    const long double frac = x - std::floor(x);
    *margin = (frac < 1e-12L || frac > 1 - 1e-12L) ? 1 : std::min(frac, 1 - frac);
    return static_cast<int>(std::ceil(x));
  };
  auto reverse10 = [](int i) {
    int r = 0;
    for (int b = 0; b < 10; ++b) r |= ((i >> b) & 1) << (9 - b);
    return r;
  };
  const long double pi = 3.14159265358979323846264338327950288L;
  const twiddle16 *W = Wtwiddles();
  long double worst = 1;
  for (int i = 0; i < 1024; ++i) {
    const long double th = 2 * pi * reverse10(i) / 4096;
    const long double parts[6] = {std::cos(2 * th), -std::sin(2 * th), -std::sin(th),
                                  -std::cos(th),    -std::sin(3 * th), -std::cos(3 * th)};
    for (int e = 0; e < 3; ++e) {
      long double m1, m2;
      EXPECT_EQ(W[3 * i + e].re, quantise(parts[2 * e], &m1)) << i << "/" << e;
      EXPECT_EQ(W[3 * i + e].im, quantise(parts[2 * e + 1], &m2)) << i << "/" << e;
      worst = std::min({worst, m1, m2});
    }
  }
  const twiddle16 *T = Wtwiddles2();
  for (int m = 0; m <= 1024; ++m) {
    const long double s = 32767 * std::sin(pi * m / 2048) + 0.5L;
    const long double c = 32767 * std::cos(pi * m / 2048) + 0.5L;
    EXPECT_EQ(T[m].re, static_cast<int>(std::floor(s))) << m;
    EXPECT_EQ(T[m].im, static_cast<int>(std::floor(c))) << m;
    for (long double v : {s, c}) {
      const long double f = v - std::floor(v);
      if (m != 0 && m != 1024) worst = std::min(worst, std::min(f, 1 - f));
    }
  }
  EXPECT_GT(worst, 1e-6L);
}

TEST(Fft, ComplexProductRoundingAndSaturation) {
  struct {
    cint32 x;
    twiddle16 w;
    cint32 want;
  } cases[] = {
      {{1234, -99}, {0, -32768}, {-99, -1234}},  // times -j
      {{2040, 0}, {32767, 0}, {2040, 0}},
      {{1 << 30, 0}, {32767, 0}, {(1 << 30) - 32768, 0}},
      {{1, 0}, {16384, 0}, {1, 0}},   // +0.5 rounds up
      {{-1, 0}, {16384, 0}, {0, 0}},  // -0.5 rounds up too
      {{1, 0}, {16383, 0}, {0, 0}},
      {{kMin, 5}, {0, -32768}, {5, kMax}},       // a * d = 2^31 saturates in the sum
      {{5, kMin}, {0, -32768}, {kMin + 1, -5}},  // -sat(2^31)
      // R(a, d) = 2^31 enters unsaturated: 2^31 + (2^16 - 2^31) = 65536.
      {{kMin, kMin}, {32767, -32768}, {kMin, 65536}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(L_cmult32x16(c.x, c.w), c.want) << c.x << " * (" << c.w.re << ", " << c.w.im << ")";
  }
}

TEST(Fft, ButterfliesSaturateAndRotate) {
  for (auto fly : {Radix4BTFLYqv3sc32, Radix4BTFLYsc32}) {
    cint32 X[4] = {{kMax, 0}, {kMax, 0}, {kMax, 0}, {kMax, 0}};
    fly(X);
    EXPECT_EQ(X[0], (cint32{kMax, 0}));
    EXPECT_EQ(X[2], (cint32{0, 0}));
    EXPECT_EQ(X[1], (cint32{0, 0}));
    EXPECT_EQ(X[3], (cint32{0, 0}));
  }
  // Negating B.im = -2^31 saturates rather than wrapping.
  cint32 X[4] = {{0, kMin}, {0, 0}, {0, 0}, {0, 0}};
  Radix4BTFLYqv3sc32(X);
  EXPECT_EQ(X[1], (cint32{kMax, 0}));
  EXPECT_EQ(X[3], (cint32{kMax, 0}));
  cint32 Y[4] = {{0, 0}, {0, 0}, {0, kMin}, {0, 0}};
  Radix4BTFLYsc32(Y);
  // -jD would be exactly -2^31, but -D.im saturated first leaves -(2^31 - 1).
  EXPECT_EQ(Y[1], (cint32{kMin + 1, 0}));
  EXPECT_EQ(Y[3], (cint32{kMax, 0}));

  // Away from saturation: qv3 gives j(B - jD) and j(B + jD), sc32 B - jD and B + jD.
  std::mt19937 rng(4);
  std::uniform_int_distribution<int32_t> d(-(1 << 28), 1 << 28);
  for (int t = 0; t < 50; ++t) {
    cint32 in[4];
    for (auto &v : in) v = {d(rng), d(rng)};
    const cd x0(in[0].re, in[0].im), x1(in[1].re, in[1].im), x2(in[2].re, in[2].im), x3(in[3].re, in[3].im);
    const cd A = x0 + x1, B = x0 - x1, C = x2 + x3, D = x2 - x3, j(0, 1);
    cint32 q[4] = {in[0], in[1], in[2], in[3]}, s[4] = {in[0], in[1], in[2], in[3]};
    Radix4BTFLYqv3sc32(q);
    Radix4BTFLYsc32(s);
    const cd wq[4] = {A + C, j * (B - j * D), A - C, j * (B + j * D)};
    const cd ws[4] = {A + C, B - j * D, A - C, B + j * D};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(cd(q[k].re, q[k].im), wq[k]) << k;
      EXPECT_EQ(cd(s[k].re, s[k].im), ws[k]) << k;
    }
  }
}

TEST(Fft, SmallestLengths) {
  std::vector<cint32> y(4);
  const cint32 impulse[4] = {{1000, 0}, {0, 0}, {0, 0}, {0, 0}};
  fft32x16(impulse, 4, y.data());
  for (const auto &v : y) EXPECT_EQ(v, (cint32{1000, 0}));

  const cint32 two[2] = {{kMax, 3}, {kMax, -5}};
  fft32x16(two, 2, y.data());
  EXPECT_EQ(y[0], (cint32{kMax, -2}));
  EXPECT_EQ(y[1], (cint32{0, 8}));
}

// An impulse of 2^20 ideally gives 2^20 everywhere; each multiplication by
// a twiddle of 32767/32768 on its way takes 32 off. The 512-point transform
// skips that multiplication for group 0 of its last middle stage, so no
// output loses more than three times, unlike the 1024-point one.
TEST(Fft, ImpulseThroughThe512PointStages) {
  for (auto [n, want] :
       {std::pair<int, std::map<int32_t, int>>{512, {{1048480, 8}, {1048512, 72}, {1048544, 216}, {1048576, 216}}},
        std::pair<int, std::map<int32_t, int>>{
            1024, {{1048448, 4}, {1048480, 48}, {1048512, 216}, {1048544, 432}, {1048576, 324}}}}) {
    std::vector<cint32> x(n, cint32{0, 0}), y(n);
    x[0] = {1 << 20, 0};
    fft32x16(x.data(), n, y.data());
    std::map<int32_t, int> got;
    for (const auto &v : y) {
      EXPECT_EQ(v.im, 0);
      ++got[v.re];
    }
    EXPECT_EQ(got, want) << "N = " << n;
  }
}

TEST(Fft, MatchesFloatingPointDft) {
  std::mt19937 rng(17);
  for (int n = 2; n <= 4096; n *= 2) {
    // Inputs sized so that no output can saturate.
    const int32_t amp = (1 << 29) / n;
    std::uniform_int_distribution<int32_t> d(-amp, amp);
    std::vector<cint32> x(n), y(n);
    std::vector<cd> xd(n);
    for (int i = 0; i < n; ++i) {
      x[i] = {d(rng), d(rng)};
      xd[i] = cd(x[i].re, x[i].im);
    }
    fft32x16(x.data(), n, y.data());
    EXPECT_LT(RelativeError(y, Dft(xd)), 2e-4) << "N = " << n;
  }
}

TEST(Fft, LastButterflyGivesTheRealSpectrum) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int32_t> d(0, 255 * 8);
  for (int n = 4; n <= 4096; n *= 2) {
    std::vector<cd> xd(n);
    std::vector<cint32> z(n / 2), p(n, cint32{-1, -1});
    for (int i = 0; i < n / 2; ++i) {
      z[i] = {d(rng), d(rng)};
      xd[2 * i] = z[i].re;
      xd[2 * i + 1] = z[i].im;
    }
    fft32x16(z.data(), n / 2, p.data());
    lastButterfly(p.data(), n);
    EXPECT_LT(RelativeError(p, Dft(xd)), 2e-4) << "N = " << n;
    EXPECT_EQ(p[0].im, 0);
    EXPECT_EQ(p[n / 2].im, 0);
    for (int l = 1; l < n / 2; ++l) ASSERT_EQ(p[n - l], (cint32{p[l].re, -p[l].im})) << n << " " << l;
  }
}

// Allocator that fails its n-th request and tracks what is still held.
struct CountingAllocator {
  static int calls, fail_at, live;
  static void *Alloc(size_t alignment, size_t size) {
    if (++calls == fail_at) return nullptr;
    void *p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    ++live;
    return p;
  }
  static void Release(void *p) {
    --live;
    std::free(p);
  }
  static void Reset(int fail) {
    calls = 0;
    fail_at = fail;
    live = 0;
  }
};
int CountingAllocator::calls, CountingAllocator::fail_at, CountingAllocator::live;

struct Fft2d {
  std::vector<uint8_t> src = std::vector<uint8_t>(1024 * 1024, 0);
  std::vector<int32_t> dst = std::vector<int32_t>(1024 * 2048, -1);
  int32_t re(int u, int v) const { return dst[2048 * u + v]; }
  int32_t im(int u, int v) const { return dst[2048 * u + 1024 + v]; }
};

TEST(Fft2d, ConstantImages) {
  for (int v : {0, 1, 255}) {
    Fft2d f;
    std::fill(f.src.begin(), f.src.end(), static_cast<uint8_t>(v));
    ASSERT_EQ(fft1024_ref(f.src.data(), f.dst.data()), 0);
    EXPECT_EQ(f.re(0, 0), 8388608 * v);
    EXPECT_EQ(f.im(0, 0), 0);
    int nonzero = 0;
    for (size_t i = 1; i < f.dst.size(); ++i) nonzero += f.dst[i] != 0;
    EXPECT_EQ(nonzero, 0) << v;
  }
}

TEST(Fft2d, SinglePoint) {
  Fft2d f;
  f.src[0] = 255;
  ASSERT_EQ(fft1024_ref(f.src.data(), f.dst.data()), 0);
  int wrong = 0;
  for (int u = 0; u < 1024; ++u)
    for (int v = 0; v < 1024; ++v) wrong += f.re(u, v) != 2040 || f.im(u, v) != 0;
  EXPECT_EQ(wrong, 0);
}

TEST(Fft2d, RandomImageAgainstDirectSumsAndSymmetry) {
  Fft2d f;
  std::mt19937 rng(31);
  for (auto &v : f.src) v = static_cast<uint8_t>(rng());
  CountingAllocator::Reset(0);
  ASSERT_EQ(fft1024_ref_with(f.src.data(), f.dst.data(), {CountingAllocator::Alloc, CountingAllocator::Release}), 0);
  EXPECT_EQ(CountingAllocator::calls, 2);
  EXPECT_EQ(CountingAllocator::live, 0);

  // A few positions against 8 * sum of src * e^(-2 pi j (u r + v c) / 1024);
  // the DC term carries the mean, so errors are measured against the typical
  // size of the others (8 * 1024 * stddev).
  const int points[][2] = {{0, 0}, {0, 1}, {1, 0}, {5, 700}, {512, 512}, {1023, 3}, {300, 513}, {777, 1023}};
  std::vector<cd> phase(1024);
  for (int k = 0; k < 1024; ++k) phase[k] = std::polar(1.0, -2 * M_PI * k / 1024);
  for (const auto &pt : points) {
    const int u = pt[0], v = pt[1];
    cd sum = 0;
    for (int r = 0; r < 1024; ++r)
      for (int c = 0; c < 1024; ++c) sum += static_cast<double>(f.src[1024 * r + c]) * phase[(u * r + v * c) & 1023];
    sum *= 8;
    EXPECT_LT(std::abs(cd(f.re(u, v), f.im(u, v)) - sum), 8 * 1024 * 74 * 1e-3) << u << "," << v;
  }
  // Columns beyond 512 are the exact conjugates.
  for (int u = 0; u < 1024; ++u)
    for (int v = 513; v < 1024; ++v) {
      ASSERT_EQ(f.re(u, v), f.re((1024 - u) % 1024, 1024 - v));
      ASSERT_EQ(f.im(u, v), -f.im((1024 - u) % 1024, 1024 - v));
    }
}

TEST(Fft2d, AllocationFailureFreesEverything) {
  Fft2d f;
  for (int fail : {1, 2}) {
    CountingAllocator::Reset(fail);
    EXPECT_EQ(fft1024_ref_with(f.src.data(), f.dst.data(), {CountingAllocator::Alloc, CountingAllocator::Release}), -5)
        << "failing allocation " << fail;
    EXPECT_EQ(CountingAllocator::live, 0) << "failing allocation " << fail;
  }
}

}  // namespace
