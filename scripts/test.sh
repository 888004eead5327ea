#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@"
export QT_QPA_PLATFORM=offscreen
# The application's widget tests run twice, in DejaVu alone and with a CJK fallback font
# (converter_widgets_test and converter_widgets_test_cjk), whatever fonts the machine has.
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 600
# Outside C programs build against the installed SDK alone, write movies and decode frames.
bash "$root/scripts/sdk_check.sh" "$BUILD_DIR"
# Every parser of untrusted bytes under libFuzzer for a few seconds; scripts/fuzz.sh runs longer.
bash "$root/scripts/fuzz.sh" 4 8
# The benchmarks are not tests; a short pass only proves they still run.
bash "$root/bench/smoke.sh" "$BUILD_DIR"
