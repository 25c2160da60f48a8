#!/usr/bin/env python3
"""taln-cli on loopback: two real processes per case (IPv4 and IPv6).

Usage: cli_test.py PATH_TO_TALN_CLI [PATH_TO_RELAY_SERVER]
"""
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

CLI = sys.argv[1]
RELAY_SERVER = sys.argv[2] if len(sys.argv) > 2 else None
LOG = "taln::_events=debug,taln::socket=trace,taln::protocol=debug,taln::endpoint=debug"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    else:
        print("ok:", what, flush=True)


def env(extra=None):
    e = dict(os.environ)
    e["SPDLOG_LEVEL"] = LOG
    e["NO_COLOR"] = "1"
    e.pop("TALN_RELAY_URLS", None)
    e.update(extra or {})
    return e


def key_file(directory, byte):
    path = os.path.join(directory, "secret-%d" % byte)
    with open(path, "w") as f:
        f.write(("%02x" % byte) * 32 + "\n")
    return path


class Listener:
    def __init__(self, key, bind, alpns, extra=(), extra_env=None):
        args = [CLI, "listen", "--key", key, "--bind", bind] + list(extra)
        for a in alpns:
            args += ["--alpn", a]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(extra_env))
        self.stderr = []
        threading.Thread(target=self._drain, daemon=True).start()
        line = self.proc.stdout.readline().decode().split()
        if len(line) != 3 or line[0] != "READY":
            raise RuntimeError("no READY line: %r" % line)
        self.id, self.addr = line[1], line[2]

    def _drain(self):
        for line in self.proc.stderr:
            self.stderr.append(line.decode(errors="replace"))

    def log(self):
        return "".join(self.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def connect(remote_id, addr, alpn, data=None, send=None, timeout=60):
    args = [CLI, "connect", "--id", remote_id, "--addr", addr, "--alpn", alpn]
    if send is not None:
        args += ["--send", send]
    r = subprocess.run(args, input=data if data is not None else b"", capture_output=True, env=env(),
                       timeout=timeout)
    return r


def refused_connect(remote_id, addr, alpn):
    """A connect that is to fail: its exit code, standard error, and the seconds from the client's
    "connecting" line to its "Error:" line."""
    proc = subprocess.Popen([CLI, "connect", "--id", remote_id, "--addr", addr, "--alpn", alpn, "--send", "x"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    lines, connecting, error = [], None, None
    for raw in proc.stderr:
        line = raw.decode(errors="replace")
        lines.append(line)
        if connecting is None and "taln::_events::conn::connecting" in line:
            connecting = time.monotonic()
        if error is None and line.startswith("Error:"):
            error = time.monotonic()
    proc.stdout.read()
    code = proc.wait(timeout=60)
    delay = error - connecting if connecting is not None and error is not None else None
    return code, "".join(lines), delay


def family_cases(tmp, family, bind):
    print("== %s" % family, flush=True)
    key = key_file(tmp, 7)
    ids = subprocess.run([CLI, "id", "--key", key], capture_output=True, check=True).stdout.decode().split("\n")
    forms = dict(line.split(" ", 1) for line in ids if line)
    check(set(forms) == {"hex", "base32", "z32", "short"}, "%s: id prints every text form" % family)

    server = Listener(key, bind, ["echo/1", "other/1"])
    try:
        check(server.id == forms["hex"], "%s: READY shows the key file's id" % family)

        r = connect(server.id, server.addr, "echo/1", send="hello")
        out = r.stdout.decode(errors="replace")
        check(r.returncode == 0, "%s: dial by id exits 0 (%r)" % (family, r.stderr.decode()[-400:]))
        check(out == "CONNECTED remote=%s alpn=echo/1\nhello" % server.id, "%s: echo comes back (%r)" % (family, out))
        check("taln::_events::conn::connected" in r.stderr.decode() and "side=Client" in r.stderr.decode(),
              "%s: client logs conn::connected" % family)
        time.sleep(0.2)
        check("taln::_events::conn::connected" in server.log() and "side=Server" in server.log(),
              "%s: server logs conn::connected" % family)

        r = connect(server.id, server.addr, "other/1", send="second")
        check(r.returncode == 0 and r.stdout.decode().startswith("CONNECTED remote=%s alpn=other/1\n" % server.id),
              "%s: the second ALPN reaches its handler" % family)
        time.sleep(0.2)
        check("alpn=other/1" in server.log(), "%s: the router's span names the ALPN" % family)

        connected_before = server.log().count("side=Server")
        other_id = subprocess.run([CLI, "id", "--key", key_file(tmp, 9)], capture_output=True).stdout.decode()
        other_id = other_id.split("\n")[0].split(" ")[1]
        r = connect(other_id, server.addr, "echo/1", send="x")
        check(r.returncode == 1 and "Error:" in r.stderr.decode() and "CONNECTED" not in r.stdout.decode(),
              "%s: the wrong id fails with the error's text (%r)" % (family, r.stderr.decode()[-300:]))
        time.sleep(0.2)
        check(server.log().count("side=Server") == connected_before, "%s: no handler ran for the wrong id" % family)

        code, err, delay = refused_connect(server.id, server.addr, "unknown/1")
        check(code == 1 and "No common application protocol" in err,
              "%s: an unknown ALPN fails the handshake (%r)" % (family, err[-300:]))
        check(delay is not None and delay < 1.5,
              "%s: the refusal is printed as soon as it arrives, not after draining (%r s)" % (family, delay))

        payload = os.urandom(64 * 1024 * 1024)
        r = connect(server.id, server.addr, "echo/1", data=payload, timeout=240)
        header = ("CONNECTED remote=%s alpn=echo/1\n" % server.id).encode()
        body = r.stdout[len(header):] if r.stdout.startswith(header) else b""
        check(r.returncode == 0 and hashlib.sha256(body).digest() == hashlib.sha256(payload).digest()
              and len(body) == len(payload), "%s: a 64 MiB echo is byte-exact (%d bytes back)" % (family, len(body)))

        # A client that keeps its stream open while the listener is told to stop.
        client = subprocess.Popen([CLI, "connect", "--id", server.id, "--addr", server.addr, "--alpn", "echo/1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
        client.stdin.write(b"partial")
        client.stdin.flush()
        line = client.stdout.readline().decode()
        check(line.startswith("CONNECTED"), "%s: the lingering client is connected" % family)
        started = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            code = server.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            code = None
        elapsed = time.monotonic() - started
        check(code == 0, "%s: SIGTERM exits 0 within 5 s (code %r after %.2f s)" % (family, code, elapsed))
        time.sleep(0.1)
        log = server.log()
        order = ["socket closing...", "wait_all_draining start",
                 "wait_all_draining done", "socket closed", "Shutting down remaining tasks"]
        positions = [log.find(s) for s in order]
        check(all(p >= 0 for p in positions) and positions == sorted(positions),
              "%s: the orderly close sequence is in the log %r" % (family, positions))
        client.stdin.close()
        try:
            client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            client.kill()
    finally:
        server.stop()


def relay_flag_case(tmp):
    """`--relay URL` alone, or TALN_RELAY_URLS alone, makes that relay the listener's home relay."""
    print("== --relay and TALN_RELAY_URLS", flush=True)
    relay = subprocess.Popen([RELAY_SERVER], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = relay.stdout.readline().decode().split()
        check(len(line) == 2 and line[0] == "RELAY_SERVER_HTTP_PORT", "relay fixture announces its port")
        url = "http://127.0.0.1:%s/" % line[1]
        cases = [("--relay", ["--relay", "not a url", "--relay", url], None),
                 ("TALN_RELAY_URLS", [], {"TALN_RELAY_URLS": url})]
        for name, flags, extra_env in cases:
            server = Listener(key_file(tmp, 9), "127.0.0.1:0", ["echo/1"], flags, extra_env)
            try:
                want = "home is now relay %s" % url
                deadline = time.time() + 15
                while want not in server.log() and time.time() < deadline:
                    time.sleep(0.05)
                check(want in server.log(), "the relay named by %s becomes the home relay" % name)
                if flags:
                    check("ignoring relay not a url" in server.log(), "a flag that is no relay URL is reported")
            finally:
                server.stop()
    finally:
        relay.kill()
        relay.wait()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        family_cases(tmp, "IPv4", "127.0.0.1:0")
        family_cases(tmp, "IPv6", "[::1]:0")
        if RELAY_SERVER:
            relay_flag_case(tmp)
    if failures:
        print("%d failed" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
