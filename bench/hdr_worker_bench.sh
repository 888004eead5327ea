#!/usr/bin/env bash
# fqc-worker's profile 3 ("fqc-high10") on the GPU stand-in ("auto") against the multicore CPU
# encoder ("cpu"), side by side in one run, with profile 1 ("fqc-high", default road) for the quality
# comparison: frames per second and RGB PSNR against FFmpeg's decoding of the source, on
#   - the 1080p natural-content clip of worker_bench.sh (a photograph panned, 10-bit 4:2:2 ProRes),
#   - a 10-bit 4:2:2 ProRes clip in PQ / BT.2020 made from the same photograph with zscale.
# PSNR is taken on 16-bit RGB over three frames (first, middle, last) decoded through the SDK.
#   bash bench/hdr_worker_bench.sh [BUILD_DIR]     (a Release build; default build-release)
# SECONDS_OF_VIDEO (default 4) sets the clip length.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
work=${BENCH_DIR:-$root/out/bench}
seconds=${SECONDS_OF_VIDEO:-4}
mkdir -p "$work"
cmake --build "$build" --target fqc-worker >/dev/null

# The SDK example decodes frames; it is built against an install of this build.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S "$root/examples/fqc_frame_to_pam" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
to_pam="$work/example/fqc_frame_to_pam"

source "$root/bench/photo.sh"
photo=$(bench_photo "$work")
natural="$work/pan-1080p-${seconds}s.mov"
[ -s "$natural" ] || ffmpeg -v error -loop 1 -framerate 30 -i "$photo" -t "$seconds" \
  -vf "crop=1920:1080:x='64*t':y='50*t',format=yuv422p10le" \
  -c:v prores_ks -profile:v 3 -color_primaries bt709 -color_trc bt709 -colorspace bt709 "$natural"
pq="$work/pan-1080p-pq-${seconds}s.mov"
# The photograph as PQ-coded BT.2020 light (SDR white at 203 nits), so code values differ from the SDR clip.
[ -s "$pq" ] || ffmpeg -v error -loop 1 -framerate 30 -i "$photo" -t "$seconds" \
  -vf "crop=1920:1080:x='64*t':y='50*t',zscale=tin=iec61966-2-1:min=bt709:pin=bt709:rin=full:t=smpte2084:m=2020_ncl:p=2020:r=limited:npl=203,format=yuv422p10le" \
  -c:v prores_ks -profile:v 3 -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "$pq"

psnr() {  # RGB PSNR of an FQC movie's frames against the source's
  local movie=$1 source=$2 frames=$3 total=0 n=0 index value
  for index in 0 $((frames / 2)) $((frames - 1)); do
    "$to_pam" "$movie" "$work/frame.pam" "$index" >/dev/null
    value=$(ffmpeg -v error -i "$work/frame.pam" -i "$source" \
      -lavfi "[1:v]select=eq(n\,$index)[s];[0:v]format=rgb48le[a];[s]format=rgb48le[b];[a][b]psnr=stats_file=-" \
      -f null - | sed -n 's/.*psnr_avg:\([0-9.inf]*\).*/\1/p' | head -n 1)
    total=$(echo "$total + $value" | bc -l)
    n=$((n + 1))
  done
  echo "$total / $n" | bc -l
}

printf 'Timings share the machine with other work; compare ratios within one run.\n'
printf '%-10s %-10s %-6s %8s %9s\n' clip profile encoder fps "PSNR dB"
for clip in natural pq; do
  source=${!clip}
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$source")
  declare -A fps=()
  for run in "fqc-high10 cpu" "fqc-high10 auto" "fqc-high auto"; do
    read -r profile encoder <<<"$run"
    [ "$clip" = pq ] && [ "$profile" = fqc-high ] && continue  # PQ sources need profile 3
    out="$work/out-$clip-$profile-$encoder.mov"
    rm -f "$out"
    start=$(date +%s.%N)
    FQ_FQC_ENCODER=$encoder "$build/fqc-worker/fqc-worker" convert "$source" "$out" "$profile" >/dev/null
    end=$(date +%s.%N)
    fps[$profile-$encoder]=$(echo "$frames / ($end - $start)" | bc -l)
    printf '%-10s %-10s %-6s %8.2f %9.2f\n' "$clip" "$profile" "$encoder" "${fps[$profile-$encoder]}" \
      "$(psnr "$out" "$source" "$frames")"
  done
  printf '%-10s profile 3 auto / cpu: %.2fx\n' "$clip" "$(echo "${fps[fqc-high10-auto]} / ${fps[fqc-high10-cpu]}" | bc -l)"
  unset fps
done
