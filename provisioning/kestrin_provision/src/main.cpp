// kestrin_provision: brings the security co-processor into its provisioned
// state, or checks, repairs or dumps part of it.
#include <getopt.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "avb_locks.h"
#include "device_id.h"
#include "firmware_check.h"
#include "keymaster_steps.h"
#include "kestrin_client.h"

namespace {

using kestrin_provision::DeviceId;

// The chip connection lives until the process ends.
std::unique_ptr<zyb::TamberClientInterface> g_client;

// Joins the keys of DeviceTypes() with the separator between entries and none at the ends. Keys a
// and b with single quotes and " or " give 'a' or 'b'.
std::string TypeKeys(const char* open, const char* close, const char* separator) {
  std::string out;
  bool first = true;
  for (const auto& row : kestrin_provision::DeviceTypes()) {
    if (!first) out += separator;
    first = false;
    out += open + row.first + close;
  }
  return out;
}

void Usage() {
  std::cerr << std::endl
            << "Usage:" << std::endl
            << std::endl
            << "  --help        -- display this information" << std::endl
            << "  --rma         -- provision devices ids only (skip pre-shared secret provisioning)" << std::endl
            << "  --commit      -- go to production mode" << std::endl
            << "  --attest      -- Only validate attestation chain" << std::endl
            << "  --attest-fix  -- Validate or provision keymaster certificate" << std::endl
            << "  --cert-path   -- Specify the path to a single certificate file (use together with --attest-fix)"
            << std::endl
            << "  --state       -- Dump AVB/Keymaster state from kestrin" << std::endl
            << "  --fix-psk-sync  -- Sync the kestrin/tz preshared key (only use for EVT)" << std::endl
            << "  --reset-locks -- Only reset kestrin avb locks" << std::endl
            << std::endl
            << "Provision the following device type:" << std::endl
            << "  --type <" << TypeKeys("", "", " | ") << ">" << std::endl
            << std::endl
            << std::endl;
}

// std::exit ends the process from inside the option loop and skips the destructors of main's
// locals, while the static g_client is still destroyed. The status is 1 even for --help.
[[noreturn]] void UsageExit() {
  Usage();
  std::exit(1);
}

// The firmware check comes first and stops everything else if it fails. The attestation modes then
// end the run before the AVB locks are reset, and attest wins if both are set. In the full run the
// commit is last and is reached only after validation has passed.
bool ProvisioningDriver(zyb::TamberClientInterface& client, bool provision_km, bool rma, bool commit, bool attest,
                        bool attest_fix, const std::string& cert_path, const DeviceId& id) {
  using namespace kestrin_provision;
  if (!EnsureKestrinIsUpdated(client)) return false;
  // No chip fusing is known here, so the production root is expected.
  if (attest) return ValidateKeymasterAttestation(nullptr, nullptr);
  if (attest_fix) return MaybeProvisionKeymasterCertificates(client, nullptr, nullptr, cert_path);

  std::cout << "Reset AVB locks..." << std::endl;
  if (!ResetAvbLocks(client)) return false;
  std::cout << "Provisioning AVB locks..." << std::endl;
  if (!ProvisionAvbLocks(client, id)) return false;

  tamber::app::keymaster::ChipFusing fusing = 0;
  bool nodelocked = false;
  // These stay null until ProvisionKeymaster has filled the values, so unknown is not passed on as
  // fusing 0. main clears provision_km only along with attest or attest_fix, which have returned
  // above.
  tamber::app::keymaster::ChipFusing* fusing_ptr = nullptr;
  bool* nodelocked_ptr = nullptr;
  if (provision_km) {
    std::cout << "Provisioning keymaster..." << std::endl;
    if (!ProvisionKeymaster(client, id, &fusing, &nodelocked, rma)) return false;
    fusing_ptr = &fusing;
    nodelocked_ptr = &nodelocked;
  }
  if (!ValidateProvisioningBeforeCommit(client, fusing_ptr, nodelocked_ptr)) {
    std::cerr << "Provisioned data did not validate" << std::endl;
    return false;
  }
  // Without --commit the run ends here in success, with the data written and validated but
  // production mode not requested.
  if (!commit) return true;
  std::cout << "Preparing to enable production mode..." << std::endl;
  if (CommitAllProvisioningOfKestrin(client, id)) return true;
  std::cerr << "Failed to commit kestrin into production mode" << std::endl;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool rma = false, commit = false, attest = false, attest_fix = false, state = false, fix_psk_sync = false,
       reset_locks = false, provision_km = true;
  std::string type, cert_path;

  // Each entry has a null flag, so getopt_long returns the number in the last column, which must
  // match a case below. The 0 for help falls to default, as does the '?' returned for an unknown
  // option or a missing argument.
  static const struct option kOptions[] = {
      {"help", no_argument, nullptr, 0},
      {"rma", no_argument, nullptr, 1},
      {"commit", no_argument, nullptr, 2},
      {"type", required_argument, nullptr, 3},
      {"attest", no_argument, nullptr, 4},
      {"attest-fix", no_argument, nullptr, 5},
      {"cert-path", required_argument, nullptr, 6},
      {"state", no_argument, nullptr, 7},
      {"fix-psk-sync", no_argument, nullptr, 8},
      {"reset-locks", no_argument, nullptr, 9},
      {nullptr, 0, nullptr, 0},
  };
  for (;;) {
    int c = getopt_long(argc, argv, "", kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 1: rma = true; break;
      case 2: commit = true; break;
      case 3:
        // Checked while parsing, so a wrong name ends the run before the chip is contacted.
        type = optarg;
        if (!kestrin_provision::DeviceTypes().count(type)) {
          std::cerr << "Invalid device type " << type << ", expected one of " << TypeKeys("'", "'", " or ")
                    << std::endl;
          UsageExit();
        }
        break;
      case 4:
        attest = true;
        provision_km = false;
        break;
      case 5:
        attest_fix = true;
        provision_km = false;
        break;
      case 6: cert_path = optarg; break;
      case 7: state = true; break;
      case 8: fix_psk_sync = true; break;
      case 9: reset_locks = true; break;
      default: UsageExit();  // "help" and options the parser rejects
    }
  }

  bool result = false;
  if (!kestrin_provision::ConnectToKestrin(&g_client)) {
    std::cout << "Couldn't connect to kestrin." << std::endl;
  } else {
    zyb::TamberClientInterface& client = *g_client;
    // Printed before --type is checked, so this line appears even if the run then stops on usage.
    // NO covers both an unset secret and a failed query.
    if (state)
      std::cout << " == Kestrin PSK set: " << (kestrin_provision::IsKestrinPSKSet(client) ? "YES" : "NO")
                << "==" << std::endl;
    // This mode needs neither --type nor device IDs, and it runs alone: reset, dump and
    // provisioning are in the other branch.
    if (fix_psk_sync) {
      result = kestrin_provision::SyncPresharedSecret(client);
    } else {
      if (type.empty()) {
        std::cerr << "--type must be specified" << std::endl;
        UsageExit();
      }
      if (attest_fix && cert_path.empty()) {
        std::cerr << "--cert-path must be specified along with --attest-fix" << std::endl;
        UsageExit();
      }
      DeviceId id;
      if (!kestrin_provision::GetDeviceId(type, &id)) {
        std::cerr << "Failed gathering device IDs" << std::endl;
      } else {
        kestrin_provision::Dump(id);
        // These modes bypass ProvisioningDriver and with it the firmware check.
        if (reset_locks || state) {
          // Two separate calls, so that the state is dumped even when the reset failed; either
          // failure makes the result false.
          bool r = reset_locks ? kestrin_provision::ResetAvbLocks(client) : true;
          bool d = kestrin_provision::DumpAvbState(client);
          result = r && d;
        } else {
          result = ProvisioningDriver(client, provision_km, rma, commit, attest, attest_fix, cert_path, id);
        }
      }
    }
  }

  const char* title = reset_locks    ? " == Reset AVB Locks "
                      : state        ? " == Dump AVB state "
                      : attest       ? " == Attestation Check "
                      : attest_fix   ? " == Attestation Fix "
                      : fix_psk_sync ? " == Sync Preshared Secret "
                                     : " == Provisioning ";
  std::cout << std::endl << title << (result ? "SUCCEEDED" : "FAILED") << " ==" << std::endl << std::endl;
  // result starts false and is set only by the mode that ran, so a failed connection or missing
  // device IDs also exit with 1.
  return result ? 0 : 1;
}
