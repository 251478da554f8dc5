/*
 * Prints the sensors of the hub, or their attributes, to standard output. List() scans its own
 * argument vector and hands each selector, with the stream type flags right before it, to
 * ListMatch(), which resolves it to uids and prints a record for each. With no selector, ListAll()
 * prints an overview of the physical sensors grouped by name. Both load attributes through the
 * shared connection, which must stay open during the call. Results 1 and 2 from List() ask the
 * caller for the usage or version text; 0 means success, and other values pass an error on.
 */
#include "sensor_lister.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "sensor_lookup.h"

namespace {

const char kListUsage[] = "Usage: wendle list {[-cos] DATATYPE{.(DATATYPE|INDEX)}}\n";
// Kept above the character codes so that it cannot equal a short option.
enum { kVersionOption = 0x100 };

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

void PrintStrings(const char* label, const std::vector<std::string>& values) {
  // The label fills 18 columns, the same width PrintAttributes() uses, so values line up. An empty
  // list still prints its brackets.
  std::printf("%-18s[ ", label);
  for (const std::string& value : values) std::printf("\"%s\" ", value.c_str());
  std::printf("]\n");
}

void PrintInts(const char* label, const std::vector<int64_t>& values) {
  std::printf("%-18s[ ", label);
  // int64_t is not long on every platform, so the cast makes the argument fit %ld.
  for (int64_t value : values) std::printf("%ld ", static_cast<long>(value));
  std::printf("]\n");
}

void PrintFloats(const char* label, const std::vector<float>& values) {
  std::printf("%-18s[ ", label);
  for (float value : values) std::printf("%f ", static_cast<double>(value));
  std::printf("]\n");
}

}  // namespace

// Orders by index, with records that have none at the end. Two such records compare as equal,
// because the first test returns false either way round; std::stable_sort needs that consistency.
bool sort_attrs_by_index(const sns_std_attr_event& a, const sns_std_attr_event& b) {
  int32_t ia = 0, ib = 0;
  if (yol::AttrUtil::GetSensorIndex(a, &ia) != 0) return false;
  if (yol::AttrUtil::GetSensorIndex(b, &ib) != 0) return true;
  return ia < ib;
}

// Same scheme for the datatype: records without one go last, and two of them count as equal.
bool sort_attrs_by_datatype(const sns_std_attr_event& a, const sns_std_attr_event& b) {
  std::string ta, tb;
  if (yol::AttrUtil::GetDatatype(a, &ta) != 0) return false;
  if (yol::AttrUtil::GetDatatype(b, &tb) != 0) return true;
  return ta < tb;
}

