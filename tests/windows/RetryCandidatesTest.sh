#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/wine-retry-candidates picks only failed tests whose output is a
# complete, passing GoogleTest run, and refuses to pick any when another
# failure is among them.
#
#     RetryCandidatesTest.sh REPOSITORY
set -uo pipefail
script=$1/scripts/wine-retry-candidates
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# entry N NAME OUTPUT VERDICT: one test's record as ctest logs it.
entry() {
  printf '%s/9 Testing: %s\n%s/9 Test: %s\nCommand: "x.exe"\nOutput:\n' "$1" "$2" "$1" "$2"
  printf -- '----------------------------------------------------------\n%b\n<end of output>\n' "$3"
  printf 'Test time =   0.15 sec\n----------------------------------------------------------\n'
  printf 'Test %s.\n"%s" end time: Dec 24 12:00 UTC\n\n' "$4" "$2"
}

passing='[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 1 test.'
failing='[  FAILED  ] A.B\n[==========] 1 test from 1 test suite ran.\n[  PASSED  ] 0 tests.\n[  FAILED  ] 1 test, listed below:'
cut_short='[ RUN      ] A.B'

# check NAME EXPECTED_STATUS EXPECTED_OUTPUT: runs the script on $work/NAME.log.
check() {
  local output status=0
  output=$(bash "$script" "$work/$1.log") || status=$?
  if [ "$status" != "$2" ]; then
    echo "FAIL $1: status $status, expected $2"
    failures=$((failures + 1))
  fi
  if [ "$output" != "$3" ]; then
    echo "FAIL $1: printed '$output', expected '$3'"
    failures=$((failures + 1))
  fi
}

{ entry 1 Fine.Case "$passing" Passed; entry 2 Died.AtExit "$passing" Failed
  entry 3 'Cases/X.Y/Empty  # GetParam() = Empty' "$passing" Failed; } >"$work/died.log"
check died 0 $'Died.AtExit\nCases/X.Y/Empty  # GetParam() = Empty'

{ entry 1 Died.AtExit "$passing" Failed; entry 2 Real.Failure "$failing" Failed; } >"$work/mixed.log"
check mixed 1 Died.AtExit

entry 1 Real.Failure "$failing" Failed >"$work/real.log"
check real 1 ""

entry 1 Crashed.Midway "$cut_short" Failed >"$work/cut.log"
check cut 1 ""

entry 1 windows_crash_ends_nonzero_raise "raise: status '0', expected 70" Failed >"$work/script.log"
check script 1 ""

{ entry 1 Fine.Case "$passing" Passed; entry 2 Other.Case "$passing" Passed; } >"$work/clean.log"
check clean 1 ""

[ "$failures" = 0 ] && echo "the retry rule picks only complete, passing runs"
exit $((failures > 0))
