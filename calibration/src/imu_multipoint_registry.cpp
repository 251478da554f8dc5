// The IMU's registry groups: reset to the default calibration, and the
// in-place update of the 2019 flow.
#include "codes.h"
#include "imu_multipoint_calibrator.h"
#include "registry.h"

namespace {

// "corr_mat" or "bias" as a subgroup, whatever kind it held before.
sns_registry_data* Subgroup(sns_registry_data_item* item) { return item->mutable_subgroup(); }

// Holds the error texts of one sensor, so that the accelerometer and the gyroscope can share
// UpdateInPlace and still log under their own names.
struct GroupTexts {
  const char* missing_corr_mat;
  const char* missing_bias;
  const char* write_failed;
};

constexpr GroupTexts kAccelTexts = {"Invalid registry; missing accel \"corr_mat\"",
                                    "Invalid registry; missing accel \"bias\"",
                                    "Failed to write data to accel registry"};
constexpr GroupTexts kGyroTexts = {"Invalid registry; missing gryo \"corr_mat\"",
                                   "Invalid registry; missing gryo \"bias\"", "Failed to write data to gryo registry"};

// Stores values into the first items of the subgroup, in stored order,
// keeping their names; false when it has fewer items.
bool FillInPlace(tarevo::registry::GroupUpdate* update, sns_registry_data* subgroup,
                 const std::vector<double>& values) {
  // The count is checked before the first store, so a subgroup that is too short is left
  // untouched. Surplus items are accepted and keep their values: nine values into ten items leave
  // the tenth as it was.
  if (static_cast<size_t>(subgroup->items_size()) < values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i)
    update->SetFloat(subgroup->mutable_items(static_cast<int>(i)), static_cast<float>(values[i]));
  return true;
}

// Changes the data held by update first and writes once at the end, so an error on the way returns
// before the write. The scale fills corr_mat row by row as nine items and the bias fills three;
// both are narrowed from double to float on the way.
int UpdateInPlace(yol::Connection* connection, const std::string& group, const GroupTexts& texts,
                  const ImuMultipointCalibrator::CalibrationOutput& out) {
  tarevo::registry::GroupUpdate update(connection, group);
  int rc = update.Read();
  if (rc != 0) return rc;
  sns_registry_data_item* corr = yol::RegistryUtil::FindDataItem("corr_mat", &update.data());
  // An absent item and one with fewer than nine entries end in the same message and the same
  // kErrInvalid.
  if (!corr || !FillInPlace(&update, Subgroup(corr), std::vector<double>(out.scale.m.begin(), out.scale.m.end()))) {
    yol::log(yol::LOG_ERROR, "%s", texts.missing_corr_mat);
    return kErrInvalid;
  }
  sns_registry_data_item* bias = yol::RegistryUtil::FindDataItem("bias", &update.data());
  if (!bias || !FillInPlace(&update, Subgroup(bias), std::vector<double>(out.bias.begin(), out.bias.end()))) {
    yol::log(yol::LOG_ERROR, "%s", texts.missing_bias);
    return kErrInvalid;
  }
  update.SetFloat("mean_temp", static_cast<float>(out.mean_temp));
  rc = update.WriteQuietly();
  if (rc != 0) {
    yol::log(yol::LOG_ERROR, "%s", texts.write_failed);
    return rc;
  }
  return 0;
}

}  // namespace

int ImuMultipointCalibrator::UpdateAccelRegistry(const AccelCalibrationOutput& out) {
  return UpdateInPlace(connection, AccelGroup(), kAccelTexts, out);
}

int ImuMultipointCalibrator::UpdateGyroRegistry(const GyroCalibrationOutput& out) {
  return UpdateInPlace(connection, GyroGroup(), kGyroTexts, out);
}

// Handles one group after the other: the accelerometer group is written before the gyroscope group
// is read, so an error in the second half returns with the accelerometer already reset.
int ImuMultipointCalibrator::Reset() {
  int rc = LookupSuids();
  if (rc != 0) return rc;
  tarevo::registry::GroupUpdate accel(connection, AccelGroup());
  rc = accel.Read();
  if (rc != 0) return rc;
  yol::say("Resetting IMU multi-point calibration...\n");
  sns_registry_data_item* corr = yol::RegistryUtil::FindDataItem("corr_mat", &accel.data());
  if (!corr) {
    yol::log(yol::LOG_ERROR, "Invalid registry; missing accel \"corr_mat\"");
    return kErrInvalid;
  }
  // Scale 1 and bias 0 are the values CalibrateAccel compares with to decide whether a calibration
  // exists. Unlike FillInPlace, no item count is checked here.
  yol::RegistryUtil::CreateRegistryMatrix({1.0f, 1.0f, 1.0f}, Subgroup(corr));
  sns_registry_data_item* bias = yol::RegistryUtil::FindDataItem("bias", &accel.data());
  if (!bias) {
    yol::log(yol::LOG_ERROR, "Invalid registry; missing accel \"bias\"");
    return kErrInvalid;
  }
  yol::RegistryUtil::CreateRegistryVector({0.0f, 0.0f, 0.0f}, Subgroup(bias));
  accel.SetFloat("mean_temp", 0.0f);
  // Written on a dry run too.
  rc = accel.WriteQuietly();
  if (rc != 0) return rc;

  tarevo::registry::GroupUpdate gyro(connection, GyroGroup());
  rc = gyro.Read();
  if (rc != 0) return rc;
  // The pointer is reused for the gyroscope group from here on; the accelerometer item it pointed
  // to has been written already.
  bias = yol::RegistryUtil::FindDataItem("bias", &gyro.data());
  if (!bias) {
    yol::log(yol::LOG_ERROR, "Invalid registry; missing gyro \"bias\"");
    return kErrInvalid;
  }
  // The gyroscope's corr_mat stays as it is.
  yol::RegistryUtil::CreateRegistryVector({0.0f, 0.0f, 0.0f}, Subgroup(bias));
  gyro.SetFloat("mean_temp", 0.0f);
  rc = gyro.WriteQuietly();
  if (rc != 0) return rc;
  yol::say("Reboot device for default calibration to take effect.\n");
  return 0;
}
