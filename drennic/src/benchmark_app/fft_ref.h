// Building blocks of the fixed-point FFT reference, exposed for tests and
// for the comparison benchmark.
#ifndef DRENNIC_BENCHMARK_APP_FFT_REF_H_
#define DRENNIC_BENCHMARK_APP_FFT_REF_H_

#include <cstddef>
#include <cstdint>

// Complex sample: real part first in memory.
struct cint32 {
  int32_t re;
  int32_t im;
};

// Twiddle factor: value / 32768, real part in the low half of the word.
struct twiddle16 {
  int16_t re;
  int16_t im;
};

constexpr int kWtwiddlesSize = 3072;
constexpr int kWtwiddles2Size = 1025;

// Tables, built once on first use.
const twiddle16 *Wtwiddles();
const twiddle16 *Wtwiddles2();

// x * w / 32768, each of the four products rounded on its own.
cint32 L_cmult32x16(cint32 x, twiddle16 w);
void Radix4BTFLYqv3sc32(cint32 *X);
void Radix4BTFLYsc32(cint32 *X);
// N = 2 or a power of two from 4 to 4096; x and y must not overlap.
void fft32x16(const cint32 *x, int N, cint32 *y);
// Turns the N/2-point transform in p[0..N/2-1] of z[n] = x[2n] + j x[2n+1]
// into the N-point transform of the real x; N a power of two, 4 to 4096.
void lastButterfly(cint32 *p, int N);

// Where fft1024_ref gets its two buffers; tests supply failing ones.
struct fft_allocator {
  void *(*alloc)(size_t alignment, size_t size);
  void (*release)(void *p);
};
int fft1024_ref_with(const uint8_t *src, int32_t *dst, const fft_allocator &allocator);

#endif  // DRENNIC_BENCHMARK_APP_FFT_REF_H_
