#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page renders without a single warning (groff, and man at 80
# columns), carries the tool's version, and describes under a heading of its
# own every command and every option that the tool's --help texts name.
#
#   ManPageTest.sh TOOL PAGE
set -euo pipefail
tool=$1
page=$2

for program in groff man; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIP: $program is not installed (scripts/setup installs it)"
    exit 77
  fi
done

failed=0
fail() { echo "FAIL: $*"; failed=1; }

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff exits with $?"
[ -z "$warnings" ] || fail "groff -man -ww -z warns:"$'\n'"$warnings"
warnings=$(MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man exits with $?"
[ -z "$warnings" ] || fail "man --warnings warns:"$'\n'"$warnings"

# The page as plain text; headings of the commands and options (.TP tags)
# begin at column 8.
text=$(groff -man -Tascii -P-cbou "$page")
tags=$(grep -E '^ {7}[^ ]' <<<"$text" || true)

version=$("$tool" --version | head -n 1)
grep -qF "$version" <<<"$(grep -E '^\.TH ' "$page")" || fail "the page's .TH line does not carry '$version'"

# With the tool's folder in PATH the helps end with "man wbmp" rather than
# with "man -l" and the page's file, whose option is man's.
PATH="$(dirname "$tool"):$PATH"
help=$("$tool" --help)
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p' | sort -u)
[ -n "$commands" ] || fail "no commands found in wbmp --help"
for command in $commands; do
  grep -qE "^ {7}$command( |$)" <<<"$tags" || fail "the command '$command' has no heading in the page"
  help+=$'\n'$("$tool" "$command" --help)
done

options=$(grep -oE -- '(^|[^A-Za-z0-9-])--?[a-z][a-z0-9-]*' <<<"$help" | sed 's/^[^-]*//' | sort -u)
[ -n "$options" ] || fail "no options found in the --help texts"
for option in $options; do
  grep -qE -- "^ {7}(.*[ ,|])?$option([ ,=|]|$)" <<<"$tags" || fail "the option '$option' has no heading in the page"
done

if [ "$failed" = 0 ]; then
  echo "the page renders cleanly and describes $(wc -w <<<"$commands") commands and $(wc -w <<<"$options") options"
fi
exit $failed
