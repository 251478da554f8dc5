// Image filters against direct per-element evaluations of their formulas, on
// images that cross the kernels' column tiles, plus the documented edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>

#include "benchmark_ref.h"
#include "filter_tables.h"
#include "test_util.h"

namespace {

using bench_test::Image;
using bench_test::RandomImage;

// Checks run on two levels. Cases() pairs each sliding-window kernel with a plain reference
// function and the width of its border, and CheckFilter() runs the kernel on a destination filled
// with this sentinel, then compares each byte with the reference inside the border and with the
// sentinel outside it. The remaining tests pin single kernels at hand-computed points, and cover
// the running sums, the block copies and the lookup tables that the epsilon and bilateral
// references rely on.
constexpr uint8_t kSentinel = 0xA5;
// Three rows of four: Conv() reads the first three entries of each row and skips the fourth. The
// nine weights in use add up to 15, which the flat-image test relies on.
const int8_t kBenchMask[12] = {1, -4, 7, 0, 2, -5, 8, 0, 3, -6, 9, 0};
// Wide enough that partial sums leave 16 bits.
const int8_t kWideMask[12] = {127, -128, 90, 55, -100, 64, 33, 11, 120, -128, 127, -1};

// Reads one element beyond (y, x) on each side, so the caller must stay at least one away from the
// edges. The same holds for the other references with their own radius.
int Conv(const Image &s, int y, int x, const int8_t *mask, int shift) {
  int32_t sum = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) sum += mask[(dy + 1) * 4 + dx + 1] * s.at(y + dy, x + dx);
  // The shift comes before the clamp and rounds towards minus infinity, so a sum of -1 stays -1
  // and then clamps to 0.
  sum >>= shift;
  return std::clamp(sum, 0, 255);
}

// Starting the maximum at 0 is enough because elements are unsigned bytes.
int Dilate(const Image &s, int y, int x, int r) {
  int m = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) m = std::max<int>(m, s.at(y + dy, x + dx));
  return m;
}

// The weights in b add up to 64, so the 49 products add up to 4096 and the shift by 12 normalises
// them, rounding down. The largest sum, 255 * 4096, fits easily in 32 bits.
int Gaussian(const Image &s, int y, int x) {
  const int b[7] = {1, 6, 15, 20, 15, 6, 1};
  int32_t sum = 0;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) sum += b[i] * b[j] * s.at(y - 3 + i, x - 3 + j);
  return sum >> 12;
}

// Averages the elements of the 9x9 window that differ from the centre by at most t. With t >= 0
// the centre itself always counts, so n is at least 1; a negative t keeps nothing and the result
// is 0.
int Epsilon(const Image &s, int y, int x, int t) {
  const int c = s.at(y, x);
  int sum = 0, n = 0;
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx) {
      const int v = s.at(y + dy, x + dx);
      if (std::abs(v - c) <= t) {
        sum += v;
        ++n;
      }
    }
  // Multiplies by a truncated reciprocal instead of dividing, so the result can fall below the
  // true mean. For example, three elements adding up to 300 give 300 * 5461 = 1638300, which
  // shifts down to 99, not 100.
  const uint32_t p = static_cast<uint32_t>(sum) * (n == 0 ? 0u : 16384u / n);
  return p >= 255u * 16384u ? 255 : static_cast<int>(p >> 14);
}

int Bilateral(const Image &s, int y, int x) {
  const uint8_t *G = bilateral_range_table();
  const auto P = bilateral_spatial_table();
  const int c = s.at(y, x);
  uint32_t A = 0, B = 0;
  for (int r = 0; r < 9; ++r)
    for (int k = 0; k < 9; ++k) {
      const int v = s.at(y - 4 + r, x - 4 + k);
      // The product is formed first and then truncated by the division, element by element, so
      // small weights can become 0. The centre has 255 * 255 / 256 = 254.
      const uint32_t w = P[r][k] * G[std::abs(v - c)] / 256;
      A += w;
      B += w * v;
    }
  // Guards the division in case every weight was truncated to 0.
  return A == 0 ? 0 : static_cast<int>(B / A);
}

