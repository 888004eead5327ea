#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang 16, -DFQ_FUZZ=ON: AddressSanitizer and
# UndefinedBehaviorSanitizer, no recovery) and runs each for SECONDS, JOBS at a time, niced.
# Seeds are made fresh by our writers and FFmpeg; each harness's corpus persists in
# FUZZ_BUILD_DIR/fuzz-corpus/<harness> and its findings land in FUZZ_BUILD_DIR/fuzz-findings/.
#   bash scripts/fuzz.sh [SECONDS [JOBS [HARNESS ...]]]
# SECONDS defaults to 10 and JOBS to 4; naming harnesses runs only those. Prints one line per
# harness (executions, corpus size, result) and exits 1 when any harness found a fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
jobs=${2:-4}
shift $(($# > 2 ? 2 : $#))
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

command -v clang++-16 >/dev/null || bash "$root/scripts/setup.sh"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFQ_FUZZ=ON -DFQ_BUILD_TESTS=OFF -DFQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz --parallel "$(nproc)" >/dev/null

harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || mapfile -t harnesses <"$build/fuzz_harnesses.txt"

# Seeds: FFmpeg's Hap movies (every Hap form it writes), an ordinary movie for the stream
# probe and a tagged ProRes movie, then our own writers' movies, all cut into each harness's
# input form, and copies of them all whose colour codes no table holds.
seeds=$build/fuzz-seeds
rm -rf "$seeds"
mkdir -p "$seeds/ffmpeg"
for format in hap hap_alpha hap_q; do
  ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25:duration=0.12 -pix_fmt rgba -c:v hap -format "$format" \
    "$seeds/ffmpeg/$format.mov"
done
ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25:duration=0.12 -f lavfi -i sine=duration=0.12 \
  -c:v libx264 -c:a aac -shortest "$seeds/ffmpeg/h264.mov"
# Colour named in both the frame headers and the colr atom, for the seeds whose codes are
# then put outside the tables.
ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25:duration=0.12 \
  -vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709 -c:v prores_ks "$seeds/ffmpeg/prores.mov"
"$build/engine/tools/fqc-sdk/testing/fuzz_seeds" "$seeds" "$seeds"/ffmpeg/*.mov
# Containers without sample tables, whose tracks the media layer ends by their last samples:
# program and transport streams, AVI with B-frames and a raw stream.
mkdir -p "$seeds/asset_fuzz"
for seed in "mpg:-c:v mpeg2video -bf 2 -c:a mp2" "ts:-c:v libx264 -bf 2 -c:a aac" "avi:-c:v mpeg4 -bf 2 -c:a mp2" \
  "m2v:-c:v mpeg2video -bf 2 -an"; do
  # shellcheck disable=SC2086
  ffmpeg -v error -f lavfi -i testsrc2=size=64x32:rate=25:duration=0.4 -f lavfi -i sine=duration=0.4 ${seed#*:} \
    "$seeds/asset_fuzz/stream.${seed%%:*}"
done

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Harnesses of file parsers write every input to a file: keep those in memory.
fuzz_tmp=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/fq-fuzz.XXXXXX")
trap 'rm -rf "$fuzz_tmp"' EXIT
export TMPDIR=$fuzz_tmp
run_one() {
  local name=$1 exe corpus findings log
  exe=$(find "$build" -name "$name" -type f -executable -print -quit)
  corpus=$build/fuzz-corpus/$name
  findings=$build/fuzz-findings/$name
  log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  mkdir -p "$seeds/$name"
  local status=0
  nice -n 10 "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$seeds/$name" >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    printf '%-22s %12s runs  %6s corpus files  clean\n' "$name" "${runs:-?}" "$(ls "$corpus" | wc -l)"
  else
    printf '%-22s %12s runs  FAULT (exit %s): see %s and %s\n' "$name" "${runs:-?}" "$status" "$log" "$findings"
    grep -m 3 -E 'ERROR|runtime error|SUMMARY' "$log" | sed 's/^/    /'
    return 1
  fi
}

failed=0
running=0
for name in "${harnesses[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
