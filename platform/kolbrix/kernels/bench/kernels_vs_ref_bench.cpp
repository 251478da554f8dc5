// The emulated DSP's kernels beside the benchmark's reference kernels on
// the 1920x1080 benchmark image. Each pair is first compared bit for bit
// (inside the border); a mismatch stops that pair with an error.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

#include "benchmark_ref.h"
#include "dsp_kernels.h"

namespace {

constexpr int kW = 1920, kH = 1080;
// Three rows of three coefficients, each padded with a zero to four bytes.
const int8_t kMask[12] = {1, -4, 7, 0, 2, -5, 8, 0, 3, -6, 9, 0};

// Fills the image once and shares it. The generator starts from a fixed value, so each run sees
// the same pixels, and the static vector keeps the pointers held by the kernel lambdas valid.
const std::vector<uint8_t>& Source() {
  static const std::vector<uint8_t> src = [] {
    std::vector<uint8_t> s(size_t(kW) * kH);
    uint32_t z = 0xABCD4321u;
    for (auto& b : s) {
      // Multiply-with-carry: the low half is multiplied and the high half added as carry. The
      // first step gives 17185 * 36969 + 43981 = 635356246, whose low byte is 86, the first pixel.
      z = (z & 0xFFFFu) * 36969u + (z >> 16);
      b = static_cast<uint8_t>(z);
    }
    return s;
  }();
  return src;
}

// Two implementations of one kernel. Both write a buffer of out_bytes, and the number of rows is
// out_bytes divided by row_bytes.
struct Pair {
  const char* name;
  size_t out_bytes;
  int border;  // rows and columns (of bytes) left out of the comparison
  int row_bytes;
  std::function<void(uint8_t*)> dsp, ref;
};

std::vector<Pair> Pairs() {
  const uint8_t* s = Source().data();
  // The two integrate functions differ in the signedness of their output pointer, but the results
  // are compared as bytes.
  auto i32 = [](uint8_t* p) { return reinterpret_cast<int32_t*>(p); };
  auto u32 = [](uint8_t* p) { return reinterpret_cast<uint32_t*>(p); };
  return {
      {"conv3x3", size_t(kW) * kH, 1, kW, [=](uint8_t* d) { dspk::Conv3x3(s, kW, kW, kH, kMask, 4, d, kW); },
       [=](uint8_t* d) { conv3x3_ref(s, kW, kW, kH, kMask, 4, d, kW); }},
      {"dilate3x3", size_t(kW) * kH, 1, kW, [=](uint8_t* d) { dspk::Dilate3x3(s, kW, kW, kH, d, kW); },
       [=](uint8_t* d) { dilate3x3_ref(s, kW, kW, kH, d, kW); }},
      {"dilate5x5", size_t(kW) * kH, 2, kW, [=](uint8_t* d) { dspk::Dilate5x5(s, kW, kW, kH, d, kW); },
       [=](uint8_t* d) { dilate5x5_ref(s, kW, kW, kH, d, kW); }},
      {"gaussian7x7", size_t(kW) * kH, 3, kW, [=](uint8_t* d) { dspk::Gaussian7x7(s, kW, kH, kW, d, kW); },
       [=](uint8_t* d) { gaussian7x7_ref(s, kW, kH, kW, d, kW); }},
      {"integrate", size_t(kW) * kH * 4, 0, kW * 4, [=](uint8_t* d) { dspk::Integrate(s, kW, kW, kH, u32(d), kW * 4); },
       [=](uint8_t* d) { integrate_ref(s, kW, kW, kH, i32(d), kW * 4); }},
      {"epsilon", size_t(kW) * kH, 4, kW, [=](uint8_t* d) { dspk::Epsilon(s, kW, kW, kH, 16, d); },
       [=](uint8_t* d) { epsilon_ref(s, kW, kW, kH, 16, d); }},
      {"bilateral", size_t(kW) * kH, 4, kW, [=](uint8_t* d) { dspk::Bilateral9x9(s, kW, kW, kH, d); },
       [=](uint8_t* d) { bilateral_ref(s, kW, kW, kH, d); }},
      {"sobel3x3", size_t(kW) * kH, 1, kW, [=](uint8_t* d) { dspk::Sobel3x3(s, kW, kW, kH, d); },
       [=](uint8_t* d) { sobel3x3_ref(s, kW, kW, kH, d); }},
      {"fast9", 40000, 0, 40000,
       [=](uint8_t* d) {
         int32_t n = 0;
         dspk::Fast9(s, kW, kW, kH, 50, 3, reinterpret_cast<int16_t*>(d), 5000, &n);
         // Byte 39996 starts the last four of the 40000, so a differing corner count is caught as
         // a mismatch too.
         std::memcpy(d + 20000 * 2 - 4, &n, 4);  // the count rides in the last slot
       },
       [=](uint8_t* d) {
         int32_t n = 0;
         fast9_ref(s, kW, kW, kH, 50, 3, reinterpret_cast<int16_t*>(d), 5000, &n);
         std::memcpy(d + 20000 * 2 - 4, &n, 4);
       }},
      {"fft", size_t(1024) * 8192, 0, 8192, [=](uint8_t* d) { dspk::Fft1024(s, reinterpret_cast<int32_t*>(d)); },
       [=](uint8_t* d) { fft1024_ref(s, reinterpret_cast<int32_t*>(d)); }},
      {"gather", 128 * 77, 0, 128 * 77, [=](uint8_t* d) { dspk::Gather(s, d, kW, kH, 77, 24, 14); },
       [=](uint8_t* d) { gather_ref(s, d, kW, kH, 77, 24, 14); }},
      {"scatter", size_t(kW) * kH, 0, kW, [=](uint8_t* d) { dspk::Scatter(s, d, kW, kH, 77, 24, 14); },
       [=](uint8_t* d) { scatter_ref(s, d, kW, kH, 77, 24, 14); }},
  };
}

// Both buffers start as zeros, so bytes that neither kernel writes compare equal. For conv3x3,
// 2073600 bytes over 1920 per row give 1080 rows, and a border of 1 leaves rows 1 to 1078 and
// columns 1 to 1918. The result counts bytes, not pixels.
long Mismatches(const Pair& p) {
  std::vector<uint8_t> a(p.out_bytes, 0), b(p.out_bytes, 0);
  p.dsp(a.data());
  p.ref(b.data());
  int rows = static_cast<int>(p.out_bytes / static_cast<size_t>(p.row_bytes));
  long bad = 0;
  for (int y = p.border; y < rows - p.border; ++y)
    for (int x = p.border; x < p.row_bytes - p.border; ++x)
      bad += a[size_t(y) * p.row_bytes + x] != b[size_t(y) * p.row_bytes + x];
  return bad;
}

// index refers to the order of Pairs(), which is the same here as at registration. The comparison
// runs before the timed loop, so it does not count towards the measured time.
void Run(benchmark::State& state, size_t index, bool dsp) {
  static const std::vector<Pair> pairs = Pairs();
  const Pair& p = pairs[index];
  if (long bad = Mismatches(p)) {
    state.SkipWithError((std::string(p.name) + ": " + std::to_string(bad) + " elements differ").c_str());
    return;
  }
  std::vector<uint8_t> out(p.out_bytes, 0);
  for (auto _ : state) {
    (dsp ? p.dsp : p.ref)(out.data());
    // Makes the compiler treat the output as read, so the kernel's writes cannot be dropped.
    benchmark::ClobberMemory();
  }
}

// Initialising this constant registers the benchmarks before main starts, two for each pair. The
// lambdas capture the index by value because the local vector is gone by the time they run.
const int kRegistered = [] {
  std::vector<Pair> pairs = Pairs();
  for (size_t i = 0; i < pairs.size(); ++i) {
    benchmark::RegisterBenchmark((std::string(pairs[i].name) + "/dsp").c_str(), [i](benchmark::State& s) {
      Run(s, i, true);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(pairs[i].name) + "/reference").c_str(), [i](benchmark::State& s) {
      Run(s, i, false);
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
