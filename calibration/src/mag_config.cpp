/*
 * Stores magnetometer settings given on the command line: the axis mapping, the soft-iron matrix
 * and the current sensitivities for normal or fast charging. Each command goes through RunConfig,
 * which either resets or parses and then writes. Parsing leaves its results in members, and the
 * write callback reads them later, so a write must follow a successful parse. WriteConfigGroup
 * reads a group before changing it, whereas a reset deletes the group's file. Both find the group
 * by looking up the magnetometer's package name.
 */
#include "mag_config.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>

#include "codes.h"
#include "parse.h"

namespace {

constexpr const char kOrientUsage[] = "Usage: tarevo mag-orient [-h] X_AXIS Y_AXIS Z_AXIS\n";
constexpr const char kOrientOptions[] =
    "Options:\n"
    "  -h       Print this help and exit.\n"
    "Arguments:\n"
    "  X_AXIS   Sensor axis to map to the Android +x axis.\n"
    "  Y_AXIS   Sensor axis to map to the Android +y axis.\n"
    "  Z_AXIS   Sensor axis to map to the Android +z axis.\n"
    "\n"
    "Note: Each axis argument must contain a sign ('+' or '-') and a name\n"
    "      ('x', 'y', or 'z').\n"
    "\n";

constexpr const char kSoftIronUsage[] = "Usage: tarevo mag-softiron [-h] ROWMATRIX\n";
constexpr const char kSoftIronOptions[] =
    "Options:\n"
    "  -h         Print this help and exit.\n"
    "Arguments:\n"
    "  ROWMATRIX  Nine, floating-point values specifying a 3x3 matrix in row order\n"
    "\n";

constexpr const char kSensitivityUsage[] = "Usage: tarevo mag-sensitivity [-h] [-cs normal|fast] [X_SS Y_SS Z_SS] \n";
constexpr const char kSensitivityOptions[] =
    "Options:\n"
    "  -h              Print this help and exit.\n"
    "  -c normal|fast  Clear the current sensitivity for the selected charging\n"
    "                  speed. This is equivalent to a partial `--reset`.\n"
    "  -s normal|fast  Set the current sensitivity for the selected charging\n"
    "                  speed. Defaults to 'normal'.\n"
    "Arguments:\n"
    "  X_SS   Current sensitivity of X axis.\n"
    "  Y_SS   Current sensitivity of Y axis.\n"
    "  Z_SS   Current sensitivity of Z axis.\n"
    "\n";

// Each suffix is appended to the package name and must contain a dot, since WriteConfigGroup cuts
// the group name at its last one to get the parent.
constexpr const char kOrientSuffix[] = "_0_platform.orient";
constexpr const char kSoftIronSuffix[] = "_0_platform.mag.fac_cal.corr_mat";
constexpr const char kSensitivitySuffix[] = "_0_platform.sensitivity";
constexpr const char kSensitivityFastSuffix[] = "_0_platform.sensitivity_fast";

// The item created for a group that does not exist yet is named after the
// group's last name part, stored with exactly these lengths.
const std::string kOrientItem("orient", 7);
// The length 8 covers just the text, while the 7, 12 and 17 of the other names also take in the
// literal's closing zero byte. Comparing those names with plain text of the same spelling would
// therefore fail.
const std::string kSoftIronItem("corr_mat", 8);
const std::string kSensitivityItem("sensitivity", 12);
const std::string kSensitivityFastItem("sensitivity_fast", 17);

void setStringDataItem(const std::string& name, const std::string& value, sns_registry_data* data) {
  sns_registry_data_item* item = yol::RegistryUtil::GetIncrementedDataItem(name, data);
  // The extra byte is the closing zero, which c_str() guarantees to be there; "+x" is stored as
  // three bytes.
  item->set_str(std::string(value.c_str(), value.size() + 1));
}

// Reads the group (package + suffix) and writes `fill`'s values into it,
// or, when it lacks `first_item`, into a new subgroup item of its parent.
int WriteConfigGroup(Calibrator* calibrator, yol::Connection* connection, const char* reading, const char* suffix,
                     const char* first_item, const std::string& new_item,
                     const std::function<void(sns_registry_data*)>& fill) {
  std::string group;
  int rc = MagSoftIron::GetMagName(calibrator, &group);
  if (rc != 0) return rc;
  yol::say("%s", reading);
  group += suffix;
  sns_registry_data data;
  yol::RegistryUtil registry(connection);
  rc = registry.Read(group, &data);
  // A failed read ends the command before anything is written, so the group is not replaced on the
  // basis of unread data.
  if (rc != 0) return rc;
  yol::say("Writing registry...\n");
  std::string parent = group;
  sns_registry_data* target = &data;
  // The lack of `first_item` is taken to mean that the group has not been created. The write then
  // goes to the parent instead, carrying one new item whose subgroup holds the values.
  if (!yol::RegistryUtil::FindDataItem(first_item, &data)) {
    data.Clear();
    sns_registry_data_item* item = data.add_items();
    item->set_name(new_item);
    target = item->mutable_subgroup();
    // For the soft-iron group this turns a name ending in ".mag.fac_cal.corr_mat" into one ending
    // in ".mag.fac_cal", matching the new item "corr_mat".
    parent.erase(parent.rfind('.'));
  }
  // `target` points into `data`, either at its top or at the new subgroup, so filling it changes
  // what is written next.
  fill(target);
  return registry.Write(parent, data, &group, target);
}

// Path of the group's file (package + suffix); the name must be one the
// registry accepts, since it becomes a path that is removed.
int GroupPath(Calibrator* calibrator, const char* suffix, std::string* path) {
  // The path is this directory followed directly by the group name, with no separator added here.
  std::string directory = yol::RegistryUtil::RegistryPath();
  std::string group;
  int rc = MagSoftIron::GetMagName(calibrator, &group);
  if (rc != 0) return rc;
  group += suffix;
  if (!yol::RegistryUtil::ValidGroupName(group)) {
    yol::log(yol::LOG_ERROR, "Invalid registry group name");
    return kErrInvalid;
  }
  *path = directory + group;
  return 0;
}

// `count` values from argv[first]: finite numbers only, since a
// calibration must never hold anything else.
int ParseValues(Calibrator* calibrator, char** argv, int first, size_t count, std::vector<float>* out) {
  // The caller must make sure that `count` arguments exist from `first` on. After a failure `out`
  // holds the values read before the bad one.
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    const char* text = argv[first + static_cast<int>(i)];
    float v = 0;
    if (parseFloat(text, &v) != 0 || !std::isfinite(v)) {
      yol::log(yol::LOG_ERROR, "Failed to parse '%s' as a mag value", text);
      calibrator->PrintUsage(true);
      return kErrInvalid;
    }
    out->push_back(v);
  }
  return 0;
}

