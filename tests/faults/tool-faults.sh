#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Resource faults through the real wbmp tool, one case per run:
#
#   tool-faults.sh WBMP-PROGRAM CASE
#
# Cases: dev_full, tmpfs_full, no_write_permission, input_vanishes,
# input_directory, input_fifo, batch_10000_files, batch_killed. Exit 0 when the case
# passed, 1 when it failed (with the reason), 77 when it cannot run here
# (with the reason).
#
# Every case checks that nothing crashes or hangs, that every failure names
# its file with a reason, that no existing good output is replaced by a bad
# one, and that no temporary file (.wbmp-save.* beside the target) is left.
set -uo pipefail

tool=$1
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/../corpus/wbmp

work=$(mktemp -d -t wbmp-faults.XXXXXX)
chmod 755 "$work"
mounted=
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null; fi
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }
skip() { echo "SKIP ($case_name): $*"; exit 77; }

# run_tool TIMEOUT ARGS...: runs the tool with standard error in $work/err;
# its status in $status. A time-out or a signal fails the case.
status=0
run_tool() {
  local limit=$1; shift
  status=0
  timeout -k 5 "$limit" "${runner[@]}" "$tool" "$@" 2>"$work/err" </dev/null || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "wbmp $* did not finish within ${limit}s"
  fi
  if [ "$status" -ge 128 ]; then fail "wbmp $* ended by signal $((status - 128)): $(cat "$work/err")"; fi
}
runner=()

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, expected $1; standard error: $(cat "$work/err")"
}
expect_message() {
  grep -qF -- "$1" "$work/err" || fail "standard error lacks \"$1\": $(cat "$work/err")"
}
# No temporary file beside any target in these folders.
no_temporaries() {
  local found
  for dir in "$@"; do
    found=$(find "$dir" -maxdepth 1 -name '.*' ! -name '.' 2>/dev/null | head -5)
    [ -z "$found" ] || fail "temporary files left behind: $found"
  done
}
# The bytes of a file as a printf format (\xHH each), so that copies can be
# written with the builtin printf: thousands of files without a process each.
as_format() {
  od -An -v -tx1 "$1" | tr -s ' \n' '  ' | sed 's/ \([0-9a-f][0-9a-f]\)/\\x\1/g'
}
same_file() {
  cmp -s "$1" "$2" || fail "$1 differs from $2"
}

# Inputs: a small image from the corpus, a large random one, and the PBM
# that a correct decode of each gives.
good=$work/good.wbmp
cp "$corpus/ok-saver-100x50.wbmp" "$good"
big=$work/big.wbmp
{ printf '\x00\x00\x8f\x50\x8f\x50'; head -c 500000 /dev/urandom; } >"$big"  # 2000 x 2000
for f in good big; do
  "$tool" decode "$work/$f.wbmp" "$work/$f-reference.pbm" 2>"$work/err" || fail "cannot decode $f.wbmp: $(cat "$work/err")"
done

case $case_name in

dev_full)
  run_tool 60 decode --format pbm "$good" /dev/full
  expect_status 1
  expect_message "/dev/full: "
  expect_message "No space left on device"
  run_tool 60 encode "$work/good-reference.pbm" /dev/full
  expect_status 1
  expect_message "/dev/full: "
  expect_message "No space left on device"
  # Standard output on a full device.
  status=0
  timeout -k 5 60 "$tool" decode "$good" - >/dev/full 2>"$work/err" || status=$?
  [ "$status" -eq 1 ] || fail "decode to a full standard output: exit $status: $(cat "$work/err")"
  [ -s "$work/err" ] || fail "decode to a full standard output failed without a message"
  ;;