int Sobel(const Image &s, int y, int x) {
  const int gy = s.at(y - 1, x - 1) + 2 * s.at(y - 1, x) + s.at(y - 1, x + 1) - s.at(y + 1, x - 1) -
                 2 * s.at(y + 1, x) - s.at(y + 1, x + 1);
  const int gx = s.at(y - 1, x - 1) + 2 * s.at(y, x - 1) + s.at(y + 1, x - 1) - s.at(y - 1, x + 1) -
                 2 * s.at(y, x + 1) - s.at(y + 1, x + 1);
  // Both gradients enter by absolute value, so their direction does not matter. Each can reach
  // 1020, hence the cap at 255.
  return std::min(std::abs(gy) + std::abs(gx), 255);
}

// One kernel under test. The radius is both the reach of its window and the width of the border it
// must leave alone; expect takes the row before the column.
struct FilterCase {
  std::string name;
  int radius;
  bool own_dst_stride;  // false: the destination takes the source stride
  std::function<void(const Image &, Image &)> run;
  std::function<int(const Image &, int, int)> expect;
};

// The lambdas capture shift and t by value because they are called after the loops that define
// them have ended.
std::vector<FilterCase> Cases() {
  std::vector<FilterCase> c;
  for (int shift : {0, 4}) {
    c.push_back({"conv3x3_bench_mask_shift" + std::to_string(shift), 1, true,
                 [shift](const Image &s, Image &d) {
                   conv3x3_ref(s.data(), s.stride, s.width, s.height, kBenchMask, shift, d.data(), d.stride);
                 },
                 [shift](const Image &s, int y, int x) { return Conv(s, y, x, kBenchMask, shift); }});
  }
  // The fourth entries of this mask are 55, 11 and -1 rather than 0, so a kernel that added them
  // in would disagree with Conv().
  c.push_back({"conv3x3_wide_mask", 1, true,
               [](const Image &s, Image &d) {
                 conv3x3_ref(s.data(), s.stride, s.width, s.height, kWideMask, 7, d.data(), d.stride);
               },
               [](const Image &s, int y, int x) { return Conv(s, y, x, kWideMask, 7); }});
  c.push_back(
      {"dilate3x3", 1, true,
       [](const Image &s, Image &d) { dilate3x3_ref(s.data(), s.stride, s.width, s.height, d.data(), d.stride); },
       [](const Image &s, int y, int x) { return Dilate(s, y, x, 1); }});
  c.push_back(
      {"dilate5x5", 2, true,
       [](const Image &s, Image &d) { dilate5x5_ref(s.data(), s.stride, s.width, s.height, d.data(), d.stride); },
       [](const Image &s, int y, int x) { return Dilate(s, y, x, 2); }});
  // This kernel takes width and height before the source stride, unlike the other filters here.
  c.push_back(
      {"gaussian7x7", 3, true,
       [](const Image &s, Image &d) { gaussian7x7_ref(s.data(), s.width, s.height, s.stride, d.data(), d.stride); },
       Gaussian});
  // -1 keeps no element and 0 only those equal to the centre. 254 drops just the pairs of 0 and
  // 255, while 255 and 1000 keep the whole window.
  for (int t : {-1, 0, 16, 254, 255, 1000}) {
    c.push_back({"epsilon_t" + std::to_string(t), 4, false,
                 [t](const Image &s, Image &d) { epsilon_ref(s.data(), s.stride, s.width, s.height, t, d.data()); },
                 [t](const Image &s, int y, int x) { return Epsilon(s, y, x, t); }});
  }
  c.push_back({"bilateral", 4, false,
               [](const Image &s, Image &d) { bilateral_ref(s.data(), s.stride, s.width, s.height, d.data()); },
               Bilateral});
  c.push_back({"sobel3x3", 1, false,
               [](const Image &s, Image &d) { sobel3x3_ref(s.data(), s.stride, s.width, s.height, d.data()); }, Sobel});
  return c;
}