// The orient and soft-iron resets: no test for the file first, so a group
// never written fails to reset.
int RemoveGroup(Calibrator* calibrator, const char* suffix, const char* resetting) {
  std::string path;
  int rc = GroupPath(calibrator, suffix, &path);
  if (rc != 0) return rc;
  yol::say("%s", resetting);
  // Any failure of remove becomes -1, a missing file included.
  return std::remove(path.c_str()) == 0 ? 0 : -1;
}

// One run of a configuration command: the reset, or the parse and then the
// action; the closing line on every path, help included.
int RunConfig(bool reset, const std::function<int()>& do_reset, const std::function<int()>& parse,
              const std::function<int()>& act, const char* closing, const char* end) {
  int rc;
  if (reset) {
    rc = do_reset();
  } else {
    // Help ends as success without running the action, a parse error is passed on unchanged, and
    // only a clean parse goes on to write.
    rc = parse();
    if (rc == Calibrator::kHelpShown)
      rc = 0;
    else if (rc == 0)
      rc = act();
  }
  yol::say("%s %s%s", closing, rc == 0 ? "succeeded" : "failed", end);
  return rc;
}

}  // namespace

// Called for its package name alone; the sensor ids that come with it are dropped. The writes and
// resets of all three commands use it.
int MagSoftIron::GetMagName(Calibrator* calibrator, std::string* package_name) {
  yol::say("Searching for magnetometer...\n");
  std::map<std::string, yol::SensorUid> suids;
  return calibrator->LookupSuidsByName({"mag"}, &suids, package_name, SNS_STD_SENSOR_STREAM_TYPE_STREAMING);
}

