// The emulated DSP's image kernels against the definitions written out
// directly (window by window), on odd-sized random images, plus the cases
// whose results are known by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "dsp_kernels.h"

namespace {

// Checks the kernels against slow reference functions that work out one output pixel at a time.
// The table of window cases pairs a call to each kernel with its reference and border width, and
// one parameterised test runs them all. Destinations there start out filled with this marker, so a
// write into the border shows up. The remaining tests use results that can be worked out by hand
// for flat images, lone pixels, integral sums, block copies and the 2-D transform.
constexpr uint8_t kUntouched = 0x5C;

// The generator is seeded by the caller, so a failure repeats with the same pixels. The padding
// between width and stride is random too, so a kernel that strays into it is likely to give a
// wrong result.
struct Image {
  Image(int w_, int h_, int stride_, uint32_t seed) : w(w_), h(h_), stride(stride_), px(size_t(stride_) * h_) {
    std::mt19937 rng(seed);
    for (auto& p : px) p = static_cast<uint8_t>(rng());
  }
  // Row first, then column, with no bounds check.
  int at(int y, int x) const { return px[size_t(y) * stride + x]; }
  int w, h, stride;
  std::vector<uint8_t> px;
};

// Every element outside [b, size - b) must be left as it was.
void ExpectBorderUntouched(const std::vector<uint8_t>& d, int w, int h, int stride, int b) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (y < b || y >= h - b || x < b || x >= w - b) {
        // A failed ASSERT leaves this helper only, not the test that called it.
        ASSERT_EQ(d[size_t(y) * stride + x], kUntouched) << y << "," << x;
      }
}

using Naive = int (*)(const Image&, int y, int x);

// run writes with the source's stride, and naive gives the expected value at (y, x). The window
// must be 2 * border + 1 wide, since the too-small image is sized from border.
struct WindowCase {
  const char* name;
  int border;
  void (*run)(const Image&, uint8_t*);
  Naive naive;
};

// Positive entries sum to 30 and negative ones to -15, so 255 * 30 = 7650 keeps this mask on the
// 16-bit path of Conv3x3.
const int8_t kMask[12] = {1, -4, 7, 0, 2, -5, 8, 0, 3, -6, 9, 0};
// Sums that need more than 16 bits, both ways.
const int8_t kWideMask[12] = {127, -128, 127, 0, 100, 90, -128, 0, 127, 127, -100, 0};

int NaiveConvWith(const int8_t* mask, int shift, const Image& s, int y, int x) {
  int sum = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) sum += mask[r * 4 + c] * s.at(y - 1 + r, x - 1 + c);
  sum >>= shift;
  return sum < 0 ? 0 : sum > 255 ? 255 : sum;
}
int NaiveConv(const Image& s, int y, int x) { return NaiveConvWith(kMask, 4, s, y, x); }
int NaiveMax(const Image& s, int y, int x, int r) {
  // Pixels are not negative, so 0 can start the maximum.
  int m = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) m = std::max(m, s.at(y + dy, x + dx));
  return m;
}
int NaiveGauss(const Image& s, int y, int x) {
  const int b[7] = {1, 6, 15, 20, 15, 6, 1};
  int sum = 0;
  // Takes all 49 products with weights b[i] * b[j], where the kernel makes two passes; both drop
  // the fraction once, at the end.
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) sum += b[i] * b[j] * s.at(y - 3 + i, x - 3 + j);
  return sum >> 12;
}
int NaiveEpsilon(const Image& s, int y, int x) {
  int c = s.at(y, x), sum = 0, n = 0;
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx) {
      int v = s.at(y + dy, x + dx);
      // The limit of 16 must match the threshold passed in the epsilon entry of kWindows. The
      // centre passes its own test, so n is at least 1.
      if (std::abs(v - c) <= 16) sum += v, ++n;
    }
  // Uses the same truncated reciprocal as the kernel. A plain sum / n would differ: for 81
  // elements of 100 it gives 100, this gives 99.
  long long scaled = static_cast<long long>(sum) * (16384 / n);
  return scaled >= 255LL * 16384 ? 255 : static_cast<int>(scaled >> 14);
}
int NaiveBilateral(const Image& s, int y, int x) {
  static const int half[5][5] = {{146, 165, 180, 190, 193},
                                 {165, 187, 203, 214, 218},
                                 {180, 203, 222, 233, 238},
                                 {190, 214, 233, 246, 250},
                                 {193, 218, 238, 250, 255}};
  // The range weights come from the library itself, so an error in them would not show here;
  // KnownResults checks that table separately.
  const uint8_t* g = dspk::BilateralRangeWeights();
  int c = s.at(y, x);
  long long a = 0, b = 0;
  for (int r = 0; r < 9; ++r)
    for (int k = 0; k < 9; ++k) {
      int v = s.at(y - 4 + r, x - 4 + k);
      // The division by 256 must be done for each place before summing, as in the kernel's table;
      // dividing the total instead would truncate differently.
      int w = half[r < 5 ? r : 8 - r][k < 5 ? k : 8 - k] * g[std::abs(v - c)] / 256;
      a += w, b += static_cast<long long>(w) * v;
    }
  return a ? static_cast<int>(b / a) : 0;
}
int NaiveSobel(const Image& s, int y, int x) {
  int gy = s.at(y - 1, x - 1) + 2 * s.at(y - 1, x) + s.at(y - 1, x + 1) - s.at(y + 1, x - 1) - 2 * s.at(y + 1, x) -
           s.at(y + 1, x + 1);
  int gx = s.at(y - 1, x - 1) + 2 * s.at(y, x - 1) + s.at(y + 1, x - 1) - s.at(y - 1, x + 1) - 2 * s.at(y, x + 1) -
           s.at(y + 1, x + 1);
  return std::min(255, std::abs(gy) + std::abs(gx));
}

