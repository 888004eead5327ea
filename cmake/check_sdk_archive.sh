#!/bin/sh
# Fails when a global symbol that one of the SDK's libraries defines is missing from the
# installed archive: an object the archive's assembly did not gather.
#   check_sdk_archive.sh NM ARCHIVE LIBRARY...
set -eu
nm=$1
archive=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
defined() {
  "$nm" -g --defined-only --format=just-symbols "$@" | grep -v -e ':$' -e '^$' | LC_ALL=C sort -u
}
defined "$archive" >"$work/archive"
defined "$@" >"$work/libraries"
LC_ALL=C comm -23 "$work/libraries" "$work/archive" >"$work/missing"
if [ -s "$work/missing" ]; then
  echo "$(wc -l <"$work/missing") symbols of the SDK's libraries are missing from $archive:" >&2
  head -n 20 "$work/missing" >&2
  exit 1
fi
echo "$archive defines every symbol of $# libraries"
