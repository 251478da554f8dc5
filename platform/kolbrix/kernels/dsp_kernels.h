#pragma once
// Image kernels of the emulated compute DSP, written for that DSP alone:
// every parameter comes from the call, pixels are 8-bit unsigned, strides
// are in bytes. Each writes only the elements inside its border.
#include <cstddef>
#include <cstdint>

namespace dspk {

// 3x3 signed-byte mask (rows of four, the fourth unused), applied as
// written, shifted right arithmetically and clamped to 0..255.
void Conv3x3(const uint8_t* src, int src_stride, int w, int h, const int8_t* mask, int shift, uint8_t* dst,
             int dst_stride);
// Largest element of the window around each element.
void Dilate3x3(const uint8_t* src, int src_stride, int w, int h, uint8_t* dst, int dst_stride);
void Dilate5x5(const uint8_t* src, int src_stride, int w, int h, uint8_t* dst, int dst_stride);
// Binomial 7x7 blur (weights sum to 4096).
void Gaussian7x7(const uint8_t* src, int w, int h, int src_stride, uint8_t* dst, int dst_stride);
// Integral image, 32-bit, destination stride in bytes.
void Integrate(const uint8_t* src, int src_stride, int w, int h, uint32_t* dst, int dst_stride_bytes);
// Mean of the 9x9 neighbours within threshold of the centre.
void Epsilon(const uint8_t* src, int stride, int w, int h, int threshold, uint8_t* dst);
// 9x9 bilateral filter.
void Bilateral9x9(const uint8_t* src, int stride, int w, int h, uint8_t* dst);
// |gx| + |gy| of the 3x3 Sobel pair, clamped to 255.
void Sobel3x3(const uint8_t* src, int stride, int w, int h, uint8_t* dst);
// 16x8 blocks at (step_x * i mod stride, step_y * i mod h), kept inside
// the image: gathered into 128-byte slots, or scattered back in order.
void Gather(const uint8_t* image, uint8_t* blocks, int stride, int h, int count, int step_x, int step_y);
void Scatter(const uint8_t* blocks, uint8_t* image, int stride, int h, int count, int step_x, int step_y);

// FAST 9-of-16 corners, scanned row by row inside a margin of
// max(border, 3): (x, y) pairs into corners, at most max_corners of them.
void Fast9(const uint8_t* src, int stride, int w, int h, int barrier, int border, int16_t* corners, int max_corners,
           int32_t* count);

// 2-D fixed-point transform of a 1024x1024 image (stride 1024) into 1024
// rows of 1024 real parts then 1024 imaginary parts. Returns 0.
int Fft1024(const uint8_t* src, int32_t* dst);

// The bilateral filter's range weights (exposed for the tests).
const uint8_t* BilateralRangeWeights();

}  // namespace dspk
