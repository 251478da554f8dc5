// tarevo: one sensor calibration command per run.
#include <getopt.h>

#include <memory>

#include "calibrator.h"
#include "codes.h"
#include "devroot/devroot.h"
#include "frontend.h"
#include "parse.h"
#include "yol/yol.h"

namespace {

// Lies above every character code, so the value getopt_long returns for --version cannot be
// mistaken for a short option letter.
constexpr int kVersionOption = 256;
constexpr int kNoDevice = 6;

// Each entry but --version maps to the letter of its short form, so both spellings reach the same
// case. The all-zero entry ends the table, and getopt_long relies on it.
const option kLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"reset", no_argument, nullptr, 'r'},
    {"verbose", required_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Hands its argument back so that an exit path can close the log and return in one statement.
// Every return in main that follows openLogFile must pass through here.
int finish(int code) {
  yol::closeLogFile();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  yol::openLogFile(devroot::Path("/data/app-ephemeral/tarevo.log").c_str());
  yol::setLogLevel(yol::LOG_INFO);
  yol::fsay("$ ");
  for (int i = 0; i < argc; ++i) yol::fsay("%s ", argv[i]);
  yol::fsay("\n");

  Calibrator::Arguments arguments;
  // Silences getopt's own error text, leaving the reporting to the default case below.
  opterr = 0;
  int c;
  // The leading '+' stops parsing at the first word that is not an option, so whatever follows the
  // command name is left for the command's own parser.
  while ((c = getopt_long(argc, argv, "+d:hnqrv:y:", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'd': {
        int type = Calibrator::Arguments::DeviceNameToDeviceType(optarg);
        if (type == kNoDevice) {
          yol::log(yol::LOG_ERROR, "Invalid device type specified: '%s'", optarg);
          return finish(kErrInvalid);
        }
        arguments.device_type = type;
        break;
      }
      case 'h': printUsage(stdout); return finish(0);
      case 'n': arguments.dry_run = true; break;
      case 'q': arguments.quiet = true; break;
      case 'r': arguments.reset = true; break;
      case 'v': {
        int level = 0;
        // A level that does not parse or lies outside 1 to 4 only draws a warning, and the level
        // already in force stays.
        if (parseInt(optarg, &level) == 0 && level >= 1 && level <= 4)
          yol::setLogLevel(static_cast<yol::log_level>(level));
        else
          yol::log(yol::LOG_WARNING, "Invalid verbosity '%s'; using default", optarg);
        break;
      }
      case kVersionOption: printVersion(); return finish(0);
      default:
        yol::log(yol::LOG_ERROR, "Invalid option '%c'", c);
        printUsage(stderr);
        return finish(kErrInvalid);
    }
  }

  if (optind >= argc) {
    yol::log(yol::LOG_ERROR, "Missing command");
    fputs("Usage: tarevo [OPTIONS] COMMAND [ARGS...]\n", stderr);
    return finish(kErrInvalid);
  }
  // The command sees itself as argv[0]. For "tarevo -q prox far", optind is 2, so argc becomes 2
  // and argv starts at "prox".
  arguments.command = argv[optind];
  arguments.argc = argc - optind;
  arguments.argv = argv + optind;

  std::unique_ptr<yol::Connection> connection;
  int rc = yol::Connection::Create(&connection);
  if (rc != 0) return finish(rc);

  bool unsupported = false;
  std::unique_ptr<Calibrator> calibrator =
      MakeCalibrator(arguments.command, arguments.device_type, connection.get(), &unsupported);
  if (calibrator) {
    rc = calibrator->Run(arguments);
    // The calibrator was built on the raw connection pointer, so it is destroyed while the
    // connection still exists.
    calibrator.reset();
  } else if (unsupported) {
    yol::log(yol::LOG_ERROR, "'%s' command is not supported for the specified device type", arguments.command.c_str());
    rc = kErrNotSupported;
  } else {
    yol::log(yol::LOG_ERROR, "Unknown command '%s'", arguments.command.c_str());
    printUsage(stderr);
    rc = kErrInvalid;
  }
  rc = finish(rc);
  connection.reset();
  return rc;
}
