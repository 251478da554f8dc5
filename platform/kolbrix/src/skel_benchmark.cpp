// DSP side of the compute DSP's benchmark interface: each method unpacks
// its packed call, runs the DSP's own kernel on its own mappings of the
// buffers, paints the border it does not compute with a fixed pattern and
// reports its DSP time in microseconds.
#include <cstring>

#include "dsp_kernels.h"
#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

namespace {

// Serves the benchmark interface by running one image kernel per call and reporting how long it
// took. BenchmarkMethodName turns an id into a name from this table, and BenchmarkCall reads that
// kernel's word layout, finds its buffers and stores the kernel run in a closure. After the checks
// the closure goes to MeasureUs with a modelled time, then the border is painted and the time is
// written to the first output. The order of the table fixes the ids, so entries must not be moved.
const char* const kMethods[] = {"setClocks", "dilate5x5",   "dilate3x3",    "sobel3x3", "integrate", "epsilon", "fast9",
                                "conv3x3",   "gaussian7x7", "bilateral9x9", "fft1024",  "gather",    "scatter"};

// What the border of a kernel's output holds: the DSP does not compute it.
constexpr uint8_t kBorderPattern = 0xB7;

// Emulated DSP time per million pixels, by kernel (simulated time).
uint64_t ModelUs(const std::string& m, uint64_t pixels) {
  // Microseconds per million pixels, with 400 for kernels not named here. The division truncates
  // and the added 1 keeps the result above zero: 1048576 pixels at 400 give 1 + 419 = 420.
  uint64_t per_mpix = m == "epsilon"                    ? 9000
                      : m == "bilateral9x9"             ? 12000
                      : m == "gaussian7x7"              ? 900
                      : m == "gather" || m == "scatter" ? 5
                                                        : 400;
  return 1 + pixels * per_mpix / 1000000;
}

void PaintBorder(uint8_t* dst, int stride, int w, int h, int b) {
  for (int y = 0; y < h; ++y) {
    uint8_t* row = dst + static_cast<std::ptrdiff_t>(y) * stride;
    // Rows within b of the top or bottom are painted across their full width, the others only in
    // their first and last b bytes. Bytes between w and the stride are left alone. The caller
    // makes sure that w and h are at least 2 * b.
    if (y < b || y >= h - b) {
      std::memset(row, kBorderPattern, static_cast<size_t>(w));
    } else {
      std::memset(row, kBorderPattern, static_cast<size_t>(b));
      std::memset(row + w - b, kBorderPattern, static_cast<size_t>(b));
    }
  }
}

struct Call {
  CallContext& c;
  int Int(size_t i) const { return static_cast<int>(SkelWord(c, i)); }
};

}  // namespace

std::string BenchmarkMethodName(const std::string& interface, uint32_t id) {
  // Ids start at 2, so 2 is setClocks and 14 is scatter; anything outside that range yields an
  // empty name.
  if (interface != "benchmark" || id < 2 || id - 2 >= sizeof kMethods / sizeof *kMethods) return "";
  return kMethods[id - 2];
}

