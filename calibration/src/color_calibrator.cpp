/*
 * Calibrates a colour sensor and an ambient light sensor in several runs of the program, one lamp
 * per run. A collecting run averages the samples, joins them with the reference lux and CCT and
 * appends one record to a data file, which carries the state from run to run. A run with the write
 * flag loads the records, derives crosstalk, scales and linear fits and stores them in two
 * registry groups. Verification collects in the same way, applies the stored coefficients to the
 * samples in memory and compares the means with the references. FindSensors has to precede
 * collection and registry access, because it fills the sensor ids and the package name.
 */
#include "color_calibrator.h"

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "codes.h"
#include "devroot/devroot.h"
#include "matrix.h"
#include "notifier.h"
#include "parse.h"
#include "registry.h"

namespace {

constexpr const char kUsage[] = "Usage: tarevo color [-CchWw] [-s SAMPLES] [-v PERCENT] [LUX CCT]\n";
constexpr const char kOptions[] =
    "Options:\n"
    "\n"
    "  -c           Clear previously collected data. This option should be\n"
    "               specified on the first step of the calibration procedure.\n"
    "\n"
    "  -C           Clear previously collected data *without* collecting samples.\n"
    "\n"
    "  -h           Print this help and exit.\n"
    "\n"
    "  -s SAMPLES   Specify the number of samples to collect. Ten (10) samples are\n"
    "               collected by default.\n"
    "\n"
    "  -v PERCENT   Verify calibration at the reference values under the given\n"
    "               tolerance.\n"
    "\n"
    "  -w           Compute and write calibration parameters after collecting\n"
    "               samples for the given reference values.\n"
    "\n"
    "  -W           Compute and write calibration parameters based on previously\n"
    "               collected data *without* collecting samples.\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  LUX          Reference lux. If this argument is missing, it is assumed the\n"
    "               sensor is currently stimulated with an IR-only light source.\n"
    "\n"
    "  CCT          Reference correlated color temperature. If this argument is\n"
    "               missing, it is assumed the sensor is currently stimulated with\n"
    "               an IR-only light source.\n"
    "\n";

// Raw floats in SaveData's order, with no header or version. LoadData reads this file back; the
// CSV beside it is written here but not read.
constexpr const char kDataFile[] = "/data/app-ephemeral/tarevo_color";
constexpr const char kCsvFile[] = "/mnt/vendor/persist/sensors/color.csv";
constexpr const char kCsvHeader[] = "lux_ref,cct_ref,c,r,g,b,ir,gain,int_t,irc_ratio\n";
constexpr int kDeviceType = 1;
// Record length shared by SaveData and LoadData. At four bytes per float a record takes 36 bytes,
// so changing the count makes existing data files split at the wrong places.
constexpr int kRecordFloats = 9;
constexpr int kShortReadWrite = static_cast<int>(0x80000002u);
// Must stay positive: CurrentVersion takes a signed version above zero as the sign that
// verification can use the group.
constexpr int64_t kGroupVersion = 4;
constexpr const char kInsufficient[] = "Colour data is insufficient for calibration";

// Colour stream values.
constexpr size_t kCct = 0, kG = 3, kIr = 5, kGain = 6;
// Loaded record values.
enum Loaded { kLuxRef = 0, kCctRef, kLux, kLoadedCct, kC, kR, kB, kIrValue, kGainValue };

// A colour sample with a negative value 5 carries G; every other one IR.
bool IsGSample(const SampleData& data) { return data.size() > kIr && data[kIr] < 0; }
// A NaN in value 5 fails both this test and IsGSample, so CollectData puts such a sample in
// neither list.
bool IsIrSample(const SampleData& data) { return data.size() > kIr && data[kIr] >= 0; }

// One infinity or NaN among the values is enough for false. Calibrate uses it as the last gate
// before the registry.
bool AllFinite(std::initializer_list<float> values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// A version item the command's own calibration wrote.
bool CurrentVersion(sns_registry_data* data) {
  // A missing item, an item of another type and a version of zero or less count alike as an old
  // calibration.
  const sns_registry_data_item* version = yol::RegistryUtil::FindDataItem("version", data);
  return version && version->data_case() == sns_registry_data_item::kSint && version->sint() > 0;
}

void SetVersion(tarevo::registry::GroupUpdate* update) {
  yol::RegistryUtil::GetIncrementedDataItem("version", &update->data())->set_sint(kGroupVersion);
}

}  // namespace

ColorCalibrator::ColorCalibrator(yol::Connection* connection) : Calibrator(connection, kUsage, kOptions) {}

// Needs the package name from FindSensors. With the name "abc" the result is
// "abc_platform.als.fac_cal".
std::string ColorCalibrator::AlsGroup() const { return package_name + "_platform" + ".als" + ".fac_cal"; }
std::string ColorCalibrator::ColorGroup() const { return package_name + "_platform" + ".color" + ".fac_cal"; }

// Picks one path: reset, help, delete, verify, or collect and then optionally calibrate. The order
// of the tests is the priority, so -v wins over -w and -W.
int ColorCalibrator::Run(const Arguments& arguments) {
  if (arguments.reset) return Reset();
  int rc = ParseArgs(arguments);
  if (rc == kHelpShown) return 0;
  if (rc != 0) return rc;
  // Comes before the sensor lookup, since deleting needs no sensor. std::remove also fails when
  // the file does not exist, so -C without earlier data ends with -1. The CSV is left in place.
  if (clear_data_only) {
    yol::say("Removing data file...\n");
    return std::remove(devroot::Path(kDataFile).c_str()) == 0 ? 0 : -1;
  }
  rc = FindSensors();
  if (rc != 0) return rc;
  // ParseArgs refuses a tolerance of zero, so zero can stand for "no -v given".
  if (percent > 0) return Verify();
  if (!write_only) {
    rc = CollectData();
    if (rc != 0) return rc;
  }
  return write ? Calibrate() : 0;
}

// Puts the option fields back to their defaults before reading, so values from an earlier call do
// not carry over. Returns 0 to go on, kHelpShown when the help was asked for, or an error code.
int ColorCalibrator::ParseArgs(const Arguments& arguments) {
  clear_data = clear_data_only = write = write_only = false;
  result = 0;
  // Negative marks a reference as not given yet. The argument loop below relies on it to decide
  // which of the two the next word fills.
  cct_ref = lux_ref = -1;
  sample_count = 10;
  percent = 0;
  CopyGlobalOptions(arguments);
  // Stands before the option scan, so on another device type even -h ends with kErrNotSupported.
  if (device_type != kDeviceType) {
    yol::log(yol::LOG_ERROR, "'%s' command is not supported for the specified device type", arguments.command.c_str());
    return kErrNotSupported;
  }

  // getopt keeps its position in globals. Zero restarts the scan, so an earlier scan in the same
  // process cannot make this one begin midway. Clearing opterr silences getopt's own messages in
  // favour of those logged below.
  optind = 0;
  opterr = 0;
  int c;
  // The leading colon makes getopt return ':' for a missing option argument instead of '?', which
  // is what gives that mistake its own case below.
  while ((c = getopt(arguments.argc, arguments.argv, ":Cchs:v:Ww")) != -1) {
    switch (c) {
      case 'C': clear_data_only = true; break;
      case 'c': clear_data = true; break;
      case 'w': write = true; break;
      // Both flags are needed: write_only makes Run skip the collection and write makes it call
      // Calibrate.
      case 'W': write = write_only = true; break;
      case 'h': PrintUsage(false); return kHelpShown;
      case 's': {
        int rc = ParsePositiveInt(optarg, "SAMPLES must be a positive integer", &sample_count);
        if (rc != 0) return rc;
        break;
      }
      case 'v': {
        float v = 0;
        // Written as a negated range so that NaN, which fails both comparisons, is refused
        // together with 0 and values above 100.
        if (parseFloat(optarg, &v) != 0 || !(v > 0.0f && v <= 100.0f))
          return UsageError("PERCENT must be in the range (0.0, 100.0]");
        percent = v;
        break;
      }
      case ':':
        yol::log(yol::LOG_ERROR, "Missing argument to option '%c'", optopt);
        PrintUsage(true);
        return kErrInvalid;
      default:
        yol::log(yol::LOG_ERROR, "Invalid '%s' command option '%c'", arguments.command.c_str(), c);
        PrintUsage(true);
        return kErrInvalid;
    }
  }

  for (int i = optind; i < arguments.argc; ++i) {
    const char* arg = arguments.argv[i];
    float v = 0;
    // The words fill lux first and CCT second. "500 4000 7" gives lux 500 and CCT 4000, and the 7
    // is logged and ignored.
    if (lux_ref < 0) {
      if (parseFloat(arg, &v) != 0 || v < 0) return UsageError("Reference lux must be a non-negative number");
      lux_ref = v;
    } else if (cct_ref < 0) {
      if (parseFloat(arg, &v) != 0 || v < 0) return UsageError("Reference CCT must be a non-negative number");
      cct_ref = v;
    } else {
      yol::log(yol::LOG_WARNING, "Ignoring extra argument '%s'", arg);
    }
  }
  // Verification divides by the references and so insists on them. A collecting step falls back to
  // 0, and a reference lux of 0 is how Calibrate recognises the IR-only record.
  if (lux_ref < 0) {
    if (percent != 0) return UsageError("No reference lux was specified");
    lux_ref = 0;
  }
  if (cct_ref < 0) {
    if (percent != 0) return UsageError("No reference CCT was specified");
    cct_ref = 0;
  }
  return 0;
}

// Looks up both sensors and keeps their ids and the package name in the object. The entries set by
// SetSensorInfo are the ones whose sample counts OnSensorEvent waits for.
int ColorCalibrator::FindSensors() {
  yol::say("Searching for sensors...\n");
  std::map<std::string, yol::SensorUid> suids;
  int rc = LookupSuidsByName({"color_raw", "ambient_light_raw"}, &suids, &package_name,
                             SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
  if (rc != 0) return rc;
  color_suid = suids["color_raw"];
  als_suid = suids["ambient_light_raw"];
  SetSensorInfo(color_suid, "Color", 10.0f);
  SetSensorInfo(als_suid, "Ambient Light", 10.0f);
  return 0;
}

// Filters each event before the base class takes it, and returns true once enough samples are
// present. False means that collection goes on, whether the sample was kept or dropped.
bool ColorCalibrator::OnSensorEvent(const yol::SensorUid& uid, uint64_t timestamp, const sns_std_sensor_event& event) {
  if (event.status() != SNS_STD_SENSOR_SAMPLE_STATUS_ACCURACY_HIGH) {
    yol::log(yol::LOG_DEBUG, "Dropping low-accuracy sample (%.*f)", 6, static_cast<double>(event.data(0)));
    return false;
  }
  // Values 5 (IR, or the G marker) and 6 (gain) are read from every sample.
  if (event.data_size() <= static_cast<int>(kGain)) {
    yol::log(yol::LOG_DEBUG, "Dropping sample with %d values", event.data_size());
    return false;
  }
  // Samples taken at different gains cannot be averaged together, so the list holds one gain at a
  // time. The test has to run before the base handler: clearing afterwards would discard the new
  // sample as well.
  std::list<Sample>& list = samples[uid];
  // A gain change starts the count again.
  if (!list.empty() && list.back().data[kGain] != event.data(static_cast<int>(kGain))) list.clear();
  Calibrator::OnSensorEvent(uid, timestamp, event);
  // Complete only when every streamed sensor has its count.
  for (const auto& entry : sensors) {
    // A sensor that has sent nothing yet has no entry and keeps the count 0, which holds the
    // collection open.
    auto it = samples.find(entry.first);
    // Samples with a negative value 5 are stored but not counted. With 10 wanted, 10 IR and 4 G
    // colour samples satisfy the colour sensor, while 9 light samples still return false.
    int count = 0;
    if (it != samples.end())
      for (const Sample& s : it->second)
        if (s.data[kIr] >= 0) ++count;
    if (count < sample_count) return false;
  }
  return true;
}

// Turns one collection into one record and saves it. While verifying it leaves the failure line to
// Verify, which prints its own, and it also skips the table of means.
int ColorCalibrator::CollectData() {
  const bool verifying = percent > 0;
  // The time allowed grows with the count in whole seconds: 10 samples give 10 / 5 + 3 = 5 s, and
  // 7 give 1 + 3 = 4 s because the division drops the remainder.
  int rc = CollectSamples(std::chrono::seconds(sample_count / 5 + 3), !verifying);
  if (rc != 0) {
    if (!verifying) yol::say("Calibration %s.\n", "failed");
    return rc;
  }
  // The two kinds of colour sample share one stream but mean different things in value 5.
  // Averaging them together would mix the negative marker into the IR mean.
  std::list<Sample> ir, g;
  for (const Sample& s : samples[color_suid]) {
    if (IsGSample(s.data))
      g.push_back(s);
    else if (IsIrSample(s.data))
      ir.push_back(s);
  }
  const std::list<Sample>& als = samples[als_suid];
  // Without G samples (or light samples) the record would hold a mean of
  // nothing.
  if (g.empty() || ir.empty() || als.empty()) {
    yol::log(yol::LOG_ERROR, "%s", kInsufficient);
    if (!verifying) yol::say("Calibration %s.\n", "failed");
    return kErrTooLittle;
  }
  SampleData mean = sampleDataMean(ir);
  SampleData g_mean = sampleDataMean(g);
  // The mean comes from the IR samples, except for G, which is valid in the G samples and is
  // copied over from their mean.
  if (mean.size() > kG && g_mean.size() > kG) mean[kG] = g_mean[kG];
  // The lux mean goes first, which moves each colour value up by one: CCT from 0 to 1, IR from 5
  // to 6 and gain from 6 to 7. SaveData and the labels below count on these positions.
  SampleData record({sampleFloatMean(als)});
  for (float v : mean.values()) record.push_back(v);

  if (verifying) return SaveData(record);
  const char* labels[] = {"LUX_MEAN:  ", "CCT_MEAN:  ", "C_MEAN:    ", "R_MEAN:    ",
                          "G_MEAN:    ", "B_MEAN:    ", "IR_MEAN:   ", "GAIN:      "};
  for (size_t i = 0; i < 8 && i < record.size(); ++i)
    yol::say("%s%14.6f%s", labels[i], static_cast<double>(record[i]), i == 7 ? "\n\n" : "\n");
  rc = SaveData(record);
  if (rc != 0) {
    yol::say("Calibration %s.\n", "failed");
    return rc;
  }
  // With the write flag set, Run continues to Calibrate, so there is no next step to announce.
  if (!write) yol::say("Please proceed to the next step.\n");
  return 0;
}

// Writes the record to the CSV and to the binary data file. Just the binary file decides the
// result; a CSV that cannot be opened is skipped without an error.
int ColorCalibrator::SaveData(const SampleData& record) {
  // The stored array below reads up to record[7], so eight values are the minimum.
  if (record.size() < 8) {
    yol::log(yol::LOG_ERROR, "Insufficient data (only %zu item%s)", record.size(), record.size() == 1 ? "" : "s");
    return kErrTooLittle;
  }
  yol::say("Saving data to file...\n");
  // Clearing opens for writing, which truncates the file and calls for a new header. Otherwise the
  // row is appended to the earlier steps.
  if (FILE* csv = std::fopen(devroot::Path(kCsvFile).c_str(), clear_data ? "w" : "a")) {
    if (clear_data) std::fputs(kCsvHeader, csv);
    std::fprintf(csv, "%f,%f", static_cast<double>(lux_ref), static_cast<double>(cct_ref));
    // Starts at 2 because the measured lux and CCT in positions 0 and 1 have no CSV column; the
    // two reference values printed before take the first columns.
    for (size_t i = 2; i < record.size(); ++i) std::fprintf(csv, ",%f", static_cast<double>(record[i]));
    std::fputc('\n', csv);
    std::fclose(csv);
  }
  FILE* f = std::fopen(devroot::Path(kDataFile).c_str(), clear_data ? "wb" : "ab");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open color calibration data file");
    return -1;
  }
  // The order must match the Loaded enum, by which Calibrate indexes the record. G, at record[4],
  // is left out, as no result is derived from it.
  const float stored[kRecordFloats] = {lux_ref,   cct_ref,   record[0], record[1], record[2],
                                       record[3], record[5], record[6], record[7]};
  int rc = 0;
  if (std::fwrite(stored, sizeof(float), kRecordFloats, f) != kRecordFloats) {
    yol::log(yol::LOG_ERROR, "Failed to write data to file");
    rc = kShortReadWrite;
  }
  // stdio buffers the data, so a full disk may show up only when closing flushes it. The rc test
  // avoids logging the same failure twice.
  if (std::fclose(f) != 0 && rc == 0) {
    yol::log(yol::LOG_ERROR, "Failed to write data to file");
    rc = kShortReadWrite;
  }
  return rc;
}

// Replaces the vector's content with the records of the data file. After a read error or a cut-off
// record the vector still holds what was read before, so the caller must check the result first.
int ColorCalibrator::LoadData(std::vector<SampleData>* records) {
  if (!records) {
    yol::log(yol::LOG_ERROR, "Cannot load data into null vector");
    return kErrInvalid;
  }
  yol::say("Reading data file...\n");
  FILE* f = std::fopen(devroot::Path(kDataFile).c_str(), "rb");
  if (!f) {
    yol::log(yol::LOG_ERROR, "Failed to open color calibration data file");
    return -1;
  }
  records->clear();
  int rc = 0;
  for (;;) {
    float values[kRecordFloats];
    // A short count ends the loop, and the branches below sort out why. An 80-byte file gives two
    // records of 36 bytes and then n = 2, which is reported as incomplete.
    size_t n = std::fread(values, sizeof(float), kRecordFloats, f);
    if (n == kRecordFloats) {
      records->push_back(SampleData(std::vector<float>(values, values + kRecordFloats)));
      continue;
    }
    // Tested before n, because a read error can also leave a partial count and would otherwise
    // pass for a cut-off file.
    if (std::ferror(f)) {
      yol::log(yol::LOG_ERROR, "Failed to read data from file");
      rc = kShortReadWrite;
    } else if (n != 0) {
      yol::log(yol::LOG_ERROR, "Data file is incomplete");
      rc = kErrTooLittle;
    } else {
      // An empty file arrives here too and counts as success with no records; Calibrate then stops
      // on the missing IR-only record.
      yol::log(yol::LOG_INFO, "Got %zu records", records->size());
    }
    break;
  }
  std::fclose(f);
  return rc;
}

int ColorCalibrator::Calibrate() {
  // The steps sit in a lambda so that each early return still reaches the closing line, which
  // reports success or failure once.
  int rc = [&]() {
    std::vector<SampleData> records;
    int code = LoadData(&records);
    if (code != 0) return code;

    auto ir_only = records.end();
    for (auto it = records.begin(); it != records.end(); ++it)
      if ((*it)[kLuxRef] <= 0) {
        ir_only = it;
        break;
      }
    if (ir_only == records.end()) {
      yol::log(yol::LOG_ERROR, "Missing IR-only data (reference lux = 0)");
      return kErrTooLittle;
    }
    // Copied, because erasing the record below invalidates the iterator while its values are still
    // needed for the gain comparison.
    const SampleData ir = *ir_only;
    if (!(ir[kIrValue] > 0)) {
      yol::log(yol::LOG_ERROR, "Invalid IR-only data");
      return kErrInvalid;
    }
    // The share of infrared light that leaks into the red and blue channels. With R = 30, B = 50
    // and IR = 400 it is 40 / 400 = 0.1.
    const float crosstalk = ((ir[kR] + ir[kB]) * 0.5f) / ir[kIrValue];
    yol::say("\nCROSSTALK: %14.6f\n", static_cast<double>(crosstalk));
    records.erase(ir_only);
    // The IR-only record is already gone, so this asks for two lamps, the fewest points that
    // define a line.
    if (records.size() < 2) {
      yol::log(yol::LOG_ERROR, "Insufficient data to compute lux scale");
      return kErrTooLittle;
    }
    // Every lux scale divides by the lux, C and C - R of each lamp.
    for (const SampleData& r : records) {
      if (r[kLux] == 0 || r[kC] == 0 || r[kC] - r[kR] == 0) {
        yol::log(yol::LOG_ERROR, "%s", kInsufficient);
        return kErrTooLittle;
      }
    }

    // Stays at -1 when the first lamp has no positive C. That value is finite, so it passes
    // AllFinite, and the registry step then leaves irc_ratio alone.
    float ir_ratio = -1;
    const SampleData& first = records.front();
    if (first[kC] > 0) {
      const float d = first[kGainValue] - ir[kGainValue];
      // Gains are powers of two apart; a garbage gain must not shift out of range.
      const float steps = std::fmin(std::trunc(std::fabs(d)), 300.0f);
      const int n = std::isnan(steps) ? 0 : static_cast<int>(steps);
      // Brings the IR-only reading to the first lamp's gain by doubling or halving. IR = 100 with
      // gains 5 and 3 becomes 400, and C = 800 then gives 0.5. At the cap of 300 steps up the
      // float overflows to infinity, which AllFinite refuses; 300 steps down gives a ratio of 0,
      // which is not written.
      float scaled = d >= 0 ? std::ldexp(ir[kIrValue], n) : std::ldexp(ir[kIrValue], -n);
      ir_ratio = scaled / first[kC];
      yol::say("\nIR_RATIO:  %14.6f\n", static_cast<double>(ir_ratio));
    }

    float lux_scale = 0, bm_scale = 0;
    // The mean of the ratios per lamp, so a bright lamp weighs no more than a dim one. 500 / 250 =
    // 2 and 1000 / 400 = 2.5 give 2.25.
    for (const SampleData& r : records) lux_scale += r[kLuxRef] / r[kLux];
    lux_scale /= static_cast<float>(records.size());
    yol::say("LUX_SCALE: %14.6f\n", static_cast<double>(lux_scale));
    // As above, but with the measured lux first reduced by (C - R) / C. For reference 500, lux
    // 250, C = 1000 and R = 200 the divisor is 200 and the ratio 2.5.
    for (const SampleData& r : records) bm_scale += r[kLuxRef] / (r[kLux] * (r[kC] - r[kR]) / r[kC]);
    bm_scale /= static_cast<float>(records.size());
    yol::say("BM_SCALE:  %14.6f\n\n", static_cast<double>(bm_scale));

    // Points for three fits, each with a channel ratio as x and the reference CCT as y. C = 1000,
    // R = 400 and B = 200 give 0.5 for B/R, 0.2 for B/C and 600 / 800 = 0.75 for the third. A lamp
    // whose divisor is not positive is left out of that fit alone.
    std::vector<std::pair<float, float>> br, boc, bmrm;
    for (const SampleData& r : records) {
      if (r[kR] > 0) br.emplace_back(r[kB] / r[kR], r[kCctRef]);
      if (r[kC] > 0) boc.emplace_back(r[kB] / r[kC], r[kCctRef]);
      if (r[kC] - r[kR] >= 0 && r[kC] - r[kB] > 0) bmrm.emplace_back((r[kC] - r[kR]) / (r[kC] - r[kB]), r[kCctRef]);
    }
    SampleData br_fit, bmrm_fit, boc_fit;
    // Element 0 of a fit is the intercept and element 1 the slope, as UnbatchColor applies them.
    if (!linearFit(br, &br_fit)) {
      yol::log(yol::LOG_ERROR, "Insufficient data to compute linear B/R fit");
      return kErrTooLittle;
    }
    yol::say("BR_FIT:   %s\n", br_fit.format(14, 6).c_str());
    if (!linearFit(bmrm, &bmrm_fit)) {
      yol::log(yol::LOG_ERROR, "Insufficient data to compute linear Bm/Rm fit");
      return kErrTooLittle;
    }
    yol::say("BMRM_FIT: %s\n", bmrm_fit.format(14, 6).c_str());
    if (!linearFit(boc, &boc_fit)) {
      yol::log(yol::LOG_ERROR, "Insufficient data to compute linear B/C fit");
      return kErrTooLittle;
    }
    yol::say("BOC_FIT:  %s\n\n", boc_fit.format(14, 6).c_str());
    if (!AllFinite({crosstalk, ir_ratio, lux_scale, bm_scale, br_fit[0], br_fit[1], bmrm_fit[0], bmrm_fit[1],
                    boc_fit[0], boc_fit[1]})) {
      yol::log(yol::LOG_ERROR, "%s", kInsufficient);
      return kErrTooLittle;
    }

    // By now the results are computed, checked and printed, so a dry run shows them in full and
    // ends as a success without touching the registry.
    if (SkipWriteOnDryRun()) return 0;
    yol::say("Reading registry...\n");
    tarevo::registry::GroupUpdate als(connection, AlsGroup());
    tarevo::registry::GroupUpdate color(connection, ColorGroup());
    // Both groups are read before either is written, so a failed read leaves the registry as it
    // was.
    code = als.Read();
    if (code != 0) return code;
    code = color.Read();
    if (code != 0) return code;
    SetVersion(&als);
    als.SetFloat("scale", lux_scale);
    als.SetFloat("bm_scale", bm_scale);
    SetVersion(&color);
    color.SetFloat("xtalk", crosstalk);
    color.SetFloat("ratio_coef0", br_fit[0]);
    color.SetFloat("ratio_coef1", br_fit[1]);
    color.SetFloat("bmrm_coef0", bmrm_fit[0]);
    color.SetFloat("bmrm_coef1", bmrm_fit[1]);
    color.SetFloat("boc_low_coef0", boc_fit[0]);
    color.SetFloat("boc_low_coef1", boc_fit[1]);
    // The fit is a straight line and yields two coefficients; the third is set to zero so that an
    // older value cannot stay in the group.
    color.SetFloat("boc_low_coef2", 0.0f);
    if (ir_ratio > 0) color.SetFloat("irc_ratio", ir_ratio);
    code = als.Write();  // prints "Writing registry..."
    if (code != 0) return code;
    code = color.WriteQuietly();
    if (code != 0) return code;
    // Comes after both writes have succeeded, so the sensors are not told of a calibration that is
    // half stored.
    NotifyCompleted({als_suid, color_suid});
    return 0;
  }();
  yol::say("Calibration %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

// Collects, converts the samples with the stored calibration, then compares. The two Unbatch calls
// change the samples in place, so they must run once each and before the means are taken.
int ColorCalibrator::Verify() {
  int rc = CollectData();
  if (rc == 0) rc = UnbatchAls();
  if (rc == 0) rc = UnbatchColor();
  if (rc != 0) {
    yol::say("Verification %s.\n", "failed");
    return rc;
  }
  PrintSamples();
  const float lux_mean = sampleFloatMean(samples[als_suid]);
  // The deviation in percent of the reference, with its sign. A mean of 510 against 500 gives 2,
  // which passes a tolerance of 3.
  const float lux_diff = (lux_mean - lux_ref) * 100.0f / lux_ref;
  const float cct_mean = sampleFloatMean(samples[color_suid]);
  const float cct_diff = (cct_mean - cct_ref) * 100.0f / cct_ref;
  yol::say("LUX_MEAN: %14.6f\n", static_cast<double>(lux_mean));
  yol::say("CCT_MEAN: %14.6f\n", static_cast<double>(cct_mean));
  yol::say("LUX_DIFF: %14.6f%%\n", static_cast<double>(lux_diff));
  yol::say("CCT_DIFF: %14.6f%%\n", static_cast<double>(cct_diff));
  rc = 0;
  // A difference that is no number (a zero reference) is no pass.
  if (!(std::fabs(lux_diff) <= percent)) {
    yol::log(yol::LOG_ERROR, "Lux difference exceeds |%.3f%%| tolerance.\n", static_cast<double>(percent));
    rc = kErrInvalid;
  }
  // Checked even when lux has already failed, so one run reports both deviations.
  if (!(std::fabs(cct_diff) <= percent)) {
    yol::log(yol::LOG_ERROR, "CCT difference exceeds |%.3f%%| tolerance.\n", static_cast<double>(percent));
    rc = kErrInvalid;
  }
  yol::say("Verification %s.\n", rc == 0 ? "succeeded" : "failed");
  return rc;
}

int ColorCalibrator::UnbatchAls() {
  tarevo::registry::GroupUpdate als(connection, AlsGroup());
  int rc = als.Read();
  if (rc != 0) return rc;
  if (!CurrentVersion(&als.data())) {
    yol::log(yol::LOG_ERROR, "Cannot verify with old calibration");
    return kErrInvalid;
  }
  const sns_registry_data_item* scale = yol::RegistryUtil::FindDataItem("scale", &als.data());
  if (!scale || scale->data_case() != sns_registry_data_item::kFlt) return kErrInvalid;
  // Overwrites value 0 with the calibrated lux; a second call would apply the scale twice.
  for (Sample& s : samples[als_suid]) s.data[0] *= scale->flt();
  return 0;
}

// Replaces the CCT of each colour sample with the one given by the stored B/R line. An error part
// way leaves the earlier samples converted, so the caller must not use them then.
int ColorCalibrator::UnbatchColor() {
  tarevo::registry::GroupUpdate color(connection, ColorGroup());
  int rc = color.Read();
  if (rc != 0) return rc;
  if (!CurrentVersion(&color.data())) {
    yol::log(yol::LOG_ERROR, "Cannot verify with old calibration");
    return kErrInvalid;
  }
  const sns_registry_data_item* coef0 = yol::RegistryUtil::FindDataItem("ratio_coef0", &color.data());
  const sns_registry_data_item* coef1 = yol::RegistryUtil::FindDataItem("ratio_coef1", &color.data());
  if (!coef0 || !coef1 || coef0->data_case() != sns_registry_data_item::kFlt ||
      coef1->data_case() != sns_registry_data_item::kFlt)
    return kErrInvalid;
  for (Sample& s : samples[color_suid]) {
    if (!(s.data[2] > 0)) {
      yol::log(yol::LOG_ERROR, "Avoiding division by zero");
      return kErrInvalid;
    }
    // Values 4 and 2 are B and R, the same ratio that Calibrate fitted. With coefficients 1000 and
    // 5000, B = 120 and R = 200 the CCT is 1000 + 5000 * 0.6 = 4000.
    s.data[kCct] = coef0->flt() + coef1->flt() * s.data[4] / s.data[2];
  }
  return 0;
}

// Writes neutral coefficients into both groups. The sensor lookup comes first because the group
// names are built from the package name it finds.
int ColorCalibrator::Reset() {
  int rc = FindSensors();
  if (rc != 0) return rc;
  yol::say("Resetting calibration...\n");
  tarevo::registry::GroupUpdate als(connection, AlsGroup());
  tarevo::registry::GroupUpdate color(connection, ColorGroup());
  rc = als.Read();
  if (rc != 0) return rc;
  rc = color.Read();
  if (rc != 0) return rc;
  SetVersion(&als);
  // Neutral for UnbatchAls, which multiplies by it. The pair 0 and 1 for the ratio coefficients
  // likewise makes UnbatchColor return the plain B/R ratio.
  als.SetFloat("scale", 1.0f);
  SetVersion(&color);
  color.SetFloat("xtalk", 0.0f);
  color.SetFloat("ratio_coef0", 0.0f);
  color.SetFloat("ratio_coef1", 1.0f);
  color.SetFloat("bmrm_coef0", 0.0f);
  color.SetFloat("bmrm_coef1", 1.0f);
  color.SetFloat("boc_low_coef0", 0.0f);
  color.SetFloat("boc_low_coef1", 1.0f);
  color.SetFloat("boc_low_coef2", 0.0f);
  // The reset is written on a dry run too.
  rc = als.Write();
  if (rc != 0) return rc;
  rc = color.WriteQuietly();
  if (rc != 0) return rc;
  Notifier notifier(connection);
  // The registry already holds the reset values here, so a failed notification is a warning and
  // the result stays 0.
  if (notifier.NotifyCalibrationCompleted(std::set<yol::SensorUid>{als_suid, color_suid}) != 0) {
    yol::log(yol::LOG_WARNING, "Unable to notify sensor that calibration was reset");
    yol::log(yol::LOG_WARNING, "A reboot may be required");
  }
  return 0;
}