tmpfs_full)
  mnt=$work/mnt
  mkdir "$mnt"
  mount -t tmpfs -o size=256k,nr_inodes=64 tmpfs "$mnt" 2>"$work/err" || skip "cannot mount a tmpfs here: $(cat "$work/err")"
  mounted=$mnt
  mkdir "$mnt/out"
  echo OLD >"$mnt/target.pbm"
  echo OLD >"$mnt/target.wbmp"
  echo OLD >"$work/old"
  # Fill it up.
  dd if=/dev/zero of="$mnt/filler" bs=4k 2>/dev/null
  run_tool 60 decode "$big" "$mnt/target.pbm"
  expect_status 1
  expect_message "$mnt/target.pbm: "
  same_file "$mnt/target.pbm" "$work/old"
  run_tool 60 encode "$work/big-reference.pbm" "$mnt/target.wbmp"
  expect_status 1
  expect_message "$mnt/target.wbmp: "
  same_file "$mnt/target.wbmp" "$work/old"
  # A small image reaches the file in one piece, written at the close.
  run_tool 60 encode "$work/good-reference.pbm" "$mnt/target.wbmp"
  expect_status 1
  expect_message "$mnt/target.wbmp: "
  same_file "$mnt/target.wbmp" "$work/old"
  run_tool 60 decode --out-dir "$mnt/out" --format pbm --jobs 2 "$big" "$good"
  expect_status 1
  expect_message "$mnt/out/big.pbm: "
  expect_message "$mnt/out/good.pbm: "
  no_temporaries "$mnt" "$mnt/out"
  # Room for the small image but not for the large one: the small one is
  # written whole, the large one fails and leaves nothing. One job, the
  # small one first, so that the large one cannot take its room.
  rm -f "$mnt/filler"
  dd if=/dev/zero of="$mnt/filler" bs=4k count=40 2>/dev/null
  run_tool 60 decode --out-dir "$mnt/out" --format pbm --jobs 1 "$good" "$big"
  expect_status 1
  expect_message "$mnt/out/big.pbm: "
  grep -qF "$mnt/out/good.pbm" "$work/err" && fail "the small image failed with room for it: $(cat "$work/err")"
  same_file "$mnt/out/good.pbm" "$work/good-reference.pbm"
  [ ! -e "$mnt/out/big.pbm" ] || fail "a partial big.pbm was left"
  no_temporaries "$mnt" "$mnt/out"
  ;;

no_write_permission)
  command -v setpriv >/dev/null || skip "setpriv is not installed"
  runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${runner[@]}" test -x "$tool" 2>/dev/null || skip "user nobody cannot run $tool (a folder on its path is closed)"
  "${runner[@]}" "$tool" info "$good" >/dev/null 2>&1 || skip "user nobody cannot load the filter beside $tool"
  closed=$work/closed
  mkdir "$closed"
  echo OLD >"$closed/target.pbm"
  echo OLD >"$closed/target.wbmp"
  echo OLD >"$work/old"
  chmod 555 "$closed"
  chmod 644 "$good" "$work/good-reference.pbm"
  run_tool 60 decode "$good" "$closed/new.pbm"
  expect_status 1
  expect_message "$closed/new.pbm: "
  expect_message "Permission denied"
  run_tool 60 decode "$good" "$closed/target.pbm"
  expect_status 1
  expect_message "Permission denied"
  same_file "$closed/target.pbm" "$work/old"
  run_tool 60 encode "$work/good-reference.pbm" "$closed/target.wbmp"
  expect_status 1
  expect_message "$closed/target.wbmp: "
  same_file "$closed/target.wbmp" "$work/old"
  run_tool 60 decode --out-dir "$closed" --jobs 2 "$good"
  expect_status 1
  expect_message "Permission denied"
  [ "$(ls -A "$closed" | sort | tr '\n' ' ')" = "target.pbm target.wbmp " ] || fail "files appeared: $(ls -A "$closed")"
  # An unreadable input.
  cp "$good" "$work/secret.wbmp"
  chmod 600 "$work/secret.wbmp"
  run_tool 60 decode "$work/secret.wbmp" "$work/secret.pbm"
  expect_status 1
  expect_message "$work/secret.wbmp: "
  expect_message "Permission denied"
  ;;

