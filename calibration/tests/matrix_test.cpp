// 3x3 matrices and least-squares fits.
#include <gtest/gtest.h>

#include "matrix.h"

namespace {

using M = Matrix3by3<double>;
using F = Matrix3by3<float>;
using Points = std::vector<std::pair<float, float>>;

// The determinant is 1·(0 - 24) - 2·(0 - 20) + 3·(0 - 5) = 1, so the inverse is exactly the
// transposed cofactors and == is enough. The 20 that stands second among the cofactors stands
// fourth in the inverse, which catches a missing transpose.
TEST(Matrix, CofactorsAndInverse) {
  const M a(1, 2, 3, 0, 1, 4, 5, 6, 0);
  EXPECT_EQ(a.Cofactors(), M(-24, 20, -5, 18, -15, 4, 5, -4, 1));
  EXPECT_EQ(a.Inverse(), M(-24, 18, 5, 20, -15, -4, -5, 4, 1));

  const M identity(1, 0, 0, 0, 1, 0, 0, 0, 1);
  EXPECT_EQ(identity.Inverse(), identity);
  // Determinant 8: every element of the inverse is an exact binary fraction.
  EXPECT_EQ(M(2, 0, 0, 0, 4, 0, 0, 0, 1).Inverse(), M(0.5, 0, 0, 0, 0.25, 0, 0, 0, 1));
  // The operand is left alone.
  EXPECT_EQ(a, M(1, 2, 3, 0, 1, 4, 5, 6, 0));

  const F f(1, 2, 3, 0, 1, 4, 5, 6, 0);
  EXPECT_EQ(f.Inverse(), F(-24, 18, 5, 20, -15, -4, -5, 4, 1));
}

TEST(Matrix, ProductsRoundedBeforeTheyAreSubtracted) {
  // a·a is not exact in T: a - a of the two rounded products is 0, while a
  // fused multiply-add keeps one exact product and leaves its rounding error.
  const float af = 1 + 1.0f / 4096;       // 1 + 2^-12
  const double ad = 1 + 1.0 / 134217728;  // 1 + 2^-27
  // Element 0 comes from the lower right 2x2 block, af·af - af·af. The exact square 1 + 2^-11 +
  // 2^-24 is one bit too long for float; the double case below loses 2^-54 in the same way.
  EXPECT_EQ(F(0, 0, 0, 0, af, af, 0, af, af).Cofactors()[0], 0.0f);
  EXPECT_EQ(M(0, 0, 0, 0, ad, ad, 0, ad, ad).Cofactors()[0], 0.0);
}

TEST(Matrix, SingularInverseIsZeroWithAMessage) {
  // Singular in three ways: a repeated row, all zeros, and a second row that is twice the first.
  // The expected message ends without a newline.
  for (const M& singular : {M(1, 2, 3, 1, 2, 3, 7, 8, 9), M(), M(1, 2, 3, 2, 4, 6, 0, 0, 1)}) {
    testing::internal::CaptureStdout();
    M inverse = singular.Inverse();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Matrix does not have a Inverse");
    EXPECT_EQ(inverse, M());
  }
}

TEST(Matrix, FloatTimesVector) {
  const F a(1, 2, 3, 4, 5, 6, 7, 8, 9);
  // Elements past the third are ignored: the 100 takes no part and the first row gives 1 - 3 = -2.
  // A vector that is too short yields an empty result and a message instead.
  EXPECT_EQ((a * std::vector<float>{1, 0, -1, 100}), (std::vector<float>{-2, -2, -2}));
  EXPECT_EQ((a * std::vector<float>{0.5f, 0.25f, 2}), (std::vector<float>{7, 15.25f, 23.5f}));
  testing::internal::CaptureStdout();
  EXPECT_TRUE((a * std::vector<float>{1, 2}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] Matrix3by3 multiplied vector has only 2 elements\n");
}

TEST(Matrix, Text) {
  // Numbers are expected with six significant digits, so 123456789 becomes 1.23457e+08. The
  // argument is an indent put before each row.
  EXPECT_EQ(M(1, 0.5, 0.0000001, -2, 123456789, 0, 1.0 / 3, 1e20, -0.25).ToString("  "),
            "  [ 1, 0.5, 1e-07 ]\n"
            "  [ -2, 1.23457e+08, 0 ]\n"
            "  [ 0.333333, 1e+20, -0.25 ]\n");
  EXPECT_EQ(F(1, 2, 3, 4, 5, 6, 7, 8, 9).ToString(""), "[ 1, 2, 3 ]\n[ 4, 5, 6 ]\n[ 7, 8, 9 ]\n");
}

// Coefficients run from the constant term up: {1, 2} is y = 1 + 2x. Points that share one x leave
// the slope undefined, so the fit must report failure.
TEST(Fit, Linear) {
  struct Case {
    const char* what;
    Points points;
    bool ok;
    std::vector<float> coefficients;
  } cases[] = {
      {"exact line", {{0, 1}, {1, 3}, {2, 5}}, true, {1, 2}},
      // In float, step by step: 1 - 0.6f * 1.5f, not the 0.1 of exact arithmetic.
      {"least squares", {{0, 0}, {1, 1}, {2, 1}, {3, 2}}, true, {0.099999964f, 0.6f}},
      {"falling", {{-1, 4}, {1, 0}}, true, {2, -2}},
      {"no spread in x", {{1, 1}, {1, 2}}, false, {}},
      {"no points", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Longer than needed: cut to two on success, untouched on failure.
    SampleData out{9, 9, 9, 9, 9};
    EXPECT_EQ(linearFit(c.points, &out), c.ok);
    if (c.ok) {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0], c.coefficients[0]);
      EXPECT_EQ(out[1], c.coefficients[1]);
    } else {
      EXPECT_EQ(out.values(), (std::vector<float>{9, 9, 9, 9, 9}));
    }
    // The output is optional: a null pointer must give the same verdict as a real one.
    EXPECT_EQ(linearFit(c.points, nullptr), c.ok);
  }
  SampleData empty;
  ASSERT_TRUE(linearFit({{0, 1}, {1, 3}}, &empty));
  EXPECT_EQ(empty.values(), (std::vector<float>{1, 2}));
}

// Unlike the linear fit, points at a single x still return true here, with three zeros and the
// singular matrix message. Fewer than three points fail silently and leave the output alone.
TEST(Fit, Quadratic) {
  struct Case {
    const char* what;
    Points points;
    bool ok;
    std::vector<float> coefficients;
    const char* printed;
  } cases[] = {
      {"exact parabola", {{0, 1}, {1, 2}, {2, 5}}, true, {1, 0, 1}, ""},
      {"more points", {{-2, 9}, {-1, 2}, {0, -1}, {1, 0}, {2, 5}}, true, {-1, -1, 2}, ""},
      {"all at one x", {{1, 1}, {1, 2}, {1, 3}}, true, {0, 0, 0}, "Matrix does not have a Inverse"},
      {"two points", {{0, 1}, {1, 2}}, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleData out{7};
    testing::internal::CaptureStdout();
    bool ok = quadraticFit(c.points, &out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.values(), (std::vector<float>{7}));
      continue;
    }
    ASSERT_EQ(out.size(), 3u);
    // The coefficients are checked within 1e-5 because, unlike the linear cases, exact rounding is
    // not part of this test.
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.coefficients[i], 1e-5) << i;
  }
  EXPECT_TRUE(quadraticFit({{0, 1}, {1, 2}, {2, 5}}, nullptr));
}

}  // namespace
