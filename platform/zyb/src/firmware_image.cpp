/*
 * Builds two-slot firmware images in memory and reads and writes their little-endian words.
 * BuildImage fills the image with 0xFF, then gives each slot that fits a header from BuildRwHeader
 * and, when there is version text, a trailer from PutTrailer. The addresses in a header are image
 * offsets shifted by the FlashBase of that slot's magic.
 */
#include "zyb/sim/firmware_image.h"

#include <algorithm>
#include <cstring>

namespace zyb {
namespace sim {

uint32_t FlashBase(uint32_t magic) {
  if (magic == 0xFFFFFFFE) return 0x40000;
  if (magic == 0xFFFFFFFD) return 0x80000;
  return 0;
}

uint32_t TrailerOffset(uint32_t image_size) { return image_size == kFerromontImageSize ? 0x14 : 0x3BC; }

// Bytes past the end read as zero, so a short buffer gives a partial word: 34 12 alone reads as
// 0x1234.
uint32_t GetWord(const std::vector<uint8_t>& bytes, size_t byte_offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    size_t at = byte_offset + static_cast<size_t>(i);
    v = (v << 8) | (at < bytes.size() ? bytes[at] : 0u);
  }
  return v;
}

void SetWord(std::vector<uint8_t>* bytes, size_t byte_offset, uint32_t value) {
  if (bytes->size() < byte_offset + 4) bytes->resize(byte_offset + 4, 0);
  for (int i = 0; i < 4; ++i) (*bytes)[byte_offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// The offset must not exceed image_size, or the unsigned subtraction for the length wraps. With
// offset 0x4000 and magic 0xFFFFFFFE, start is 0x44000 and code begins at 0x44400, just after the
// header.
std::vector<uint8_t> BuildRwHeader(const HeaderWords& w, uint32_t offset, uint32_t image_size) {
  std::vector<uint8_t> h(kRwHeaderSize, 0);
  uint32_t base = FlashBase(w.magic);
  uint32_t length = 0x2000;
  SetHeaderWord(&h, 0, kWordMagic, w.magic);
  SetHeaderWord(&h, 0, kWordKeyId, w.key_id);
  SetHeaderWord(&h, 0, kWordLength, std::min(length, image_size - offset));
  SetHeaderWord(&h, 0, kWordStart, offset + base);
  SetHeaderWord(&h, 0, kWordEnd, offset + base + length);
  SetHeaderWord(&h, 0, kWordCode, offset + base + kRwHeaderSize);
  SetHeaderWord(&h, 0, kWordCodeEnd, offset + base + length);
  SetHeaderWord(&h, 0, kWordEpoch, w.epoch);
  SetHeaderWord(&h, 0, kWordMajor, w.major);
  SetHeaderWord(&h, 0, kWordMinor, w.minor);
  SetHeaderWord(&h, 0, kWordTimestampLow, static_cast<uint32_t>(w.timestamp));
  SetHeaderWord(&h, 0, kWordTimestampHigh, static_cast<uint32_t>(w.timestamp >> 32));
  SetHeaderWord(&h, 0, kWordFlavour, w.flavour_word);
  SetHeaderWord(&h, 0, kWordFamily, w.family_word);
  return h;
}

void PutTrailer(std::vector<uint8_t>* image, uint32_t header_offset, const std::string& version_text) {
  size_t at = header_offset + TrailerOffset(static_cast<uint32_t>(image->size()));
  SetWord(image, at + 1024, kTrailerMagic1);
  // At most 31 bytes go into the zeroed 32-byte field, so a terminating zero remains.
  size_t n = std::min<size_t>(version_text.size(), 31);
  std::memset(image->data() + at + 1028, 0, 32);
  std::memcpy(image->data() + at + 1028, version_text.data(), n);
  SetWord(image, at + 1060, kTrailerMagic2);
}

std::vector<uint8_t> BuildImage(const ImageSpec& spec) {
  std::vector<uint8_t> image(spec.size, 0xFF);
  // Zero selects the default, 0x4000 past the middle: 0x44000 in a 0x80000-byte image.
  uint32_t rw_b = spec.rw_b_offset ? spec.rw_b_offset : spec.size / 2 + 0x4000;
  struct {
    uint32_t offset;
    const HeaderWords* words;
  } headers[] = {{spec.rw_a_offset, &spec.rw_a}, {rw_b, &spec.rw_b}};
  for (const auto& h : headers) {
    // Zero omits slot A; for slot B it has already been replaced by the default.
    if (h.offset == 0 || h.offset + kRwHeaderSize > spec.size) continue;
    auto bytes = BuildRwHeader(*h.words, h.offset, spec.size);
    std::copy(bytes.begin(), bytes.end(), image.begin() + h.offset);
    if (!spec.version_text.empty()) PutTrailer(&image, h.offset, spec.version_text);
  }
  return image;
}

}  // namespace sim
}  // namespace zyb