// The lambdas capture nothing, which lets them convert to plain function pointers. The wide mask
// has positive entries summing to 698, and 698 * 255 = 177990 forces the 32-bit path.
const WindowCase kWindows[] = {
    {"conv3x3", 1,
     [](const Image& s, uint8_t* d) { dspk::Conv3x3(s.px.data(), s.stride, s.w, s.h, kMask, 4, d, s.stride); },
     NaiveConv},
    {"conv3x3_wide", 1,
     [](const Image& s, uint8_t* d) { dspk::Conv3x3(s.px.data(), s.stride, s.w, s.h, kWideMask, 7, d, s.stride); },
     [](const Image& s, int y, int x) { return NaiveConvWith(kWideMask, 7, s, y, x); }},
    {"dilate3x3", 1, [](const Image& s, uint8_t* d) { dspk::Dilate3x3(s.px.data(), s.stride, s.w, s.h, d, s.stride); },
     [](const Image& s, int y, int x) { return NaiveMax(s, y, x, 1); }},
    {"dilate5x5", 2, [](const Image& s, uint8_t* d) { dspk::Dilate5x5(s.px.data(), s.stride, s.w, s.h, d, s.stride); },
     [](const Image& s, int y, int x) { return NaiveMax(s, y, x, 2); }},
    {"gaussian7x7", 3,
     [](const Image& s, uint8_t* d) { dspk::Gaussian7x7(s.px.data(), s.w, s.h, s.stride, d, s.stride); }, NaiveGauss},
    {"epsilon", 4, [](const Image& s, uint8_t* d) { dspk::Epsilon(s.px.data(), s.stride, s.w, s.h, 16, d); },
     NaiveEpsilon},
    {"bilateral", 4, [](const Image& s, uint8_t* d) { dspk::Bilateral9x9(s.px.data(), s.stride, s.w, s.h, d); },
     NaiveBilateral},
    {"sobel3x3", 1, [](const Image& s, uint8_t* d) { dspk::Sobel3x3(s.px.data(), s.stride, s.w, s.h, d); }, NaiveSobel},
};

