#pragma once
// The bootselect record: the first 16 bytes of the bootselect partition,
// little-endian.
#include <stdint.h>

#include <string>

struct bootselect_record {
  uint8_t raw[16];  // as read; written back whole

  uint32_t Word(int index) const {
    const uint8_t* p = raw + 4 * index;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  uint32_t signature() const { return Word(0); }
  uint32_t version() const { return Word(1); }
  uint32_t flags() const { return Word(3); }
  void ClearSelection() { raw[8] = raw[9] = raw[10] = raw[11] = 0; }
};

constexpr uint32_t kBootselectSignature = 0x6C655342;  // "BSel"
constexpr uint32_t kBootselectVersion = 0x00010001;
constexpr uint32_t kBootselectFifoEnabled = 1u << 30;

// Device paths of the partition, the second tried when the first will not open.
extern const char kBootselectPath[];
extern const char kBootselectAltPath[];

// Opens the partition (first path, else the second); -1 with errno set.
int open_bootselect(int flags);
