// Every kernel on the benchmark's own source image, pinned: any change to a
// kernel's arithmetic shows here first.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "benchmark_ref.h"
#include "fft_ref.h"
#include "test_util.h"

namespace {

using bench_test::Fnv1a;

constexpr int kW = 1920, kH = 1080;

const std::vector<uint8_t> &Source() {
  static const std::vector<uint8_t> src = [] {
    std::vector<uint8_t> s(kW * kH);
    generate_source_image(s.data(), kW, kH);
    return s;
  }();
  return src;
}

// Hash of the compared region: rows and byte columns inside the border.
uint64_t RegionHash(const uint8_t *buf, int rows, int row_bytes, int stride, int border) {
  uint64_t h = Fnv1a(nullptr, 0);
  for (int j = border; j < rows - border; ++j) h = Fnv1a(buf + j * stride + border, row_bytes - 2 * border, h);
  return h;
}

TEST(Pinned, SourceImage) {
  const auto &s = Source();
  EXPECT_EQ(s[0], 86);
  EXPECT_EQ(s[1], 36);
  EXPECT_EQ(s[2], 133);
  EXPECT_EQ(s[3], 247);
  EXPECT_EQ(Fnv1a(s.data(), s.size()), 0xdd19f0c6184ac356ull);
  // Rows continue one sequence: the FFT's 1024 x 1024 source is the first
  // megabyte of the same stream.
  std::vector<uint8_t> small(1024 * 1024);
  generate_source_image(small.data(), 1024, 1024);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), s.begin()));
}

const int8_t kMask[12] = {1, -4, 7, 0, 2, -5, 8, 0, 3, -6, 9, 0};

struct FilterCase {
  const char *name;
  int border;
  void (*run)(const uint8_t *, uint8_t *);
  uint64_t want;
};

class PinnedFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PinnedFilter, OnSourceImage) {
  const FilterCase &c = GetParam();
  std::vector<uint8_t> dst(kW * kH);
  c.run(Source().data(), dst.data());
  const uint64_t h = RegionHash(dst.data(), kH, kW, kW, c.border);
  EXPECT_EQ(h, c.want) << c.name << std::hex << " 0x" << h;
}

INSTANTIATE_TEST_SUITE_P(
    Pinned, PinnedFilter,
    ::testing::Values(
        FilterCase{"conv3x3", 1, [](const uint8_t *s, uint8_t *d) { conv3x3_ref(s, kW, kW, kH, kMask, 4, d, kW); },
                   0x34c2679fe015c701ull},
        FilterCase{"dilate3x3", 1, [](const uint8_t *s, uint8_t *d) { dilate3x3_ref(s, kW, kW, kH, d, kW); },
                   0xb5a274459b15f0caull},
        FilterCase{"dilate5x5", 2, [](const uint8_t *s, uint8_t *d) { dilate5x5_ref(s, kW, kW, kH, d, kW); },
                   0xbd05cdf91925daabull},
        FilterCase{"gaussian7x7", 3, [](const uint8_t *s, uint8_t *d) { gaussian7x7_ref(s, kW, kH, kW, d, kW); },
                   0x566b73d0ee647751ull},
        FilterCase{"epsilon", 4, [](const uint8_t *s, uint8_t *d) { epsilon_ref(s, kW, kW, kH, 16, d); },
                   0x33bee9a57d4f2c3full},
        FilterCase{"bilateral", 4, [](const uint8_t *s, uint8_t *d) { bilateral_ref(s, kW, kW, kH, d); },
                   0x66c17deafea55410ull},
        FilterCase{"sobel3x3", 1, [](const uint8_t *s, uint8_t *d) { sobel3x3_ref(s, kW, kW, kH, d); },
                   0xc103df24f44003cfull},
        FilterCase{"scatter", 0,
                   [](const uint8_t *s, uint8_t *d) {
                     std::fill(d, d + kW * kH, 0);
                     scatter_ref(s, d, kW, kH, 77, 24, 14);
                   },
                   0x22a6d9644b17dd1cull}),
    [](const ::testing::TestParamInfo<FilterCase> &info) { return std::string(info.param.name); });

