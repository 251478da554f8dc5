#pragma once
// 3x3 matrices for the closed-form solvers, and least-squares fits.
//
// The arithmetic is written out operation by operation and built with
// floating-point contraction off (see CMakeLists.txt), so a result is the
// same on the phone as on the build host.
#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sample.h"

// Nine values, row by row: m[0] m[1] m[2] is the first row.
template <typename T>
class Matrix3by3 {
 public:
  Matrix3by3() : m{} {}
  Matrix3by3(T m0, T m1, T m2, T m3, T m4, T m5, T m6, T m7, T m8) : m{m0, m1, m2, m3, m4, m5, m6, m7, m8} {}
  explicit Matrix3by3(const std::array<T, 9>& values) : m(values) {}

  T& operator[](size_t i) { return m[i]; }
  T operator[](size_t i) const { return m[i]; }
  bool operator==(const Matrix3by3& o) const { return m == o.m; }

  Matrix3by3 Cofactors() const;
  // The all-zero matrix, after a message on standard output, when the
  // determinant is exactly 0.
  Matrix3by3 Inverse() const;
  // The first three elements of v; an empty result, after a message on
  // standard output, when v has fewer.
  template <typename U = T, typename = std::enable_if_t<std::is_same<U, float>::value>>
  std::vector<float> operator*(const std::vector<float>& v) const {
    return Multiply(v);
  }
  // Three lines "<prefix>[ a, b, c ]".
  std::string ToString(const std::string& prefix) const;

  std::array<T, 9> m;

 private:
  std::vector<float> Multiply(const std::vector<float>& v) const;
};

extern template class Matrix3by3<double>;
extern template class Matrix3by3<float>;

// y = c[0] + c[1]·x. False, and *coefficients untouched, without points or
// when every x is the same.
bool linearFit(const std::vector<std::pair<float, float>>& points, SampleData* coefficients);
// y = c[0] + c[1]·x + c[2]·x². False, and *coefficients untouched, with
// fewer than 3 points; a singular system gives zeros.
bool quadraticFit(const std::vector<std::pair<float, float>>& points, SampleData* coefficients);