class Windows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Windows, MatchTheirDefinitionInsideTheBorderAndLeaveTheBorder) {
  const WindowCase& k = GetParam();
  // Random noise, and a smooth ramp (whose neighbours stay within the
  // epsilon and bilateral thresholds).
  for (int variant = 0; variant < 2; ++variant) {
    // The stride of 40 leaves three columns of padding. The odd width gives the bilateral filter
    // 29 output columns, so both its paired loop and its single last element run.
    Image s(37, 23, 40, 7 + variant);
    // The ramp peaks at 3 * 39 + 5 * 22 = 227, so the cast does not wrap. Corners of a 9x9 window
    // differ from the centre by up to 32, so epsilon both keeps and drops elements.
    if (variant == 1)
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.stride; ++x) s.px[size_t(y) * s.stride + x] = static_cast<uint8_t>(3 * x + 5 * y);
    std::vector<uint8_t> d(s.px.size(), kUntouched);
    k.run(s, d.data());
    for (int y = k.border; y < s.h - k.border; ++y)
      for (int x = k.border; x < s.w - k.border; ++x)
        ASSERT_EQ(d[size_t(y) * s.stride + x], k.naive(s, y, x)) << k.name << " at " << y << "," << x;
    ExpectBorderUntouched(d, s.w, s.h, s.stride, k.border);
  }
  // An image just too small for the window is left alone.
  Image tiny(2 * k.border, 2 * k.border + 1, 2 * k.border, 3);
  // The image is one column short of the window but tall enough, so it is the width alone that
  // must stop the kernel.
  std::vector<uint8_t> d(tiny.px.size(), kUntouched);
  k.run(tiny, d.data());
  for (uint8_t v : d) ASSERT_EQ(v, kUntouched);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, Windows, ::testing::ValuesIn(kWindows),
                         [](const ::testing::TestParamInfo<WindowCase>& i) { return std::string(i.param.name); });

TEST(Kernels, KnownResults) {
  // Flat image through the benchmark's mask (entries sum to 15).
  Image flat(9, 9, 9, 0);
  std::fill(flat.px.begin(), flat.px.end(), 100);
  std::vector<uint8_t> d(flat.px.size(), kUntouched);
  dspk::Conv3x3(flat.px.data(), 9, 9, 9, kMask, 4, d.data(), 9);
  // 1500 / 16 is 93 in integer division, the same as the kernel's shift by 4.
  EXPECT_EQ(d[4 * 9 + 4], 15 * 100 / 16);
  // Bilateral keeps a flat image flat.
  dspk::Bilateral9x9(flat.px.data(), 9, 9, 9, d.data());
  // With equal pixels the weighted sum is exactly 100 times the weight total, so the division
  // leaves no remainder.
  EXPECT_EQ(d[4 * 9 + 4], 100);
  // A lone centre far from its neighbours is its own epsilon mean.
  Image spot(9, 9, 9, 0);
  std::fill(spot.px.begin(), spot.px.end(), 0);
  spot.px[4 * 9 + 4] = 200;
  dspk::Epsilon(spot.px.data(), 9, 9, 9, 16, d.data());
  // The neighbours differ by 200, far over 16, so the count is 1 and 200 * 16384 >> 14 returns
  // 200.
  EXPECT_EQ(d[4 * 9 + 4], 200);
  // A 7x7 image gets exactly its centre blurred.
  std::vector<uint8_t> g(49, kUntouched);
  // Reads the top-left 7x7 part of the 9-wide flat image, which also exercises source and
  // destination strides that differ.
  dspk::Gaussian7x7(flat.px.data(), 7, 7, 9, g.data(), 7);
  // The marker is 92 and the blurred centre 100, so the written element cannot be mistaken for an
  // untouched one.
  EXPECT_EQ(std::count(g.begin(), g.end(), kUntouched), 48);
  EXPECT_EQ(g[3 * 7 + 3], 100);

  const uint8_t* range = dspk::BilateralRangeWeights();
  EXPECT_EQ(range[0], 255);
  EXPECT_EQ(range[1], 254);
  EXPECT_EQ(range[100], 37);
  // The table reaches 0 between these two: the formula gives about 1.06 at 159 and 0.94 at 160,
  // which truncate to 1 and 0.
  EXPECT_EQ(range[159] > 0, true);
  for (int k = 160; k < 256; ++k) EXPECT_EQ(range[k], 0) << k;
}

