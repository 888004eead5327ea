#!/usr/bin/env bash
# H.264 sources, the most common kind, through both workers and the media layer, beside FFmpeg
# doing the same work in the same run. The natural clip (bench/natural_clip.sh) is encoded with
# libx264 -preset medium -crf 18 at each size (made once); then each task and its references
# run in turn, ROUNDS times:
#   hap            host-worker hap             ffmpeg -c:v hap
#   prores-proxy   host-worker prores-proxy    ffmpeg -c:v prores_ks -profile:v 0
#   fqc-standard   fqc-worker fqc-standard     ffmpeg's plain decode, -f null - (FFmpeg writes
#                                              no FQC: the share of the time decoding takes)
#   read           the media layer reading     ffmpeg's plain decode, -f null -, and the same on
#                  every picture as BGRA, as   one thread (-threads 1)
#                  fqc-worker and the SDK
#                  roads do (bench/read_rate)
#   read-420v      the same as 4:2:0 8-bit     the same two
#                  YCbCr, as the h264 profile
#                  reads: nearly decoding alone
# The medians of wall and CPU time (user + system, all threads) are printed with the ratios:
# speed is reference time / our time (above 1 is faster than the reference), cpu is our CPU
# time / the reference's.
#   bash bench/h264_bench.sh [BUILD_DIR] [TASKS...]
#   BUILD_DIR: a Release build, default build-release. TASKS: default all of the above.
#   BENCH_SECONDS=1 (clip length: 30 frames), BENCH_ROUNDS=3, BENCH_SIZES="1920x1080 3840x2160",
#   BENCH_DIR=out/bench. A longer, steadier run: BENCH_SECONDS=3 BENCH_ROUNDS=7.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
shift || true
tasks=("$@")
[ ${#tasks[@]} -gt 0 ] || tasks=(hap prores-proxy fqc-standard read read-420v)
for task in "${tasks[@]}"; do
  case $task in hap | prores-proxy | fqc-standard | read | read-420v) ;; *) echo "unknown task $task" >&2; exit 2 ;; esac
done
seconds=${BENCH_SECONDS:-1}
rounds=${BENCH_ROUNDS:-3}
sizes=${BENCH_SIZES:-"1920x1080 3840x2160"}
work=${BENCH_DIR:-$root/out/bench}
mkdir -p "$work"
cmake --build "$build" --target host-worker fqc-worker read_rate >/dev/null
source "$root/bench/timing.sh"

clip=$(bash "$root/bench/natural_clip.sh" "$work" "$seconds")
h264_source() {  # h264_source SIZE: prints the path of the clip as H.264 at that size
  local source="$work/pan-$1-${seconds}s-h264.mp4"
  [ -s "$source" ] || ffmpeg -v error -y -i "$clip" -vf "scale=${1/x/:}:flags=bicubic" -c:v libx264 -preset medium \
    -crf 18 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "$source"
  echo "$source"
}

ours() {  # ours TASK SOURCE
  rm -f "$work/h264-$1.mov"
  case $1 in
    hap | prores-proxy) timed "$build/host-worker/host-worker" convert "$2" "$work/h264-$1.mov" "$1" ;;
    fqc-standard) timed "$build/fqc-worker/fqc-worker" convert "$2" "$work/h264-$1.mov" "$1" ;;
    read) timed "$build/bench/read_rate" "$2" BGRA ;;
    read-420v) timed "$build/bench/read_rate" "$2" 420v ;;
  esac
}
references() {  # references TASK: the names of its references
  case $1 in
    hap) echo "ffmpeg-hap" ;;
    prores-proxy) echo "ffmpeg-prores_ks-0" ;;
    fqc-standard) echo "ffmpeg-decode" ;;
    read | read-420v) echo "ffmpeg-decode ffmpeg-decode-1-thread" ;;
  esac
}
reference() {  # reference NAME SOURCE
  case $1 in
    ffmpeg-hap) timed ffmpeg -v error -y -i "$2" -an -c:v hap "$work/h264-$1.mov" ;;
    ffmpeg-prores_ks-0) timed ffmpeg -v error -y -i "$2" -an -c:v prores_ks -profile:v 0 "$work/h264-$1.mov" ;;
    ffmpeg-decode) timed ffmpeg -v error -i "$2" -an -f null - ;;
    ffmpeg-decode-1-thread) timed ffmpeg -v error -threads 1 -i "$2" -an -f null - ;;
  esac
}

printf '%-9s %-12s %-22s %9s %9s %7s %7s\n' size task reference "ours fps" "ref fps" speed cpu
for size in $sizes; do
  source=$(h264_source "$size")
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$source")
  for task in "${tasks[@]}"; do
    read -r -a refs <<<"$(references "$task")"
    declare -A wall=() cpu=()
    for ((r = 0; r < rounds; r++)); do
      for name in ours "${refs[@]}"; do
        if [ "$name" = ours ]; then read -r w c < <(ours "$task" "$source"); else read -r w c < <(reference "$name" "$source"); fi
        wall[$name]+="$w " cpu[$name]+="$c "
      done
    done
    aw=$(printf '%s\n' ${wall[ours]} | median) ac=$(printf '%s\n' ${cpu[ours]} | median)
    for name in "${refs[@]}"; do
      bw=$(printf '%s\n' ${wall[$name]} | median) bc=$(printf '%s\n' ${cpu[$name]} | median)
      printf '%-9s %-12s %-22s %9.2f %9.2f %7.2f %7.2f\n' "$size" "$task" "${name//-/ }" "$(echo "$frames / $aw" | bc -l)" \
        "$(echo "$frames / $bw" | bc -l)" "$(echo "$bw / $aw" | bc -l)" "$(echo "$ac / $bc" | bc -l)"
    done
    unset wall cpu
  done
done
echo "$frames frames a size, medians of $rounds alternating rounds; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
