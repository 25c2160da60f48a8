#!/usr/bin/env bash
# tolvaned's exit status when it cannot start: 2 with the usage for arguments it does not read, 1 with
# the failed step's error text for a start-up step that fails (here a daemon folder that is a file).
# Usage: exit_status.sh TOLVANED WORK_DIR
set -uo pipefail
tolvaned=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

"$tolvaned" --verbose >"$work/out" 2>"$work/err"
status=$?
[[ $status == 2 ]] || { echo "FAIL: unknown flag gave $status"; exit 1; }
grep -q '^tolvaned: unknown option: --verbose$' "$work/err" || { echo "FAIL: $(cat "$work/err")"; exit 1; }
grep -q '^usage: tolvaned ' "$work/err" || { echo "FAIL: no usage: $(cat "$work/err")"; exit 1; }

echo x >"$work/file"
"$tolvaned" --dir "$work/file" >"$work/out" 2>"$work/err"
status=$?
[[ $status == 1 ]] || { echo "FAIL: failed start gave $status"; cat "$work/err"; exit 1; }
grep -q '^tolvaned: write control token: create temporary control token file: ' "$work/err" ||
  { echo "FAIL: $(cat "$work/err")"; exit 1; }
[[ ! -s "$work/out" ]] || { echo "FAIL: printed $(cat "$work/out")"; exit 1; }
echo PASS