// ---- mag-orient ----

MagOrientation::MagOrientation(yol::Connection* connection) : Calibrator(connection, kOrientUsage, kOrientOptions) {}

int MagOrientation::ParseArgs(const Arguments& arguments) {
  CopyGlobalOptions(arguments);
  // Arguments are taken by position here, because an option parser would read a mapping such as
  // "-x" as an option. Help is therefore recognised only as the first argument.
  if (arguments.argc > 1 && std::strcmp(arguments.argv[1], "-h") == 0) {
    PrintUsage(false);
    return kHelpShown;
  }
  // argv[0] is not a mapping, hence the subtraction.
  if (arguments.argc - 1 < 3) return UsageError("Three axis mappings are required");
  // Points into argv without copying, so the argument array has to stay alive until the write
  // callback in Run has used it.
  axes = &arguments.argv[1];
  for (int i = 0; i < 3; ++i) {
    const char* text = axes[i];
    // The length is tested first, so both characters exist when they are read. "+y" and "-z" pass;
    // "y", "+w" and "+xy" do not.
    bool ok = std::strlen(text) == 2 && (text[0] == '+' || text[0] == '-') && text[1] >= 'x' && text[1] <= 'z';
    if (!ok) {
      yol::log(yol::LOG_ERROR, "Invalid %c-axis mapping '%s'", static_cast<char>('x' + i), text);
      PrintUsage(true);
      return kErrInvalid;
    }
  }
  WarnExtraArguments(arguments, 4);
  return 0;
}

int MagOrientation::Reset() { return RemoveGroup(this, kOrientSuffix, "Resetting orientation to default...\n"); }

int MagOrientation::Run(const Arguments& arguments) {
  return RunConfig(
      arguments.reset, [this] { return Reset(); }, [&] { return ParseArgs(arguments); },
      [this] {
        // An existing group is recognised by its "x" item. The three mappings are then stored
        // under the names of the Android axes they define.
        return WriteConfigGroup(this, connection, "Reading current orientation...\n", kOrientSuffix, "x", kOrientItem,
                                [this](sns_registry_data* target) {
                                  setStringDataItem("x", axes[0], target);
                                  setStringDataItem("y", axes[1], target);
                                  setStringDataItem("z", axes[2], target);
                                });
      },
      "Magnetometer orientation configuration", ".\n");
}

// ---- mag-softiron ----

MagSoftIron::MagSoftIron(yol::Connection* connection) : Calibrator(connection, kSoftIronUsage, kSoftIronOptions) {}

int MagSoftIron::ParseArgs(const Arguments& arguments) {
  CopyGlobalOptions(arguments);
  // As with the orientation, help counts only in first place, so negative matrix values are not
  // mistaken for options.
  if (arguments.argc > 1 && std::strcmp(arguments.argv[1], "-h") == 0) {
    PrintUsage(false);
    return kHelpShown;
  }
  // Checked before ParseValues, which reads nine arguments without looking at argc.
  if (arguments.argc - 1 < 9) return UsageError("9 values of ROWMATRIX are required");
  int rc = ParseValues(this, arguments.argv, 1, 9, &matrix);
  if (rc != 0) return rc;
  WarnExtraArguments(arguments, 10);
  return 0;
}

int MagSoftIron::Reset() {
  return RemoveGroup(this, kSoftIronSuffix, "Resetting soft-iron correction matrix to default...\n");
}

int MagSoftIron::Run(const Arguments& arguments) {
  return RunConfig(
      arguments.reset, [this] { return Reset(); }, [&] { return ParseArgs(arguments); },
      [this] {
        // The item "0_0" shows whether a matrix is already stored. If not, a "corr_mat" item is
        // created under the parent group.
        return WriteConfigGroup(this, connection, "Reading current soft-iron matrix...\n", kSoftIronSuffix, "0_0",
                                kSoftIronItem, [this](sns_registry_data* target) {
                                  yol::RegistryUtil::CreateRegistryMatrix(matrix, target);
                                });
      },
      "Magnetometer soft-iron configuration", ".\n");
}