input_vanishes)
  # Inputs removed or cut short while a batch runs over them. Whichever
  # side wins each race, every input ends either with a correct output or
  # with a message, never both and never neither.
  mkdir "$work/in" "$work/out"
  count=3000
  whole=$(as_format "$good")
  head -c 7 "$good" >"$work/cut7"
  head -c 600 "$good" >"$work/cut600"
  cut7=$(as_format "$work/cut7")
  cut600=$(as_format "$work/cut600")
  for i in $(seq -f '%05g' 1 $count); do printf "$whole" >"$work/in/$i.wbmp"; done
  inputs=("$work"/in/*.wbmp)
  # The changes start once the batch is under way.
  ( for ((t = 0; t < 1000; t++)); do
      done_files=("$work"/out/*.pbm)
      [ -e "${done_files[0]}" ] && [ "${#done_files[@]}" -ge 300 ] && break
      sleep 0.01
    done
    gone=()
    for i in $(seq -f '%05g' 1000 3 $count); do gone+=("$work/in/$i.wbmp"); done
    rm -f "${gone[@]}"
    # Shrunk in place: the same file, fewer bytes.
    for i in $(seq -f '%05g' 1001 3 $count); do printf "$cut7" >"$work/in/$i.wbmp"; done
    for i in $(seq -f '%05g' 1002 3 $count); do printf "$cut600" >"$work/in/$i.wbmp"; done
  ) &
  changer=$!
  run_tool 240 decode --out-dir "$work/out" --format pbm --jobs 4 "${inputs[@]}"
  wait "$changer"
  [ "$status" -le 1 ] || fail "exit status $status: $(cat "$work/err")"
  reference=$(md5sum <"$work/good-reference.pbm" | cut -d' ' -f1)
  (cd "$work/out" && md5sum -- *.pbm 2>/dev/null) >"$work/sums"
  awk -v r="$reference" '$1 != r { print "wrong output: " $2 }' "$work/sums" | head -3 >"$work/wrong"
  [ ! -s "$work/wrong" ] || fail "$(cat "$work/wrong")"
  awk '{ sub(/\.pbm$/, "", $2); print $2 }' "$work/sums" | sort >"$work/decoded"
  grep -oE "$work/in/[0-9]+\.wbmp: [a-z]" "$work/err" | sed 's|.*/||; s|\.wbmp: .*||' | sort >"$work/failed"
  for input in "${inputs[@]}"; do n=${input##*/}; echo "${n%.wbmp}"; done | sort >"$work/all"
  both=$(comm -12 "$work/decoded" "$work/failed" | head -3)
  [ -z "$both" ] || fail "inputs with an output and a failure: $both"
  neither=$(sort -m "$work/decoded" "$work/failed" | comm -23 "$work/all" - | head -3)
  [ -z "$neither" ] || fail "inputs with neither an output nor a message: $neither"
  failures=$(wc -l <"$work/failed")
  [ "$failures" -eq 0 ] || [ "$status" -eq 1 ] || fail "$failures inputs failed but the exit status is 0"
  no_temporaries "$work/out"
  # An input that is gone before the batch starts.
  run_tool 60 decode --out-dir "$work/out" --format pbm "$work/in/missing.wbmp" "$good"
  expect_status 1
  expect_message "$work/in/missing.wbmp: cannot open the file: No such file or directory"
  same_file "$work/out/good.pbm" "$work/good-reference.pbm"
  echo "input_vanishes: $failures of $count inputs failed as they changed"
  ;;

input_directory)
  mkdir "$work/adir.wbmp"
  run_tool 60 decode "$work/adir.wbmp" "$work/out.pbm"
  expect_status 1
  expect_message "$work/adir.wbmp: is a directory"
  [ ! -e "$work/out.pbm" ] || fail "an output was written for a directory"
  run_tool 60 decode --out-dir "$work/out" --format pbm "$work/adir.wbmp" "$good"
  expect_status 1
  expect_message "$work/adir.wbmp: is a directory"
  same_file "$work/out/good.pbm" "$work/good-reference.pbm"
  run_tool 60 encode "$work/adir.wbmp" "$work/out.wbmp"
  expect_status 1
  expect_message "$work/adir.wbmp: is a directory"
  no_temporaries "$work" "$work/out"
  ;;

input_fifo)
  fifo=$work/pipe.wbmp
  mkfifo "$fifo"
  # With a writer that sends a whole image and closes: the tool must end
  # (with the image or a message), not wait for more.
  ( cat "$good" >"$fifo" ) &
  writer=$!
  run_tool 20 decode "$fifo" "$work/piped.pbm"
  # A writer still waiting for a reader is let go.
  kill "$writer" 2>/dev/null
  exec 3<>"$fifo"
  exec 3<&-
  wait "$writer" 2>/dev/null
  if [ "$status" -ne 0 ]; then expect_message "$fifo: "; fi
  no_temporaries "$work"
  # Without a writer: opening it for reading would wait for one forever.
  run_tool 20 decode "$fifo" "$work/nowriter.pbm"
  expect_status 1
  expect_message "$fifo: "
  run_tool 20 decode --out-dir "$work/out" --format pbm "$fifo" "$good"
  expect_status 1
  expect_message "$fifo: "
  same_file "$work/out/good.pbm" "$work/good-reference.pbm"
  no_temporaries "$work" "$work/out"
  ;;

