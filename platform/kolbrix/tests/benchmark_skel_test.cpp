// The compute DSP's benchmark interface through the client stubs: what the
// packed call carries reaches the DSP's own kernels, the border holds the
// DSP's pattern, the DSP time moves the simulated clock, and the scripted
// faults spoil exactly what they name.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "dsp_kernels.h"
#include "kolbrix/remote.h"
#include "kolbrix/tolvak.h"
#include "remote_stubs.h"
#include "testkit/device.h"

namespace kolbrix {
// Checks the benchmark calls by running the same dspk kernels directly on the same pixels and
// comparing the results. For each test the fixture sets the search path and resets the library,
// then SetUp opens a handle and allocates shared source and destination buffers. Describe adds
// fault scripts to the device description and resets the library again, so a test that uses it
// opens a new handle before calling.
void ResetForTests();
}

namespace {

const char kUri[] = "file:///libbenchmark_skel.so?benchmark_skel_handle_invoke&_modver=1.0&_dom=cdsp";
constexpr int kW = 64, kH = 40;

long long NowUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000000LL + tv.tv_usec;
}

class BenchmarkSkel : public ::testing::Test {
 protected:
  BenchmarkSkel() : dev_(true) {
    setenv("ADSP_LIBRARY_PATH", "/vendor/lib/trobe/adsp/tests", 1);
    kolbrix::ResetForTests();
  }
  ~BenchmarkSkel() override {
    tolvak_free(src_);
    tolvak_free(dst_);
    unsetenv("ADSP_LIBRARY_PATH");
  }
  void Describe(const std::string& extra) {
    dev_.Write("/sim/dsp.textproto", dev_.Read("/sim/dsp.textproto") + extra);
    kolbrix::ResetForTests();
  }
  void SetUp() override {
    ASSERT_EQ(benchmark_open(kUri, &h_), 0);
    src_ = static_cast<uint8_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, kW * kH));
    // Four bytes per pixel make 10240 bytes, room for the 2560-byte image as well as for the 200
    // 16-bit corner values.
    dst_ = static_cast<uint8_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, kW * kH * 4));
    std::mt19937 rng(5);
    for (int i = 0; i < kW * kH; ++i) src_[i] = static_cast<uint8_t>(rng());
  }
  int Dilate(int32_t* usec) {
    int32_t unused = 0;
    return benchmark_dilate3x3(h_, src_, kW * kH, kW, kW, kH, dst_, kW * kH, kW, 1, 0, usec, &unused);
  }

  testkit::Device dev_;
  remote_handle64 h_ = 0;
  uint8_t* src_ = nullptr;
  uint8_t* dst_ = nullptr;
};

TEST_F(BenchmarkSkel, KernelResultBorderPatternAndDspTime) {
  std::vector<uint8_t> want(kW * kH, 0);
  dspk::Dilate3x3(src_, kW, kW, kH, want.data(), kW);
  int32_t usec = -1;
  long long t0 = NowUs();
  ASSERT_EQ(Dilate(&usec), 0);
  long long elapsed = NowUs() - t0;
  EXPECT_GT(usec, 0);
  EXPECT_GE(elapsed, usec);  // the clock moved on by at least the DSP's time
  // want is compared only in the interior; the one-pixel frame must hold 0xB7 instead.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      bool border = y == 0 || y == kH - 1 || x == 0 || x == kW - 1;
      ASSERT_EQ(dst_[y * kW + x], border ? 0xB7 : want[y * kW + x]) << y << "," << x;
    }
  // A claim beyond the buffers is refused.
  int32_t unused = 0;
  // 41 rows of 64 bytes need 2624 bytes, but both buffers are passed with a length of 2560.
  EXPECT_EQ(benchmark_dilate3x3(h_, src_, kW * kH, kW, kW, kH + 1, dst_, kW * kH, kW, 1, 0, &usec, &unused),
            RZT_EBADPARM);
  EXPECT_EQ(benchmark_setClocks(h_, 6, 100, 0, 1), 0);
}

