#!/usr/bin/env bash
# fqc-worker's conversion rate, stored size and quality on a 1080p clip of a photograph panned
# over 300 frames: the LDR profiles on the default road ("auto", the CPU road here), on the CPU
# and on the GPU stand-in ("metal"), profile 3,
# beside astc-encoder alone (fastest preset, all cores) on the same RGBA frames and FFmpeg's
# Hap encoder (8 chunks) on the same source; then the GPU road's kernels and CPU refinement
# timed apart.
#   bash bench/worker_bench.sh [BUILD_DIR]     (a Release build; default build-release)
#   BENCH_SECONDS=2 shortens the clip (default 10 s) when the machine is busy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
work=${BENCH_DIR:-$root/out/bench}
mkdir -p "$work"
cmake --build "$build" --target fqc-worker astc_rate astc_gpu_rate fqc_quality >/dev/null

clip=$(bash "$root/bench/natural_clip.sh" "$work" "${BENCH_SECONDS:-10}")
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$clip")
# astc-encoder's rate is taken over the first 90 frames (raw 16-bit frames are large).
rm -f "$work/frames.rgba" "$work/frames.rgba64"
ffmpeg -v error -y -i "$clip" -frames:v 90 -f rawvideo -pix_fmt rgba "$work/frames.rgba"
ffmpeg -v error -y -i "$clip" -frames:v 90 -f rawvideo -pix_fmt rgba64le "$work/frames.rgba64"

rate() {  # frames / seconds of a command
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$frames / ($end - $start)" | bc -l
}

# FFmpeg's Hap encoder, written to a movie so its size and decoded quality can be read back.
rm -f "$work/hap.mov"
hap=$(rate ffmpeg -v error -y -i "$clip" -c:v hap -chunks 8 "$work/hap.mov")
hap_bytes=$(echo "$(stat -c %s "$work/hap.mov") / $frames" | bc)
hap_psnr=$(ffmpeg -hide_banner -i "$work/hap.mov" -i "$clip" -frames:v 90 \
  -lavfi "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr" -f null - 2>&1 |
  sed -n 's/.*PSNR r:.* average:\([0-9.]*\).*/\1/p' | tail -1)

row() {  # name profile fps bytes psnr
  printf '%-22s %-13s %9.2f %12s %9s %8.2f\n' "$1" "$2" "$3" "$4" "$5" "$(echo "$3 / $hap" | bc -l)"
}
printf '%-22s %-13s %9s %12s %9s %8s\n' encoder profile fps bytes/frame "RGB PSNR" "vs Hap"
# fqc-worker on the default road, on the CPU and on the GPU stand-in, for the LDR profiles.
for profile in fqc-standard fqc-high; do
  for encoder in auto cpu metal; do
    out="$work/out-$profile-$encoder.mov"
    rm -f "$out"
    fps=$(FQ_FQC_ENCODER=$encoder rate "$build/fqc-worker/fqc-worker" convert "$clip" "$out" "$profile")
    read -r bytes psnr < <("$build/bench/fqc_quality" "$out" "$work/frames.rgba")
    row "fqc-worker $encoder" "$profile" "$fps" "$bytes" "$psnr"
  done
done
rm -f "$work/out-fqc-high10.mov"
fps=$(rate "$build/fqc-worker/fqc-worker" convert "$clip" "$work/out-fqc-high10.mov" fqc-high10)
row "fqc-worker auto" fqc-high10 "$fps" "$(echo "$(stat -c %s "$work/out-fqc-high10.mov") / $frames" | bc)" "-"
# astc-encoder alone, fastest preset, all cores, over the first 90 frames held in memory.
for footprint in 8 6; do
  read -r fps bytes psnr < <("$build/bench/astc_rate" "$work/frames.rgba" 1920 1080 "$footprint")
  row "astcenc fastest ${footprint}x${footprint}" "-" "$fps" "$bytes" "$psnr"
done
fps=$("$build/bench/astc_rate" "$work/frames.rgba64" 1920 1080 4 hdr)
row "astcenc fastest 4x4 HDR" "-" "$fps" "-" "-"
row "FFmpeg Hap (8 chunks)" "-" "$hap" "$hap_bytes" "$hap_psnr"
printf '%s frames; PSNR over RGB of the first 90 frames against the source as FFmpeg decodes it\n' "$frames"
# The GPU road's two stages apart, per frame over the first 30 frames: the stand-in's kernels
# (first pass and SIMD search) and the CPU refinement that finishes them. CPU ms is the
# process's CPU time, the figure that bounds the rate when every core is busy.
head -c $((1920 * 1080 * 4 * 30)) "$work/frames.rgba" >"$work/frames30.rgba"
printf '\n%-13s %14s %14s %14s %14s %9s %9s %9s\n' profile "kernels ms" "kernels CPU" "refine ms" "refine CPU" searched refined replaced
for footprint in 8 6; do
  read -r gpu_ms gpu_cpu refine_ms refine_cpu searched refined replaced < <("$build/bench/astc_gpu_rate" "$work/frames30.rgba" 1920 1080 "$footprint")
  printf '%-13s %14s %14s %14s %14s %9s %9s %9s\n' "$([ "$footprint" = 8 ] && echo fqc-standard || echo fqc-high)" \
    "$gpu_ms" "$gpu_cpu" "$refine_ms" "$refine_cpu" "$searched" "$refined" "$replaced"
done
rm -f "$work/frames30.rgba"
