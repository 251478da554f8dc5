/*
 * The four accessors return pointers into one function-local static, so the first call to any of
 * them fills every table, and concurrent first calls wait for it.
 */
#include "filter_tables.h"

#include <cmath>

namespace {

constexpr uint8_t kSpatialHalf[5][9] = {
    {146, 165, 180, 190, 193, 190, 180, 165, 146}, {165, 187, 203, 214, 218, 214, 203, 187, 165},
    {180, 203, 222, 233, 238, 233, 222, 203, 180}, {190, 214, 233, 246, 250, 246, 233, 214, 190},
    {193, 218, 238, 250, 255, 250, 238, 218, 193},
};

struct FilterTables {
  uint16_t reciprocal[128];
  uint8_t range[256];
  uint8_t spatial[9][9];
  uint8_t weights[9][9][256];

  FilterTables() {
    // A pixel count of 0 then yields 0 without a division.
    reciprocal[0] = 0;
    for (int i = 1; i < 128; ++i) reciprocal[i] = static_cast<uint16_t>(16384 / i);

    // One operation at a time, in double precision, in the order written
    // (the library is compiled without floating-point contraction).
    for (int k = 0; k < 256; ++k) {
      const double d = k * (1.0 / 256.0);
      const double sq = d * d;
      const double e = std::exp(-sq / 0.08000000000000002);
      const double scaled = 256.0 * e;
      // k = 0 gives 256 - 1 = 255; for large k the difference drops just below 0 and truncates to
      // 0.
      range[k] = static_cast<uint8_t>(static_cast<int>(scaled - 1.0));
    }

    for (int r = 0; r < 9; ++r) {
      // Rows 5 to 8 mirror rows 3 to 0: r = 6 reads row 2.
      for (int c = 0; c < 9; ++c) spatial[r][c] = kSpatialHalf[r <= 4 ? r : 8 - r][c];
    }
    for (int r = 0; r < 9; ++r) {
      for (int c = 0; c < 9; ++c) {
        // Needs spatial and range filled first. The largest entry is 255 * 255 >> 8 = 254.
        for (int k = 0; k < 256; ++k) weights[r][c][k] = static_cast<uint8_t>((spatial[r][c] * range[k]) >> 8);
      }
    }
  }
};

const FilterTables &tables() {
  static const FilterTables t;
  return t;
}

}  // namespace

const uint16_t *reciprocal_table() { return tables().reciprocal; }
const uint8_t *bilateral_range_table() { return tables().range; }
const uint8_t (*bilateral_spatial_table())[9] { return tables().spatial; }
const uint8_t (*bilateral_weights())[9][256] { return tables().weights; }
