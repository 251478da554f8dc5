/*
 * Element-wise arithmetic on lists of floats, with the mean and the sample standard deviation
 * built on it. An empty SampleData serves as the start of a sum.
 */
#include "sample.h"

#include <cmath>
#include <iomanip>
#include <sstream>

// An empty left side takes over b whole; otherwise {1, 2, 3} += {10, 20} gives {11, 22, 3}.
SampleData& SampleData::operator+=(const SampleData& b) {
  if (values_.empty()) {
    values_ = b.values_;
    return *this;
  }
  size_t n = std::min(values_.size(), b.values_.size());
  for (size_t i = 0; i < n; ++i) values_[i] += b.values_[i];
  return *this;
}

// An empty left side counts as zeros, so the product is zeros of b's length.
SampleData& SampleData::operator*=(const SampleData& b) {
  if (values_.empty()) {
    values_.assign(b.values_.size(), 0.0f);
    return *this;
  }
  size_t n = std::min(values_.size(), b.values_.size());
  for (size_t i = 0; i < n; ++i) values_[i] *= b.values_[i];
  return *this;
}

SampleData SampleData::operator-(const SampleData& b) const {
  SampleData r(*this);
  size_t n = std::min(values_.size(), b.values_.size());
  for (size_t i = 0; i < n; ++i) r.values_[i] -= b.values_[i];
  return r;
}

std::string SampleData::format(int width, int precision) const {
  std::ostringstream out;
  out << std::fixed;
  if (precision >= 1) out << std::setprecision(precision);
  // setw lasts for one value only, so it is repeated.
  for (float v : values_) out << ' ' << std::setw(width) << v;
  return out.str();
}

SampleData operator+(const SampleData& a, const SampleData& b) {
  SampleData r(a);
  r += b;
  return r;
}

SampleData operator+(const SampleData& a, const Sample& s) { return a + s.data; }

// Each sample needs at least one value, since data[0] is not checked.
float sampleFloatMean(const std::list<Sample>& samples) {
  float sum = 0;
  for (const Sample& s : samples) sum += s.data[0];
  return sum / static_cast<float>(samples.size());
}

SampleData sampleDataMean(const std::list<Sample>& samples) {
  SampleData acc;
  for (const Sample& s : samples) acc = acc + s;
  float n = static_cast<float>(samples.size());
  for (size_t i = 0; i < acc.size(); ++i) acc[i] /= n;
  return acc;
}

// Divides by n - 1, so it needs two samples or more: 1 and 3 with mean 2 give sqrt(2 / 1) = 1.414.
float sampleStdev(const std::list<Sample>& samples, float mean) {
  float sum = 0;
  for (const Sample& s : samples) {
    float d = s.data[0] - mean;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<float>(samples.size() - 1));
}

SampleData sampleStdev(const std::list<Sample>& samples, const SampleData& mean) {
  SampleData acc;
  for (const Sample& s : samples) {
    SampleData d = s.data - mean;
    d *= d;
    acc = acc + d;
  }
  float n = static_cast<float>(samples.size() - 1);
  for (size_t i = 0; i < acc.size(); ++i) acc[i] = std::sqrt(acc[i] / n);
  return acc;
}
