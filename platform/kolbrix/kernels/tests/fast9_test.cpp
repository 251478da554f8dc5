// FAST-9 corners of the emulated DSP: the segment test's edges and the
// scan, against the test written out point by point.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dsp_kernels.h"

namespace {

const int kCircle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                            {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

// A 7x7 image whose centre is 100 and whose circle holds the given values.
std::vector<uint8_t> Circle(const std::vector<int>& values) {
  std::vector<uint8_t> img(49, 100);
  for (int k = 0; k < 16; ++k) img[(3 + kCircle[k][1]) * 7 + 3 + kCircle[k][0]] = static_cast<uint8_t>(values[k]);
  return img;
}

int Corners(const std::vector<uint8_t>& img, int w, int h, int border = 3, int max = 5000,
            std::vector<int16_t>* list = nullptr) {
  std::vector<int16_t> out(2 * 5000, -7);
  int32_t count = -1;
  dspk::Fast9(img.data(), w, w, h, 50, border, out.data(), max, &count);
  if (list) list->assign(out.begin(), out.begin() + 2 * count);
  return count;
}

TEST(Fast9, SegmentTestEdges) {
  std::vector<int> v(16, 100);
  for (int k = 0; k < 9; ++k) v[k] = 151;
  EXPECT_EQ(Corners(Circle(v), 7, 7), 1);
  v[4] = 150;  // not strictly brighter
  EXPECT_EQ(Corners(Circle(v), 7, 7), 0);
  // Dark, and wrapping from the last point to the first.
  std::vector<int> d(16, 100);
  for (int k : {15, 0, 1, 2, 3, 4, 5, 6, 7}) d[k] = 49;
  EXPECT_EQ(Corners(Circle(d), 7, 7), 1);
  d[7] = 100;
  EXPECT_EQ(Corners(Circle(d), 7, 7), 0);
  // Runs of four, bright and dark in turn.
  std::vector<int> alt(16);
  for (int k = 0; k < 16; ++k) alt[k] = (k / 4) % 2 ? 0 : 255;
  EXPECT_EQ(Corners(Circle(alt), 7, 7), 0);
  // Too small for any candidate.
  EXPECT_EQ(Corners(std::vector<uint8_t>(36, 0), 6, 6), 0);
}

TEST(Fast9, ScanOrderMaximumAndMargin) {
  // Dark dots on white, 8 apart: each dot is a corner, nothing else is.
  const int w = 60, h = 40;
  std::vector<uint8_t> img(w * h, 255);
  std::vector<std::pair<int, int>> dots;
  for (int y = 4; y < h - 4; y += 8)
    for (int x = 4; x < w - 4; x += 8) img[y * w + x] = 0, dots.push_back({x, y});
  std::vector<int16_t> list;
  ASSERT_EQ(Corners(img, w, h, 3, 5000, &list), static_cast<int>(dots.size()));
  for (size_t i = 0; i < dots.size(); ++i) {
    EXPECT_EQ(list[2 * i], dots[i].first);
    EXPECT_EQ(list[2 * i + 1], dots[i].second);
  }
  EXPECT_EQ(Corners(img, w, h, 3, 7, &list), 7);
  EXPECT_EQ(list[12], dots[6].first);
  // A margin of 5 loses the dots at 4; borders 0 to 3 all mean 3.
  int inner = 0;
  for (auto& d : dots) inner += d.first >= 5 && d.first <= w - 6 && d.second >= 5 && d.second <= h - 6;
  EXPECT_EQ(Corners(img, w, h, 5), inner);
  for (int b = 0; b <= 3; ++b) EXPECT_EQ(Corners(img, w, h, b), static_cast<int>(dots.size())) << b;
}

TEST(Fast9, MatchesThePointByPointTestOnNoise) {
  const int w = 97, h = 61;
  std::vector<uint8_t> img(w * h);
  std::mt19937 rng(3);
  for (auto& p : img) p = static_cast<uint8_t>(rng() % 256 < 128 ? rng() % 64 : 192 + rng() % 64);
  std::vector<int16_t> want;
  for (int y = 3; y < h - 3; ++y)
    for (int x = 3; x < w - 3; ++x) {
      int c = img[y * w + x];
      for (int sign : {1, -1}) {
        bool corner = false;
        for (int start = 0; start < 16 && !corner; ++start) {
          bool run = true;
          for (int k = 0; k < 9 && run; ++k) {
            int v = img[(y + kCircle[(start + k) % 16][1]) * w + x + kCircle[(start + k) % 16][0]];
            run = sign > 0 ? v > c + 50 : v < c - 50;
          }
          corner = run;
        }
        if (corner) {
          want.push_back(static_cast<int16_t>(x));
          want.push_back(static_cast<int16_t>(y));
          break;
        }
      }
    }
  ASSERT_FALSE(want.empty());
  std::vector<int16_t> got;
  EXPECT_EQ(Corners(img, w, h, 3, 5000, &got), static_cast<int>(want.size() / 2));
  EXPECT_EQ(got, want);
}

}  // namespace