int BenchmarkCall(CallContext& c, const std::string& m) {
  Call k{c};
  if (m == "setClocks") return SkelHas(c, 16) ? 0 : RZT_EBADPARM;
  if (m == "fft1024") {
    // {source length, destination count, loops, flag}: a 1024x1024 image in,
    // 1024 rows of 2048 32-bit values out.
    const uint64_t kSrc = 1024 * 1024, kDst = 2 * 1024 * 1024;
    // The lengths may be larger than the fixed image needs but not smaller. The destination count
    // is in 32-bit values, hence the factor of 4 when its buffer is fetched.
    if (!SkelHas(c, 16) || SkelWord(c, 0) < kSrc || SkelWord(c, 1) < kDst) return RZT_EBADPARM;
    const uint8_t* in = SkelBuf(c.in, 1, kSrc);
    uint8_t* times = SkelBuf(c.out, 0, 8);
    uint8_t* out = SkelBuf(c.out, 1, kDst * 4);
    if (!in || !times || !out) return RZT_EBADPARM;
    int rc = 0;
    uint64_t us =
        c.ReportedDspUs(MeasureUs(ModelUs(m, kSrc), [&] { rc = dspk::Fft1024(in, reinterpret_cast<int32_t*>(out)); }));
    int32_t t = static_cast<int32_t>(us);
    std::memcpy(times, &t, 4);
    // The time has been written even when the kernel returned an error.
    return rc;
  }

  // Word layouts of the packed calls (source length first, loops and flag last).
  const bool fast9 = m == "fast9";
  // Word counts per layout; the branches below read their words without further checks, so a new
  // parameter needs a larger count here.
  size_t words = m == "conv3x3" || fast9 || m == "scatter" ? 10 : m == "gather" ? 9 : m == "bilateral9x9" ? 7 : 8;
  if (!SkelHas(c, words * 4)) return RZT_EBADPARM;
  // fast9 stores its corner count in front of the time and so asks for four more bytes.
  uint8_t* times = SkelBuf(c.out, 0, fast9 ? 12 : 8);
  uint64_t src_len = SkelWord(c, 0);
  const uint8_t* src = SkelBuf(c.in, 1, src_len);
  if (!times || !src) return RZT_EBADPARM;
  uint8_t* dst = nullptr;
  uint64_t dst_len = 0;
  int w = 0, h = 0, ss = 0, ds = 0, border = 0;
  // Each branch only fills this in; it runs after the checks further down, so a call rejected
  // there leaves the output unwritten.
  std::function<void()> work;

  if (m == "dilate5x5" || m == "dilate3x3" || m == "sobel3x3" || m == "gaussian7x7") {
    bool g = m == "gaussian7x7";
    w = k.Int(1);
    // gaussian7x7 sends height then stride in words 2 and 3, while the other three kernels send
    // stride then height.
    h = k.Int(g ? 2 : 3);
    ss = k.Int(g ? 3 : 2);
    dst_len = SkelWord(c, 4);
    ds = k.Int(5);
    border = m == "dilate5x5" ? 2 : g ? 3 : 1;
    dst = SkelBuf(c.out, 1, dst_len);
    work = [&, g] {
      if (m == "dilate5x5") dspk::Dilate5x5(src, ss, w, h, dst, ds);
      if (m == "dilate3x3") dspk::Dilate3x3(src, ss, w, h, dst, ds);
      if (m == "sobel3x3") dspk::Sobel3x3(src, ss, w, h, dst);
      if (g) dspk::Gaussian7x7(src, w, h, ss, dst, ds);
    };
    // Sobel3x3 takes a single stride for both images, so the size check and the border painting
    // must use the source stride as well.
    if (m == "sobel3x3") ds = ss;
  } else if (m == "integrate") {
    w = k.Int(1), ss = k.Int(2), h = k.Int(3);
    // The length arrives in 32-bit elements and is turned into bytes, but the stride in word 5 is
    // already in bytes, as the later check against w * 4 shows.
    dst_len = static_cast<uint64_t>(SkelWord(c, 4)) * 4;
    ds = k.Int(5);
    dst = SkelBuf(c.out, 1, dst_len);
    work = [&] { dspk::Integrate(src, ss, w, h, reinterpret_cast<uint32_t*>(dst), ds); };
  } else if (m == "epsilon" || m == "bilateral9x9") {
    bool e = m == "epsilon";
    w = k.Int(1), ss = ds = k.Int(2), h = k.Int(3);
    int threshold = e ? k.Int(4) : 0;
    dst_len = SkelWord(c, e ? 5 : 4);
    border = 4;
    dst = SkelBuf(c.out, 1, dst_len);
    // e and threshold are copied because they are local to this branch and gone by the time the
    // closure runs.
    work = [&, e, threshold] {
      if (e)
        dspk::Epsilon(src, ss, w, h, threshold, dst);
      else
        dspk::Bilateral9x9(src, ss, w, h, dst);
    };
  } else if (m == "conv3x3") {
    w = k.Int(1), ss = k.Int(2), h = k.Int(3);
    uint64_t mask_len = SkelWord(c, 4);
    const uint8_t* mask = SkelBuf(c.in, 2, mask_len);
    int shift = k.Int(5);
    dst_len = SkelWord(c, 6);
    ds = k.Int(7);
    border = 1;
    dst = SkelBuf(c.out, 1, dst_len);
    // The mask must hold at least 12 bytes, although a 3x3 kernel has only nine coefficients.
    if (mask_len < 12 || !mask) return RZT_EBADPARM;
    work = [&, mask, shift] { dspk::Conv3x3(src, ss, w, h, reinterpret_cast<const int8_t*>(mask), shift, dst, ds); };
  } else if (fast9) {
    w = k.Int(1), ss = k.Int(2), h = k.Int(3);
    int barrier = k.Int(4), fb = k.Int(5);
    uint64_t pairs = SkelWord(c, 6);
    int max_corners = k.Int(7);
    dst_len = pairs * 2;
    dst = SkelBuf(c.out, 1, dst_len);
    // dst_len is in bytes and each corner needs 4, a pair of 16-bit values. A word 6 of 200 gives
    // 400 bytes and room for 100 corners.
    if (max_corners < 0 || static_cast<uint64_t>(max_corners) * 4 > dst_len) return RZT_EBADPARM;
    work = [&, barrier, fb, max_corners] {
      int32_t n = 0;
      dspk::Fast9(src, ss, w, h, barrier, fb, reinterpret_cast<int16_t*>(dst), max_corners, &n);
      std::memcpy(times, &n, 4);
    };
  } else if (m == "gather" || m == "scatter") {
    bool s = m == "scatter";
    // scatter has one extra word at index 1, which is not read here, so its later fields sit one
    // place further along than those of gather.
    dst_len = SkelWord(c, s ? 2 : 1);
    w = k.Int(s ? 3 : 2), h = k.Int(s ? 4 : 3);
    int blocks = k.Int(s ? 5 : 4), hp = k.Int(s ? 6 : 5), vp = k.Int(s ? 7 : 6);
    dst = SkelBuf(c.out, 1, dst_len);
    // Each block is 128 bytes, so 3 blocks need 384; zero or negative counts need none. scatter
    // reads blocks and writes an image, gather the reverse, so the two lengths swap roles in the
    // test below.
    uint64_t block_bytes = blocks > 0 ? static_cast<uint64_t>(blocks) * 128 : 0;
    uint64_t image_bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (w < 16 || h < 8 ||
        (s ? src_len < block_bytes || dst_len < image_bytes : dst_len < block_bytes || src_len < image_bytes))
      return RZT_EBADPARM;
    work = [&, s, blocks, hp, vp] {
      if (s)
        dspk::Scatter(src, dst, w, h, blocks, hp, vp);
      else
        dspk::Gather(src, dst, w, h, blocks, hp, vp);
    };
    ss = ds = w;
    w = h = 0;  // nothing below checks the image size again
  } else {
    return RZT_EUNSUPPORTED;
  }
  if (!dst) return RZT_EBADPARM;
  // The image must lie inside both buffers.
  if (w > 0 && h > 0) {
    if (w < 0 || h < 0 || ss < w || static_cast<uint64_t>(ss) * h > src_len) return RZT_EBADPARM;
    uint64_t row_bytes = m == "integrate" ? static_cast<uint64_t>(w) * 4 : static_cast<uint64_t>(w);
    // fast9 is exempt because its output is a list of corners without a stride, already checked
    // against max_corners. For integrate a row is four times as wide, so w = 100 needs a stride of
    // at least 400.
    if (!fast9 && (static_cast<uint64_t>(ds) < row_bytes || static_cast<uint64_t>(ds) * h > dst_len))
      return RZT_EBADPARM;
  }
  // The source length stands in for the pixel count, so row padding adds to the modelled time.
  uint64_t pixels = static_cast<uint64_t>(src_len);
  uint64_t us = c.ReportedDspUs(MeasureUs(ModelUs(m, pixels), work));
  // Painted after the kernel and outside the measured work, so it overrides whatever the kernel
  // left there and adds nothing to the time. Images narrower or lower than two borders are
  // skipped.
  if (border > 0 && w >= 2 * border && h >= 2 * border) PaintBorder(dst, ds, w, h, border);
  int32_t t = static_cast<int32_t>(us);
  std::memcpy(times + (fast9 ? 4 : 0), &t, 4);
  return 0;
}

}  // namespace kolbrix
