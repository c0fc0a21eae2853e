#!/usr/bin/env bash
# Names the tests of a ctest log (run with --repeat until-pass:N) that failed
# at least once and then passed: each result line reads
#   [i/n ]Test #k: <name> ....***Failed ... | ....   Passed    1.23 sec
# Prints nothing when there are none.
set -euo pipefail
flaky=$(awk '
  match($0, /^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: [^ ]+ /) {
    line = substr($0, RSTART, RLENGTH)
    sub(/^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: /, "", line)
    sub(/ $/, "", line)
    if (($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) || $0 ~ /Not Run/) failed[line] = 1
    else if ($0 ~ / Passed +[0-9.]+ sec/ && (line in failed)) again[line] = 1
  }
  END { for (n in again) print n }
' "$1" | sort)
if [[ -n "$flaky" ]]; then
  echo
  echo "These tests passed only on their second run (a race to look into):"
  while IFS= read -r name; do echo "  $name"; done <<<"$flaky"
fi
