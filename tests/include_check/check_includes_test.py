#!/usr/bin/env python3
"""The include check on small trees: one program file with one include each."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_includes.py")

# The tree every case starts from.
TREE = {
    "platform/devroot/include/devroot/devroot.h": "",
    "platform/devroot/sim/include/devroot/sim.h": "",
    "platform/devroot/src/journal.h": "",
    "platform/yol/proto/sns_std.proto": "",
    "platform/zpi/sim/zpi_modem.proto": "",
    "platform/clock/proto/clock_sim.proto": "",
    "calibration/src/calibrator.h": "",
    "calibration/tests/hub_fixture.h": "",
    "drennic/src/check.h": "",
    "sensortools/oneshot/include/oneshot/oneshot.h": "",
    "system/cstdio": "",
    "system/string.h": "",
    "system/openssl/evp.h": "",
    "elsewhere/oddity.h": "",
    "build/calibration/generated/table.inc": "",
    "build/drennic/generated/other.inc": "",
}
SOURCE = "calibration/src/main.cpp"


def run_check(include, extra=None):
    with tempfile.TemporaryDirectory() as root:
        build = os.path.join(root, "build")
        files = dict(TREE, **(extra or {}))
        files[SOURCE] = "// A program source.\n#include <cstdio>\n%s\n" % include
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECK, "--root", root, "--build-dir", build,
                            "--system-dir", os.path.join(root, "system")],
                           capture_output=True, text=True)
        return r.returncode, r.stdout


class IncludeCheck(unittest.TestCase):
    def test_allowed_includes_pass(self):
        for include in ['#include "calibrator.h"', '#include "devroot/devroot.h"', '#include <devroot/devroot.h>',
                        '#include "sns_std.pb.h"', '#include "proto/sns_std.pb.h"', '#include "oneshot/oneshot.h"',
                        '#include "table.inc"', '#include <string.h>', '#include <openssl/evp.h>', '  #  include <cstdio>']:
            with self.subTest(include=include):
                self.assertEqual(run_check(include), (0, ""))

    def test_wrong_includes_fail_naming_the_include_and_why(self):
        cases = [
            ('#include "devroot/sim.h"',
             'calibration/src/main.cpp:3: #include "devroot/sim.h": simulator-only header '
             'platform/devroot/sim/include/devroot/sim.h of platform/devroot; programs include only the headers '
             'of platform/devroot/include/'),
            ('#include <devroot/sim.h>',
             'calibration/src/main.cpp:3: #include <devroot/sim.h>: simulator-only header '
             'platform/devroot/sim/include/devroot/sim.h of platform/devroot; programs include only the headers '
             'of platform/devroot/include/'),
            ('#include "proto/zpi_modem.pb.h"',
             'calibration/src/main.cpp:3: #include "proto/zpi_modem.pb.h": generated from '
             'platform/zpi/sim/zpi_modem.proto, a message of the simulator only; programs include only the '
             'messages of platform/zpi/proto/'),
            ('#include "clock_sim.pb.h"',
             'calibration/src/main.cpp:3: #include "clock_sim.pb.h": generated from '
             'platform/clock/proto/clock_sim.proto, a message of the simulator only; programs include only the '
             'messages of platform/clock/proto/'),
            ('#include "journal.h"',
             'calibration/src/main.cpp:3: #include "journal.h": internal header platform/devroot/src/journal.h '
             'of platform/devroot; programs include only the headers of platform/devroot/include/'),
            ('#include "check.h"',
             'calibration/src/main.cpp:3: #include "check.h": header drennic/src/check.h of the program '
             'drennic, not of calibration'),
            ('#include "hub_fixture.h"',
             'calibration/src/main.cpp:3: #include "hub_fixture.h": not a header of calibration, of a platform '
             "library's include/ folder, of the C or C++ standard library or of an installed Debian package"),
            ('#include "other.inc"',
             'calibration/src/main.cpp:3: #include "other.inc": not a header of calibration, of a platform '
             "library's include/ folder, of the C or C++ standard library or of an installed Debian package"),
            ('#include <oddity.h>',
             'calibration/src/main.cpp:3: #include <oddity.h>: not a header of calibration, of a platform '
             "library's include/ folder, of the C or C++ standard library or of an installed Debian package"),
        ]
        for include, message in cases:
            with self.subTest(include=include):
                code, out = run_check(include)
                self.assertEqual(code, 1)
                self.assertEqual(out, message + "\n1 include(s) cross the platform seam\n")

    def test_tests_and_tools_of_a_program_may_include_the_simulator(self):
        code, out = run_check('#include "calibrator.h"',
                              {"calibration/tests/fixture.cpp": '#include "devroot/sim.h"\n',
                               "calibration/tools/gen.cpp": '#include "proto/zpi_modem.pb.h"\n'})
        self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
