#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The steps of scripts/test: each runs with its whole output in a log file
# and prints one line on the screen. Sourced by scripts/test, which sets
#   root     the build root (build folders go under it)
#   logs     the folder of the logs
#   jobs     parallel jobs for builds and tests
#   mode     run, list (print the steps) or collect (gather their names in
#            known)
#   selected the steps to run; empty: all
# and calls start_steps, then run_step for each step, then report_steps.

# start_steps: no step has run yet.
start_steps() {
  failed=()
  passed=0
  started_all=$SECONDS
}

# build_and_test NAME [CMAKE ARGS...]: configure $root/NAME, build it, run ctest.
# (A step runs where set -e does not act, hence the &&.)
build_and_test() {
  local dir=$root/$1; shift
  cmake -S . -B "$dir" "$@" &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" -j "$jobs"
}

# run_step NAME DESCRIPTION COMMAND...: runs COMMAND unless other steps were
# named on the command line, its output to $logs/NAME.log, and prints one line:
# the outcome, the number of tests ctest ran, the time and the log.
run_step() {
  local name=$1 what=$2; shift 2
  case $mode in
    collect) known+=("$name"); return 0 ;;
    list) printf '%-8s %s\n' "$name" "$what"; return 0 ;;
  esac
  if [ "$name" != setup ] && [ ${#selected[@]} -gt 0 ] &&
     ! printf '%s\n' "${selected[@]}" | grep -qx -- "$name"; then
    return 0
  fi
  local log=$logs/$name.log
  printf '%-8s %-38s ' "$name" "$what"
  local start=$SECONDS status=0
  "$@" </dev/null >"$log" 2>&1 || status=$?
  local took
  took=$(duration $((SECONDS - start)))
  # ctest's closing line: "100% tests passed, 0 tests failed out of 412"
  local tests
  tests=$(awk '/tests failed out of [0-9]+/ { n += $NF } END { if (n) print n }' "$log")
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "passed${tests:+, $tests tests}, $took, $log"
    return 0
  fi
  failed+=("$name")
  echo "FAILED (exit $status)${tests:+, $tests tests}, $took, $log"
  if grep -q '^The following tests FAILED:' "$log"; then
    echo "  failing tests:"
    sed -n '/^The following tests FAILED:/,/^Errors while running/{/^[[:space:]]*[0-9][0-9]* - /p}' "$log" |
      sed 's/^[[:space:]]*/    /'
  fi
  echo "  last lines of $log:"
  tail -n 40 "$log" | sed 's/^/  | /'
  return 0
}

# duration SECONDS: "42s" or "3m07s"
duration() {
  if [ "$1" -ge 60 ]; then printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); else printf '%ds' "$1"; fi
}

# report_steps: the closing line; fails when any step failed.
report_steps() {
  local total=$((SECONDS - started_all))
  if [ ${#failed[@]} -eq 0 ]; then
    echo "all $passed steps passed in $(duration "$total"); logs in $logs/"
    return 0
  fi
  echo "FAILED: ${failed[*]} ($passed passed, $(duration "$total")); logs in $logs/"
  return 1
}