batch_10000_files)
  # 10,000 inputs on 8 threads, every 97th damaged; the damaged ones have
  # an old output that must survive.
  mkdir "$work/in" "$work/out"
  whole=$(as_format "$good")
  damaged=$(as_format "$corpus/trunc-saver-32x3-03-of-18.wbmp")
  echo OLD >"$work/old"
  expected_failures=0
  : >"$work/expected"
  for ((n = 0; n < 10000; n++)); do
    printf -v name 'in-%05d' "$n"
    if ((n % 97 == 0)); then
      printf "$damaged" >"$work/in/$name.wbmp"
      echo OLD >"$work/out/$name.pbm"
      echo "$name" >>"$work/expected"
      expected_failures=$((expected_failures + 1))
    else
      printf "$whole" >"$work/in/$name.wbmp"
    fi
  done
  run_tool 600 decode --out-dir "$work/out" --format pbm --jobs 8 "$work"/in/*.wbmp
  expect_status 1
  grep -F ': the file ends inside its header or rows' "$work/err" | sed 's|.*/||; s|\.wbmp: .*||' | sort >"$work/listed"
  sort -o "$work/expected" "$work/expected"
  cmp -s "$work/listed" "$work/expected" || fail "the failures listed are not the damaged inputs: $(diff "$work/expected" "$work/listed" | head -5)"
  reference=$(md5sum <"$work/good-reference.pbm" | cut -d' ' -f1)
  old=$(md5sum <"$work/old" | cut -d' ' -f1)
  (cd "$work/out" && md5sum -- *.pbm) | awk -v r="$reference" -v o="$old" '
    { name = $2; sub(/\.pbm$/, "", name); n = substr(name, 4) + 0
      want = (n % 97 == 0) ? o : r
      if ($1 != want) print name ((n % 97 == 0) ? ": the old output was replaced" : ": wrong output") }' \
    | head -3 >"$work/wrong"
  [ ! -s "$work/wrong" ] || fail "$(cat "$work/wrong")"
  [ "$(ls -A "$work/out" | wc -l)" -eq 10000 ] || fail "$(ls -A "$work/out" | wc -l) files in the output folder"
  no_temporaries "$work/out"
  ;;

batch_killed)
  # A batch ended by a signal at whatever moment it is in, once some outputs
  # are done: every target is either its old file or its whole new one, and
  # no temporary file is left (after SIGKILL, none but the kill's own).
  mkdir "$work/in" "$work/out"
  whole=$(as_format "$big")
  count=300
  for ((n = 0; n < count; n++)); do
    printf -v name 'in-%04d' "$n"
    printf "$whole" >"$work/in/$name.wbmp"
  done
  reference=$(md5sum <"$work/big-reference.pbm" | cut -d' ' -f1)
  old=$(printf 'OLD\n' | md5sum | cut -d' ' -f1)
  for run in KILL:0 INT:0 TERM:1 HUP:0; do
    signal=${run%:*}
    named=${run#*:}
    for ((n = 0; n < count; n++)); do printf -v name 'in-%04d' "$n"; echo OLD >"$work/out/$name.pbm"; done
    # A background job of a script starts with SIGINT ignored; env gives
    # the tool the default disposition, as a terminal's job has.
    WBMP_NAMED_TEMPORARIES=$named env --default-signal=INT "$tool" decode --out-dir "$work/out" --format pbm \
      --jobs 4 "$work"/in/*.wbmp 2>"$work/err" &
    batch=$!
    # Until some outputs are replaced (or the batch ended by itself).
    for ((t = 0; t < 6000; t++)); do
      replaced=$(find "$work/out" -name '*.pbm' -size +1k 2>/dev/null | wc -l)
      [ "$replaced" -ge 20 ] && break
      kill -0 "$batch" 2>/dev/null || break
      sleep 0.01
    done
    kill -s "$signal" "$batch" 2>/dev/null
    status=0
    wait "$batch" || status=$?
    if [ "$status" -ne 0 ] && [ "$status" -lt 128 ]; then fail "SIG$signal: exit status $status: $(cat "$work/err")"; fi
    if [ "$status" -ge 128 ] && [ "$status" -ne $((128 + $(kill -l "$signal"))) ]; then
      fail "SIG$signal: ended with status $status"
    fi
    (cd "$work/out" && md5sum -- *.pbm) | awk -v r="$reference" -v o="$old" \
      '$1 != r && $1 != o { print $2 ": neither the old file nor the whole new one" }' | head -3 >"$work/wrong"
    [ ! -s "$work/wrong" ] || fail "SIG$signal: $(cat "$work/wrong")"
    [ "$(ls "$work/out" | wc -l)" -eq "$count" ] || fail "SIG$signal: $(ls "$work/out" | wc -l) files in the output folder"
    if [ "$signal" = KILL ]; then
      # A kill can land between a new file's name and its rename. What it
      # left stays through the next save in the folder; the manual's find
      # command lists it, for its user to remove.
      left=$(find "$work/out" -name '.wbmp-save.*' -type f | sort)
      "$tool" decode "$good" "$work/out/next.pbm" 2>"$work/err" || fail "save after SIGKILL: $(cat "$work/err")"
      rm -f "$work/out/next.pbm"
      [ "$(find "$work/out" -name '.wbmp-save.*' -type f | sort)" = "$left" ] ||
        fail "SIGKILL: the next save changed the files a kill left"
      find "$work/out" -name '.wbmp-save.*' -type f -delete
    fi
    no_temporaries "$work/out"
    echo "batch_killed: SIG$signal, status $status, $replaced outputs done before"
  done
  ;;

*)
  echo "tool-faults.sh: unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS ($case_name)"
exit 0
