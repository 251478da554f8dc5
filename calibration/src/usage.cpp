/*
 * Holds the command-line help as one compile-time string and writes it to whichever stdio stream
 * the caller passes, so the same text can go to standard output or standard error. The version
 * line takes a separate path through yol::say and offers no choice of stream. The two functions
 * share no state and can be called in either order.
 */
#include "frontend.h"

#include "yol/yol.h"

namespace {
// Adjacent literals join into one string, so each source line carries its own newline. Nothing
// here is generated from a command table; a changed command or option has to be edited in by hand.
constexpr const char kUsage[] =
    "Usage: tarevo [OPTIONS] COMMAND [ARGS...]\n"
    "\n"
    "  Runs the sensor calibration command specified by <command>.\n"
    "\n"
    "Commands:\n"
    "\n"
    "  als              Calibrate the ambient light sensor.\n"
    "\n"
    "  baro             Calibrate the barometer.\n"
    "\n"
    "  color            Calibrate the color sensor.\n"
    "\n"
    "  imu-multipoint   Calibrate the inertial measurement unit using a 6-point\n"
    "                   procedure.\n"
    "\n"
    "  imu-thermal      Calibrate the inertial measurement unit thermal response.\n"
    "\n"
    "  mag              Calibrate the magnetometer.\n"
    "\n"
    "  mag-orient       Adjust the magnetometer orientation.\n"
    "\n"
    "  mag-softiron     Adjust the magnetometer Soft-Iron correct matrix.\n"
    "\n"
    "  mag-sensitivity  Adjust the magnetometer Current Sensitivity.\n"
    "\n"
    "  prox             Calibrate the proximity sensor.\n"
    "\n"
    "Options:\n"
    "\n"
    "  --device TYPE    Specify the device type codename to select the appropriate\n"
    "  -d TYPE          calibration algorithm. Example: palduin\n"
    "\n"
    "  --help, -h       Display usage info and exit.\n"
    "\n"
    "  --dry-run, -n    Perform a dry run of the command. This typically skips any\n"
    "                   write operations, but the interpretation may vary by\n"
    "                   command.\n"
    "\n"
    "  --quiet, -q      Do not print sample data.\n"
    "\n"
    "  --reset, -r      Reset calibration to default values.\n"
    "\n"
    "  --verbose LEVEL  Set trace message verbosity to LEVEL. All trace messages up\n"
    "  -v LEVEL         to the specified verbosity level will be output to stdout.\n"
    "                     1 = WARN\n"
    "                     2 = INFO    (default)\n"
    "                     3 = DEBUG\n"
    "                     4 = VERBOSE\n"
    "\n"
    "  --version        Display version info and exit.\n"
    "\n";
}  // namespace

void printUsage(FILE* stream) {
  // fputs adds no newline and interprets no percent signs, so the text goes out exactly as written
  // above.
  fputs(kUsage, stream);
  fflush(stream);
}

void printVersion() { yol::say("%s\n", "tarevo version 20.14"); }
