// Times every reference kernel on the benchmark's 1920 x 1080 source image
// (the FFT on 1024 x 1024), single-threaded, beside the nearest OpenCV and
// FFTW routines when those are installed. Pairs share a name after the
// "ref/", "opencv/" or "fftw/" prefix.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "benchmark_ref.h"

#ifdef HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// Registers one timing function per kernel or library routine and lets Google Benchmark choose and
// repeat them. The BENCHMARK lines run during static initialization, so the list is complete
// before main parses the flags. The functions draw their input from one cached image, and most
// reference kernels write into buffers that are shared by element type and outlive a single
// benchmark. Setup belongs before the timing loop, since what stands inside it is measured.
constexpr int kW = 1920, kH = 1080, kFft = 1024;
// Three rows of four with the fourth entry unused. The used entries sum to 15, and the shift of 4
// divides by 16, so a flat area keeps about 15/16 of its value.
const int8_t kMask[12] = {1, -4, 7, 0, 2, -5, 8, 0, 3, -6, 9, 0};

// The image is generated on the first call and kept for the whole run, so pointers into it stay
// valid.
const std::vector<uint8_t> &Source() {
  static const std::vector<uint8_t> src = [] {
    std::vector<uint8_t> s(kW * kH);
    generate_source_image(s.data(), kW, kH);
    return s;
  }();
  return src;
}

// There is one vector per element type, not per caller. It grows but never shrinks and keeps old
// contents: after a request for 2073600 bytes, one for 9856 returns the same vector, still 2073600
// long. Two live uint8_t buffers in one function would therefore be the same memory.
template <typename T>
std::vector<T> &Buffer(size_t n) {
  static std::vector<T> buf;
  if (buf.size() < n) buf.resize(n);
  return buf;
}

