#!/usr/bin/env python3
"""Drives the daemon soak (daemon_soak.sh sets it up): a fetch every second, an address change every minute,
a sample of both daemons every 10 s, and the verdict.

Flat, for each daemon and each measure, over the samples after the first minute:
  * the median of the last five minutes exceeds the median of minutes 1 to 6 by at most the allowance, and
  * the least-squares trend over those samples, carried over their whole span, grows by at most the allowance.
Medians and a trend, not single samples: a report run, a link change or a request in flight adds tasks and
memory for a moment. Allowances: 2 live tasks (one leaked task per report run or per link change would add
about 90 or 30 in 30 minutes), and for resident memory 2 MiB or 5 % of its early median, whichever is more
(allocator caches settle in steps of a few hundred KiB; a daemon starts at about 27 MiB). Runs shorter than 12 minutes compare the first and the
last third of the samples instead of five-minute windows.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

WORK = os.environ["SOAK_WORK"]
MINUTES = float(os.environ["SOAK_MINUTES"])
URL = os.environ["SOAK_URL"]
SITE_FILE = os.environ["SOAK_SITE_FILE"]
DAEMONS = {
    name: {"pid": int(os.environ[f"{name}_PID"]), "api": os.environ[f"{name}_API"], "token": os.environ[f"{name}_TOKEN"]}
    for name in ("A", "B")
}
SAMPLE_EVERY = 10.0
LINK_CHANGE_EVERY = 60.0
WARM_UP = 60.0
TASK_ALLOWANCE = 2.0
RSS_ALLOWANCE_KIB = 2048.0
RSS_ALLOWANCE_SHARE = 0.05

stopping = False


def on_signal(signum, frame):
    global stopping
    stopping = True


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def runtime_tasks(daemon):
    request = urllib.request.Request(
        f"http://127.0.0.1:{daemon['api']}/built-in/v1/daemon/status",
        headers={"Authorization": f"Bearer {daemon['token']}"},
    )
    with urllib.request.urlopen(request, timeout=5) as answer:
        return int(json.load(answer)["resources"]["runtimeTasks"])


def fetch(expected):
    try:
        with urllib.request.urlopen(URL, timeout=5) as answer:
            return answer.status == 200 and answer.read() == expected
    except Exception:
        return False


def change_address(n):
    subprocess.run(["ip", "addr", "flush", "dev", "soak0"], check=True)
    subprocess.run(["ip", "addr", "add", f"10.201.{n % 250}.1/24", "dev", "soak0"], check=True)


def windows(samples):
    """The early and the late window of the samples after the warm-up."""
    after = [s for s in samples if s[0] >= WARM_UP]
    if len(after) < 6:
        return after, after
    span = after[-1][0] - after[0][0]
    if span >= 11 * 60:
        early = [s for s in after if s[0] < WARM_UP + 300]
        late = [s for s in after if s[0] > after[-1][0] - 300]
    else:
        third = len(after) // 3
        early, late = after[:third], after[-third:]
    return early, late


def trend_growth(points):
    """Least-squares slope times the span of the points."""
    if len(points) < 2:
        return 0.0
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx == 0:
        return 0.0
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    return slope * (xs[-1] - xs[0])


def judge(name, what, samples, allowance_of):
    after = [s for s in samples if s[0] >= WARM_UP]
    early, late = windows(samples)
    early_median = statistics.median(v for _, v in early)
    late_median = statistics.median(v for _, v in late)
    growth = trend_growth(after)
    allowance = allowance_of(early_median)
    flat = late_median - early_median <= allowance and growth <= allowance
    values = [v for _, v in after]
    print(
        f"{name} {what}: first {samples[0][1]}, after the first minute min {min(values)} max {max(values)}, "
        f"early median {early_median:g}, late median {late_median:g}, trend {growth:+.1f} over the run "
        f"(allowance {allowance:g}): {'flat' if flat else 'GROWS'}"
    )
    return flat


def count_lines(path, text):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if text in line)
    except OSError:
        return 0


def main():
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    with open(SITE_FILE, "rb") as f:
        expected = f.read()
    duration = MINUTES * 60
    start = time.monotonic()
    samples = {name: {"rss": [], "tasks": []} for name in DAEMONS}
    fetches = ok = 0
    next_fetch = next_sample = start
    next_change = start + LINK_CHANGE_EVERY
    changes = 0
    csv = open(os.path.join(WORK, "soak.csv"), "w")
    csv.write("seconds,a_rss_kib,a_tasks,b_rss_kib,b_tasks,fetches,fetched\n")
    print(f"soak: {MINUTES:g} min; samples in {os.path.join(WORK, 'soak.csv')}", flush=True)
    while not stopping:
        now = time.monotonic()
        if now - start >= duration:
            break
        for name, d in DAEMONS.items():
            if not alive(d["pid"]):
                print(f"FAIL: daemon {name} ended after {now - start:.0f} s")
                return 1
        if now >= next_fetch:
            fetches += 1
            ok += fetch(expected)
            # A slow fetch delays the next ones rather than bunching them up.
            next_fetch = max(next_fetch + 1.0, time.monotonic())
        if now >= next_change:
            changes += 1
            change_address(changes)
            next_change += LINK_CHANGE_EVERY
        if now >= next_sample:
            t = now - start
            row = [f"{t:.0f}"]
            for name, d in DAEMONS.items():
                rss = rss_kib(d["pid"])
                try:
                    tasks = runtime_tasks(d)
                except Exception as e:
                    print(f"FAIL: {name}'s status did not answer: {e}")
                    return 1
                samples[name]["rss"].append((t, rss))
                samples[name]["tasks"].append((t, tasks))
                row += [str(rss), str(tasks)]
            row += [str(fetches), str(ok)]
            csv.write(",".join(row) + "\n")
            csv.flush()
            if int(t) % 300 < SAMPLE_EVERY:
                print(f"  {t:5.0f} s: A {row[1]} KiB {row[2]} tasks, B {row[3]} KiB {row[4]} tasks, "
                      f"{ok}/{fetches} fetched, {changes} link changes", flush=True)
            next_sample = max(next_sample + SAMPLE_EVERY, time.monotonic())
        time.sleep(max(0.0, min(next_fetch, next_sample, next_change) - time.monotonic()))
    csv.close()
    if stopping:
        print("FAIL: interrupted")
        return 1

    print(f"fetches: {ok} of {fetches} succeeded; link changes: {changes}")
    for name in DAEMONS:
        err = os.path.join(WORK, f"{name}.err")
        print(f"{name}: {count_lines(err, 'direct addr update done')} network reports, "
              f"{count_lines(err, 'taln::_events::link_change')} link changes seen, "
              f"{count_lines(err, 'taln::_events::relay::connected')} relay connections")
    flat = True
    for name in DAEMONS:
        flat &= judge(name, "runtime tasks", samples[name]["tasks"], lambda early: TASK_ALLOWANCE)
        flat &= judge(name, "RSS KiB", samples[name]["rss"],
                      lambda early: max(RSS_ALLOWANCE_KIB, RSS_ALLOWANCE_SHARE * early))
    if fetches == 0 or ok < 0.9 * fetches:
        print("FAIL: fewer than 90 % of the fetches succeeded")
        return 1
    if not flat:
        print("FAIL: the daemons grew after the first minute")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
