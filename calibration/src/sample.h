#pragma once
// Sample types and the statistics every calibrator uses.
#include <list>
#include <string>
#include <vector>

// An ordered list of float values with the element-wise arithmetic the
// calibrators need. Binary operations run over the common length.
class SampleData {
 public:
  SampleData() = default;
  SampleData(std::initializer_list<float> v) : values_(v) {}
  explicit SampleData(std::vector<float> v) : values_(std::move(v)) {}

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  float& operator[](size_t i) { return values_[i]; }
  float operator[](size_t i) const { return values_[i]; }
  void push_back(float v) { values_.push_back(v); }
  const std::vector<float>& values() const { return values_; }

  SampleData& operator+=(const SampleData& b);
  SampleData& operator*=(const SampleData& b);
  SampleData operator-(const SampleData& b) const;

  // " %<width>.<precision>f" per value; precision below 1 keeps the
  // stream's default of 6.
  std::string format(int width, int precision) const;

 private:
  std::vector<float> values_;
};

struct Sample {
  double time = 0;  // seconds
  SampleData data;
};

SampleData operator+(const SampleData& a, const SampleData& b);
SampleData operator+(const SampleData& a, const Sample& s);

float sampleFloatMean(const std::list<Sample>& samples);
SampleData sampleDataMean(const std::list<Sample>& samples);
float sampleStdev(const std::list<Sample>& samples, float mean);
SampleData sampleStdev(const std::list<Sample>& samples, const SampleData& mean);