// ---- mag-sensitivity ----

MagCurrentSensitivity::MagCurrentSensitivity(yol::Connection* connection)
    : Calibrator(connection, kSensitivityUsage, kSensitivityOptions) {}

int MagCurrentSensitivity::ParseArgs(const Arguments& arguments) {
  // The reset path leaves `charge_speed` at kBoth, so parsing starts again from normal, which is
  // also the default when no -s is given.
  charge_speed = kNormal;
  clear = false;
  CopyGlobalOptions(arguments);
  // Only the first letters count: "faster" selects fast.
  auto speed = [](const char* value, ChargeSpeed* out) {
    if (std::strncmp(value, "normal", 6) == 0)
      *out = kNormal;
    else if (std::strncmp(value, "fast", 4) == 0)
      *out = kFast;
    else
      return false;
    return true;
  };
  // -c decides at once: what follows it is not looked at.
  constexpr int kCleared = 2;
  int rc = ParseOptions(arguments, "hc:s:", [&](int option, const char* value) {
    // Both -c and -s take a speed, so it is checked once for the two; an unknown word fails before
    // `clear` is set.
    if (!speed(value, &charge_speed)) {
      PrintUsage(true);
      return kErrInvalid;
    }
    if (option != 'c') return 0;
    clear = true;
    // A nonzero result ends option parsing, and the check after the call turns it into success.
    // Without it, -c would go on to demand three sensitivities.
    return kCleared;
  });
  if (rc == kCleared) return 0;
  if (rc != 0) return rc;
  // Counts what is left after the options, which may be more or less than three.
  size_t given = static_cast<size_t>(arguments.argc - optind);
  // The cap at three keeps the read inside argv when too few values are given. Values are parsed
  // before they are counted, so "1 abc" is reported as a bad value and "1 2" as too few.
  rc = ParseValues(this, arguments.argv, optind, std::min<size_t>(given, 3), &sensitivities);
  if (rc != 0) return rc;
  WarnExtraArguments(arguments, optind + 3);
  if (given < 3) return UsageError("Three sensitivities data are required");
  return 0;
}

int MagCurrentSensitivity::ResetForChargeSpeed(ChargeSpeed speed) {
  std::string path;
  int rc = GroupPath(this, speed == kFast ? kSensitivityFastSuffix : kSensitivitySuffix, &path);
  if (rc != 0) return rc;
  // Opened only to learn whether the file is there; nothing is read from it. The "e" closes the
  // descriptor if another program is executed.
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    // Only a file that is not there counts as reset; one that is must go.
    struct stat st;
    // The order matters: errno means something only once lstat has failed. lstat does not follow
    // links, so a dangling link still counts as present and gives -1.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT ? 0 : -1;
  }
  std::fclose(file);
  return std::remove(path.c_str()) == 0 ? 0 : -1;
}

int MagCurrentSensitivity::Run(const Arguments& arguments) {
  return RunConfig(
      arguments.reset,
      [this] {
        // A full reset covers both speeds, normal first. If that fails, its code is returned and
        // the fast group is left alone.
        charge_speed = kBoth;
        int rc = ResetForChargeSpeed(kNormal);
        return rc != 0 ? rc : ResetForChargeSpeed(kFast);
      },
      [&] { return ParseArgs(arguments); },
      [this] {
        // Reached after -c: only the group of the chosen speed is removed and no values are
        // needed.
        if (clear) return ResetForChargeSpeed(charge_speed);
        // The suffix and the new item's name must follow the same choice, otherwise a newly
        // created group would get the name of the other speed.
        bool fast = charge_speed == kFast;
        return WriteConfigGroup(this, connection, "Reading current sensitivity ...\n",
                                fast ? kSensitivityFastSuffix : kSensitivitySuffix, "x",
                                fast ? kSensitivityFastItem : kSensitivityItem, [this](sns_registry_data* target) {
                                  yol::RegistryUtil::CreateRegistryVector(sensitivities, target);
                                });
      },
      "Magnetometer current sensitivity configuration", "\n");
}
