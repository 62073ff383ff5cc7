#!/usr/bin/env bash
# Plants faults in a copy of the kernel, one at a time, and runs the kernel's
# tests against each: every fault must make at least one test fail. The
# repository itself is never changed; the copy lives in a temporary folder.
#
#   bash kernel/tests/plant_faults.sh            every fault
#   bash kernel/tests/plant_faults.sh NAME...    only these
#   bash kernel/tests/plant_faults.sh --list     names and what each breaks
#
# Environment: PLANT_CMAKE_ARGS (extra configure arguments, for example
# "-DWBMP_SANITIZE=ON"), PLANT_JOBS (build jobs, default 8), PLANT_KEEP=1
# keeps the copy, PLANT_TIMEOUT (seconds per test binary, default 60). Exit status: 0 when every fault was caught, 1 when one
# was missed or no longer applies, 2 when the unchanged copy fails.
set -uo pipefail

# name ~ file under kernel/ ~ sed script ~ what the fault does
faults=$(cat <<'EOF'
read-eintr-not-retried~KernelFiles.cpp~s/if (got >= 0 || errno != EINTR) return got;/return got;/~an interrupted read returns -1
read-partial-not-completed~KernelFiles.cpp~s/if (got >= needed \&\& (!file->regular || at + got >= file->size)) break;/if (got > 0) break;/~a short read of a regular file ends the read
write-eintr-not-retried~KernelFiles.cpp~/if (errno == EINTR) continue;/d~an interrupted write fails
write-partial-not-completed~KernelFiles.cpp~/WBMP_KERNEL_EXPORT int32_t hostWrite/,/^}/{s/^        done += step;$/        done += step;\n        break;/}~a short write is not continued
write-error-after-partial-hidden~KernelFiles.cpp~s/if (done == 0 \&\& count > 0) return -1;/if (done < count) return -1;/~a write failing after some bytes returns -1
write-keeps-stale-read-buffer~KernelFiles.cpp~/What is buffered may be overwritten now/{n;d}~a read after a write serves the bytes from before it
failed-refill-keeps-buffer~KernelFiles.cpp~/const int64_t got = readSpan(file, file->position, file->buffer/,/return -1;/{/file->bufferLength = 0;/d}~a failed refill leaves half-overwritten bytes in the buffer
open-eintr-not-retried~KernelFiles.cpp~s/} while (fd < 0 \&\& errno == EINTR);/} while (false);/~an interrupted open fails
full-table-leaks-descriptor~KernelFiles.cpp~/if (handle < 0) {/,/return -1;/{/closeQuietly(fd);/d}~an open refused by the full table keeps its descriptor
directory-leaks-descriptor~KernelFiles.cpp~/if (S_ISDIR(status.st_mode)) {/,/}/{/close(fd);/d}~an open refused for a directory keeps its descriptor
fstat-failure-leaks-descriptor~KernelFiles.cpp~/if (fstat(fd, \&status) != 0) {/,/}/{/closeQuietly(fd);/d}~an open whose fstat fails keeps its descriptor
close-failure-hidden~KernelFiles.cpp~s/return closed == 0 ? 0 : -1;/return 0;/~a failing close reports success
write-limit-one-short~KernelFiles.cpp~s/if (file->position + count > kMaxPosition) {/if (file->position + count >= kMaxPosition) {/~a write ending exactly at INT32_MAX is refused
write-limit-one-over~KernelFiles.cpp~s/if (file->position + count > kMaxPosition) {/if (file->position + count > kMaxPosition + 1) {/~a write may end one byte beyond INT32_MAX
read-limit-one-over~KernelFiles.cpp~s/remaining = kMaxPosition - file->position;/remaining = kMaxPosition - file->position + 1;/~a read may hand out the byte at INT32_MAX
seek-limit-one-short~KernelFiles.cpp~s/    if (target > kMaxPosition) {/    if (target >= kMaxPosition) {/~a seek to INT32_MAX fails
EOF
)

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binaries=(kernel_fault_test kernel_files_test kernel_memory_bitmap_test kernel_filter_test kernel_dlopen_test)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "$faults" | awk -F'~' '{ printf "%-34s %s\n", $1, $4 }'
  exit 0
fi
wanted=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/plant-faults.XXXXXX")
trap 'if [ "${PLANT_KEEP:-0}" != 1 ]; then rm -rf "$work"; fi' EXIT
copy=$work/src
build=$work/build
mkdir -p "$copy"
# The working tree as it is, without build folders and history.
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$copy" && tar -xf -)
mkdir -p "$work/pristine"
cp "$copy"/kernel/*.cpp "$work/pristine/"

# shellcheck disable=SC2086
if ! cmake -S "$copy" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PLANT_CMAKE_ARGS:-} >"$work/configure.log" 2>&1; then
  echo "configure failed; see $work/configure.log" >&2
  PLANT_KEEP=1
  exit 2
fi

build_tests() {
  cmake --build "$build" -j "${PLANT_JOBS:-8}" --target "${binaries[@]}" >"$work/build.log" 2>&1
}

# Runs every kernel test binary; prints the names of the failed tests (or
# of a binary that crashed or hung) one a line.
run_tests() {
  local binary out status failed last
  for binary in "${binaries[@]}"; do
    out=$work/$binary.log
    # Through a pipe: a test's file-size limit must not cut the log short.
    timeout "${PLANT_TIMEOUT:-60}" "$build/bin/$binary" 2>&1 | cat >"$out"
    status=${PIPESTATUS[0]}
    failed=$(grep '^\[  FAILED  \] ' "$out" | grep -v 'listed below:' |
      sed -e 's/^\[  FAILED  \] //' -e 's/, where GetParam.*//' -e 's/ ([0-9]* ms)$//' | sort -u)
    if [ -n "$failed" ]; then
      printf '%s\n' "$failed" | sed "s|^|$binary: |"
    elif [ "$status" -ne 0 ]; then
      # The test that was running when the binary died or hung.
      last=$(grep '^\[ RUN      \] ' "$out" | tail -1 | sed 's/^\[ RUN      \] //')
      echo "$binary: ${last:-?} (exit status $status: crash, signal or time-out)"
    fi
  done
}

echo "building the unchanged copy"
if ! build_tests; then
  echo "the unchanged copy does not build; see $work/build.log" >&2
  PLANT_KEEP=1
  exit 2
fi
baseline=$(run_tests)
if [ -n "$baseline" ]; then
  echo "the unchanged copy fails already:" >&2
  printf '%s\n' "$baseline" >&2
  exit 2
fi

missed=0
while IFS='~' read -r name file script what; do
  [ -n "$name" ] || continue
  if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  cp "$work/pristine/$file" "$copy/kernel/$file"
  sed -i -e "$script" "$copy/kernel/$file"
  if cmp -s "$work/pristine/$file" "$copy/kernel/$file"; then
    printf '%-34s NOT APPLIED (the code it changes is gone)\n' "$name"
    missed=1
    continue
  fi
  if ! build_tests; then
    printf '%-34s DOES NOT BUILD\n' "$name"
    missed=1
  else
    caught=$(run_tests)
    if [ -z "$caught" ]; then
      printf '%-34s MISSED: %s\n' "$name" "$what"
      missed=1
    else
      printf '%-34s caught by %d test(s):\n' "$name" "$(printf '%s\n' "$caught" | wc -l)"
      printf '%s\n' "$caught" | sed 's/^/    /'
    fi
  fi
  cp "$work/pristine/$file" "$copy/kernel/$file"
done <<<"$faults"
exit $missed
