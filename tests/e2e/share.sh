#!/usr/bin/env bash
# Two devices share a dev server through NATs, in a real browser. Device A (the desktop application)
# serves the npm fixture project as its workspace; device B opens it through B's loopback gateway in a
# headless Chromium; editing a file of A's workspace sends a reload message over the WebSocket through
# the tunnel. Each scenario prints its timings (time to first byte of the page, relay to direct).
#
#   open       both homes behind endpoint-independent NATs; B is the desktop application, handed A's
#              share link as a deep link and confirmed in its confirmation window under Xvfb
#   symmetric  the same behind address-and-port-dependent NATs, on the relay throughout
#   faults     (B: tolvaned, port-dependent NATs) relay killed and restarted; A's dev server killed (502
#              from A, then restarted by the supervisor); A killed with SIGKILL and started again (same
#              endpoint, no workspace or service row lost)
#   local      (B: tolvaned) both devices on one segment with local discovery and no record relay:
#              direct from the start
#   direct     (B: tolvaned) endpoint-independent NATs: the connection starts on the relay and moves to
#              a direct path within 2 s while a 256 MiB download runs, which arrives byte-exact
#   signed_in  (B: tolvaned) A's user signs in through the sign-in window against the account service
#              fixture, which answers under the product's own name; A's session and its registered
#              endpoint are checked before the workspace is shared and served to B
#
# Usage: share.sh SCENARIO TOLVANE TOLVANED RELAY_SERVER DNS_SERVER NAT_LAB NPM_FIXTURE WORK_DIR ACCOUNT_SERVICE
# Without root, namespaces or the tools it skips (exit 77), or fails when CI=true.
set -euo pipefail

SCENARIO=$1
APP=$2
TOLVANED=$3
RELAY_SERVER=$4
DNS_SERVER=$5
LAB=$6
FIXTURE=$7
WORK=$8
ACCOUNT_SERVICE=${9:-}
# shellcheck source=share_lab.sh
source "$(dirname "$0")/share_lab.sh"

check_tools

# share_and_open KIND_A KIND_B [B's FLAGS...]: the common start of every scenario.
share_and_open() {
  local kind_a=$1 kind_b=$2
  shift 2
  lab_up "$kind_a" "$kind_b"
  start_fixtures "${FIXTURE_FLAGS[@]}"
  start_a
  share_workspace
  start_b "$@"
  start_browser
  step "the browser is up"
  echo "A $A_ID, workspace $WORKHASH; B's gateway $B_GW"
}
FIXTURE_FLAGS=()

# open_by_link: B (the application) is handed A's share link as a deep link by a second start; the
# confirmation window is confirmed from the keyboard; the URL B opens loads in the browser.
open_by_link() {
  local link="tolvane://open/$A_ID/$WORKHASH/page" title="Tolvane · Open shared workspace" win url status ttfb
  "$LAB" exec "$PREFIX" b bash "$WORK/b/launch.sh" "$link" >"$WORK/handover.out" 2>&1 ||
    fail "the second start in b did not hand the link over"
  on_b() { "$LAB" exec "$PREFIX" b env DISPLAY="$BAPP_DISPLAY" "$@"; }  # in B's namespace, as on_a
  confirm_window() { on_b xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1; }
  window_shown() { [[ -n "$(confirm_window)" ]]; }
  wait_for 30 "B showed no confirmation window" window_shown
  step "the confirmation window shows"
  # The page binds its buttons once its script has run; Cancel has the focus, Open comes next. The
  # window is looked up again after that: one found while it was being mapped may be gone by then.
  sleep 2
  win=$(confirm_window)
  [[ -n "$win" ]] || fail "the confirmation window went away"
  on_b import -window "$win" "$WORK/confirm.png" 2>/dev/null || true
  on_b xdotool windowfocus --sync "$win" 2>/dev/null || true
  on_b xdotool key --window "$win" Tab
  # The press opens the workspace and closes the window, so the key's release may meet no window
  # (BadWindow); what counts is checked next.
  on_b xdotool key --window "$win" Return || true
  opened() { [[ -s "$WORK/b/opened" ]]; }
  wait_for 20 "confirming did not open the workspace" opened
  url=$(head -n1 "$WORK/b/opened")
  [[ "$url" == "$BAPP_GW/$A_ID/$WORKHASH/page" ]] || fail "B opened $url"
  grep -qF "] $link -> $url" "$WORK/b.err" || fail "B did not log the opened link"
  step "B opened $url"
  ask "open $url" || fail "the page did not load through B's gateway: $ANSWER"
  read -r _ status ttfb <<<"$ANSWER"
  [[ "$status" == 200 ]] || fail "the page answered $status"
  echo "   time to first byte of the page: ${ttfb} ms"
  ask live || fail "the page's WebSocket did not open through the tunnel: $ANSWER"
}
# B logs its path events; a selected path that is no relay reads as an IP address.
export SPDLOG_LEVEL="tolvane_daemon=info,taln::_events=debug"