TEST(Kernels, IntegralImage) {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> s(size_t(w) * h, 255);
  std::vector<uint32_t> d(size_t(w) * h, 0);
  dspk::Integrate(s.data(), w, w, h, d.data(), w * 4);
  // The largest total, 255 * 1920 * 1080 = 528768000, fits well inside 32 bits.
  EXPECT_EQ(d.back(), 255u * w * h);
  Image r(13, 7, 16, 5);
  std::vector<uint32_t> small(16 * 7, 0xdeadbeef);
  // The destination stride is in bytes: 64 for the 16 elements of a row.
  dspk::Integrate(r.px.data(), 16, 13, 7, small.data(), 64);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) {
      uint32_t want = 0;
      for (int yy = 0; yy <= y; ++yy)
        for (int xx = 0; xx <= x; ++xx) want += r.at(yy, xx);
      ASSERT_EQ(small[size_t(y) * 16 + x], want) << y << "," << x;
    }
  EXPECT_EQ(small[13], 0xdeadbeefu);  // past the width
}

TEST(Kernels, GatherAndScatterBlocks) {
  // Steps of 24 and 14 exceed the 16x8 block, so no two blocks overlap, and the last ends at
  // column 1839, row 1071, so none wraps or is pulled back.
  const int stride = 1920, h = 1080, n = 77;
  Image img(stride, h, stride, 11);
  std::vector<uint8_t> blocks(128 * n, 0);
  dspk::Gather(img.px.data(), blocks.data(), stride, h, n, 24, 14);
  // Block 0 at (0, 0); block 76 at column 1824, row 1064.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 16; ++c) {
      ASSERT_EQ(blocks[16 * r + c], img.at(r, c));
      ASSERT_EQ(blocks[128 * 76 + 16 * r + c], img.at(1064 + r, 1824 + c));
    }
  // A block past the edge is pulled back inside.
  Image small(32, 10, 32, 1);
  std::vector<uint8_t> last(128 * 2);
  dspk::Gather(small.px.data(), last.data(), 32, 10, 2, 30, 9);  // block 1 wants (30, 9)
  // Byte 128 starts block 1. Its corner moves from column 30 to 32 - 16 = 16 and from row 9 to 10
  // - 8 = 2.
  EXPECT_EQ(last[128], small.at(2, 16));

  std::vector<uint8_t> back(size_t(stride) * h, 0);
  dspk::Scatter(blocks.data(), back.data(), stride, h, n, 24, 14);
  EXPECT_EQ(back[size_t(1064) * stride + 1824], img.at(1064, 1824));
  // The bottom right element of the last block, 7 rows and 15 columns from its corner.
  EXPECT_EQ(back[size_t(1071) * stride + 1839], img.at(1071, 1839));
  EXPECT_EQ(back[size_t(1072) * stride + 1824], 0);  // below the last block
  std::vector<uint8_t> none(16, 9);
  // With a count of 0 nothing may be written, even though this image is too low to hold a block.
  dspk::Scatter(blocks.data(), none.data(), 16, 1, 0, 1, 1);
  for (uint8_t v : none) EXPECT_EQ(v, 9);
}

TEST(Kernels, TransformOfFlatImagesAndAnImpulse) {
  std::vector<uint8_t> img(1 << 20, 255);
  // Two values for each of the 2^20 samples; starting from -1 shows up any element the transform
  // leaves unwritten.
  std::vector<int32_t> out(2 << 20, -1);
  ASSERT_EQ(dspk::Fft1024(img.data(), out.data()), 0);
  // Just under the 32-bit maximum of 2147483647, so the largest possible sum passes without
  // saturating.
  EXPECT_EQ(out[0], 2139095040);  // 8 * 255 * 1024 * 1024
  EXPECT_EQ(out[1024], 0);
  size_t nonzero = 0;
  // Index 1024 is the imaginary part of the first sample, already checked above.
  for (size_t i = 1; i < out.size(); ++i) nonzero += out[i] != 0 && i != 1024;
  EXPECT_EQ(nonzero, 0u);
  std::fill(img.begin(), img.end(), 0);
  img[0] = 255;
  ASSERT_EQ(dspk::Fft1024(img.data(), out.data()), 0);
  for (size_t r = 0; r < 1024; r += 97)
    for (size_t k = 0; k < 1024; k += 31) {
      // A lone pixel at the origin has the same value at every frequency, 8 * 255 = 2040, with no
      // imaginary part. The step of 31 visits columns on both sides of 512, so the half filled in
      // by symmetry is covered as well.
      ASSERT_EQ(out[r * 2048 + k], 2040) << r << "," << k;
      ASSERT_EQ(out[r * 2048 + 1024 + k], 0) << r << "," << k;
    }
}

}  // namespace
