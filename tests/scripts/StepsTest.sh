#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The steps of scripts/test (scripts/steps.sh): a passing step prints one
# line with its test count and log; a failing one also its failing tests and
# the end of its log, and the summary then fails; a configuration whose
# configure fails runs no tests.
#
#   StepsTest.sh REPOSITORY
set -uo pipefail
repository=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_line() {  # PATTERN TEXT: some line of TEXT matches the extended PATTERN
  grep -qE -- "$1" <<<"$2" || fail "no line matches '$1' in:"$'\n'"$2"
}

source "$repository/scripts/steps.sh"
root=$work/build
logs=$work/logs
jobs=2
mode=run
selected=()
mkdir -p "$logs"
export CTEST_OUTPUT_ON_FAILURE=1  # as scripts/test runs ctest

# A ctest run with three tests, two of them failing, and one that passes.
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(steps NONE)
enable_testing()
add_test(NAME good COMMAND true)
add_test(NAME bad.one COMMAND sh -c "echo the output of bad.one; exit 1")
add_test(NAME bad_two COMMAND false)
CMAKE
cmake -S "$work/project" -B "$work/project/build" >/dev/null || { echo "FAIL: cmake"; exit 1; }
mkdir -p "$work/passing"
cat >"$work/passing/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(steps NONE)
enable_testing()
foreach(i RANGE 1 4)
  add_test(NAME ok${i} COMMAND true)
endforeach()
CMAKE
cmake -S "$work/passing" -B "$work/passing/build" >/dev/null || { echo "FAIL: cmake"; exit 1; }

start_steps
# run_step keeps its counts in this shell: its screen goes through a file.
step() { run_step "$@" >"$work/screen"; screen=$(cat "$work/screen"); }
step one "a passing ctest" ctest --test-dir "$work/passing/build"
expect_line "^one +a passing ctest +passed, 4 tests, [0-9]+s, $logs/one.log\$" "$screen"
[ "$(wc -l <<<"$screen")" = 1 ] || fail "a passing step prints more than one line:"$'\n'"$screen"
grep -q "Test project" "$logs/one.log" || fail "the log of a step lacks its output"

step two "a failing ctest" ctest --test-dir "$work/project/build"
expect_line "^two +a failing ctest +FAILED \(exit [1-9][0-9]*\), 3 tests, [0-9]+s, $logs/two.log\$" "$screen"
expect_line "^    2 - bad\.one \(Failed\)\$" "$screen"
expect_line "^    3 - bad_two \(Failed\)\$" "$screen"
expect_line "^  \| Errors while running CTest\$" "$screen"
grep -q "the output of bad.one" "$logs/two.log" || fail "the log lacks the failing test's output"

# A step that is no ctest: no count; its standard input is empty.
step three "reads its input" sh -c 'cat; echo done'
expect_line "^three +reads its input +passed, [0-9]+s, $logs/three.log\$" "$screen"
[ "$(cat "$logs/three.log")" = done ] || fail "the third step's log is '$(cat "$logs/three.log")'"

# Only the steps asked for run.
selected=(other)
step four "not asked for" false
[ -z "$screen" ] || fail "a step not asked for ran:"$'\n'"$screen"
selected=()

[ "$passed" = 2 ] || fail "$passed steps counted as passed, not 2"
[ "${failed[*]}" = two ] || fail "the failed steps are '${failed[*]}', not two"
summary=$(report_steps)
status=$?
[ "$status" = 1 ] || fail "the summary after a failed step returns $status"
expect_line "^FAILED: two \(2 passed, [0-9]+s\); logs in $logs/\$" "$summary"
failed=()
report_steps >/dev/null || fail "the summary without a failure fails"

# A configuration that configures but does not build: its tests, which
# would pass, do not run; nor does anything after a failed configure.
mkdir -p "$work/broken" "$work/unconfigured"
cat >"$work/broken/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(steps NONE)
add_custom_target(fails ALL COMMAND sh -c "echo this build breaks; exit 1")
enable_testing()
add_test(NAME would_pass COMMAND true)
CMAKE
step broken "build fails" eval '( cd "$work/broken" && build_and_test broken )'
expect_line "^broken +build fails +FAILED \(exit [1-9][0-9]*\)" "$screen"
grep -q "this build breaks" "$logs/broken.log" || fail "the build error is not in the log"
if grep -q "Test project" "$logs/broken.log"; then fail "ctest ran after a failed build"; fi
echo 'message(FATAL_ERROR "this configuration does not configure")' >"$work/unconfigured/CMakeLists.txt"
step unconfigured "configure fails" eval '( cd "$work/unconfigured" && build_and_test unconfigured )'
expect_line "^unconfigured +configure fails +FAILED \(exit [1-9][0-9]*\)" "$screen"
grep -q "does not configure" "$logs/unconfigured.log" || fail "the configure error is not in the log"
if grep -q "Test project" "$logs/unconfigured.log"; then fail "ctest ran after a failed configure"; fi

# The step names of scripts/test itself, listed without running anything.
list=$(bash "$repository/scripts/test" --list)
for name in setup main asan m32 tsan fuzz bench; do
  expect_line "^$name " "$list"
done
bash "$repository/scripts/test" no-such-step >/dev/null 2>&1
status=$?
[ "$status" = 2 ] || fail "an unknown step gives $status, not 2"

[ "$failures" = 0 ] && echo "the steps report as they should"
exit $((failures > 0))
