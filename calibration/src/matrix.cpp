/*
 * Provides the 3x3 matrix arithmetic and two least-squares fits that turn measured point pairs
 * into polynomial coefficients. Inversion goes through the cofactors, and the quadratic fit solves
 * its normal equations with that inverse, while the linear fit works directly from deviations
 * around the means. The template bodies live here and are instantiated for float and double only.
 * Nothing is shared between calls.
 */
#include "matrix.h"

#include <cstdio>
#include <sstream>

// The alternating signs are folded into the operand order: m[5]*m[6] - m[3]*m[8] is already the
// negated minor. Callers must not apply the signs again.
template <typename T>
Matrix3by3<T> Matrix3by3<T>::Cofactors() const {
  Matrix3by3 c;
  c.m[0] = m[4] * m[8] - m[5] * m[7];
  c.m[1] = m[5] * m[6] - m[3] * m[8];
  c.m[2] = m[3] * m[7] - m[4] * m[6];
  c.m[3] = m[7] * m[2] - m[8] * m[1];
  c.m[4] = m[8] * m[0] - m[6] * m[2];
  c.m[5] = m[6] * m[1] - m[7] * m[0];
  c.m[6] = m[1] * m[5] - m[2] * m[4];
  c.m[7] = m[2] * m[3] - m[0] * m[5];
  c.m[8] = m[0] * m[4] - m[1] * m[3];
  return c;
}

// Expands the determinant along the first row, reusing the cofactors. For diag(2, 4, 5) these are
// 20, 10 and 8 on the diagonal, the determinant is 40, and the inverse is diag(0.5, 0.25, 0.2).
// Only an exact 0 counts as singular, so a nearly singular matrix is still divided through.
template <typename T>
Matrix3by3<T> Matrix3by3<T>::Inverse() const {
  Matrix3by3 c = Cofactors();
  T det = (m[0] * c.m[0] + m[1] * c.m[1]) + m[2] * c.m[2];
  if (det == T(0)) {
    std::fputs("Matrix does not have a Inverse", stdout);
    std::fflush(stdout);
    return Matrix3by3();
  }
  // Adjugate (transposed cofactors) over the determinant.
  return Matrix3by3(c.m[0] / det, c.m[3] / det, c.m[6] / det,  //
                    c.m[1] / det, c.m[4] / det, c.m[7] / det,  //
                    c.m[2] / det, c.m[5] / det, c.m[8] / det);
}

template <typename T>
std::vector<float> Matrix3by3<T>::Multiply(const std::vector<float>& v) const {
  if (v.size() < 3) {
    std::printf("[ERROR] Matrix3by3 multiplied vector has only %zu elements\n", v.size());
    std::fflush(stdout);
    return {};
  }
  std::vector<float> r(3);
  for (size_t i = 0; i < 3; ++i) {
    // Sums in T and narrows to float once per row, at the end.
    T acc = T(0);
    acc = acc + m[3 * i] * v[0];
    acc = acc + m[3 * i + 1] * v[1];
    acc = acc + m[3 * i + 2] * v[2];
    r[i] = static_cast<float>(acc);
  }
  return r;
}

template <typename T>
std::string Matrix3by3<T>::ToString(const std::string& prefix) const {
  std::ostringstream out;
  for (size_t row = 0; row < 3; ++row)
    out << prefix << "[ " << m[3 * row] << ", " << m[3 * row + 1] << ", " << m[3 * row + 2] << " ]\n";
  return out.str();
}

// These match the extern template declarations in the header. Another element type needs its own
// line in both places, or its out-of-line members will not link.
template class Matrix3by3<double>;
template class Matrix3by3<float>;

// Slope is sxy / sxx, and the line passes through the mean point. For (1,3), (2,5), (3,7) the
// means are 2 and 5, sxx is 2 and sxy is 4, giving slope 2 and intercept 5 - 2*2 = 1.
bool linearFit(const std::vector<std::pair<float, float>>& points, SampleData* coefficients) {
  if (points.empty()) return false;
  const float n = static_cast<float>(points.size());
  float sum_x = 0, sum_y = 0;
  for (const auto& [x, y] : points) {
    sum_x += x;
    sum_y += y;
  }
  const float mean_x = sum_x / n;
  const float mean_y = sum_y / n;
  float sxx = 0, sxy = 0;
  for (const auto& [x, y] : points) {
    const float dx = x - mean_x;
    sxx += dx * dx;
    sxy += dx * (y - mean_y);
  }
  // Without spread in x the slope would divide by zero; a single point ends here too.
  if (sxx == 0.0f) return false;
  if (coefficients) {
    std::vector<float> c = coefficients->values();
    c.resize(2);
    // The slope comes first because the intercept is computed from it.
    c[1] = sxy / sxx;
    c[0] = mean_y - c[1] * mean_x;
    *coefficients = SampleData(std::move(c));
  }
  return true;
}

// Solves the normal equations: the matrix holds sums of powers of x, the right side sums of y, x*y
// and x²*y. The sums are kept in double because fourth powers would quickly exhaust a float's
// precision. Three points all at x = 1 make every matrix entry 3, so the inverse is all zeros and
// the result is true with zero coefficients.
bool quadraticFit(const std::vector<std::pair<float, float>>& points, SampleData* coefficients) {
  if (points.size() < 3) return false;
  double sx = 0, sx2 = 0, sx3 = 0, sx4 = 0, sy = 0, sxy = 0, sx2y = 0;
  for (const auto& [px, py] : points) {
    const double x = px, y = py;
    const double x2 = x * x;
    sx += x;
    sx2 += x2;
    sx3 += x2 * x;
    sx4 += x2 * x2;
    sy += y;
    sxy += x * y;
    sx2y += x2 * y;
  }
  const double n = static_cast<double>(points.size());
  const Matrix3by3<double> inv = Matrix3by3<double>(n, sx, sx2,    //
                                                    sx, sx2, sx3,  //
                                                    sx2, sx3, sx4)
                                     .Inverse();
  if (!coefficients) return true;
  std::vector<float> c(3);
  for (size_t i = 0; i < 3; ++i)
    c[i] = static_cast<float>((inv[3 * i] * sy + inv[3 * i + 1] * sxy) + inv[3 * i + 2] * sx2y);
  *coefficients = SampleData(std::move(c));
  return true;
}
