#!/usr/bin/env bash
# The application's pages in WebKitGTK on a private Xvfb display: page-smoke opens the sign-in, set-up,
# about, log and shared-workspace confirmation pages one after the other and prints one PAGE_SMOKE line
# per case. Every case must pass; then the text it puts on the clipboard (as the tray's Copy does) must
# read back through xclip, and the program must end with status 0.
#
# Usage: pages_xvfb.sh PAGE_SMOKE WORK_DIR
# Without Xvfb or xclip it skips (exit 77), or fails when CI=true.
set -euo pipefail

smoke=$1
work=$2
readonly run_limit=150  # seconds for all cases
readonly cases=(about sign-in set-up log "deep-link confirmation")

missing=()
for tool in Xvfb xclip; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then
  if [[ "${CI:-}" == "true" ]]; then echo "FAIL: missing ${missing[*]}"; exit 1; fi
  echo "SKIP: missing ${missing[*]}"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
# As the kit's own test: X11 only, no accessibility bus, WebKit's data and caches in the work folder.
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config

xvfb_pid=""
smoke_pid=""
cleanup() {
  [[ -n "$smoke_pid" ]] && kill -KILL "$smoke_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in smoke.out smoke.err xvfb.log; do
    [[ -s "$work/$log" ]] && { echo "--- $log"; tail -n 60 "$work/$log"; }
  done
  exit 1
}

# -noreset: with -displayfd, servers in other network namespaces (other tests) take the same display
# number and remove the shared socket file when they end; a server that then resets, because its last
# client left, re-creates that file and leaves the next client waiting forever for its connection reply.
Xvfb -noreset -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < 100; i++)); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || fail "Xvfb gave no display"
export DISPLAY=":$(head -n1 "$work/display")"

# Its standard input tells it when the clipboard has been read.
mkfifo "$work/smoke.in"
timeout "$run_limit" "$smoke" <"$work/smoke.in" >"$work/smoke.out" 2>"$work/smoke.err" &
smoke_pid=$!
exec 7>"$work/smoke.in"
for ((i = 0; i < run_limit * 10; i++)); do
  grep -q '^PAGE_SMOKE_CLIPBOARD \|^PAGE_SMOKE clipboard FAIL' "$work/smoke.out" && break
  kill -0 "$smoke_pid" 2>/dev/null || break
  sleep 0.1
done
expected=$(sed -n 's/^PAGE_SMOKE_CLIPBOARD //p' "$work/smoke.out")
copied=$( [[ -n "$expected" ]] && timeout 10 xclip -o -selection clipboard 2>>"$work/smoke.err" || true)
echo done >&7
exec 7>&-
status=0
wait "$smoke_pid" || status=$?
smoke_pid=""
cat "$work/smoke.out"
for name in "${cases[@]}"; do
  grep -qx "PAGE_SMOKE $name ok" "$work/smoke.out" || fail "the $name page did not pass"
done
[[ -n "$expected" ]] || fail "nothing was put on the clipboard"
[[ "$copied" == "$expected" ]] || fail "xclip read '$copied' from the clipboard, expected '$expected'"
((status == 0)) || fail "page-smoke exited with $status"
echo "PASS: ${#cases[@]} pages in WebKitGTK, and the clipboard read back through xclip"