// Runs the kernel on a sentinel-filled destination and checks every element:
// the formula inside the border, untouched outside it.
void CheckFilter(const FilterCase &fc, const Image &src, int dst_stride) {
  // A kernel without a destination stride parameter writes with the source stride, so dst_stride
  // is ignored for it.
  Image dst(src.width, src.height, fc.own_dst_stride ? dst_stride : src.stride, kSentinel);
  fc.run(src, dst);
  const int r = fc.radius;
  // Both loops stop after five mismatches, which keeps the log readable when a kernel is wrong
  // everywhere.
  int bad = 0;
  for (int y = 0; y < src.height && bad < 5; ++y) {
    // Runs to the stride, not the width, so that writes into the row padding are noticed as well.
    for (int x = 0; x < dst.stride && bad < 5; ++x) {
      // For a 21x15 image and radius 4, this is x from 4 to 16 and y from 4 to 10.
      const bool inside = y >= r && y < src.height - r && x >= r && x < src.width - r;
      const int want = inside ? fc.expect(src, y, x) : kSentinel;
      if (dst.at(y, x) != want) {
        ADD_FAILURE() << fc.name << " " << src.width << "x" << src.height << " at y=" << y << " x=" << x << ": got "
                      << int{dst.at(y, x)} << ", want " << want;
        ++bad;
      }
    }
  }
}

TEST(Filters, MatchTheirFormulasAndLeaveTheBorder) {
  // Source and destination strides differ in each size, so a kernel that mixes them up fails. A
  // width of 513 + 8 leaves 513 output columns for a radius of 4.
  struct Size {
    int w, h, stride, dst_stride;
  } sizes[] = {{21, 15, 24, 27}, {1100, 11, 1104, 1101}, {513 + 8, 10, 530, 521}};
  uint32_t seed = 1;
  for (const auto &sz : sizes) {
    const Image src = RandomImage(sz.w, sz.h, sz.stride, seed++);
    for (const auto &fc : Cases()) CheckFilter(fc, src, sz.dst_stride);
  }
}

TEST(Filters, LowContrastImagesExerciseEveryWindowShape) {
  // Values close together make the epsilon and bilateral windows keep most
  // elements, which random bytes rarely do.
  Image src = RandomImage(40, 20, 40, 7);
  // Values now lie between 120 and 143, so differences reach at most 23 and the threshold 16 still
  // separates kept elements from dropped ones.
  for (auto &v : src.px) v = static_cast<uint8_t>(120 + v % 24);
  for (const auto &fc : Cases()) CheckFilter(fc, src, 41);
}

TEST(Filters, ImagesTooSmallForTheWindow) {
  for (const auto &fc : Cases()) {
    const int n = 2 * fc.radius + 1;
    // Exactly the window: only the centre is written.
    CheckFilter(fc, RandomImage(n, n, n + 3, 11), n + 1);
    // One short in either direction: nothing is written.
    for (auto [w, h] : {std::pair{n - 1, n}, std::pair{n, n - 1}, std::pair{0, 0}}) {
      const Image src = RandomImage(w, h, n + 3, 12);
      // Uses the source stride, which suits kernels with and without a destination stride
      // parameter.
      Image dst(w, h, n + 3, kSentinel);
      fc.run(src, dst);
      EXPECT_TRUE(std::all_of(dst.px.begin(), dst.px.end(), [](uint8_t v) { return v == kSentinel; }))
          << fc.name << " wrote into a " << w << "x" << h << " image";
    }
  }
}

TEST(Conv3x3, FlatImageGivesFifteenSixteenths) {
  for (int v : {0, 1, 16, 17, 200, 255}) {
    Image src(12, 6, 12, static_cast<uint8_t>(v));
    Image dst(12, 6, 12, kSentinel);
    conv3x3_ref(src.data(), 12, 12, 6, kBenchMask, 4, dst.data(), 12);
    // The weights add up to 15 and the shift is 4: 17 gives 255 >> 4 = 15, and 255 gives 3825 >> 4
    // = 239.
    EXPECT_EQ(dst.at(3, 5), 15 * v / 16) << v;
    EXPECT_EQ(dst.at(0, 5), kSentinel);
    EXPECT_EQ(dst.at(3, 11), kSentinel);
  }
}

