#!/bin/sh
# SPDX-License-Identifier: MIT
# Traces kernel_syscall_probe with strace and checks the system calls that
# touch the image file: reads are buffered (a handful of preads for a whole
# query and load), the position is never moved with lseek, writes go out
# one call per header integer and row. Exits 77 (skipped) without strace.
# Usage: syscall_count.sh PROBE
set -u
probe=$1
command -v strace >/dev/null 2>&1 || { echo "strace is not installed"; exit 77; }
work=$(mktemp -d -t wbmpsyscalls.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
strace -qq -o /dev/null true 2>/dev/null || { echo "strace cannot trace here"; exit 77; }
# LeakSanitizer cannot run under a tracer; the other tests check leaks.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS

# count LOG NAME: calls of NAME in an strace log
count() {
  sed -e 's/^[0-9]* *//' "$1" | grep -c "^$2("
}

status=0
check() {  # what got most
  if [ "$2" -gt "$3" ]; then
    echo "FAIL: $1: $2 calls, expected at most $3"
    status=1
  else
    echo "ok: $1: $2 calls (at most $3)"
  fi
}

# width height
for size in "8 8" "100 1000" "1000 2000" "64 100000"; do
  set -- $size
  width=$1 height=$2
  file="$work/image-$width-$height.wbmp"
  rowBytes=$(( (width + 7) / 8 ))

  strace -f -qq -P "$file" -o "$work/write.log" "$probe" write "$file" "$width" "$height" || { echo "FAIL: write $size"; status=1; continue; }
  bytes=$(wc -c < "$file")
  writes=$(( $(count "$work/write.log" pwrite64) + $(count "$work/write.log" write) ))
  check "save $width x $height: writes" "$writes" $(( 3 + height ))
  check "save $width x $height: lseek" "$(count "$work/write.log" lseek)" 0
  check "save $width x $height: reads" "$(( $(count "$work/write.log" pread64) + $(count "$work/write.log" read) ))" 0

  strace -f -qq -P "$file" -o "$work/read.log" "$probe" read "$file" || { echo "FAIL: read $size"; status=1; continue; }
  # One pread for the query; the load refills its buffer at row starts.
  reads=$(( $(count "$work/read.log" pread64) + $(count "$work/read.log" read) ))
  check "query and load $width x $height ($bytes bytes): reads" "$reads" $(( 1 + bytes / (65536 - rowBytes) + 2 ))
  check "query and load $width x $height: lseek" "$(count "$work/read.log" lseek)" 0
  check "query and load $width x $height: opens" "$(count "$work/read.log" openat)" 2
  total=$(grep -cv '^+++\|^---' "$work/read.log")
  echo "   all calls on the file for query and load: $total"
done
exit $status
