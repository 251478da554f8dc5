#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from .clang-format's style
# (clang-format --dry-run -Werror); prints what it would change.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.inc' | xargs -0 -r clang-format --dry-run -Werror
