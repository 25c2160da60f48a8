#!/usr/bin/env python3
"""A hostile local user against a running tolvaned: raw requests that bend HTTP/1.1's framing and Host
rules, request smuggling, and 1,000 idle connections held open, on the gateway and on the control API.

A backend behind the daemon's routes writes every byte it receives to a log; probes check both what the
client was answered and what reached the backend.

Usage (from hostile_local.sh):
  hostile_local.py backend LOG_FILE PORT_FILE
  hostile_local.py flood SECONDS RATE PORT...
  hostile_local.py probe GATEWAY_PORT API_PORT TOKEN LOCAL_PATH PEER_PATH LOG_FILE
LOCAL_PATH and PEER_PATH are gateway paths ("/<id prefix>/<hash prefix>") to the backend through the
daemon's own route and through a peer. Prints one line per probe; exits 1 on the first failure.
"""

import os
import random
import resource
import selectors
import socket
import sys
import threading
import time

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"


def backend(log_file, port_file):
    """Answers every connection with ANSWER once a head has arrived; logs the bytes each one sent."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    lock = threading.Lock()

    def record(got):
        with lock, open(log_file, "ab") as f:
            f.write(b"=== connection\n" + got + b"\n")

    def serve(conn):
        # The bytes are logged before the answer goes out: a check reads the log as soon as it has
        # the answer.
        got = b""
        recorded = False
        conn.settimeout(2)
        try:
            while b"\r\n\r\n" not in got:
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
            # Whatever else the proxy sends with the request (a body, or a second request).
            conn.settimeout(0.3)
            try:
                while True:
                    piece = conn.recv(65536)
                    if not piece:
                        break
                    got += piece
            except socket.timeout:
                pass
            record(got)
            recorded = True
            conn.sendall(ANSWER)
        except OSError:
            pass
        finally:
            conn.close()
            if not recorded:
                record(got)

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def exchange(port, request, limit=5.0):
    """Sends `request` and returns (answer bytes, seconds until the server closed or `limit` passed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    start = time.monotonic()
    s.sendall(request)
    got = b""
    try:
        while time.monotonic() - start < limit:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except (socket.timeout, ConnectionResetError):
        pass
    finally:
        s.close()
    return got, time.monotonic() - start


def status_of(answer):
    parts = answer.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


class Probe:
    def __init__(self, gateway, api, token, local, peer, log_file):
        self.gateway, self.api, self.token = gateway, api, token
        self.local, self.peer, self.log_file = local, peer, log_file
        self.failed = False

    def check(self, name, ok, detail=b""):
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + repr(detail[:300])))
        sys.stdout.flush()
        if not ok:
            self.failed = True

    def log(self):
        try:
            with open(self.log_file, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def api_head(self, method, path, fields=b""):
        return (method + b" /built-in/v1/daemon" + path + b" HTTP/1.1\r\nAuthorization: Bearer " +
                self.token.encode() + b"\r\n" + fields)

    def refused(self, name, port, request, status=400, within=2.0):
        answer, took = exchange(port, request)
        self.check("%s -> %d in %.2f s" % (name, status, took), status_of(answer) == status and took < within, answer)

    def framing(self):
        smuggled = b"GET /hidden-smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        chunk = b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)
        twice = b"Transfer-Encoding: chunked, chunked\r\n"
        for base in (self.local, self.peer):
            path = base.encode()
            gw = lambda method, rest, fields: method + b" " + path + rest + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields
            self.refused("gateway %s: chunked, chunked" % base[:12], self.gateway,
                         gw(b"POST", b"/a", twice + b"\r\n") + chunk)
            self.refused("gateway %s: a chunk size that is not hex" % base[:12], self.gateway,
                         gw(b"POST", b"/a", b"Transfer-Encoding: chunked\r\n\r\n") + b"zz\r\nhello\r\n0\r\n\r\n")
            self.refused("gateway %s: a chunk size of 20 digits" % base[:12], self.gateway,
                         gw(b"POST", b"/a", b"Transfer-Encoding: chunked\r\n\r\n") + b"00000000000000000005\r\nhello\r\n0\r\n\r\n")
            self.refused("gateway %s: bare-LF chunk lines" % base[:12], self.gateway,
                         gw(b"POST", b"/a", b"Transfer-Encoding: chunked\r\n\r\n") + b"5\nhello\n0\n\n")
            self.refused("gateway %s: a length above the signed 64-bit range" % base[:12], self.gateway,
                         gw(b"POST", b"/big", b"Content-Length: 9223372036854775808\r\n\r\n") + b"x")
        self.check("the backend never saw a refused request",
                   b"hidden-smuggled" not in self.log() and b"/big" not in self.log() and b"POST /a" not in self.log(),
                   self.log())

        json = b"Content-Type: application/json\r\n"
        self.refused("control API: chunked, chunked", self.api,
                     self.api_head(b"PUT", b"/broadcast", json + twice + b"\r\n") + chunk)
        self.refused("control API: a chunk size that is not hex", self.api,
                     self.api_head(b"PUT", b"/broadcast", json + b"Transfer-Encoding: chunked\r\n\r\n") + b"zz\r\n{}\r\n0\r\n\r\n")
        self.refused("control API: bare-LF chunk lines", self.api,
                     self.api_head(b"PUT", b"/broadcast", json + b"Transfer-Encoding: chunked\r\n\r\n") + b"2\n{}\n0\n\n")
        self.refused("control API: a length above the signed 64-bit range", self.api,
                     self.api_head(b"PUT", b"/broadcast", json + b"Content-Length: 9223372036854775808\r\n\r\n") + b"{")

    def host_rules(self):
        for port, name, head in ((self.gateway, "gateway", b"GET /manifest.json HTTP/1.1\r\n"),
                                 (self.api, "control API", self.api_head(b"GET", b"/health"))):
            self.refused(name + ": two Host fields", port, head + b"Host: 127.0.0.1\r\nHost: evil.example\r\n\r\n")
            self.refused(name + ": Host with user information", port,
                         head + b"Host: 127.0.0.1:%d@evil.example\r\n\r\n" % port)
            answer, _ = exchange(port, head + b"Host: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            self.check(name + ": a loopback Host is served", status_of(answer) == 200, answer)
        self.refused("control API: an empty Host", self.api,
                     self.api_head(b"GET", b"/health", b"Host: \r\nConnection: close\r\n\r\n"))

    def forwarding(self):
        for base in (self.local, self.peer):
            path = base.encode()
            before = len(self.log())
            for method, body in ((b"TRACE", b""), (b"GET", b"")):
                request = (method + b" " + path + b"/nobody HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                answer, _ = exchange(self.gateway, request)
                self.check("gateway %s: %s without a body is answered" % (base[:12], method.decode()),
                           status_of(answer) == 200, answer)
            request = (b"POST " + path + b"/hop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close, HTTP2-Settings\r\n"
                       b"HTTP2-Settings: AAMAAABkAAQ\r\nContent-Length: 2\r\n\r\nhi")
            answer, _ = exchange(self.gateway, request)
            self.check("gateway %s: POST with a field for its hop is answered" % base[:12], status_of(answer) == 200, answer)
            seen = self.log()[before:].lower()
            self.check("gateway %s: the backend saw the three requests" % base[:12],
                       seen.count(b"=== connection") >= 3 and b"trace /nobody" in seen and b"post /hop" in seen, seen)
            self.check("gateway %s: no transfer coding on requests without a body" % base[:12],
                       b"transfer-encoding" not in seen, seen)
            self.check("gateway %s: fields named in Connection stay on their hop" % base[:12],
                       b"http2-settings" not in seen and b"aamaaabkaaq" not in seen, seen)

    def idle_connections(self, count=1000):
        for port, name, request in (
                (self.gateway, "gateway", b"GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
                (self.api, "control API", self.api_head(b"GET", b"/health", b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n"))):
            stop = threading.Event()
            opened = [0]

            def hold():
                # Keeps `count` connections open, sending nothing; one the server closes is opened again.
                sel = selectors.DefaultSelector()

                def open_one():
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", port))
                    sel.register(s, selectors.EVENT_READ)
                    opened[0] += 1

                for _ in range(count):
                    open_one()
                while not stop.is_set():
                    for key, _ in sel.select(timeout=0.1):
                        s = key.fileobj
                        try:
                            data = s.recv(4096)
                        except (BlockingIOError, InterruptedError):
                            continue
                        except OSError:
                            data = b""
                        if not data:
                            sel.unregister(s)
                            s.close()
                            open_one()
                for key in list(sel.get_map().values()):
                    key.fileobj.close()

            holder = threading.Thread(target=hold)
            holder.start()
            time.sleep(2)  # all held, and the server at its cap
            worst = 0.0
            all_ok = True
            for _ in range(20):
                answer, took = exchange(port, request, limit=3.0)
                worst = max(worst, took)
                all_ok = all_ok and status_of(answer) == 200 and took < 1.0
                time.sleep(0.05)
            stop.set()
            holder.join()
            self.check("%s: with %d idle connections held (%d opened in all), 20 fresh requests answered, slowest %.3f s"
                       % (name, count, opened[0], worst), all_ok)


def flood(seconds, rate, ports):
    """Sends `rate` garbage datagrams a second, spread over `ports`, from a few hundred loopback sources:
    random bytes, QUIC Initials that cannot be decrypted, and short headers of unknown connections."""
    def initial():
        dcid = os.urandom(random.randint(8, 20))
        head = b"\xc3\x00\x00\x00\x01" + bytes([len(dcid)]) + dcid + b"\x08" + os.urandom(8) + b"\x00\x44\xb0"
        return head + os.urandom(1200 - len(head))

    kinds = (lambda: os.urandom(random.randint(1, 1500)), initial,
             lambda: bytes([0x40 | random.randint(0, 0x3f)]) + os.urandom(random.randint(30, 1300)))
    sources = []
    for i in range(300):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.1.%d.%d" % (i // 250, 1 + i % 250), 0))
        sources.append(s)
    start, sent = time.monotonic(), 0
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate)
        while sent < due:
            try:
                sources[sent % len(sources)].sendto(kinds[sent % 3](), ("127.0.0.1", ports[sent % len(ports)]))
            except OSError:
                pass  # a full socket buffer: the datagram is lost, as on a network
            sent += 1
        time.sleep(0.001)
    print("sent %d garbage datagrams in %.1f s" % (sent, time.monotonic() - start))


def main():
    # 1,000 held connections and the probes' own need more descriptors than a default soft limit may give.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    if sys.argv[1] == "backend":
        backend(sys.argv[2], sys.argv[3])
        return 0
    if sys.argv[1] == "flood":
        flood(float(sys.argv[2]), int(sys.argv[3]), [int(p) for p in sys.argv[4:]])
        return 0
    gateway, api, token, local, peer, log_file = sys.argv[2:8]
    probe = Probe(int(gateway), int(api), token, local, peer, log_file)
    probe.framing()
    probe.host_rules()
    probe.forwarding()
    probe.idle_connections()
    return 1 if probe.failed else 0


if __name__ == "__main__":
    sys.exit(main())
