#!/usr/bin/env bash
# host-worker's conversion rate on the 1080p natural clip (bench/natural_clip.sh), beside a
# reference doing the same work in the same run:
#   prores-hq, h264        the ffmpeg command line (prores_ks profile 3 from 4:2:2 10-bit;
#                          libx264 High at host-worker's bit rate, 0.2 x fps x width x height)
#   hap, hap-alpha, hap-q  FFmpeg's Hap encoder with the matching -format (hap, hap_alpha, hap_q)
#   hap-q-alpha            FFmpeg's hap_q (FFmpeg has no Hap Q Alpha encoder; ours also codes
#                          the alpha plane, so this reference does less work)
#   dxv, dxv-alpha         host-worker's own hap and hap-alpha (DXV 3 has no FFmpeg encoder)
#   notchlc                host-worker's own hap
# The alpha profiles read the clip with an alpha ramp added (ProRes 4444). Each pair runs in
# turn, ROUNDS times; the medians of wall and CPU time (user + system, all threads) are
# printed with the ratios: speed is reference time / our time (above 1 is faster than the
# reference), cpu is our CPU time / the reference's.
#   bash bench/host_worker_bench.sh [BUILD_DIR] [PROFILES...]
#   BUILD_DIR: a Release build, default build-release. PROFILES: default all of the above.
#   BENCH_SECONDS=3 (clip length, 90 frames), BENCH_ROUNDS=3, BENCH_SIZE=1920x1080 (3840x2160
#   scales the clip up to 4K), BENCH_DIR=out/bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
shift || true
profiles=("$@")
[ ${#profiles[@]} -gt 0 ] || profiles=(prores-hq h264 hap hap-alpha hap-q hap-q-alpha dxv dxv-alpha notchlc)
seconds=${BENCH_SECONDS:-3}
rounds=${BENCH_ROUNDS:-3}
size=${BENCH_SIZE:-1920x1080}
work=${BENCH_DIR:-$root/out/bench}
mkdir -p "$work"
cmake --build "$build" --target host-worker >/dev/null
worker="$build/host-worker/host-worker"

clip=$(bash "$root/bench/natural_clip.sh" "$work" "$seconds")
if [ "$size" != 1920x1080 ]; then
  scaled="$work/pan-$size-${seconds}s.mov"
  [ -s "$scaled" ] || ffmpeg -v error -y -i "$clip" -vf "scale=${size/x/:}:flags=bicubic" \
    -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le -color_primaries bt709 -color_trc bt709 -colorspace bt709 "$scaled"
  clip=$scaled
fi
alpha_clip="${clip%.mov}-alpha.mov"
[[ " ${profiles[*]} " != *alpha\ * ]] || [ -s "$alpha_clip" ] || ffmpeg -v error -y -i "$clip" \
  -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='clip(X*255/W+32*sin(Y/40),0,255)'" \
  -c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le -color_primaries bt709 -color_trc bt709 -colorspace bt709 \
  "$alpha_clip"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$clip")
rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$clip")
width=${size%x*}
height=${size#*x}
bitrate=$(echo "0.2 * $rate * $width * $height / 1" | bc)

source "$root/bench/timing.sh"

ours() {  # ours PROFILE SOURCE
  rm -f "$work/hw-$1.mov"
  timed "$worker" convert "$2" "$work/hw-$1.mov" "$1"
}
ffmpeg_ref() {  # ffmpeg_ref NAME SOURCE ARGS...
  local name=$1 source=$2
  shift 2
  timed ffmpeg -v error -y -i "$source" -an "$@" "$work/ff-$name.mov"
}

printf '%-12s %-22s %9s %9s %7s %7s\n' profile reference "ours fps" "ref fps" speed cpu
for profile in "${profiles[@]}"; do
  source=$clip
  case $profile in *alpha) source=$alpha_clip ;; esac
  case $profile in
    prores-hq) ref="ffmpeg prores_ks"; reference=(ffmpeg_ref "$profile" "$source" -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le) ;;
    h264) ref="ffmpeg libx264"; reference=(ffmpeg_ref "$profile" "$source" -c:v libx264 -profile:v high -b:v "$bitrate" -pix_fmt nv12) ;;
    hap) ref="ffmpeg hap"; reference=(ffmpeg_ref "$profile" "$source" -c:v hap -format hap) ;;
    hap-alpha) ref="ffmpeg hap_alpha"; reference=(ffmpeg_ref "$profile" "$source" -c:v hap -format hap_alpha) ;;
    hap-q) ref="ffmpeg hap_q"; reference=(ffmpeg_ref "$profile" "$source" -c:v hap -format hap_q) ;;
    hap-q-alpha) ref="ffmpeg hap_q (no alpha)"; reference=(ffmpeg_ref "$profile" "$source" -c:v hap -format hap_q) ;;
    dxv | notchlc) ref="host-worker hap"; reference=(ours hap "$source") ;;
    dxv-alpha) ref="host-worker hap-alpha"; reference=(ours hap-alpha "$source") ;;
    *) echo "unknown profile $profile" >&2; exit 2 ;;
  esac
  a_wall=() a_cpu=() b_wall=() b_cpu=()
  for ((r = 0; r < rounds; r++)); do
    read -r w c < <(ours "$profile" "$source")
    a_wall+=("$w") a_cpu+=("$c")
    read -r w c < <("${reference[@]}")
    b_wall+=("$w") b_cpu+=("$c")
  done
  aw=$(printf '%s\n' "${a_wall[@]}" | median) ac=$(printf '%s\n' "${a_cpu[@]}" | median)
  bw=$(printf '%s\n' "${b_wall[@]}" | median) bc=$(printf '%s\n' "${b_cpu[@]}" | median)
  printf '%-12s %-22s %9.2f %9.2f %7.2f %7.2f\n' "$profile" "$ref" "$(echo "$frames / $aw" | bc -l)" \
    "$(echo "$frames / $bw" | bc -l)" "$(echo "$bw / $aw" | bc -l)" "$(echo "$ac / $bc" | bc -l)"
done
echo "$frames frames of $size, medians of $rounds alternating rounds; the machine may be shared, so read the ratios"
