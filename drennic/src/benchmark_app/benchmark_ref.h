// Application-processor reference kernels of the DSP benchmark.
//
// The benchmark compares the DSP's output with these bit for bit, so the
// integer arithmetic here (widths, rounding, saturation, tables, and which
// elements are written) is the contract; faster forms must stay exact.
// Images are row-major unsigned 8-bit, strides in bytes.
#ifndef DRENNIC_BENCHMARK_APP_BENCHMARK_REF_H_
#define DRENNIC_BENCHMARK_APP_BENCHMARK_REF_H_

#include <cstdint>

// Benchmark source image: H rows of W bytes (stride W) from the
// multiply-with-carry sequence seeded with 0xABCD4321.
void generate_source_image(uint8_t *src, int32_t width, int32_t height);

// Filters. Each writes only the elements inside its window's border and
// nothing at all when the image is smaller than the window.

// mask: 3 rows of 4 signed entries, the 4th of each row unused; shift 0..31.
void conv3x3_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, const int8_t *mask,
                 int32_t shift, uint8_t *dst, int32_t dstStride);
void dilate3x3_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, uint8_t *dst,
                   int32_t dstStride);
void dilate5x5_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, uint8_t *dst,
                   int32_t dstStride);
void gaussian7x7_ref(const uint8_t *src, int32_t width, int32_t height, int32_t srcStride, uint8_t *dst,
                     int32_t dstStride);
// Signed 32-bit integral image; dstStride is in bytes (a multiple of 4).
void integrate_ref(const uint8_t *src, int32_t srcStride, int32_t width, int32_t height, int32_t *dst,
                   int32_t dstStride);
// Destination shares the source stride.
void epsilon_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, int32_t threshold, uint8_t *dst);
void bilateral_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, uint8_t *dst);
void sobel3x3_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, uint8_t *dst);

// 16 x 8 blocks: block i sits at column (colStep * i) mod stride and row
// (rowStep * i) mod height, pulled in so that it lies inside the image.
// gather copies each block to bytes 128 i .. 128 i + 127 of blocks; scatter
// copies them back in block order (later blocks win where they overlap).
void gather_ref(const uint8_t *src, uint8_t *blocks, int32_t stride, int32_t height, int32_t blockCount,
                int32_t colStep, int32_t rowStep);
void scatter_ref(const uint8_t *blocks, uint8_t *dst, int32_t stride, int32_t height, int32_t blockCount,
                 int32_t colStep, int32_t rowStep);

// FAST-9 corners: (x, y) pairs of signed 16-bit values in raster order, at
// most maxCorners of them; *count receives how many were written.
void fast9_ref(const uint8_t *src, int32_t stride, int32_t width, int32_t height, int32_t barrier, int32_t border,
               int16_t *corners, int32_t maxCorners, int32_t *count);

// Fixed-point 2-D FFT of a 1024 x 1024 image (stride 1024). dst: 1024 rows of
// 2048 signed 32-bit values, the 1024 real parts then the 1024 imaginary
// parts. Returns 0, or -5 when a working buffer cannot be obtained.
int fft1024_ref(const uint8_t *src, int32_t *dst);

#endif  // DRENNIC_BENCHMARK_APP_BENCHMARK_REF_H_