TEST(Conv3x3, ClampsAtBothEnds) {
  struct {
    int8_t centre, left;
    uint8_t value;
    int shift;
    int want;
  } cases[] = {
      {-1, 0, 1, 0, 0},                            // -1: negative gives 0
      {-1, 0, 1, 4, 0},                            // -1 >> 4 stays negative
      {16, 0, 255, 4, 255},                        // exactly 255 * 16
      {16, 1, 255, 4, 255},                        // 255 * 16 + 255 > 255 * 16
      {1, 0, 255, 0, 255},  {3, -1, 100, 1, 100},  // 200 >> 1
  };
  for (const auto &c : cases) {
    // Two weights in the middle row on a flat image, so the sum before the shift is (left +
    // centre) * value.
    const int8_t mask[12] = {0, 0, 0, 0, c.left, c.centre, 0, 0, 0, 0, 0, 0};
    Image src(3, 3, 3, c.value);
    Image dst(3, 3, 3, kSentinel);
    conv3x3_ref(src.data(), 3, 3, 3, mask, c.shift, dst.data(), 3);
    EXPECT_EQ(dst.at(1, 1), c.want) << int{c.centre} << " " << int{c.left} << " " << int{c.value};
  }
  // The mask is applied as written, not flipped: its first entry weighs the
  // upper-left neighbour.
  const int8_t corner[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Image src(3, 3, 3, 0);
  src.at(0, 0) = 77;
  Image dst(3, 3, 3, kSentinel);
  conv3x3_ref(src.data(), 3, 3, 3, corner, 0, dst.data(), 3);
  EXPECT_EQ(dst.at(1, 1), 77);
}

TEST(Epsilon, ThresholdBoundaryAndIsolatedCentre) {
  Image src(9, 9, 9, 200);
  // A 9x9 image has a single output element, (4, 4). Its neighbours differ by 100, far above the
  // threshold, so it is averaged alone.
  src.at(4, 4) = 100;
  Image dst(9, 9, 9, kSentinel);
  epsilon_ref(src.data(), 9, 9, 9, 16, dst.data());
  EXPECT_EQ(dst.at(4, 4), 100);  // n = 1, R[1] = 16384

  // Neighbours at exactly c + t and c - t are kept, c + t + 1 is not.
  src.at(0, 0) = 116;
  src.at(8, 8) = 84;
  src.at(0, 8) = 117;
  src.at(8, 0) = 83;
  epsilon_ref(src.data(), 9, 9, 9, 16, dst.data());
  // The kept elements are 100, 116 and 84; the truncated reciprocal makes the result 99 although
  // their mean is 100.
  EXPECT_EQ(dst.at(4, 4), (300u * (16384u / 3)) >> 14);

  // Saturation: 81 * 255 times R[81] reaches 255 * 16384 only by rounding down.
  Image bright(9, 9, 9, 255);
  epsilon_ref(bright.data(), 9, 9, 9, 16, dst.data());
  EXPECT_EQ(dst.at(4, 4), 254);  // 20655 * 202 >> 14
}

TEST(Bilateral, FlatImageStaysFlat) {
  for (int v : {0, 1, 128, 255}) {
    Image src(14, 11, 16, static_cast<uint8_t>(v));
    Image dst(14, 11, 16, kSentinel);
    bilateral_ref(src.data(), 16, 14, 11, dst.data());
    // With a radius of 4 the output is rows 4 to 6 and columns 4 to 9. All elements are equal, so
    // the weighted sum is an exact multiple of the weights and the division loses nothing.
    for (int y = 4; y < 7; ++y)
      for (int x = 4; x < 10; ++x) EXPECT_EQ(dst.at(y, x), v);
    EXPECT_EQ(dst.at(3, 5), kSentinel);
  }
}

TEST(Integrate, SumsAndEdges) {
  // Random image against the running sums, with a stride wider than the row.
  const Image src = RandomImage(37, 9, 40, 5);
  std::vector<int32_t> dst(9 * 41, -7);
  // The destination stride is given in bytes: 41 elements of 4 bytes. Columns 37 to 40 are padding
  // and must keep -7.
  integrate_ref(src.data(), 40, 37, 9, dst.data(), 41 * 4);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 41; ++x) {
      int32_t want = -7;
      if (x < 37) {
        want = 0;
        for (int yy = 0; yy <= y; ++yy)
          for (int xx = 0; xx <= x; ++xx) want += src.at(yy, xx);
      }
      ASSERT_EQ(dst[y * 41 + x], want) << y << "," << x;
    }
  }

  // One row: only the first row is written; no rows or no columns: nothing.
  std::vector<int32_t> out(3 * 8, -7);
  integrate_ref(src.data(), 40, 8, 1, out.data(), 32);
  // Eight columns fill a destination row exactly, so out[7] holds the row's total and out[8] would
  // begin the second row.
  EXPECT_EQ(out[7], std::accumulate(src.px.begin(), src.px.begin() + 8, 0));
  EXPECT_EQ(out[8], -7);
  std::fill(out.begin(), out.end(), -7);
  integrate_ref(src.data(), 40, 8, 0, out.data(), 32);
  integrate_ref(src.data(), 40, 0, 3, out.data(), 32);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int32_t v) { return v == -7; }));
}

