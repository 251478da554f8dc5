#pragma once
// Numeric core of "imu-thermal": temperature per sample, the per-axis line
// of the values against temperature, and the two bump checks. Single
// precision throughout, sums in list order, so results repeat bit for bit.
#include <list>
#include <vector>

#include "sample.h"

namespace imu_thermal {

// Gives each sample of `sensor` the temperature of its moment, linearly
// between the two temperature samples around it, and removes the samples
// outside the temperature record. Does nothing when `temps` already holds
// one value per sample, so a sensor is interpolated once.
void interpolateTemperature(std::list<Sample>* sensor, const std::list<Sample>& temperatures,
                            std::vector<float>* temps);

struct TemperatureFit {
  SampleData scale;  // slope per axis, value units per degree
  SampleData bias;   // value at 0 degrees
  SampleData sd_x;   // standard deviation of each axis
  SampleData sd_r;   // and of its residuals around the line
};

// Least-squares line of every axis against `temps` (one per sample).
// kErrTooLittle with its message when fewer than two samples have a
// temperature, or when every temperature is the same (no slope exists).
int fitTemperatureLine(const std::list<Sample>& sensor, const std::vector<float>& temps, TemperatureFit* fit);

// An axis whose residuals spread more than its values does not follow
// temperature: its slope becomes 0 (the intercept stays).
void dropUncorrelatedAxes(const TemperatureFit& fit, SampleData* scale);

// 0 when no neighbouring buckets of `bsize` samples differ in mean by more
// than `thold` (or too few samples to check), else kErrInvalid.
int detectBumpsByTime(const std::list<Sample>& accel, int bsize, float thold);

// The same over buckets of `tbrng` degrees; empty buckets are bridged.
int detectBumpsByTemperature(const std::list<Sample>& accel, const std::vector<float>& temps, float tbrng, float thold);

}  // namespace imu_thermal
