// Plendrix: installs attestation keyboxes into the TEE keymaster (and
// optionally the StrongBox keymaster) and self-tests them by attestation.
#include <cstring>
#include <iostream>
#include <memory>

#include "devroot/devroot.h"
#include "install_keybox.h"

namespace {

// Returned by main when the provision word of either pass is not recognised. A POSIX shell sees
// only the low eight bits of an exit status, so -2000 shows up there as 48.
constexpr int kBadWord = -2000;

const char kUsage[] =
    "usage: LD_LIBRARY_PATH=/vendor/lib64/hw Plendrix Keybox_file Device_ID provision_device_ids(true/false)"
    "Strongbox_Keybox_file Strongbox_Device_ID strongbox_provision_device_ids(true/false)\n"
    "e.g.,: LD_LIBRARY_PATH=/vendor/lib64/hw Plendrix keybox.xml mfgID_xxxx_0000 true"
    "strongbox_keybox.xml strongbox_mfgID_xxxx_0000 true\n"
    "Plendrix will install the attestationkeys (both RSA and ECC) along with all the device identifiers\n"
    "(brand, device, product, serial#, IMEI, MEID (if available), modeland manufacturer).\n"
    "\n"
    "The tool will use KM HAL API's to genrate RSA / ECC keys and\n"
    "verify the attestation certificate signed with the provisioned keys.\n"
    "If the validation is successful, the tool will set 'Provisioning Success'to KM TA / KM Strongbox.\n"
    "Else all the provisioned keys are deleted and it can be re-provisioned\n"
    "Once 'Provisioning Success' state is set in KM TA / Strongbox,\n"
    "attestation keys / Device ID's cannot be re-provisioned\n"
    "\n"
    "\n"
    "**RMA Use Case **\n"
    "For RMA use case, OEM's can set the following devcfg parameter in 'keymaster_oem_config.xml'\n"
    "Please ensure to sign this debug devcfg with the serial# of the device as this will enable\n"
    "re-provisioning of keys and if used incorrectly can open up the device to be re-provisioned.\n"
    "<props name=\"allow_reprovision\" type=VEXPROP_ATTR_TYPE_UINT32>\n"
    "1Strongbox provisioning is optional and is only supported on chipsets KEV/ strongbox is supported.\n";

// A prefix test: text after the prefix is ignored, so "verify-now" matches "verify", while the
// shorter "tru" does not match "true" because the comparison hits the terminator.
bool StartsWith(const char* word, const char* prefix) { return std::strncmp(word, prefix, std::strlen(prefix)) == 0; }

// The provision-ids word: "true", "false" or (TEE pass only) "id_only".
bool ParseWord(const char* word, bool allow_id_only, bool* provision_ids, bool* id_only) {
  *id_only = false;
  // "id_only" sets both outputs, since it still provisions the identifiers. With allow_id_only
  // false the word falls through to the rejection.
  if (StartsWith(word, "true")) {
    *provision_ids = true;
  } else if (StartsWith(word, "false")) {
    *provision_ids = false;
  } else if (allow_id_only && StartsWith(word, "id_only")) {
    *provision_ids = true;
    *id_only = true;
  } else {
    // *provision_ids is left unwritten here, so a caller must not read it after a false result.
    return false;
  }
  return true;
}

// Keybox files named on the command line are paths on the phone.
std::string KeyboxPath(const char* arg) { return devroot::Path(arg); }

}  // namespace

int main(int argc, char** argv) {
  using keymasterdevice::InstallKeybox;

  // Tested before the argument count check below, which accepts only 4 or 7 and would answer this
  // form with the usage text.
  if (argc == 3 && StartsWith(argv[1], "verify")) {
    InstallKeybox verifier("verify-only", "", true, KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT);
    int r = verifier.Verify(argv[2]);
    std::cout << (r != 0 ? "VerifyKeybox Failed!" : "VerifyKeybox is done!") << "\n";
    return r;
  }
  // Four counts the program name plus three TEE words; seven adds the three StrongBox words.
  if (argc != 4 && argc != 7) {
    std::cout << kUsage;
    return -1;
  }

  bool provision_ids, id_only;
  if (!ParseWord(argv[3], true, &provision_ids, &id_only)) return kBadWord;
  auto tee = std::make_unique<InstallKeybox>(KeyboxPath(argv[1]), argv[2], provision_ids,
                                             KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT);
  int r = tee->ParseFile(id_only);
  // Validation runs only on a clean parse, so r keeps the first error and that is the code printed
  // and returned.
  if (r == 0) r = tee->ValidateProvisionedKeys();
  if (r != 0) {
    std::cout << "InstallKeybox Failed!" << r << "\n";
    tee.reset();
    return r;
  }
  std::cout << "TEE done\n";

  // Reached only after the TEE pass has succeeded. The StrongBox words are parsed here, so a
  // failure from this point on leaves the TEE pass already done.
  if (argc == 7) {
    bool sb_ids, sb_id_only;
    if (!ParseWord(argv[6], false, &sb_ids, &sb_id_only)) return kBadWord;
    auto sb = std::make_unique<InstallKeybox>(KeyboxPath(argv[4]), argv[5], sb_ids, KM_SECURITY_LEVEL_STRONGBOX);
    r = sb->ParseFile(false);
    if (r == 0) r = sb->ValidateProvisionedKeys();
    // Destroyed before the result is looked at, so success and failure release the StrongBox
    // installer at the same point.
    sb.reset();
    if (r != 0) {
      std::cout << "InstallKeybox Failed!" << r << "\n";
      return r;
    }
  }
  std::cout << "InstallKeybox is done!\n";
  return 0;
}
