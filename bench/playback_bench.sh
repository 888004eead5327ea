#!/usr/bin/env bash
# Playback rate through the SDK's reader (fqc_reader_frame, the call behind the media extension
# and the preview) of a 1080p photograph pan in profiles 0 and 3, beside FFmpeg decoding the
# same clip's Hap movie to RGBA, in one run. Rounds alternate the decoders so that a busy
# machine slows them alike; compare the ratios of one round, and the CPU time per frame.
#   bash bench/playback_bench.sh [BUILD_DIR] [ROUNDS]     (a Release build; default build-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
rounds=${2:-3}
work=${BENCH_DIR:-$root/out/bench}
passes=3  # each rate is taken over three passes of the clip's 60 frames
mkdir -p "$work"
cmake --build "$build" --target fqc-worker play_rate >/dev/null

# The first 2 s (60 frames) of the shared natural-content clip.
clip="$work/pan-1080p-2s.mov"
[ -s "$clip" ] || ffmpeg -v error -y -i "$(bash "$root/bench/natural_clip.sh" "$work")" -t 2 -c copy "$clip"
for profile in fqc-standard fqc-high10; do
  [ -s "$work/play-$profile.mov" ] ||
    "$build/fqc-worker/fqc-worker" convert "$clip" "$work/play-$profile.mov" "$profile" >/dev/null
done
hap="$work/play-hap.mov"
[ -s "$hap" ] || ffmpeg -v error -y -i "$clip" -c:v hap -chunks 8 "$hap"

frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$hap")
# Runs a decode of `frames` x `passes` frames; prints its frames per second and the CPU time
# (user + system, all threads) per frame in ms. CPU time is the steadier figure on a shared
# machine: the other users' load lowers the rate but barely the work per frame.
rate() {
  local TIMEFORMAT='%R %U %S' times
  times=$({ time "$@" >/dev/null; } 2>&1 | tail -1)
  echo "$times" | awk -v n=$((frames * passes)) '{ printf "%.1f %.1f\n", n / $1, ($2 + $3) * 1000 / n }'
}
hap_rate() { rate ffmpeg -v error -stream_loop $((passes - 1)) -c:v hap -i "$hap" -f rawvideo -pix_fmt rgba -y /dev/null; }
play() { rate "$build/bench/play_rate" "$work/play-$1.mov" "$2" "$passes"; }

printf '%-6s %9s %8s %9s %10s %8s %10s %12s %8s %8s\n' round "Hap fps" "Hap ms" "p0 fps" "p0+rgba8" "p0 ms" \
  "p3 fps" "p3+rgba16" "p3 ms" "p0/Hap"
for round in $(seq 1 "$rounds"); do
  read -r h hcpu < <(hap_rate)
  read -r p0 p0cpu < <(play fqc-standard none)
  read -r p0px _ < <(play fqc-standard rgba8)
  read -r p3 p3cpu < <(play fqc-high10 none)
  read -r p3px _ < <(play fqc-high10 rgba16)
  printf '%-6s %9.1f %8.1f %9.1f %10.1f %8.1f %10.1f %12.1f %8.1f %8.2f\n' "$round" "$h" "$hcpu" "$p0" "$p0px" \
    "$p0cpu" "$p3" "$p3px" "$p3cpu" "$(echo "$p0 / $h" | bc -l)"
done
echo "fps: frames per second; ms: CPU time per frame over all threads"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