void BM_conv3x3(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(kW * kH);
  for (auto _ : st) {
    conv3x3_ref(Source().data(), kW, kW, kH, kMask, 4, d.data(), kW);
    // Makes the compiler treat memory as read and changed here, so the kernel's stores are not
    // optimized away. The other loops use it for the same reason.
    benchmark::ClobberMemory();
  }
}
void BM_dilate3x3(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(kW * kH);
  for (auto _ : st) {
    dilate3x3_ref(Source().data(), kW, kW, kH, d.data(), kW);
    benchmark::ClobberMemory();
  }
}
void BM_dilate5x5(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(kW * kH);
  for (auto _ : st) {
    dilate5x5_ref(Source().data(), kW, kW, kH, d.data(), kW);
    benchmark::ClobberMemory();
  }
}
void BM_gaussian7x7(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(kW * kH);
  for (auto _ : st) {
    gaussian7x7_ref(Source().data(), kW, kH, kW, d.data(), kW);
    benchmark::ClobberMemory();
  }
}
void BM_integrate(benchmark::State &st) {
  auto &d = Buffer<int32_t>(kW * kH);
  for (auto _ : st) {
    // The stride is in bytes, hence 4 * kW for 32-bit elements. The largest possible sum, 1920 *
    // 1080 * 255 = 528768000, fits a signed 32-bit value.
    integrate_ref(Source().data(), kW, kW, kH, d.data(), 4 * kW);
    benchmark::ClobberMemory();
  }
}
void BM_epsilon(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(kW * kH);
  for (auto _ : st) {
    epsilon_ref(Source().data(), kW, kW, kH, 16, d.data());
    benchmark::ClobberMemory();
  }
}
void BM_bilateral(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(kW * kH);
  for (auto _ : st) {
    bilateral_ref(Source().data(), kW, kW, kH, d.data());
    benchmark::ClobberMemory();
  }
}
void BM_sobel3x3(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(kW * kH);
  for (auto _ : st) {
    sobel3x3_ref(Source().data(), kW, kW, kH, d.data());
    benchmark::ClobberMemory();
  }
}
// The benchmark's own call stops at 5000 corners; the full scan is what
// OpenCV's detector does.
void BM_fast9(benchmark::State &st) {
  const int32_t limit = static_cast<int32_t>(st.range(0));
  // Two values, x and y, per corner. With the limit at kW * kH the list cannot fill up, because a
  // pixel yields at most one corner.
  auto &d = Buffer<int16_t>(2 * static_cast<size_t>(limit));
  int32_t count = 0;
  for (auto _ : st) {
    fast9_ref(Source().data(), kW, kW, kH, 50, 3, d.data(), limit, &count);
    benchmark::ClobberMemory();
  }
  st.counters["corners"] = count;
}
void BM_fft1024(benchmark::State &st) {
  // 1024 rows of 2048 values, real parts then imaginary. The input is the first 1048576 bytes of
  // the source read with stride 1024, so its rows do not line up with those of the 1920-wide
  // image.
  auto &d = Buffer<int32_t>(kFft * 2 * kFft);
  for (auto _ : st) {
    if (fft1024_ref(Source().data(), d.data()) != 0) st.SkipWithError("allocation failed");
    benchmark::ClobberMemory();
  }
}
void BM_gather(benchmark::State &st) {
  auto &d = Buffer<uint8_t>(77 * 128);
  for (auto _ : st) {
    // The last block, i = 76, starts at column 1824 and row 1064 and ends inside the image, so
    // with these steps no block wraps or is pulled in.
    gather_ref(Source().data(), d.data(), kW, kH, 77, 24, 14);
    benchmark::ClobberMemory();
  }
}
void BM_scatter(benchmark::State &st) {
  auto &blocks = Buffer<uint8_t>(77 * 128);
  // A vector of its own, because Buffer<uint8_t> would hand back the memory that blocks already
  // occupies.
  std::vector<uint8_t> d(kW * kH);
  for (auto _ : st) {
    // Clearing the 2073600 bytes is part of the measured time.
    std::fill(d.begin(), d.end(), 0);
    scatter_ref(blocks.data(), d.data(), kW, kH, 77, 24, 14);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_conv3x3)->Name("ref/conv3x3")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dilate3x3)->Name("ref/dilate3x3")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dilate5x5)->Name("ref/dilate5x5")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gaussian7x7)->Name("ref/gaussian7x7")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_integrate)->Name("ref/integrate")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_epsilon)->Name("ref/epsilon")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bilateral)->Name("ref/bilateral")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sobel3x3)->Name("ref/sobel3x3")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fast9)->Name("ref/fast9_limit5000")->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fast9)->Name("ref/fast9")->Arg(kW *kH)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fft1024)->Name("ref/fft1024")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gather)->Name("ref/gather")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scatter)->Name("ref/scatter")->Unit(benchmark::kMicrosecond);

#ifdef HAVE_OPENCV
const cv::Mat &CvSource() {
  // Wraps the cached image without copying or owning it. The constructor wants a non-const
  // pointer, so the cast is sound only while the benchmarks just read from this Mat.
  static const cv::Mat m(kH, kW, CV_8UC1, const_cast<uint8_t *>(Source().data()));
  return m;
}

