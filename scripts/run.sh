#!/usr/bin/env bash
# Installs what is needed, builds a release, and runs the main job on a sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$root/build-release}
bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release -DFQ_BUILD_TESTS=OFF
"$BUILD_DIR/bench/fqc_bench" --benchmark_min_time=0.2
