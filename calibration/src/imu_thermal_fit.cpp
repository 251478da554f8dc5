/*
 * Fits each sensor axis as a straight line over temperature and checks accelerometer samples for
 * knocks. interpolateTemperature comes first: it trims the sample list and fills a vector of
 * temperatures, so that entry i belongs to the i-th sample left in the list. The line fit and the
 * bump check by temperature walk both in step and rely on that pairing, while the bump check by
 * time needs the samples alone. The spreads found by the fit then let dropUncorrelatedAxes decide
 * which slopes to keep.
 */
#include "imu_thermal_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>

#include "codes.h"
#include "yol/log.h"

namespace imu_thermal {

namespace {

// An empty sample gives NaN instead of a read past the end; detectBumpsByTemperature later skips
// temperatures that are not finite.
float firstValue(const Sample& s) { return s.data.empty() ? std::numeric_limits<float>::quiet_NaN() : s.data[0]; }

float temperatureAt(const Sample& lo, const Sample& hi, double t) {
  // Equal times would divide by zero. This happens when a sample falls exactly on the first
  // temperature, where `lo` and `hi` are the same element.
  if (lo.time == hi.time) return firstValue(hi);
  // Times are subtracted before narrowing to float, so large timestamps do not swallow a small
  // gap. With 20 degrees at time 10 and 22 at time 20, a sample at 15 gets 20 + 5/10 * 2 = 21.
  float elapsed = static_cast<float>(t - lo.time);
  float span = static_cast<float>(hi.time - lo.time);
  return firstValue(lo) + elapsed / span * (firstValue(hi) - firstValue(lo));
}

// Bucket of a temperature: floor(offset / range), in single precision
// like the rest; a range so small that the quotient overflows a float is
// taken in double, which holds any quotient of two floats.
double bucketOf(float offset, float range) {
  // An offset of 0.25 with a range of 0.1 gives about 2.5, so bucket 2.
  float q = offset / range;
  if (std::isfinite(q)) return std::floor(static_cast<double>(q));
  return std::floor(static_cast<double>(offset) / static_cast<double>(range));
}

size_t printableIndex(double bucket) {
  // As a double this constant rounds to 2^64, so the strict comparison lets through only values a
  // 64-bit size_t can hold; converting a larger one would be undefined.
  constexpr double kMax = 18446744073709551615.0;
  return bucket < kMax ? static_cast<size_t>(bucket) : SIZE_MAX;
}

void logNoBuckets() {
  yol::log(yol::LOG_WARNING, "Not enough buckets to perform bump detection");
  yol::log(yol::LOG_WARNING, "Consider reducing the temperature bucket range (--bump-tbrng)");
}

int bump(float diff) {
  yol::log(yol::LOG_DEBUG, "bump diff = %.6f", static_cast<double>(diff));
  yol::log(yol::LOG_ERROR, "Detected bump during sample collection");
  return kErrInvalid;
}

}  // namespace

void interpolateTemperature(std::list<Sample>* sensor, const std::list<Sample>& temperatures,
                            std::vector<float>* temps) {
  if (temps->size() == sensor->size()) return;
  temps->clear();
  if (temperatures.empty()) {
    sensor->clear();
    return;
  }
  // Samples older than the first temperature have no left neighbour to interpolate from, so they
  // go.
  auto x = sensor->begin();
  while (x != sensor->end() && x->time < temperatures.front().time) ++x;
  sensor->erase(sensor->begin(), x);
  if (x == sensor->end()) return;

  // `hi` becomes the first temperature not earlier than the first sample. If there is none, the
  // whole sensor list lies after the record.
  auto hi = temperatures.begin();
  while (hi != temperatures.end() && hi->time < x->time) ++hi;
  if (hi == temperatures.end()) {
    sensor->clear();
    return;
  }
  auto lo = hi == temperatures.begin() ? hi : std::prev(hi);
  const auto last = std::prev(temperatures.end());

  temps->reserve(sensor->size());
  // Both lists are walked once, in time order. At each push the sample's time lies between those
  // of `lo` and `hi`, ends included.
  for (;;) {
    temps->push_back(temperatureAt(*lo, *hi, x->time));
    if (++x == sensor->end()) break;
    if (x->time < hi->time) continue;
    bool stop = false;
    // Moves on until `hi` is strictly later than the sample, with `lo` one step behind; several
    // temperatures may be passed at once. Running out of them ends the walk.
    while (!(hi->time > x->time)) {
      if (hi == last) {
        stop = true;
        break;
      }
      lo = hi++;
    }
    if (stop) break;
  }
  // `x` is the first sample that got no temperature. Cutting from here keeps the list as long as
  // `temps`, which fitTemperatureLine requires.
  sensor->erase(x, sensor->end());
}

int fitTemperatureLine(const std::list<Sample>& sensor, const std::vector<float>& temps, TemperatureFit* fit) {
  const size_t n = temps.size();
  if (n <= 1 || sensor.size() != n) {
    yol::log(yol::LOG_ERROR, "Insufficient data to perform linear regression");
    return kErrTooLittle;
  }
  const float count = static_cast<float>(n);
  // Divisor n - 1 for the sample standard deviations; the check above keeps it at 1 or more.
  const float below = static_cast<float>(n - 1);
  float sum_t = 0;
  for (float t : temps) sum_t += t;
  const float tm = sum_t / count;
  const SampleData mean = sampleDataMean(sensor);
  const size_t axes = mean.size();

  // Each axis sums over the samples that have it, as SampleData does over
  // common lengths; the accumulators take the first sample's length.
  std::vector<float> sxx(axes, 0.0f), sxy(axes, 0.0f);
  float stt = 0;
  size_t i = 0;
  for (const Sample& s : sensor) {
    const float dt = temps[i++] - tm;
    const size_t common = std::min(axes, s.data.size());
    for (size_t k = 0; k < common; ++k) {
      const float d = s.data[k] - mean[k];
      sxx[k] += d * d;
      sxy[k] += d * dt;
    }
    stt += dt * dt;
  }
  // A zero sum of squares would be the divisor of every slope below.
  if (stt == 0.0f) {
    yol::log(yol::LOG_ERROR, "Temperature did not change; cannot perform linear regression");
    return kErrTooLittle;
  }

  std::vector<float> scale(axes), bias(axes);
  for (size_t k = 0; k < axes; ++k) {
    // Temperatures 20, 21, 22 with values 1, 3, 5 have means 21 and 3, so sxy = 4 and stt = 2. The
    // slope is 2 and the bias 3 - 2 * 21 = -39.
    scale[k] = sxy[k] / stt;
    bias[k] = mean[k] - scale[k] * tm;
  }

  // Residuals around the line, their mean, then their spread.
  std::vector<float> sum_r(axes, 0.0f), rm(axes), srr(axes, 0.0f);
  i = 0;
  for (const Sample& s : sensor) {
    const float t = temps[i++];
    const size_t common = std::min(axes, s.data.size());
    for (size_t k = 0; k < common; ++k) sum_r[k] += s.data[k] - scale[k] * t - bias[k];
  }
  for (size_t k = 0; k < axes; ++k) rm[k] = sum_r[k] / count;
  i = 0;
  for (const Sample& s : sensor) {
    const float t = temps[i++];
    const size_t common = std::min(axes, s.data.size());
    for (size_t k = 0; k < common; ++k) {
      const float d = s.data[k] - scale[k] * t - bias[k] - rm[k];
      srr[k] += d * d;
    }
  }

  std::vector<float> sd_x(axes), sd_r(axes);
  for (size_t k = 0; k < axes; ++k) {
    sd_x[k] = std::sqrt(sxx[k] / below);
    sd_r[k] = std::sqrt(srr[k] / below);
  }
  // Filled only on success; the error returns leave `fit` as it was.
  fit->scale = SampleData(std::move(scale));
  fit->bias = SampleData(std::move(bias));
  fit->sd_x = SampleData(std::move(sd_x));
  fit->sd_r = SampleData(std::move(sd_r));
  return 0;
}

void dropUncorrelatedAxes(const TemperatureFit& fit, SampleData* scale) {
  const size_t axes = std::min({fit.sd_x.size(), fit.sd_r.size(), scale->size()});
  for (size_t k = 0; k < axes; ++k) {
    // Only a strictly larger residual spread clears the slope; equal spreads keep it.
    if (!(fit.sd_r[k] > fit.sd_x[k])) continue;
    yol::log(yol::LOG_WARNING, "%c-axis data does not correlate with temperature", static_cast<char>('X' + k));
    yol::log(yol::LOG_DEBUG, "stdev[%zu] %.10f > %.10f", k, static_cast<double>(fit.sd_r[k]),
             static_cast<double>(fit.sd_x[k]));
    (*scale)[k] = 0.0f;
  }
}

int detectBumpsByTime(const std::list<Sample>& accel, int bsize, float thold) {
  const size_t b = bsize > 0 ? static_cast<size_t>(bsize) : 1;
  // Two full buckets are the least that can be compared: with 50 per bucket, 99 samples are too
  // few and 100 are enough.
  if (accel.size() / 2 < b) {
    yol::log(yol::LOG_WARNING, "Not enough samples to perform bump detection");
    yol::log(yol::LOG_WARNING, "Consider reducing the bucket size (--bump-bsize)");
    return 0;
  }
  const float width = static_cast<float>(b);
  SampleData prev, sum;
  bool first = true;
  size_t in_bucket = 0;
  for (const Sample& s : accel) {
    sum += s.data;
    // Samples left over at the end that do not fill a bucket are not compared.
    if (++in_bucket < b) continue;
    if (!first) {
      const size_t common = std::min(sum.size(), prev.size());
      for (size_t k = 0; k < common; ++k) {
        // Both sums cover `b` samples, so their difference over the width is the difference of the
        // means. Sums of 500 and 501 with a width of 50 give 0.02.
        const float v = (sum[k] - prev[k]) / width;
        if (std::fabs(v) > thold) return bump(v);
      }
    }
    first = false;
    prev = sum;
    sum = SampleData();
    in_bucket = 0;
  }
  return 0;
}

int detectBumpsByTemperature(const std::list<Sample>& accel, const std::vector<float>& temps, float tbrng,
                             float thold) {
  bool any = false;
  float tmin = 0, tmax = 0;
  for (float t : temps) {
    if (!std::isfinite(t)) continue;
    if (!any || t < tmin) tmin = t;
    if (!any || t > tmax) tmax = t;
    any = true;
  }
  // No accelerometer sample with a temperature: nothing to bucket; the fit
  // reports the missing data.
  if (!any || bucketOf(tmax - tmin, tbrng) + 1 < 2) {
    logNoBuckets();
    return 0;
  }

  // Only buckets that hold a sample exist, however small the range.
  struct Bucket {
    SampleData sum;
    size_t count = 0;
  };
  std::map<double, Bucket> buckets;
  auto hint = buckets.end();
  size_t i = 0;
  for (const Sample& s : accel) {
    if (i >= temps.size()) break;
    const float t = temps[i++];
    if (!std::isfinite(t)) continue;
    // The hint is the previous sample's bucket; temperature drifts slowly, so the search usually
    // ends right there. The map's order makes the loop below go from cold to warm.
    hint = buckets.try_emplace(hint, bucketOf(t - tmin, tbrng));
    hint->second.sum += s.data;
    ++hint->second.count;
  }

  SampleData prev;
  bool first = true;
  for (auto& [index, bucket] : buckets) {
    SampleData mean = bucket.sum;
    const float members = static_cast<float>(bucket.count);
    for (size_t k = 0; k < mean.size(); ++k) mean[k] /= members;
    // The log line has three columns, so an axis the mean lacks prints as 0.
    auto shown = [&](size_t k) { return k < mean.size() ? static_cast<double>(mean[k]) : 0.0; };
    yol::log(yol::LOG_DEBUG, "bin %zu mean = %.3f, %.3f, %.3f", printableIndex(index), shown(0), shown(1), shown(2));
    if (!first) {
      const size_t common = std::min(mean.size(), prev.size());
      for (size_t k = 0; k < common; ++k) {
        const float diff = mean[k] - prev[k];
        if (std::fabs(diff) > thold) return bump(diff);
      }
    }
    first = false;
    prev = std::move(mean);
  }
  return 0;
}

}  // namespace imu_thermal