void CV_conv3x3(benchmark::State &st) {
  cv::Mat k(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) k.at<float>(r, c) = kMask[4 * r + c] / 16.0f;
  cv::Mat d;
  for (auto _ : st) cv::filter2D(CvSource(), d, CV_8U, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}
void CV_dilate(benchmark::State &st) {
  const int n = static_cast<int>(st.range(0));
  const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(n, n));
  cv::Mat d;
  for (auto _ : st) cv::dilate(CvSource(), d, k);
}
void CV_gaussian7x7(benchmark::State &st) {
  cv::Mat d;
  // Sigma 0 makes OpenCV derive it from the kernel size.
  for (auto _ : st) cv::GaussianBlur(CvSource(), d, cv::Size(7, 7), 0);
}
void CV_integrate(benchmark::State &st) {
  cv::Mat d;
  // OpenCV adds a leading row and column of zeros, so this output is 1921 x 1081.
  for (auto _ : st) cv::integral(CvSource(), d, CV_32S);
}
// Same sigmas as the fixed tables: range exp(-(k/256)^2 / 0.08), spatial
// falling to 193/255 at distance 4.
void CV_bilateral(benchmark::State &st) {
  cv::Mat d;
  // 51.2 is 0.2 * 256, from 2 * 0.2^2 = 0.08. For 5.36, exp(-16 / (2 * 5.36^2)) is about 0.757,
  // which is 193/255.
  for (auto _ : st) cv::bilateralFilter(CvSource(), d, 9, 51.2, 5.36);
}
// Both gradients and their saturated absolute sum, as the reference does.
void CV_sobel3x3(benchmark::State &st) {
  cv::Mat gx, gy, ax, ay, d;
  for (auto _ : st) {
    // Gradients of 8-bit data reach 1020 either way, so they need 16 bits. The later steps
    // saturate: 200 + 100 gives 255.
    cv::Sobel(CvSource(), gx, CV_16S, 1, 0, 3);
    cv::Sobel(CvSource(), gy, CV_16S, 0, 1, 3);
    cv::convertScaleAbs(gx, ax);
    cv::convertScaleAbs(gy, ay);
    cv::add(ax, ay, d);
  }
}
void CV_fast9(benchmark::State &st) {
  std::vector<cv::KeyPoint> kp;
  // The false turns non-maximum suppression off, so neighbouring corners all stay in the count.
  for (auto _ : st) cv::FAST(CvSource(), kp, 50, false, cv::FastFeatureDetector::TYPE_9_16);
  st.counters["corners"] = static_cast<double>(kp.size());
}

BENCHMARK(CV_conv3x3)->Name("opencv/conv3x3")->Unit(benchmark::kMillisecond);
BENCHMARK(CV_dilate)->Name("opencv/dilate3x3")->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(CV_dilate)->Name("opencv/dilate5x5")->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(CV_gaussian7x7)->Name("opencv/gaussian7x7")->Unit(benchmark::kMillisecond);
BENCHMARK(CV_integrate)->Name("opencv/integrate")->Unit(benchmark::kMillisecond);
BENCHMARK(CV_bilateral)->Name("opencv/bilateral")->Unit(benchmark::kMillisecond);
BENCHMARK(CV_sobel3x3)->Name("opencv/sobel3x3")->Unit(benchmark::kMillisecond);
BENCHMARK(CV_fast9)->Name("opencv/fast9")->Unit(benchmark::kMillisecond);
#endif

#ifdef HAVE_FFTW
// Real-to-complex 2-D transform in single precision, planned once.
void FFTW_fft1024(benchmark::State &st) {
  float *in = fftwf_alloc_real(kFft * kFft);
  // A real input gives a symmetric spectrum, so FFTW stores only 513 of the 1024 columns.
  fftwf_complex *out = fftwf_alloc_complex(kFft * (kFft / 2 + 1));
  const fftwf_plan plan = fftwf_plan_dft_r2c_2d(kFft, kFft, in, out, FFTW_MEASURE);
  // Filled after planning because FFTW_MEASURE overwrites both arrays while it tries out plans.
  for (int i = 0; i < kFft * kFft; ++i) in[i] = 8.0f * Source()[i];
  for (auto _ : st) {
    fftwf_execute(plan);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(out);
  fftwf_free(in);
}
BENCHMARK(FFTW_fft1024)->Name("fftw/fft1024")->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char **argv) {
#ifdef HAVE_OPENCV
  cv::setNumThreads(0);  // single-threaded, like the reference
#endif
  // Removes the flags it knows from argv, so whatever is left over is an error and ends the
  // program before anything is timed.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
