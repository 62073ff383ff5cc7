#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Plants faults in a copy of the kernel, one at a time, and runs the kernel's
# tests against each: every fault must make at least one test fail. The
# repository itself is never changed; the copy lives in a temporary folder.
#
#   bash kernel/tests/plant_faults.sh            every fault
#   bash kernel/tests/plant_faults.sh NAME...    only these
#   bash kernel/tests/plant_faults.sh --list     names and what each breaks
#
# Environment: PLANT_BINARIES (test programs to run), PLANT_CMAKE_ARGS (extra configure arguments, for example
# "-DWBMP_SANITIZE=ON"), PLANT_JOBS (build jobs, default 8), PLANT_KEEP=1
# keeps the copy, PLANT_TIMEOUT (seconds per test binary, default 60). Exit status: 0 when every fault was caught, 1 when one
# was missed or no longer applies, 2 when the unchanged copy fails.
set -uo pipefail

# name ~ file under kernel/ ~ sed script ~ what the fault does
faults=$(cat <<'EOF'
read-eintr-not-retried~KernelDiskFiles.cpp~s/if (got >= 0 || errno != EINTR) return got;/return got;/~an interrupted read returns -1
read-partial-not-completed~KernelDiskFiles.cpp~s/if (got >= needed \&\& (!file->regular || at + got >= file->size)) break;/if (got > 0) break;/~a short read of a regular file ends the read
write-eintr-not-retried~KernelDiskFiles.cpp~/if (errno == EINTR) continue;/d~an interrupted write fails
write-partial-not-completed~KernelDiskFiles.cpp~/^int64_t writeThrough/,/^}/{s/^        done += step;$/        done += step;\n        break;/}~a short write is not continued
write-error-after-partial-hidden~KernelDiskFiles.cpp~s/if (done == 0 \&\& count > 0) return -1;/if (done < count) return -1;/~a write failing after some bytes returns -1
write-keeps-stale-read-buffer~KernelDiskFiles.cpp~/What is buffered\( for reading\)\? may be overwritten now/{n;d}~a read after a write serves the bytes from before it
failed-refill-keeps-buffer~KernelDiskFiles.cpp~/const int64_t got = readSpan(file, file->position, file->buffer/,/return failRead(file, done);/{/file->bufferLength = 0;/d}~a failed refill leaves half-overwritten bytes in the buffer
open-eintr-not-retried~KernelDiskFiles.cpp~s/} while (fd < 0 \&\& errno == EINTR);/} while (false);/~an interrupted open fails
full-table-reuses-open-slot~KernelHandles.cpp~s/if (freeCount == 0) return -1;/if (freeCount == 0) return freeQueue[freeHead];/~an open when every handle is taken takes the place of an open one
failed-read-moves-position~KernelDiskFiles.cpp~s/    if (file->regular) file->position -= done;/    (void)done;/~a read that fails leaves the position behind the bytes it copied
empty-write-extends~KernelHandles.cpp~/Nothing to write changes nothing/{n;d}~an empty write past the end makes the file longer
directory-leaks-descriptor~KernelDiskFiles.cpp~/if (status.directory) {/,/}/{/closeFile(fd);/d}~an open refused for a directory keeps its descriptor
fstat-failure-leaks-descriptor~KernelDiskFiles.cpp~/^bool openDiskPath/,/^}/{/if (!fileStatus(fd, \&status)) {/,/}/{/closeQuietly(fd);/d}}~an open whose fstat fails keeps its descriptor
close-failure-hidden~KernelDiskFiles.cpp~/closeFile(file->fd) != 0) {/,/}/{/clean = false;/d}~a failing close reports success
write-limit-one-short~KernelHandles.cpp~s/if (file->position + count > kMaxPosition) {/if (file->position + count >= kMaxPosition) {/~a write ending exactly at INT32_MAX is refused
write-limit-one-over~KernelHandles.cpp~s/if (file->position + count > kMaxPosition) {/if (file->position + count > kMaxPosition + 1) {/~a write may end one byte beyond INT32_MAX
read-limit-one-over~KernelHandles.cpp~s/wanted = kMaxPosition - file->position;/wanted = kMaxPosition - file->position + 1;/~a read may hand out the byte at INT32_MAX
seek-limit-one-short~KernelHandles.cpp~s/    if (target > kMaxPosition) {/    if (target >= kMaxPosition) {/~a seek to INT32_MAX fails
names-reach-file-system~KernelHandles.cpp~s/wbmpkernel::isKernelName(fileName) ? /false ? /~a kernel name is opened as a path
named-base-ignored~KernelDiskFiles.cpp~s/file->base = file->regular ? base : 0;/file->base = 0;/~a named file is read from its start, not from where it stood
named-write-at-position~KernelDiskFiles.cpp~s/const bool sequential = !file->regular || file->named;/const bool sequential = !file->regular;/~a named file is written with pwrite at the handle's position
named-fstat-failure-leaks-descriptor~KernelDiskFiles.cpp~/^bool openDiskNamed/,/^}/{/if (!fileStatus(fd, \&status)) {/,/}/{/closeQuietly(fd);/d}}~a named open whose fstat fails keeps its duplicate
forget-keeps-name~KernelNames.cpp~/WBMP_KERNEL_EXPORT int32_t kernelForgetName/,/^}/{s/if (entry != nullptr) \*link = entry->next;/entry = nullptr;/}~a forgotten name still opens
names-counted~KernelNames.cpp~s/if (!takeToken(token)) break;/static uint8_t counted = 0; memset(token, 0, sizeof token); token[kTokenBytes - 1] = ++counted;/~names carry a counter instead of a random token
memory-read-past-range~KernelMemoryFiles.cpp~s/int64_t step = end - file->position;/int64_t step = end - file->position + 1;/~a memory file's read gives one byte past its range
memory-length-short~KernelMemoryFiles.cpp~s/: static_cast<int64_t>(size);/: static_cast<int64_t>(size) - 1;/~a memory file is one byte shorter than its range
memory-open-for-writing~KernelNames.cpp~s/} else if (entry->kind == NameMemory \&\& writing) {/} else if (false) {/~a memory file opens for writing
memory-beyond-31-bits-has-length~KernelMemoryFiles.cpp~s/? kMaxPosition + 1 :/? kMaxPosition :/~a memory file of 2 GiB or more has a length
sink-create-keeps-bytes~KernelMemoryFiles.cpp~s/if (emptied) sink->size = 0;/(void)emptied;/~a sink opened with create keeps the bytes of the last save
sink-hole-not-zeroed~KernelMemoryFiles.cpp~/A write beyond the end leaves zeros between/,/}/{/memset/d}~a write beyond a sink's end leaves old bytes in the hole
sink-take-keeps-bytes~KernelNames.cpp~/WBMP_KERNEL_EXPORT int32_t kernelTakeMemorySink/,/^}/{/sink->bytes = nullptr;/d}~a taken sink still owns the bytes it gave away
sink-take-keeps-size~KernelNames.cpp~/WBMP_KERNEL_EXPORT int32_t kernelTakeMemorySink/,/^}/{/sink->size = 0;/d}~a taken sink keeps its size
sink-handle-without-reference~KernelNames.cpp~/sink->references += 1;/d~a handle on a sink holds no reference
sink-second-writer~KernelNames.cpp~s/if (sink->writer || (writing \&\& sink->readers > 0)) {/if (writing \&\& sink->readers > 0) {/~a sink takes a second writer, or a reader beside its writer
sink-writer-beside-readers~KernelNames.cpp~s/if (sink->writer || (writing \&\& sink->readers > 0)) {/if (sink->writer) {/~a sink takes a writer while readers read it
sink-take-while-open~KernelNames.cpp~s/const bool takeable = sink != nullptr \&\& !sink->writer \&\& sink->readers == 0;/const bool takeable = sink != nullptr;/~a sink is taken while a handle is open on it
read-only-handle-writes~KernelHandles.cpp~/^WBMP_KERNEL_EXPORT int32_t hostWrite/,/^}/{/if (!file->writable) {/,/}/{/errno = EBADF;/d;/return -1;/d}}~a handle opened for reading only writes (a sink grows)
write-only-handle-reads~KernelHandles.cpp~/^WBMP_KERNEL_EXPORT int32_t hostRead/,/^}/{/if (!file->readable) {/,/}/{/errno = EBADF;/d;/return -1;/d}}~a handle opened for writing only reads
handle-generation-ignored~KernelHandles.cpp~s/if (slot.live.load(std::memory_order_acquire) != liveValue(handle)) {/if (slot.live.load(std::memory_order_acquire) == 0) {/~a closed handle reaches the file opened later in its place
close-generation-ignored~KernelHandles.cpp~s/const bool open = slots\[slot\].live.load(std::memory_order_relaxed) == liveValue(handle);/const bool open = slots[slot].live.load(std::memory_order_relaxed) != 0;/~a close of a closed handle closes the file opened later in its place
generation-not-advanced~KernelHandles.cpp~s/generation = (slots\[slot\].generation + 1) \& kGenerationMask;/generation = slots[slot].generation \& kGenerationMask;/~a place of the table gives the same handle to every open
report-write-error-lost~KernelDiskFiles.cpp~/if (errno == EINTR) continue;/{n;d}~a failed write is not reported
report-close-error-lost~KernelDiskFiles.cpp~/closeFile(file->fd) != 0) {/,/}/{/noteFailure(file, errno);/d}~a failed close is not reported
report-limit-error-lost~KernelHandles.cpp~/errno = EFBIG;/{n;d}~a write refused beyond 31 bits is not reported
report-not-cleared~KernelReport.cpp~/bracket.firstError = 0;/d~a report keeps the error of the save before
report-other-bracket~KernelReport.cpp~s/report.levels\[level\].number <= link.bracket/true/~a handle of an earlier bracket reports into the current one
report-inner-only~KernelReport.cpp~s/if (encloses(report, link, i) \&\& report.levels\[i\].firstError == 0) {/if (i == report.depth - 1 \&\& encloses(report, link, i) \&\& report.levels[i].firstError == 0) {/~an outer report misses the failures of an inner one
report-nesting-resets~KernelReport.cpp~/^WBMP_KERNEL_EXPORT void kernelBeginWriteReport/,/^}/{s/wbmpkernel::Bracket\& bracket = report.levels\[report.depth\];/report.depth = 0;\n    wbmpkernel::Bracket\& bracket = report.levels[report.depth];/}~a begin inside a bracket resets the one around it
report-depth-unbounded~KernelReport.cpp~s/if (report.depth == wbmpkernel::kMaxLevels) {/if (false) {/~a ninth bracket is kept beyond the room for eight
report-refused-ends-outer~KernelReport.cpp~/if (report.refused > 0) {/,/}/{/return EMLINK;/d}~the end of a refused bracket ends the one around it
flush-at-close-skipped~KernelDiskFiles.cpp~s/    bool clean = flushWrites(file);/    bool clean = true;/~the close drops the last buffered piece
buffer-close-hides-flush-failure~KernelDiskFiles.cpp~s/    bool clean = flushWrites(file);/    bool clean = true;\n    flushWrites(file);/~the close succeeds though the last piece failed
buffer-flush-error-not-kept~KernelDiskFiles.cpp~/bool flushWrites(FileHandle\* file) {/,/^}/{s/file->writeError = errno != 0 ? errno : EIO;/(void)0;/}~writes after a failed piece go on as if it had reached the file
buffer-large-error-not-kept~KernelDiskFiles.cpp~/A large piece goes out as it is./,/return false;/{s/file->writeError = errno != 0 ? errno : EIO;/(void)0;/}~writes after a failed large piece go on
buffer-error-not-refused~KernelDiskFiles.cpp~/Buffered: the bytes join the pending piece/,/^    }/{/errno = file->writeError;/{n;d}}~a write after a failed piece is taken into the buffer
buffer-read-before-flush~KernelDiskFiles.cpp~/if (file->writeLength > 0 \&\& !flushWrites(file)) return -1;/d~a read does not see bytes still in the write buffer
buffer-seek-joins-piece~KernelDiskFiles.cpp~s/if (file->writeLength > 0 \&\& file->position != file->writeStart + file->writeLength \&\& !flushWrites(file)) {/if (false) {/~a write after a seek joins the pending piece as if it followed it
buffer-full-piece-kept~KernelDiskFiles.cpp~/^bool writeBeyondPiece/,/^}/{s/if (!flushWrites(file)) return false;/file->writeLength = 0;/}~a full piece is dropped instead of written
buffer-large-piece-at-position~KernelDiskFiles.cpp~s/if (writeThrough(file, file->writeStart, source + done, left) != left) {/if (writeThrough(file, file->position, source + done, left) != left) {/~a large piece after buffered bytes is written at the wrong offset
read-buffer-past-its-end~KernelDiskFiles.cpp~s/if (offset >= 0 \&\& offset + count <= file->bufferLength) {/if (offset >= 0 \&\& offset < file->bufferLength) {/~a read that begins in the buffer is served from it past its end
report-open-handle-ignored~KernelReport.cpp~/if (bracket.firstError == 0 \&\& bracket.open > 0) return wbmpkernel::refuse(KernelRuleReportHandleOpen, EBUSY);/d~a report ends clean while a handle of its save is still open
report-open-not-cleared~KernelReport.cpp~/bracket.open = 0;/d~a bracket begins counting the open handles of the one before
guard-skipped-set-palette~KernelBitmap.cpp~/WBMP_KERNEL_EXPORT int32_t hostSetPalette/,/^}/{s/KernelBitmap\* kernel = preparedOf(bitmap);/KernelBitmap* kernel = reinterpret_cast<KernelBitmap*>(bitmap);/}~hostSetPalette takes any Bitmap for a KernelBitmap
guard-skipped-adjust~KernelBitmap.cpp~/WBMP_KERNEL_EXPORT int32_t hostAdjustBitmap/,/^}/{s/KernelBitmap\* kernel = preparedOf(bitmap);/KernelBitmap* kernel = reinterpret_cast<KernelBitmap*>(bitmap);/}~hostAdjustBitmap takes any Bitmap for a KernelBitmap
guard-skipped-row-callback~KernelBitmap.cpp~/WBMP_KERNEL_EXPORT int32_t kernelRowCallback/,/^}/{s/KernelBitmap\* kernel = preparedOf(bitmap);/KernelBitmap* kernel = reinterpret_cast<KernelBitmap*>(bitmap);/}~the row callback takes any Bitmap for a KernelBitmap
guard-skipped-get-row~KernelBitmap.cpp~/WBMP_KERNEL_EXPORT int32_t kernelGetRow/,/^}/{s/KernelBitmap\* kernel = preparedOf(bitmap);/KernelBitmap* kernel = reinterpret_cast<KernelBitmap*>(bitmap);/}~the get-row callback takes any Bitmap for a KernelBitmap
guard-skipped-begin-save~KernelBitmap.cpp~s/const KernelBitmap\* kernel = preparedOf(bitmap);/const KernelBitmap* kernel = reinterpret_cast<const KernelBitmap*>(bitmap);/~the begin-save callback takes any Bitmap for a KernelBitmap
guard-address-ignored~KernelBitmap.cpp~s/slots\[mark.slot\].load(std::memory_order_acquire) == reinterpret_cast<uintptr_t>(bitmap);/(slots[mark.slot].load(std::memory_order_acquire) \& 1) == 0;/~a copy of a prepared record at another address counts as prepared
guard-release-keeps-record~KernelBitmap.cpp~/^void unprepare/,/^}/{s/slots\[mark.slot\].store(firstFree, std::memory_order_release);/(void)0;/}~a released record put back with its mark counts as prepared
guard-full-table-accepted~KernelBitmap.cpp~/if (index == kSlots) return false;/d~an init with every slot taken reports the record prepared
guard-height-ignored~KernelBitmap.cpp~s/return kernel->bitmap.height < kernel->preparedHeight ? kernel->bitmap.height : kernel->preparedHeight;/return kernel->bitmap.height;/~rows beyond the prepared height are read and written
guard-adjust-height-ignored~KernelBitmap.cpp~/Rows beyond those prepared do not exist to be flipped./{n;d}~hostAdjustBitmap flips rows beyond the prepared height
guard-save-height-ignored~KernelBitmap.cpp~/WBMP_KERNEL_EXPORT int32_t kernelBeginSave/,/^}/{/if (bitmap->height > kernel->preparedHeight) return refuse(KernelRuleHeightRaised);/d}~a save of a grown height begins
guard-width-grown-row-callback~KernelBitmap.cpp~/A width grown after kernelBitmapInit would not fit the rows./{n;d}~the row callback copies a grown width into narrower rows
save-without-rows-begins~KernelBitmap.cpp~/WBMP_KERNEL_EXPORT int32_t kernelBeginSave/,/^}/{s/if (kernel->pixels == nullptr \&\& kernel->rowSource == nullptr \&\& bitmap->height > 0) {/if (false) {/}~a save without rows or row source begins, and its file is truncated
refusal-shared-by-threads~KernelRefusals.cpp~s/^thread_local int32_t lastRule/int32_t lastRule/~one refusal record for all threads
refusal-kept-by-prepare~KernelBitmap.cpp~/WBMP_KERNEL_EXPORT void kernelPrepareLoadRequest/,/^}/{/kernelClearRefusal();/d}~a prepared load request keeps the refusal of the call before
EOF
)

# All of it in one function, read whole before it runs: an edit of this
# file during a run does not disturb it.
main() {
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# Every test program of the kernel on this system, not those of the Windows
# build (PLANT_BINARIES overrides).
read -r -a binaries <<<"${PLANT_BINARIES:-$(sed '/^if(WIN32)/,/^endif()/d' "$here/CMakeLists.txt" |
  grep -o 'kernel_[a-z_]*_test' | sort -u | tr '\n' ' ')}"

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "$faults" | awk -F'~' '{ printf "%-34s %s\n", $1, $4 }'
  exit 0
fi
wanted=("$@")
for name in "${wanted[@]}"; do
  if ! printf '%s\n' "$faults" | grep -q "^$name~"; then
    echo "no fault named $name (--list names them)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/plant-faults.XXXXXX")
trap 'if [ "${PLANT_KEEP:-0}" != 1 ]; then rm -rf "$work"; fi' EXIT
trap 'exit 130' INT TERM
copy=$work/src
build=$work/build
mkdir -p "$copy"
# The working tree as it is, without build folders and history.
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$copy" && tar -xf -)
mkdir -p "$work/pristine" "$work/run"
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

# Runs a program with a time limit, its output to the log $1; prints its
# exit status. Through a pipe: a test's file-size limit must not cut the log
# short; the shell's notes on a crashed program are left out.
run_logged() {
  local log=$1 folder=$work/run/${2##*/}
  shift
  # In a folder of its own: a planted fault may create files where it stands.
  mkdir -p "$folder"
  (cd "$folder" && timeout "${PLANT_TIMEOUT:-60}" "$@" 2>&1 | cat >"$log"; exit "${PIPESTATUS[0]}") 2>/dev/null
  echo $?
}

# Runs each test of one program in a process of its own; prints those that
# fail, crash or hang.
run_one_by_one() {
  local binary=$1 suite="" line test status out=$work/$1.one.log
  "$build/bin/$binary" --gtest_list_tests 2>/dev/null | sed 's/ *#.*//' | while IFS= read -r line; do
    case $line in
      "  "*) test=$suite${line#  } ;;
      *) suite=$line; continue ;;
    esac
    status=$(run_logged "$out" "$build/bin/$binary" --gtest_filter="$test")
    if grep -q '^\[  FAILED  \] ' "$out"; then
      echo "$binary: $test"
    elif [ "$status" -ne 0 ]; then
      echo "$binary: $test (exit status $status: crash, signal or time-out)"
    fi
  done
}

# Runs one kernel test program; prints the names of its failed tests one a
# line.
run_program() {
  local binary=$1 out=$work/$1.log status failed
  status=$(run_logged "$out" "$build/bin/$binary")
  failed=$(grep '^\[  FAILED  \] ' "$out" | grep -v 'listed below:' |
    sed -e 's/^\[  FAILED  \] //' -e 's/, where GetParam.*//' -e 's/ ([0-9]* ms)$//' | sort -u)
  if [ -n "$failed" ]; then
    printf '%s\n' "$failed" | sed "s|^|$binary: |"
  elif [ "$status" -ne 0 ]; then
    # A crash or a hang stops the whole program: run its tests one by one
    # (as ctest does) to tell which of them fail.
    run_one_by_one "$binary"
  fi
}

# Runs every kernel test program, side by side; prints the names of the
# failed tests one a line, program by program.
run_tests() {
  local binary
  for binary in "${binaries[@]}"; do
    run_program "$binary" >"$work/$binary.result" &
  done
  wait
  for binary in "${binaries[@]}"; do
    cat "$work/$binary.result"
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
}

main "$@"; exit $?
