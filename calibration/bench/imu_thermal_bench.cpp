// Cost of the imu-thermal numeric core over long collections: temperature
// interpolation, the temperature-bucket and time-bucket bump checks and the
// per-axis fit, for 10^5 and 10^6 accelerometer samples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <vector>

#include "imu_thermal_fit.h"

namespace {

// A phone warming by 0.01 degrees a second, accelerometer at 20 Hz with a
// small noise, temperature at 1 Hz.
struct Collection {
  std::list<Sample> accel;
  std::list<Sample> temperature;
};

// Sample i lies at i / 20 seconds, so n = 100000 spans 5000 s and the temperature climbs from 25
// to 75 degrees. The fixed seed gives every run the same data.
Collection Warming(int64_t n) {
  Collection c;
  uint64_t state = 0x2545f4914f6cdd1dULL;
  auto noise = [&state] {
    // The xorshift state must start non-zero, since zero would map to itself and the noise would
    // be constant.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 24 bits give a fraction in [0, 1), which becomes noise of about plus or minus 0.001.
    return static_cast<float>(static_cast<double>(state >> 40) / static_cast<double>(1ULL << 24) - 0.5) * 0.002f;
  };
  const double seconds = static_cast<double>(n) / 20.0;
  // Running from 0 to one second past the end keeps every accelerometer time between two
  // temperature samples: for n = 100000 they reach 5001 s.
  for (int64_t i = 0; i <= static_cast<int64_t>(seconds) + 1; ++i) {
    double t = static_cast<double>(i);
    c.temperature.push_back(Sample{t, SampleData({static_cast<float>(25.0 + 0.01 * t)})});
  }
  for (int64_t i = 1; i <= n; ++i) {
    double t = static_cast<double>(i) / 20.0;
    float rise = static_cast<float>(0.01 * t);
    c.accel.push_back(Sample{t, SampleData({0.1f + 0.01f * rise + noise(), 0.2f - 0.02f * rise + noise(),
                                            9.8f + 0.03f * rise + noise()})});
  }
  return c;
}

void BM_FitAndBumpDetection(benchmark::State& state) {
  const Collection source = Warming(state.range(0));
  for (auto _ : state) {
    // interpolateTemperature gets a mutable list, so each iteration works on a fresh copy, made
    // while the clock is stopped.
    state.PauseTiming();
    std::list<Sample> accel = source.accel;
    std::vector<float> temps;
    state.ResumeTiming();
    imu_thermal::interpolateTemperature(&accel, source.temperature, &temps);
    int bumps = imu_thermal::detectBumpsByTemperature(accel, temps, 0.1f, 0.01f);
    imu_thermal::TemperatureFit fit;
    int rc = imu_thermal::fitTemperatureLine(accel, temps, &fit);
    SampleData scale = fit.scale;
    imu_thermal::dropUncorrelatedAxes(fit, &scale);
    if (bumps != 0 || rc != 0) state.SkipWithError("the warming collection did not fit");
    benchmark::DoNotOptimize(scale);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FitAndBumpDetection)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_BumpDetectionByTime(benchmark::State& state) {
  const Collection source = Warming(state.range(0));
  // This check reads the source list directly, so no copy has to be kept out of the timing.
  for (auto _ : state) benchmark::DoNotOptimize(imu_thermal::detectBumpsByTime(source.accel, 50, 0.01f));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BumpDetectionByTime)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