TEST_F(BenchmarkSkel, CornersAndTheirCount) {
  std::vector<int16_t> want(2 * 100, 0);
  int32_t n_want = 0;
  dspk::Fast9(src_, kW, kW, kH, 20, 3, want.data(), 100, &n_want);
  ASSERT_GT(n_want, 1);
  std::vector<int16_t> got(2 * 100, 0);
  int16_t* corners = reinterpret_cast<int16_t*>(dst_);
  int32_t n = 0, usec = 0, unused = 0;
  ASSERT_EQ(benchmark_fast9(h_, src_, kW * kH, kW, kW, kH, 20, 3, corners, 200, 100, 1, 0, &n, &usec, &unused), 0);
  EXPECT_EQ(n, n_want);
  for (int i = 0; i < 2 * n; ++i) ASSERT_EQ(corners[i], want[i]) << i;
}

TEST_F(BenchmarkSkel, ScriptedFaults) {
  // The call numbers count dilate3x3 calls after the reset: the first gets a flipped byte, the
  // second returns 39. The fast9 fault names no call.
  Describe(
      "fault { interface: \"benchmark\" method: \"dilate3x3\" call: 1 flip_byte: 100 }\n"
      "fault { interface: \"benchmark\" method: \"dilate3x3\" call: 2 result: 39 }\n"
      "fault { interface: \"benchmark\" method: \"fast9\" corrupt: true }\n");
  ASSERT_EQ(benchmark_open(kUri, &h_), 0);
  std::vector<uint8_t> want(kW * kH, 0);
  dspk::Dilate3x3(src_, kW, kW, kH, want.data(), kW);
  int32_t usec = 0;
  ASSERT_EQ(Dilate(&usec), 0);
  // Byte 100 is row 1, column 36 (64 + 36), in the interior, so the reference value applies; the
  // fault inverts all 8 bits. Its neighbour shows that nothing spills over.
  EXPECT_EQ(dst_[100], static_cast<uint8_t>(want[100] ^ 0xFF));
  EXPECT_EQ(dst_[101], want[101]);
  EXPECT_EQ(Dilate(&usec), 39);
  int32_t n = 0, n_want = 0, unused = 0;
  std::vector<int16_t> ref(200);
  dspk::Fast9(src_, kW, kW, kH, 20, 3, ref.data(), 100, &n_want);
  ASSERT_EQ(benchmark_fast9(h_, src_, kW * kH, kW, kW, kH, 20, 3, reinterpret_cast<int16_t*>(dst_), 200, 100, 1, 0, &n,
                            &usec, &unused),
            0);
  // The corruption shows in the count's lowest bit: 8 corners would be reported as 9.
  EXPECT_EQ(n, n_want ^ 1);
  // The transform wants a whole 1024x1024 image.
  int32_t out[4];
  EXPECT_EQ(benchmark_fft1024(h_, src_, kW * kH, out, 4, 1, 0, &usec, &unused), RZT_EBADPARM);
}

TEST_F(BenchmarkSkel, TransformOfAnImpulse) {
  uint8_t* img = static_cast<uint8_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, 1 << 20));
  // 1024 * 1024 points with a real and an imaginary 32-bit part take 8 MiB, passed below as 2 <<
  // 20 integers.
  int32_t* out = static_cast<int32_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, 8 << 20));
  std::fill(img, img + (1 << 20), 0);
  // A single nonzero pixel at the origin has the same transform value at all frequencies, so each
  // sampled point must match: 255 * 8 = 2040.
  img[0] = 255;
  int32_t usec = 0, unused = 0;
  ASSERT_EQ(benchmark_fft1024(h_, img, 1 << 20, out, 2 << 20, 1, 0, &usec, &unused), 0);
  // (2040, 0) everywhere: real parts first in each row, then imaginary ones.
  for (int r : {0, 1, 513, 1023})
    for (int k : {0, 1, 511, 1023}) {
      // Each row spans 2048 integers: row 1, column 1 has its real part at 2049 and its imaginary
      // part at 3073.
      EXPECT_EQ(out[r * 2048 + k], 2040) << r << "," << k;
      EXPECT_EQ(out[r * 2048 + 1024 + k], 0) << r << "," << k;
    }
  tolvak_free(img);
  tolvak_free(out);
}

TEST_F(BenchmarkSkel, SleepingMovesTheSimulatedClock) {
  long long t0 = NowUs();
  EXPECT_EQ(usleep(33333), 0);
  // Exact equality holds only because the clock is simulated; a real sleep could overrun.
  EXPECT_EQ(NowUs() - t0, 33333);
}

}  // namespace