TEST(Integrate, FullSizeWhiteImage) {
  const Image src(1920, 1080, 1920, 255);
  std::vector<int32_t> dst(1920 * 1080);
  integrate_ref(src.data(), 1920, 1920, 1080, dst.data(), 7680);
  // The total is 528768000, which fits in int32_t.
  EXPECT_EQ(dst.back(), 255 * 1920 * 1080);
  EXPECT_EQ(dst[1919], 255 * 1920);
}

TEST(GatherScatter, BenchmarkLayout) {
  const Image src = RandomImage(1920, 1080, 1920, 9);
  // A block is 16 columns by 8 rows, or 128 bytes, stored back to back. The 16 extra bytes show
  // whether the kernel runs past the last block.
  std::vector<uint8_t> blocks(77 * 128 + 16, kSentinel);
  gather_ref(src.data(), blocks.data(), 1920, 1080, 77, 24, 14);
  auto block_at = [&](int i, int x, int y) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 16; ++c)
        if (blocks[128 * i + 16 * r + c] != src.at(y + r, x + c)) return false;
    return true;
  };
  EXPECT_TRUE(block_at(0, 0, 0));
  EXPECT_TRUE(block_at(1, 24, 14));
  // 76 * 24 = 1824 and 76 * 14 = 1064, so even the last block lies inside the image and no
  // position wraps or clamps.
  EXPECT_TRUE(block_at(76, 1824, 1064));
  EXPECT_EQ(blocks[77 * 128], kSentinel);

  // Scatter puts the blocks back where gather found them.
  Image back(1920, 1080, 1920, 0);
  scatter_ref(blocks.data(), back.data(), 1920, 1080, 77, 24, 14);
  // The steps of 24 and 14 exceed the block size of 16 by 8, so no blocks overlap and each can be
  // compared on its own.
  for (int i = 0; i < 77; ++i) {
    for (int r = 0; r < 8; ++r) {
      ASSERT_EQ(0, memcmp(&back.at(14 * i + r, 24 * i), src.data() + (14 * i + r) * 1920 + 24 * i, 16)) << i;
    }
  }
  EXPECT_EQ(back.at(8, 0), 0);
}

