// FAST-9: the segment test on hand-built circles, the scan order, the limit
// and the margins, and a direct evaluation on random images.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "benchmark_ref.h"
#include "test_util.h"

namespace {

using bench_test::Image;
using bench_test::RandomImage;

constexpr int kOffsets[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                                 {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

using Corners = std::vector<std::pair<int, int>>;

Corners Detect(const Image &img, int barrier, int border, int max_corners, int *count_out = nullptr) {
  std::vector<int16_t> list(2 * static_cast<size_t>(max_corners > 0 ? max_corners : 0) + 2, -1);
  int32_t count = -1;
  fast9_ref(img.data(), img.stride, img.width, img.height, barrier, border, list.data(), max_corners, &count);
  if (count_out != nullptr) *count_out = count;
  Corners out;
  for (int i = 0; i < count; ++i) out.push_back({list[2 * i], list[2 * i + 1]});
  // Nothing is written past the count.
  EXPECT_EQ(list[2 * static_cast<size_t>(count)], -1);
  return out;
}

// Direct form of the criterion: any start, 9 in a row, strictly.
bool IsCorner(const Image &img, int y, int x, int b) {
  const int c = img.at(y, x);
  for (int sign : {1, -1}) {
    for (int start = 0; start < 16; ++start) {
      bool run = true;
      for (int k = 0; k < 9 && run; ++k) {
        const auto &o = kOffsets[(start + k) % 16];
        const int v = img.at(y + o[1], x + o[0]);
        run = sign > 0 ? v > c + b : v < c - b;
      }
      if (run) return true;
    }
  }
  return false;
}

// 7 x 7 image: centre c, circle point i set to circle[i], the rest c.
Image Circle(int c, const int (&circle)[16]) {
  Image img(7, 7, 7, static_cast<uint8_t>(c));
  for (int i = 0; i < 16; ++i) img.at(3 + kOffsets[i][1], 3 + kOffsets[i][0]) = static_cast<uint8_t>(circle[i]);
  return img;
}

TEST(Fast9, SegmentTestOnOneCircle) {
  const int c = 100, b = 50;
  struct Case {
    const char *what;
    int first, length, value;  // a run of `length` points from `first` set to value
    int spoil, spoil_value;    // then point `spoil` (or -1) set to spoil_value
    bool corner;
  } cases[] = {
      {"9 bright", 0, 9, c + b + 1, -1, 0, true},
      {"9 bright, one only equal to c + b", 0, 9, c + b + 1, 4, c + b, false},
      {"8 bright", 3, 8, 255, -1, 0, false},
      {"9 dark", 5, 9, c - b - 1, -1, 0, true},
      {"9 dark, one only equal to c - b", 5, 9, c - b - 1, 13, c - b, false},
      {"bright run over the wrap", 15, 9, 200, -1, 0, true},
      {"12 bright with a dark gap", 10, 12, 255, 14, 0, false},
      {"16 bright", 0, 16, 151, -1, 0, true},
  };
  for (const auto &k : cases) {
    for (int rot = 0; rot < 16; ++rot) {
      int circle[16];
      for (int &v : circle) v = c;
      for (int i = 0; i < k.length; ++i) circle[(k.first + rot + i) % 16] = k.value;
      if (k.spoil >= 0) circle[(k.spoil + rot) % 16] = k.spoil_value;
      const Image img = Circle(c, circle);
      EXPECT_EQ(Detect(img, b, 3, 10).size(), k.corner ? 1u : 0u) << k.what << ", rotated by " << rot;
    }
  }
}

TEST(Fast9, AlternatingRunsOfFourAreNoCorner) {
  int circle[16];
  for (int i = 0; i < 16; ++i) circle[i] = (i / 4) % 2 == 0 ? 255 : 0;
  EXPECT_TRUE(Detect(Circle(100, circle), 50, 3, 10).empty());
}

TEST(Fast9, ThresholdsBeyondTheByteRange) {
  // c + b above 255: nothing can be brighter; c - b below 0: nothing darker.
  int bright[16], dark[16];
  for (int i = 0; i < 16; ++i) {
    bright[i] = 255;
    dark[i] = 0;
  }
  EXPECT_TRUE(Detect(Circle(200, bright), 60, 3, 10).empty());
  EXPECT_TRUE(Detect(Circle(40, dark), 60, 3, 10).empty());
  // A negative barrier makes the centre's own value pass.
  int flat[16];
  for (int &v : flat) v = 100;
  EXPECT_EQ(Detect(Circle(100, flat), -1, 3, 10), (Corners{{3, 3}}));
}

TEST(Fast9, MatchesTheDirectCriterionOnRandomImages) {
  for (int barrier : {-3, 0, 20, 50, 120}) {
    const Image img = RandomImage(61, 37, 64, 100 + barrier);
    Corners want;
    for (int y = 3; y < 37 - 3; ++y)
      for (int x = 3; x < 61 - 3; ++x)
        if (IsCorner(img, y, x, barrier)) want.push_back({x, y});
    EXPECT_EQ(Detect(img, barrier, 3, 100000), want) << "barrier " << barrier;
  }
}

TEST(Fast9, LimitStopsTheScanInRasterOrder) {
  const Image img = RandomImage(40, 30, 40, 3);
  const Corners all = Detect(img, 30, 3, 100000);
  ASSERT_GT(all.size(), 7u);
  int count = 0;
  const Corners first = Detect(img, 30, 3, 7, &count);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(first, Corners(all.begin(), all.begin() + 7));
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(all[i - 1].second < all[i].second ||
                (all[i - 1].second == all[i].second && all[i - 1].first < all[i].first));
  }
  // No room: no corners and nothing written.
  for (int limit : {0, -1}) {
    EXPECT_TRUE(Detect(img, 30, 3, limit, &count).empty());
    EXPECT_EQ(count, 0);
  }
}

TEST(Fast9, MarginFollowsTheBorder) {
  // Borders up to 3 give the margin 3; a larger one narrows the scan.
  const Image img = RandomImage(20, 20, 20, 8);
  const Corners all = Detect(img, 10, 3, 100000);
  for (int border : {-4, 0, 1, 2, 3}) EXPECT_EQ(Detect(img, 10, border, 100000), all) << border;
  Corners inner;
  for (const auto &p : all)
    if (p.first >= 5 && p.first <= 14 && p.second >= 5 && p.second <= 14) inner.push_back(p);
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ(Detect(img, 10, 5, 100000), inner);

  // Too small for any candidate.
  int count = -1;
  EXPECT_TRUE(Detect(RandomImage(6, 6, 6, 1), -100, 3, 10, &count).empty());
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(Detect(RandomImage(7, 7, 7, 1), -100, 4, 10).empty());
  EXPECT_EQ(Detect(RandomImage(7, 7, 7, 1), -100, 3, 10).size(), 1u);
}

}  // namespace
