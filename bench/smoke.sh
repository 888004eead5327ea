#!/usr/bin/env bash
# One very short pass over every benchmark: proves they run, measures nothing.
set -euo pipefail
build=${1:-build}
"$build/bench/fqc_bench" --benchmark_min_time=0.01 --benchmark_format=console >/dev/null
echo "benchmark smoke pass: ok"
