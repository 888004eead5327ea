#!/usr/bin/env bash
# Installs a build into a temporary prefix, moves the prefix elsewhere, and proves the SDK
# works from there alone. Both examples are built against the moved prefix twice, as C-only
# CMake projects (find_package) and with pkg-config: fqc_write_movie writes a movie of each
# FQC profile through the encoder and reads it back; fqc_frame_to_pam decodes the first frame
# of movies that the installed fqc-worker makes, which must match the source within a PSNR
# floor. Last, the installed Adobe plug-in exports through the installed test host.
#   bash scripts/sdk_check.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
prefix=$work/moved/prefix
mkdir -p "$work/moved"
mv "$work/installed" "$prefix"
for program in fqc-worker host-worker media-upkeep fq-macos-tools fqc-adobe-test-host; do
  [ -x "$prefix/bin/$program" ] || { echo "sdk check: $program not installed" >&2; exit 1; }
done

# A consumer's compile flags name the SDK's headers and nothing of its dependencies.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
only_sdk_headers() {
  local route=$1 flag
  shift
  for flag in "$@"; do
    case $flag in
      -I"$prefix"/* | -isystem"$prefix"/* | -DNDEBUG) ;;
      *) echo "sdk check: the $route consumer is compiled with $flag" >&2; exit 1 ;;
    esac
  done
}
only_sdk_headers pkg-config $(pkg-config --cflags fqc)

# Nothing of the source or build tree may be on the examples' paths.
declare -A built
for example in fqc_write_movie fqc_frame_to_pam; do
  cmake -S "$root/examples/$example" -B "$work/$example-cmake" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  cmake --build "$work/$example-cmake" >/dev/null
  only_sdk_headers CMake $(grep '"command"' "$work/$example-cmake/compile_commands.json" |
    grep -oE -- '-(D|I|isystem) ?[^ "]+' | tr -d ' ')
  built[$example-cmake]=$work/$example-cmake/$example
  # The documented command, as it stands; the example's own sources add -lm for their maths.
  cc -std=c99 -Wall -Wextra -Werror -pedantic-errors -o "$work/$example-pc" \
    "$root/examples/$example/main.c" $(pkg-config --cflags --libs fqc) -lm
  built[$example-pc]=$work/$example-pc
done

for route in cmake pc; do
  for profile in 0 1 3; do
    "${built[fqc_write_movie-$route]}" "$work/written-$route-$profile.mov" "$profile" >/dev/null
  done
  echo "sdk check: fqc_write_movie ($route) wrote and read back a movie of profiles 0, 1 and 3"
done

# An RGB source, so no colour matrix stands between the source and the decoded frame.
ffmpeg -v error -f lavfi -i testsrc2=size=200x120:rate=25:duration=0.2 -pix_fmt rgb24 \
  -c:v png "$work/source.mov"
# PSNR in dB of a decoded PAM against the source's first frame, compared as FORMAT.
frame_psnr() {
  ffmpeg -v error -i "$1" -i "$work/source.mov" -frames:v 1 \
    -lavfi "[0:v]format=$2[a];[1:v]format=$2[b];[a][b]psnr=stats_file=-" -f null - |
    sed -n 's/.*psnr_avg:\([0-9.inf]*\).*/\1/p' | head -n 1
}
check_psnr() {
  awk -v p="$2" 'BEGIN { exit !(p == "inf" || p + 0 >= 30) }' || {
    echo "sdk check: $1 frame PSNR $2 dB is below 30 dB" >&2
    exit 1
  }
  echo "sdk check: $1 decoded frame 0, PSNR $2 dB against the source"
}

for profile in fqc-high fqc-high10; do
  "$prefix/bin/fqc-worker" convert "$work/source.mov" "$work/$profile.mov" "$profile" >"$work/events" || {
    cat "$work/events" >&2
    exit 1
  }
done
for route in cmake pc; do
  rm -f "$work/frame.pam"
  "${built[fqc_frame_to_pam-$route]}" "$work/fqc-high.mov" "$work/frame.pam" 0 >/dev/null
  check_psnr "fqc_frame_to_pam ($route)" "$(frame_psnr "$work/frame.pam" rgb24)"
done
# Profile 3 comes out as 16-bit RGBA.
"${built[fqc_frame_to_pam-pc]}" "$work/fqc-high10.mov" "$work/frame16.pam" 0 >/dev/null
check_psnr "fqc_frame_to_pam (pc, fqc-high10, 16-bit)" "$(frame_psnr "$work/frame16.pam" rgb48le)"

# The installed Adobe plug-in bundle exports through the installed test host, and the
# example decodes what it wrote.
"$prefix/bin/fqc-adobe-test-host" "$prefix/lib/framequill/fqc-adobe-exporter.bundle" "$work/adobe.mov" \
  --profile 1 --size 64x36 --frames 2
"${built[fqc_frame_to_pam-pc]}" "$work/adobe.mov" "$work/adobe.pam" 1 >/dev/null
echo "sdk check: the installed Adobe plug-in exported a movie the example decodes"
