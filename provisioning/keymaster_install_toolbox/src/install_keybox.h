#pragma once
#include <fstream>
#include <memory>
#include <string>

#include "keymaster/key_provision.h"
#include "keymaster/km_types.h"

namespace keymasterdevice {

// Installs the keybox of this phone from a keybox XML file into the
// keymaster of one security level, with the device identifiers, and
// self-tests it. The file is read by a scanner for one fixed layout.
class InstallKeybox {
 public:
  InstallKeybox(std::string keybox_path, std::string device_id, bool provision_ids, keymaster_security_level_t level);
  ~InstallKeybox();
  InstallKeybox(const InstallKeybox&) = delete;
  InstallKeybox& operator=(const InstallKeybox&) = delete;

  int ParseFile(bool id_only);
  int ProcessOneXmlKeybox(std::ifstream& file);
  int ConsumeTag(std::ifstream& file, const std::string& expected);
  std::string ConsumeElement(std::ifstream& file, const std::string& name);
  int ProcessDeviceID(std::ifstream& file, keymaster_blob_t* device_id);
  int ProcessKeyAlgo(std::ifstream& file, keymaster_algorithm_t* algo);
  int ProcessKeyFormat(std::ifstream& file);
  int ProcessCertFormat(std::ifstream& file);
  int ProcessPrivKey(std::ifstream& file, keymaster_key_blob_t* priv_key);
  int ProcessCertificate(std::ifstream& file, keymaster_blob_t* certificate);
  void cleanKeyBox();

  int provisionDeviceID(bool get_only);
  int ValidateProvisionedKeys();
  int Verify(const char* mode);

 private:
  km_install_keybox_t keyboxCtx;
  std::string brand_, device_, product_, serial_, manufacturer_, model_, imei_, meid_;
  int status_ = -1;
  std::string keybox_path_;
  std::string device_id_;
  std::unique_ptr<KeymasterKeyProvision> provision_;
  bool provision_ids_;
  keymaster_security_level_t level_;
};

}  // namespace keymasterdevice