TEST(Pinned, Integrate) {
  std::vector<int32_t> dst(kW * kH);
  integrate_ref(Source().data(), kW, kW, kH, dst.data(), 4 * kW);
  EXPECT_EQ(Fnv1a(dst.data(), dst.size() * 4), 0xe6020c4ea6c6bed0ull) << std::hex << Fnv1a(dst.data(), dst.size() * 4);
}

TEST(Pinned, Gather) {
  std::vector<uint8_t> blocks(77 * 128);
  gather_ref(Source().data(), blocks.data(), kW, kH, 77, 24, 14);
  EXPECT_EQ(Fnv1a(blocks.data(), blocks.size()), 0x3c000e9bb117835eull)
      << std::hex << Fnv1a(blocks.data(), blocks.size());
}

TEST(Pinned, Fast9) {
  std::vector<int16_t> list(20000);
  int32_t count = -1;
  fast9_ref(Source().data(), kW, kW, kH, 50, 3, list.data(), 5000, &count);
  EXPECT_EQ(count, 5000);
  EXPECT_EQ(Fnv1a(list.data(), 4 * static_cast<size_t>(count)), 0xdb26c5a624b12fe5ull)
      << std::hex << Fnv1a(list.data(), 4 * static_cast<size_t>(count));
  // Without the limit, the whole image.
  std::vector<int16_t> all(2 * kW * kH);
  fast9_ref(Source().data(), kW, kW, kH, 50, 3, all.data(), kW * kH, &count);
  EXPECT_EQ(count, 202609);
  EXPECT_EQ(Fnv1a(all.data(), 4 * static_cast<size_t>(count)), 0x5c940d5a0576b884ull)
      << std::hex << Fnv1a(all.data(), 4 * static_cast<size_t>(count));
}

TEST(Pinned, Fft) {
  std::vector<int32_t> dst(1024 * 2048);
  ASSERT_EQ(fft1024_ref(Source().data(), dst.data()), 0);
  EXPECT_EQ(Fnv1a(dst.data(), dst.size() * 4), 0x39c8695688eb6880ull) << std::hex << Fnv1a(dst.data(), dst.size() * 4);
  // The DC term is exact: 8 times the sum of the image.
  int64_t sum = 0;
  for (int i = 0; i < 1024 * 1024; ++i) sum += Source()[i];
  EXPECT_EQ(dst[0], 8 * sum);
  EXPECT_EQ(dst[1024], 0);
}

// Full-range inputs saturate all through the stages, which the image never
// does: pins the saturating paths of every length.
TEST(Pinned, SaturatingTransforms) {
  std::mt19937 rng(99);
  uint64_t h = Fnv1a(nullptr, 0);
  for (int n = 2; n <= 4096; n *= 2) {
    std::vector<cint32> x(n), y(n);
    for (auto &v : x) v = {static_cast<int32_t>(rng()), static_cast<int32_t>(rng())};
    fft32x16(x.data(), n, y.data());
    h = Fnv1a(y.data(), y.size() * sizeof(cint32), h);
    if (n >= 4) {
      lastButterfly(y.data(), n);
      h = Fnv1a(y.data(), y.size() * sizeof(cint32), h);
    }
  }
  EXPECT_EQ(h, 0x017b258e62f0823bull) << std::hex << h;
}

// Parts of magnitude 2^24 to 2^30 with random signs: sums of four reach the
// 32-bit limits from 2^29 on, and twiddle products from somewhat below, so
// this pins where the saturating arithmetic must take over from the plain.
TEST(Pinned, TransformsAroundTheSaturationLimit) {
  std::mt19937 rng(7);
  uint64_t h = Fnv1a(nullptr, 0);
  for (int bits = 24; bits <= 30; ++bits) {
    const int32_t lo = -(1 << bits), hi = (1 << bits) - 1;
    for (int n = 4; n <= 4096; n *= 2) {
      std::vector<cint32> x(n), y(n);
      for (auto &v : x) v = {rng() & 1 ? lo : hi, rng() & 1 ? lo : hi};
      fft32x16(x.data(), n, y.data());
      h = Fnv1a(y.data(), y.size() * sizeof(cint32), h);
      lastButterfly(y.data(), n);
      h = Fnv1a(y.data(), y.size() * sizeof(cint32), h);
    }
  }
  EXPECT_EQ(h, 0x6d45ef60cecaba6eull) << std::hex << h;
}

}  // namespace
