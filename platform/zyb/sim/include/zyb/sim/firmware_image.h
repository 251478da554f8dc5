#pragma once
// Builds co-processor firmware images and RW headers for the simulated phone
// and for tests. Programs never include this.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zyb {
namespace sim {

constexpr uint32_t kKestrinImageSize = 0x80000;
constexpr uint32_t kFerromontImageSize = 0x100000;
constexpr uint32_t kRwHeaderSize = 1024;
constexpr uint32_t kTrailerMagic1 = 0xCE112233;
constexpr uint32_t kTrailerMagic2 = 0xCE445566;

// Word numbers of an RW header (little-endian 32-bit words).
enum HeaderWord : uint32_t {
  kWordMagic = 0,
  kWordKeyId = 105,
  kWordLength = 202,
  kWordStart = 203,
  kWordEnd = 204,
  kWordCode = 205,
  kWordCodeEnd = 206,
  kWordEpoch = 215,
  kWordMajor = 216,
  kWordMinor = 217,
  kWordTimestampLow = 218,
  kWordTimestampHigh = 219,
  kWordFlavour = 254,
  kWordFamily = 255,
};

struct HeaderWords {
  uint32_t magic = 0xFFFFFFFE;
  uint32_t key_id = 0;
  uint32_t family_word = 0;
  uint32_t flavour_word = 0;
  uint32_t epoch = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t timestamp = 0;
};

// Flash base selected by a header magic (0 for an unknown magic).
uint32_t FlashBase(uint32_t magic);
// Offset of the version trailer from an RW header, by image size.
uint32_t TrailerOffset(uint32_t image_size);

// 1024 header bytes for a header at `offset` of an image of `image_size`
// bytes, with geometry words that pass the loader's checks.
std::vector<uint8_t> BuildRwHeader(const HeaderWords& words, uint32_t offset, uint32_t image_size);

struct ImageSpec {
  uint32_t size = kKestrinImageSize;
  // Header offsets; 0 leaves that header out.
  uint32_t rw_a_offset = 0x4000;
  uint32_t rw_b_offset = 0;  // 0: half the size + 0x4000
  HeaderWords rw_a;
  HeaderWords rw_b;
  // Version text of both trailers; empty: no trailers.
  std::string version_text;
};

std::vector<uint8_t> BuildImage(const ImageSpec& spec);

// Writes the version trailer for the header at header_offset.
void PutTrailer(std::vector<uint8_t>* image, uint32_t header_offset, const std::string& version_text);

uint32_t GetWord(const std::vector<uint8_t>& bytes, size_t byte_offset);
void SetWord(std::vector<uint8_t>* bytes, size_t byte_offset, uint32_t value);
// Header word n of the header at header_offset.
inline void SetHeaderWord(std::vector<uint8_t>* bytes, size_t header_offset, uint32_t word, uint32_t value) {
  SetWord(bytes, header_offset + 4u * word, value);
}
inline uint32_t GetHeaderWord(const std::vector<uint8_t>& bytes, size_t header_offset, uint32_t word) {
  return GetWord(bytes, header_offset + 4u * word);
}

}  // namespace sim
}  // namespace zyb
