#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs save_whole_check on a small tmpfs that an 82-byte old file and a
# filler leave almost full. Skips (77) where no tmpfs can be mounted.
#   save_whole_full.sh CHECK_PROGRAM FILTER
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/wbmp-save-full.XXXXXX")
mounted=
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt"
if ! mount -t tmpfs -o size=64k tmpfs "$work/mnt" 2>"$work/err"; then
  echo "skipped: cannot mount a tmpfs here: $(cat "$work/err")"
  exit 77
fi
mounted=$work/mnt
# Leave 8 KiB free: room for the old file, not for the new one.
dd if=/dev/zero of="$work/mnt/filler" bs=4k count=14 2>/dev/null
"$1" "$2" "$work/mnt" --full