case "$SCENARIO" in
  open | symmetric)
    # B is the desktop application too: the share link reaches it as a deep link, is confirmed in its
    # confirmation window under Xvfb, and the page it opens is loaded by the browser. Through
    # port-dependent NATs all of it runs on the relay.
    kind=$([[ $SCENARIO == open ]] && echo eim || echo apdm)
    lab_up "$kind" "$kind"
    start_fixtures
    start_a
    share_workspace
    start_app b
    start_browser
    step "the browser is up"
    open_by_link
    edit_and_reload
    grep -q 'path selected' "$WORK/b.err" || fail "B logged no selected path"
    if [[ $SCENARIO == symmetric ]]; then
      grep -qE "$DIRECT_SELECTED" "$WORK/b.err" && fail "a direct path was selected through port-dependent NATs"
      echo "   relay to direct: none, the relay throughout"
    else
      # Not part of this scenario's checks: the direct path may come a moment after the page.
      direct_seen() { grep -qE "$DIRECT_SELECTED" "$WORK/b.err"; }
      for ((i = 0; i < 50; i++)); do direct_seen && break; sleep 0.1; done
      echo "   relay to direct: $(relay_to_direct) ms"
    fi
    ;;

  faults)
    # Port-dependent NATs keep the connection on the relay, so that its restart is felt.
    share_and_open apdm apdm --no-discovery
    open_page

    step "relay killed"
    # The relay dies and comes back on its port; neither device is restarted.
    kill -9 "$RELAY_PID"
    # Its port is free once the process has ended, which under load is not at once.
    wait_for 30 "the killed relay did not end" ended "$RELAY_PID"
    start_relay_fixture "$RELAY_PORT"
    began=$(now_ms)
    ask "open $(page_url)" || fail "the page did not load after the relay's restart: $ANSWER"
    [[ "$ANSWER" == "OK 200 "* ]] || fail "after the relay's restart the page answered: $ANSWER"
    echo "   page load after the relay's restart: $(($(now_ms) - began)) ms (time to first byte ${ANSWER##* } ms)"
    ask live || fail "the WebSocket did not open after the relay's restart: $ANSWER"
    edit_and_reload

    step "dev server killed"
    # A's dev server dies: B's browser gets A's own answer, then the supervisor brings the server back.
    old=$(dev_server_pids)
    [[ -n "$old" ]] || fail "no dev server process of A's service"
    kill -9 $old
    ask "text $(page_url)" || fail "the page did not answer while A's service was down: $ANSWER"
    # A answers for its dead server itself: 502 while the route is still listed, 404 "workdir not found"
    # once the supervisor has seen the exit and withdrawn the route, whichever the request meets.
    [[ "$ANSWER" == "OK 502 proxy error: "* || "$ANSWER" == "OK 404 workdir not found: "* ]] ||
      fail "while A's service was down the page answered: $ANSWER"
    echo "   with the service down: ${ANSWER#OK }"
    restarted() { local now; now=$(dev_server_pids); [[ -n "$now" && "$now" != "$old" ]] && service_running; }
    wait_for 60 "the supervisor did not restart A's service" restarted
    step "the supervisor restarted the dev server"
    wait_for 20 "the restarted service is not served through B" page_serves
    open_page
    edit_and_reload

    step "A killed"
    # kill -9 of A, then a restart: same endpoint, every workspace and service row kept, the share works.
    old_id=$A_ID
    kill -9 "$A_PID"
    # The lock on A's data folder goes with the process only: a start before it has ended is refused as
    # a second instance, as it should be.
    wait_for 30 "the killed application in a did not end" ended "$A_PID"
    kill_service_tree
    start_a
    [[ "$A_ID" == "$old_id" ]] || fail "A's endpoint changed across kill -9: $old_id -> $A_ID"
    a_api GET /built-in/v1/workspaces | grep -q "\"id\":\"$WS_ID\"" || fail "A's workspace row is gone"
    a_api GET /built-in/v1/services | grep -q "\"workspaceId\":\"$WS_ID\"" || fail "A's service row is gone"
    wait_for "$SERVICE_LIMIT" "A did not restore its service" service_running
    step "A restored its service"
    began=$(now_ms)
    # Over the relay B notices the restarted peer only when its old connection ends (about 20 s here).
    wait_for 60 "the share does not work again after A's restart" page_serves
    echo "   share served again $(($(now_ms) - began)) ms after A's service ran"
    open_page
    edit_and_reload
    ;;

  local)
    # One segment, no record relay: B can learn A's address only from A's multicast DNS announcements.
    FIXTURE_FLAGS=(--no-records)
    share_and_open none none
    open_page
    edit_and_reload
    first=$(grep -m1 'path selected' "$WORK/b.err" || true)
    [[ -n "$first" ]] || fail "B logged no selected path"
    grep -qE "$DIRECT_SELECTED" <<<"$first" || fail "the first path B selected is not direct: $first"
    kind=$(b_path_kind)
    [[ "$kind" == direct ]] || fail "the path in use is $kind"
    echo "   path in use: $kind from the start"
    ;;

  direct)
    share_and_open eim eim --no-discovery
    # 256 MiB in A's workspace; B downloads it through its gateway while the connection changes path.
    head -c $((256 << 20)) /dev/urandom >"$PROJECT/big.bin"
    want=$(sha256sum <"$PROJECT/big.bin" | cut -d' ' -f1)
    began=$(now_ms)
    in_ns b curl -sS -o "$WORK/big.bin" -w '%{http_code}' "$(page_url file/big.bin)" >"$WORK/download.code" 2>"$WORK/download.err" &
    download=$!
    # The download's first request makes the connection: it must start on the relay.
    wait_for_direct "$began"
    wait "$download" || fail "the download failed: $(cat "$WORK/download.err")"
    took=$(($(now_ms) - began))
    [[ "$(cat "$WORK/download.code")" == 200 ]] || fail "the download answered $(cat "$WORK/download.code")"
    [[ "$(sha256sum <"$WORK/big.bin" | cut -d' ' -f1)" == "$want" ]] || fail "the 256 MiB download is not byte-exact"
    echo "   256 MiB download: ${took} ms"
    first=$(grep -m1 'path selected' "$WORK/b.err" || true)
    grep -qE "$DIRECT_SELECTED" <<<"$first" && fail "the connection did not start on the relay: $first"
    $saw_relay || [[ -n "$first" ]] || fail "the connection was never seen on the relay"
    [[ -n "$direct_ms" ]] || fail "the connection never got a direct path (GET /connections)"
    relay_to_direct=$(relay_to_direct)
    [[ "$relay_to_direct" != none ]] || fail "B logged no direct path"
    echo "   relay to direct: ${relay_to_direct} ms (seen in GET /connections ${direct_ms} ms after the request)"
    ((relay_to_direct <= 2000)) || fail "the direct path took ${relay_to_direct} ms"
    open_page
    edit_and_reload
    ;;

  signed_in)
    [[ -x "$ACCOUNT_SERVICE" ]] || cannot "the account service fixture is missing"
    lab_up eim eim
    start_fixtures
    start_accounts
    start_a
    sign_in_a dev@lab.test
    step "A is signed in"
    session=$(a_api GET /built-in/v1/account/session)
    [[ "$(json_field - ready <<<"$session")" == true ]] || fail "A's session is not ready: $session"
    key=$(json_field - sessionKey <<<"$session")
    # The device's endpoint is registered to the account, as the account service itself lists it.
    registered() {
      a_api POST /built-in/v1/account/request "{\"sessionKey\":\"$key\",\"method\":\"GET\",\"path\":\"/endpoints\"}" \
        2>/dev/null | grep -qF "$A_ID"
    }
    wait_for 20 "the account service does not list A's endpoint" registered
    share_workspace
    start_b --no-discovery
    page_serves || fail "the page is not served through B's gateway"
    echo "   A signed in as $(json_field - user.email <<<"$session"), page served to B"
    ;;

  *)
    echo "unknown scenario $SCENARIO"
    exit 2
    ;;
esac
step "done"
echo "PASS: $SCENARIO"
