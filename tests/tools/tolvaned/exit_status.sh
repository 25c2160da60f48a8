#!/usr/bin/env bash
# tolvaned's exit status: 0 with the help text on standard output for --help (or -h, among other
# flags), 2 with the usage for arguments it does not read, 1 with the failed step's error text for a
# start-up step that fails (here a daemon folder that is a file).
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

for args in "--help" "--no-discovery -h" "--dir --x --help"; do
  # shellcheck disable=SC2086
  "$tolvaned" $args >"$work/out" 2>"$work/err"
  status=$?
  [[ $status == 0 ]] || { echo "FAIL: $args gave $status: $(cat "$work/err")"; exit 1; }
  [[ ! -s "$work/err" ]] || { echo "FAIL: $args wrote to standard error: $(cat "$work/err")"; exit 1; }
  grep -q '^usage: tolvaned ' "$work/out" || { echo "FAIL: $args printed no usage"; exit 1; }
  # Every flag of the usage has a line of its own that says what it does.
  for flag in --dir --api-port --gateway-port --no-discovery --no-nat-traversal --watch-stdin --secret --help; do
    grep -Eq "^  (-h, )?$flag( [A-Z]+)? +[a-z]" "$work/out" || { echo "FAIL: no line for $flag"; cat "$work/out"; exit 1; }
  done
done
# A flag's value is not a flag: "--dir --help" names a folder, and the daemon tries to start there.
"$tolvaned" --dir --help --api-port x >"$work/out" 2>"$work/err"
status=$?
[[ $status == 2 ]] || { echo "FAIL: --dir --help --api-port x gave $status"; exit 1; }

echo x >"$work/file"
"$tolvaned" --dir "$work/file" >"$work/out" 2>"$work/err"
status=$?
[[ $status == 1 ]] || { echo "FAIL: failed start gave $status"; cat "$work/err"; exit 1; }
grep -q '^tolvaned: write control token: create temporary control token file: ' "$work/err" ||
  { echo "FAIL: $(cat "$work/err")"; exit 1; }
[[ ! -s "$work/out" ]] || { echo "FAIL: printed $(cat "$work/out")"; exit 1; }
echo PASS