TEST(GatherScatter, PositionsWrapAndClampAndLaterBlocksWin) {
  // 64 x 32 image, steps 40 and 20: block 1 at (40, 20); block 2 wraps to
  // (16, 8); block 3 wraps to (56, 28) and is pulled in to (48, 24), over
  // part of block 1.
  Image src(64, 32, 64);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) src.at(y, x) = static_cast<uint8_t>(y * 64 + x);
  std::vector<uint8_t> blocks(4 * 128);
  gather_ref(src.data(), blocks.data(), 64, 32, 4, 40, 20);
  // Positions are taken modulo the image size and then limited to 64 - 16 and 32 - 8. Block 3
  // starts from (120, 60), wraps to (56, 28) and ends at (48, 24).
  EXPECT_EQ(blocks[128 * 1], src.at(20, 40));
  EXPECT_EQ(blocks[128 * 2], src.at(8, 16));
  EXPECT_EQ(blocks[128 * 3], src.at(24, 48));

  std::vector<uint8_t> marks(4 * 128);
  // Each block is filled with its index plus one, so a destination byte tells which block wrote it
  // last, and 0 means none did.
  for (int i = 0; i < 4; ++i) std::fill(marks.begin() + 128 * i, marks.begin() + 128 * (i + 1), i + 1);
  Image dst(64, 32, 64, 0);
  scatter_ref(marks.data(), dst.data(), 64, 32, 4, 40, 20);
  EXPECT_EQ(dst.at(24, 48), 4);  // block 3 overwrote block 1 there
  // Block 1 covers columns 40 to 55 and block 3 starts at column 48, so this element keeps block
  // 1's mark.
  EXPECT_EQ(dst.at(24, 40), 2);
  EXPECT_EQ(dst.at(0, 0), 1);

  // No blocks, or an image too small for one: nothing happens.
  Image untouched(64, 32, 64, 9);
  scatter_ref(marks.data(), untouched.data(), 64, 32, 0, 40, 20);
  // 15 columns are one short of a block's width, and the 7 rows below are one short of its height.
  scatter_ref(marks.data(), untouched.data(), 15, 32, 4, 40, 20);
  scatter_ref(marks.data(), untouched.data(), 64, 7, 4, 40, 20);
  EXPECT_TRUE(std::all_of(untouched.px.begin(), untouched.px.end(), [](uint8_t v) { return v == 9; }));
}

TEST(FilterTables, ValuesAsDefined) {
  const uint16_t *R = reciprocal_table();
  // Entry 0 matches Epsilon(), which uses a factor of 0 when no element is kept.
  EXPECT_EQ(R[0], 0);
  for (int i = 1; i < 128; ++i) EXPECT_EQ(R[i], 16384 / i) << i;

  const uint8_t *G = bilateral_range_table();
  EXPECT_EQ(G[0], 255);
  EXPECT_EQ(G[1], 254);
  EXPECT_EQ(G[100], 37);
  EXPECT_GT(G[159], 0);
  for (int k = 160; k < 256; ++k) EXPECT_EQ(G[k], 0) << k;
  // No entry sits near an integer boundary, so the table does not hang on the
  // last bits of exp(): recomputed in extended precision, it agrees.
  for (int k = 0; k < 256; ++k) {
    const long double d = k / 256.0L;
    const long double v = 256.0L * std::exp(-(d * d) / 0.08000000000000002L) - 1.0L;
    // The cast truncates towards zero, so the values between -1 and 0 at large k become 0, as the
    // table has them.
    EXPECT_EQ(G[k], static_cast<int>(v)) << k;
    // Entry 0 is left out because its value is exactly 255, an integer by definition.
    if (k > 0 && v > 0) {
      EXPECT_GT(std::fabs(v - std::round(v)), 1e-9L) << k;
    }
  }

  const auto P = bilateral_spatial_table();
  EXPECT_EQ(P[0][0], 146);
  EXPECT_EQ(P[4][4], 255);
  EXPECT_EQ(P[3][4], 250);
  EXPECT_EQ(P[2][1], 203);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) {
      // Mirroring in both directions and swapping rows with columns must leave the weights
      // unchanged, so the few values pinned above also fix their mirror images.
      EXPECT_EQ(P[r][c], P[8 - r][c]);
      EXPECT_EQ(P[r][c], P[r][8 - c]);
      EXPECT_EQ(P[r][c], P[c][r]);
    }
}

}  // namespace
