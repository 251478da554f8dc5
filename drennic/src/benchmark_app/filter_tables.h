// Constant tables of the epsilon and bilateral filters, built once on first
// use and exposed so that tests can check every value.
#ifndef DRENNIC_BENCHMARK_APP_FILTER_TABLES_H_
#define DRENNIC_BENCHMARK_APP_FILTER_TABLES_H_

#include <cstdint>

// R[0] = 0, R[i] = 16384 / i: 128 entries.
const uint16_t *reciprocal_table();
// Bilateral range weights G[k], k = |v - c|: 256 entries.
const uint8_t *bilateral_range_table();
// Bilateral spatial weights P[r][c] of the 9 x 9 window.
const uint8_t (*bilateral_spatial_table())[9];
// floor(P[r][c] * G[k] / 256) for every window place and difference.
const uint8_t (*bilateral_weights())[9][256];

#endif  // DRENNIC_BENCHMARK_APP_FILTER_TABLES_H_