int SensorLister::List(int argc, char** argv) {
  static const struct option kOptions[] = {{"on-change", no_argument, nullptr, 'c'},
                                           {"one-shot", no_argument, nullptr, 'o'},
                                           {"streaming", no_argument, nullptr, 's'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {"verbose", required_argument, nullptr, 'v'},
                                           {"version", no_argument, nullptr, kVersionOption},
                                           {nullptr, 0, nullptr, 0}};
  opterr = 0;
  optind = 0;  // full restart of the parser on this vector
  bool handled = false;
  // Keeps the first failure while later selectors are still handled, so one bad name does not hide
  // the others and does not get lost either.
  int kept = 0;
  for (;;) {
    // Reset for each selector, so in "list -c accel gyro" the on-change filter covers accel alone.
    // If several flags precede one selector, the last one wins.
    bool have_filter = false;
    sns_std_sensor_stream_type filter = SNS_STD_SENSOR_STREAM_TYPE_STREAMING;
    for (;;) {
      // Index of the argument being read, saved for the error message before getopt moves on.
      int word = optind < 1 ? 1 : optind;
      int c = getopt_long(argc, argv, "+chosv:", kOptions, nullptr);
      if (c == -1) break;
      switch (c) {
        case 'c':
          have_filter = true;
          filter = SNS_STD_SENSOR_STREAM_TYPE_ON_CHANGE;
          break;
        case 'o':
          have_filter = true;
          filter = SNS_STD_SENSOR_STREAM_TYPE_SINGLE_OUTPUT;
          break;
        case 's':
          have_filter = true;
          filter = SNS_STD_SENSOR_STREAM_TYPE_STREAMING;
          break;
        // Leaves at once; selectors after it are not listed, though records already printed stay.
        case 'h': return 1;
        case kVersionOption: return 2;
        // Accepted together with its value, so that a level given after "list" is not taken for a
        // selector.
        case 'v': break;
        default:
          yol::log(yol::log_level(0), "Invalid 'list' option '%s'", argv[word]);
          std::fputs(kListUsage, stderr);
          return -22;
      }
    }
    if (optind >= argc) {
      // Reached with nothing handled when there was no selector at all. After at least one,
      // running out of arguments simply ends the loop.
      if (!handled) return ListAll();
      break;
    }
    // A null filter tells the lookup that no stream type was asked for, which differs from asking
    // for streaming.
    int result = ListMatch(argv[optind], have_filter ? &filter : nullptr);
    if (kept == 0) kept = result;
    handled = true;
    ++optind;
  }
  return kept;
}

int SensorLister::ListMatch(const std::string& selector, const sns_std_sensor_stream_type* filter) {
  // A set holds each uid once, so no sensor is printed twice for one selector.
  std::set<yol::SensorUid> uids;
  SensorLookup lookup(connection);
  int result = lookup.Match(selector, filter, &uids);
  if (result != 0) return result;
  for (const yol::SensorUid& uid : uids) {
    sns_std_attr_event attrs;
    yol::AttrUtil util(connection);
    int loaded = util.LoadAttributes(uid, &attrs);
    if (loaded != 0) {
      yol::log(yol::log_level(0), "No attributes for %s", uid.str().c_str());
      // One unreadable sensor does not stop the rest. If several fail, the code of the last one is
      // returned.
      result = loaded;
    } else {
      PrintAttributes(uid, attrs);
    }
    // Printed after a failure too, so the blank line closes each uid's turn.
    std::printf("\n");
  }
  return result;
}

int SensorLister::ListAll() {
  std::vector<yol::SensorUid> uids;
  {
    // The block ends the lookup helper before the attribute requests below begin; just the uids
    // are carried over.
    yol::SuidUtil util(connection);
    int result = util.Lookup("", &uids);
    if (result != 0) return result;
  }
  // The map sorts the groups by sensor name, whatever order the lookup returned.
  std::map<std::string, std::vector<sns_std_attr_event>> groups;
  for (const yol::SensorUid& uid : uids) {
    sns_std_attr_event attrs;
    yol::AttrUtil util(connection);
    // Sensors with unreadable attributes, without a name or not marked as physical are left out
    // silently. The listing still returns 0; a failed lookup is its one error.
    if (util.LoadAttributes(uid, &attrs) != 0) continue;
    bool physical = false;
    std::string name;
    if (yol::AttrUtil::GetPhysicalSensor(attrs, &physical) != 0 || !physical) continue;
    if (yol::AttrUtil::GetName(attrs, &name) != 0) continue;
    groups[name].push_back(attrs);
  }
  for (auto& [name, records] : groups) {
    std::stable_sort(records.begin(), records.end(), sort_attrs_by_index);
    // Must come second: a stable sort keeps the index order among equal datatypes. For example,
    // gyro 0, accel 1, accel 0 becomes gyro 0, accel 0, accel 1 after the first sort and accel 0,
    // accel 1, gyro 0 after this one. Swapping the two would scatter the datatypes, and the loop
    // below would print a heading more than once.
    std::stable_sort(records.begin(), records.end(), sort_attrs_by_datatype);
    std::printf("%s", name.c_str());
    bool have_last = false;
    std::string last_type;
    for (const sns_std_attr_event& attrs : records) {
      std::string type;
      // These records were sorted to the end, so skipping them does not split a run of equal
      // types.
      if (yol::AttrUtil::GetDatatype(attrs, &type) != 0) continue;
      // A heading starts when the type changes. have_last covers the first record, whose type
      // could otherwise equal the still empty last_type.
      if (!have_last || type != last_type) {
        std::printf("\n  %s", type.c_str());
        last_type = type;
        have_last = true;
      }
      int32_t index = 0;
      // Indexes are added to the type's line, so camera_vsync with 1 and 2 prints as
      // camera_vsync.1.2. Index 0 or none adds nothing.
      if (yol::AttrUtil::GetSensorIndex(attrs, &index) == 0 && index > 0) std::printf(".%d", index);
    }
    std::printf("\n\n");
  }
  return 0;
}

// Prints a line for each attribute whose getter returns 0, so an absent attribute leaves no line.
// The locals are shared between getters, and each is read right after a successful call, before
// the next one can overwrite it.
void SensorLister::PrintAttributes(const yol::SensorUid& uid, const sns_std_attr_event& a) {
  using A = yol::AttrUtil;
  std::printf("%s\n", uid.str().c_str());
  std::string text;
  bool flag = false;
  int64_t number = 0;
  int32_t index = 0;
  sns_std_sensor_stream_type stream_type = SNS_STD_SENSOR_STREAM_TYPE_STREAMING;
  float value = 0;
  std::vector<int64_t> numbers;
  std::vector<float> floats;
  std::vector<std::string> texts;

  if (A::GetDatatype(a, &text) == 0) std::printf("%-18s%s\n", "TYPE", text.c_str());
  if (A::GetVendor(a, &text) == 0) std::printf("%-18s%s\n", "VENDOR", text.c_str());
  if (A::GetName(a, &text) == 0) std::printf("%-18s%s\n", "NAME", text.c_str());
  if (A::GetDisplayName(a, &text) == 0) std::printf("%-18s%s\n", "DISPLAY_NAME", text.c_str());
  if (A::GetActiveCurrent(a, &numbers) == 0) PrintInts("ACTIVE_CURRENT", numbers);
  if (A::GetApi(a, &texts) == 0) PrintStrings("API", texts);
  if (A::GetAvailable(a, &flag) == 0) std::printf("%-18s%s\n", "AVAILABLE", TrueFalse(flag));
  if (A::GetDri(a, &flag) == 0) std::printf("%-18s%s\n", "DRI", TrueFalse(flag));
  if (A::GetDynamic(a, &flag) == 0) std::printf("%-18s%s\n", "DYNAMIC", TrueFalse(flag));
  if (A::GetEventSize(a, &number) == 0) std::printf("%-18s%ld\n", "EVENT_SIZE", static_cast<long>(number));
  if (A::GetFifoSize(a, &number) == 0) std::printf("%-18s%ld\n", "FIFO_SIZE", static_cast<long>(number));
  if (A::GetSensorIndex(a, &index) == 0) std::printf("%-18s%d\n", "HW_ID", index);
  if (A::GetAdditionalLowLatencyRates(a, &floats) == 0) PrintFloats("LOW_LAT_RATES", floats);
  if (A::GetOpModes(a, &texts) == 0) PrintStrings("OP_MODES", texts);
  if (A::GetPassiveRequest(a, &flag) == 0) std::printf("%-18s%s\n", "PASSIVE_REQUEST", TrueFalse(flag));
  if (A::GetPhysicalSensor(a, &flag) == 0) std::printf("%-18s%s\n", "PHYSICAL_SENSOR", TrueFalse(flag));
  if (A::GetPhysicalSensorTests(a, &numbers) == 0) PrintInts("PHYS_SNS_TESTS", numbers);
  if (A::GetPlacement(a, &floats) == 0) PrintFloats("PLACEMENT", floats);
  std::vector<std::pair<float, float>> ranges;
  if (A::GetRanges(a, &ranges) == 0) {
    std::printf("%-18s[ ", "RANGES");
    for (const auto& range : ranges)
      std::printf("(%f, %f) ", static_cast<double>(range.first), static_cast<double>(range.second));
    std::printf("]\n");
  }
  if (A::GetRates(a, &floats) == 0) PrintFloats("RATES", floats);
  if (A::GetResolutions(a, &floats) == 0) PrintFloats("RESOLUTIONS", floats);
  if (A::GetRigidBody(a, &index) == 0) {
    static const char* const kBodies[] = {"DISPLAY", "KEYBOARD", "EXTERNAL"};
    // The range is checked before the table is indexed, since the value comes from the sensor. A
    // 3, for example, prints as <unknown>.
    std::printf("%-18s%s\n", "RIGID_BODY", index >= 0 && index <= 2 ? kBodies[index] : "<unknown>");
  }
  std::pair<float, float> range;
  if (A::GetSelectedRange(a, &range) == 0)
    std::printf("%-18s(%f, %f)\n", "SELECTED_RANGE", static_cast<double>(range.first),
                static_cast<double>(range.second));
  if (A::GetSelectedResolution(a, &value) == 0) std::printf("%-18s%f\n", "SEL_RESOLUTION", static_cast<double>(value));
  if (A::GetSleepCurrent(a, &number) == 0) std::printf("%-18s%ld\n", "SLEEP_CURRENT", static_cast<long>(number));
  if (A::GetStreamSync(a, &flag) == 0) std::printf("%-18s%s\n", "STREAM_SYNC", TrueFalse(flag));
  if (A::GetStreamType(a, &stream_type) == 0) {
    static const char* const kTypes[] = {"STREAMING", "ON_CHANGE", "SINGLE_OUTPUT"};
    const int type = static_cast<int>(stream_type);
    // Same guard as for the rigid body. The names must stay in the order of the enum values, as
    // the number picks the entry.
    std::printf("%-18s%s\n", "STREAM_TYPE", type >= 0 && type <= 2 ? kTypes[type] : "<unknown>");
  }
  if (A::GetVersion(a, &number) == 0) std::printf("%-18s%ld\n", "VERSION", static_cast<long>(number));
}
