/*
 * Changes a sample in place by adding temperature drift, noise and timed steps. ApplyThermal works
 * out the phone's rise once per sample, then applies it to the values already there and to the raw
 * values it appends behind them. No state is kept between calls, so equal inputs give equal
 * output, noise included.
 */
#include "thermal_model.h"

namespace yolsim {

namespace {

// A SplitMix64 step: neighbouring times or indexes come out unrelated, so the noise shows no
// pattern.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Uniform in [-amplitude, amplitude], fixed by sensor, time and value index.
float Noise(const Sensor& sensor, int64_t now_ns, uint64_t index, float amplitude) {
  // Negated so that a NaN amplitude gives no noise either.
  if (!(amplitude > 0)) return 0.0f;
  uint64_t h = Mix(sensor.uid_low() ^ Mix(sensor.uid_high() ^ Mix(static_cast<uint64_t>(now_ns) ^ Mix(index))));
  double unit = static_cast<double>(h >> 11) / static_cast<double>(1ULL << 53);  // [0, 1)
  return static_cast<float>((unit * 2.0 - 1.0) * amplitude);
}

float Steps(const ThermalResponse& thermal, double t_s, int index) {
  float total = 0.0f;
  for (const auto& bump : thermal.bump())
    if (t_s >= bump.time_s() && index < bump.step_size()) total += bump.step(index);
  return total;
}

}  // namespace

float WarmingRise(const Warming& warming, double t_s) {
  const auto& points = warming.point();
  if (points.empty()) return 0.0f;
  if (t_s <= points[0].time_s()) return points[0].rise();
  for (int i = 1; i < points.size(); ++i) {
    const WarmingPoint& a = points[i - 1];
    const WarmingPoint& b = points[i];
    if (t_s > b.time_s()) continue;
    double span = b.time_s() - a.time_s();
    if (!(span > 0)) return b.rise();
    // With points (0 s, 0) and (100 s, 5), t_s 40 gives f 0.4 and a rise of 2.
    double f = (t_s - a.time_s()) / span;
    return static_cast<float>(a.rise() + f * (static_cast<double>(b.rise()) - a.rise()));
  }
  return points[points.size() - 1].rise();
}

void ApplyThermal(const Warming& warming, const Sensor& sensor, int64_t now_ns, sns_std_sensor_event* event) {
  const ThermalResponse& thermal = sensor.thermal();
  double t_s = static_cast<double>(now_ns) / 1e9;
  float rise = WarmingRise(warming, t_s);
  // Taken before raw values are appended. It also offsets their noise index: after 3 delivered
  // values, raw axis 0 draws noise 3, not a copy of noise 0.
  int delivered = event->data_size();
  for (int k = 0; k < delivered; ++k) {
    float slope = k < thermal.slope_size() ? thermal.slope(k) : 0.0f;
    float v = event->data(k) + slope * rise + Noise(sensor, now_ns, static_cast<uint64_t>(k), thermal.noise()) +
              Steps(thermal, t_s, k);
    event->set_data(k, v);
  }
  if (thermal.raw_base_size() == 0) return;
  if (thermal.raw_until_s() > 0 && t_s >= thermal.raw_until_s()) return;
  for (int k = 0; k < thermal.raw_base_size(); ++k) {
    float slope = k < thermal.raw_slope_size() ? thermal.raw_slope(k) : 0.0f;
    float v = thermal.raw_base(k) + slope * rise +
              Noise(sensor, now_ns, static_cast<uint64_t>(delivered + k), thermal.noise()) + Steps(thermal, t_s, k);
    event->add_data(v);
  }
}

}  // namespace yolsim
