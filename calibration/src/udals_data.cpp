// Sample collection of the under-display light sensor and the files a
// procedure keeps between runs: the record file (one record per collecting
// step) and the CSV files on the persist partition.
#include <cstdio>

#include "codes.h"
#include "devroot/devroot.h"
#include "udals_calibrator.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record file holds little-endian floats");

namespace {

constexpr const char kDataFile[] = "/data/app-ephemeral/tarevo_als";
constexpr const char kCsvHeader[] = "lux_ref,cct_ref,c,r,g,b,ir,gain,int_t,disp_c,disp_b\n";
// A record: the four reference values, then the first eight means (lux, C,
// R, G, B, IR, gain, integration time).
constexpr size_t kMeanValues = 8;
constexpr size_t kRecordValues = 4 + kMeanValues;
constexpr int kErrFile = static_cast<int>(0x80000002u);

int Insufficient(size_t n) {
  yol::log(yol::LOG_ERROR, "Insufficient data (only %zu item%s)", n, n == 1 ? "" : "s");
  return kErrTooLittle;
}

}  // namespace

bool UdAlsCalibrator::FirstClearingWrite(const std::string& path) {
  bool first = started_files.insert(path).second;
  return clear_data && first;
}

bool UdAlsCalibrator::StartCsv(const char* path, const char* header) {
  FILE* f = std::fopen(devroot::Path(path).c_str(), "w");
  if (!f) return false;
  std::fputs(header, f);
  std::fclose(f);
  return true;
}

float UdAlsCalibrator::StepDelay() const { return mode == CALDELAY_TE2 ? te2_delay : delay; }

void UdAlsCalibrator::PrintMeans(const SampleData& mean) {
  static const char* const kLabels[] = {"LUX_MEAN:  ", "C_MEAN:    ", "R_MEAN:    ", "G_MEAN:    ",
                                        "B_MEAN:    ", "IR_MEAN:   ", "GAIN:      "};
  constexpr size_t kPrinted = sizeof kLabels / sizeof kLabels[0];
  for (size_t i = 0; i < kPrinted && i < mean.size(); ++i)
    yol::say("%s%14.6f%s", kLabels[i], mean[i], i + 1 == kPrinted ? "\n\n" : "\n");
}

int UdAlsCalibrator::CollectData(const char* csv_path) { return Collect(csv_path, false); }

int UdAlsCalibrator::CollectDelayCalData(const char* csv_path) { return Collect(csv_path, true); }

int UdAlsCalibrator::Collect(const char* csv_path, bool delay_rows) {
  const bool print = percent <= 0;
  int rc = CollectSamples(std::chrono::seconds(sample_count / 2 + 3), print);
  if (rc != 0) {
    if (print) yol::say("Calibration %s.\n", "failed");
    return rc;
  }
  const std::list<Sample>& list = samples[suid];
  SampleData mean = sampleDataMean(list);
  if (print) PrintMeans(mean);
  for (const Sample& s : list) {
    if (delay_rows)
      SaveDelayDataToCsv(csv_path, s.data);
    else
      SaveDataToCsv(csv_path, s.data);
  }
  rc = SaveData(mean);
  if (rc != 0) {
    if (print) yol::say("Calibration %s.\n", "failed");
  } else if (print && !write) {
    yol::say("Please proceed to the next step.\n");
  }
  return rc;
}

int UdAlsCalibrator::SaveData(const SampleData& mean) {
  const size_t n = mean.size();
  if (n < kMeanValues) return Insufficient(n);
  yol::say("Saving data to file...\n");
  FILE* f = std::fopen(devroot::Path(kDataFile).c_str(), FirstClearingWrite(kDataFile) ? "wb" : "ab");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open als calibration data file");
    return -1;
  }
  // Only the first eight means: a sample with more values must not shift
  // the records that readers take twelve floats at a time.
  float record[kRecordValues] = {lux_ref, cct_ref, StepDelay(), brightness};
  for (size_t i = 0; i < kMeanValues; ++i) record[4 + i] = mean[i];
  size_t written = std::fwrite(record, sizeof(float), kRecordValues, f);
  // A failed close can lose buffered bytes as surely as a short write.
  bool closed = std::fclose(f) == 0;
  if (written != kRecordValues || !closed) {
    yol::log(yol::LOG_ERROR, "Failed to write data to file");
    return kErrFile;
  }
  return 0;
}

int UdAlsCalibrator::LoadData(std::vector<SampleData>* records) {
  if (!records) {
    yol::log(yol::LOG_ERROR, "Cannot load data into null vector");
    return kErrInvalid;
  }
  yol::say("Reading data file...\n");
  FILE* f = std::fopen(devroot::Path(kDataFile).c_str(), "rb");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open calibration data file");
    return -1;
  }
  records->clear();
  for (;;) {
    float record[kRecordValues];
    // Bytes, not floats: a file cut inside a float is as incomplete as one
    // cut between them.
    size_t got = std::fread(record, 1, sizeof record, f);
    if (got == sizeof record) {
      records->push_back(SampleData(std::vector<float>(record, record + kRecordValues)));
      continue;
    }
    if (got == 0 && !std::ferror(f)) break;
    if (std::feof(f) && !std::ferror(f)) {
      yol::log(yol::LOG_ERROR, "Data file is incomplete");
      std::fclose(f);
      return kErrTooLittle;
    }
    yol::log(yol::LOG_ERROR, "Failed to read data from file");
    std::fclose(f);
    return kErrFile;
  }
  yol::log(yol::LOG_INFO, "Got %zu records", records->size());
  std::fclose(f);
  return 0;
}

int UdAlsCalibrator::SaveDataToCsv(const char* path, const SampleData& values) {
  const size_t n = values.size();
  if (n < kMeanValues) return Insufficient(n);
  const bool fresh = FirstClearingWrite(path);
  FILE* f = std::fopen(devroot::Path(path).c_str(), fresh ? "w" : "a");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open als calibration data file");
    return -1;
  }
  if (fresh) std::fputs(kCsvHeader, f);
  std::fprintf(f, "%f,%f", lux_ref, cct_ref);
  // C to integration time: the columns of the header.
  for (size_t i = 1; i < kMeanValues; ++i) std::fprintf(f, ",%f", values[i]);
  if (display_color.empty()) display_color = "k";
  if (brightness < 0) brightness = 0.0f;
  std::fprintf(f, ",%s,%f\n", display_color.c_str(), brightness);
  std::fclose(f);
  return 0;
}

int UdAlsCalibrator::SaveDelayDataToCsv(const char* path, const SampleData& values) {
  FILE* f = std::fopen(devroot::Path(path).c_str(), "a");
  if (!f) return 0;
  for (size_t i = 0; i < values.size() && i < kMeanValues; ++i) std::fprintf(f, "%f,", values[i]);
  std::fprintf(f, "%f\n", StepDelay());
  std::fclose(f);
  return 0;
}

int UdAlsCalibrator::RemoveDataFile() { return std::remove(devroot::Path(kDataFile).c_str()) == 0 ? 0 : -1; }
