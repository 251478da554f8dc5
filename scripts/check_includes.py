#!/usr/bin/env python3
"""The platform seam as a build rule: program code includes only

  - its own program's headers, those generated for it in the build folder
    (--build-dir) included,
  - the program-facing headers of a platform library: platform/<lib>/include/
    and the messages of platform/<lib>/proto/ ("<name>.pb.h"),
  - the include/ folder of a library that programs share (sensortools/oneshot),
  - standard C and C++ headers and those of installed Debian packages (the
    compiler's include folders given with --system-dir).

Everything simulator-only sits in platform/<lib>/sim/ (headers in
sim/include/, messages as sim/*.proto; a proto/*_sim.proto counts as one
too) and the internals of a stand-in in
platform/<lib>/src/; a program that includes one of those, or another
program's header, fails the check. The sets come from the folder layout,
so a new platform library needs no change here.

Usage: check_includes.py [--root DIR] [--build-dir DIR] [--system-dir DIR]...
Prints one line per wrong include and exits 1; exits 0 when there is none.
"""
import argparse
import glob
import os
import re
import sys

# Folders of program code, relative to the root.
PROGRAM_DIRS = ["calibration", "drennic", "provisioning/*", "sensortools/*", "services/*"]
# Folders below a program that hold tests, build tools or benchmarks.
NOT_PROGRAM_CODE = {"tests", "tools", "bench"}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def files_below(top, skip=()):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in skip)
        for name in sorted(filenames):
            yield os.path.join(dirpath, name)


class Layout:
    def __init__(self, root, system_dirs, build_dir=None):
        self.root = root
        self.build_dir = build_dir
        # /usr/local holds no Debian package's headers.
        self.system_dirs = [d for d in system_dirs if d and not d.startswith("/usr/local")]
        self.programs = sorted(p for pattern in PROGRAM_DIRS for p in glob.glob(os.path.join(root, pattern))
                               if os.path.isdir(p))
        self.libraries = sorted(p for p in glob.glob(os.path.join(root, "platform", "*")) if os.path.isdir(p))

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def program_files(self, program):
        return [f for f in files_below(program, NOT_PROGRAM_CODE) if f.endswith(SOURCE_SUFFIXES)]

    @staticmethod
    def ends_with(path, name):
        return path == name or path.endswith("/" + name)

    def find_in(self, folder, name):
        path = os.path.join(folder, name)
        return path if os.path.isfile(path) else None

    def messages(self, library, simulator):
        """Generated message headers, by every name they are included by: the
        program-facing ones (proto/*.proto) or the simulator's (sim/*.proto,
        and proto/*_sim.proto)."""
        out = {}
        for proto in glob.glob(os.path.join(library, "proto", "*.proto")) + glob.glob(
                os.path.join(library, "sim", "*.proto")):
            base = os.path.splitext(os.path.basename(proto))[0]
            in_sim = os.path.basename(os.path.dirname(proto)) == "sim" or base.endswith("_sim")
            if in_sim == simulator:
                out[base + ".pb.h"] = out["proto/" + base + ".pb.h"] = proto
        return out

    def why_wrong(self, program, source, name):
        """None when `source` of `program` may include `name`, else the reason."""
        # Its own program's header.
        if os.path.isfile(os.path.join(os.path.dirname(source), name)):
            return None
        if any(self.ends_with(self.rel(f), name) for f in self.program_files(program)):
            return None
        if self.build_dir:
            generated = os.path.join(self.build_dir, self.rel(program))
            if any(self.ends_with(os.path.relpath(f, generated), name) for f in files_below(generated)
                   if f.endswith(SOURCE_SUFFIXES)):
                return None
        # Program-facing headers of platform libraries and shared libraries.
        for library in self.libraries:
            if self.find_in(os.path.join(library, "include"), name) or name in self.messages(library, False):
                return None
        for other in self.programs:
            if other != program and self.find_in(os.path.join(other, "include"), name):
                return None
        # What programs must not reach.
        for library in self.libraries:
            lib = self.rel(library)
            found = self.find_in(os.path.join(library, "sim", "include"), name)
            if found:
                return ("simulator-only header %s of %s; programs include only the headers of %s/include/"
                        % (self.rel(found), lib, lib))
            proto = self.messages(library, True).get(name)
            if proto:
                return ("generated from %s, a message of the simulator only; programs include only the "
                        "messages of %s/proto/" % (self.rel(proto), lib))
            for f in files_below(os.path.join(library, "src")):
                if self.ends_with(self.rel(f), name):
                    return ("internal header %s of %s; programs include only the headers of %s/include/"
                            % (self.rel(f), lib, lib))
        for other in self.programs:
            if other == program:
                continue
            for f in self.program_files(other):
                if self.ends_with(self.rel(f), name):
                    return "header %s of the program %s, not of %s" % (self.rel(f), self.rel(other),
                                                                        self.rel(program))
        # Standard and Debian package headers.
        if any(os.path.isfile(os.path.join(d, name)) for d in self.system_dirs):
            return None
        return ("not a header of %s, of a platform library's include/ folder, of the C or C++ standard "
                "library or of an installed Debian package" % self.rel(program))

    def check(self):
        problems = []
        for program in self.programs:
            for source in self.program_files(program):
                with open(source, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        spelled = "<%s>" % m.group(2) if m.group(1) == "<" else '"%s"' % m.group(2)
                        why = self.why_wrong(program, source, m.group(2))
                        if why:
                            problems.append("%s:%d: #include %s: %s" % (self.rel(source), number, spelled, why))
        return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--build-dir")
    parser.add_argument("--system-dir", action="append", default=[])
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build_dir) if args.build_dir else None
    problems = Layout(os.path.abspath(args.root), args.system_dir, build).check()
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) cross the platform seam" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
