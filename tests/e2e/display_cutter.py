#!/usr/bin/env python3
"""An X display that goes away at a chosen moment, for tests.

Listens as a display of its own (an abstract X11 socket, so only in this network namespace) and
forwards every client connection to the real display given. With CUT "query:NAME:I", when a client asks
for the extension NAME for the I-th time (0: the first), the request is not forwarded: every connection
ends and the cutter stops listening, as an X server that ends at that moment. CUT "never" only forwards;
killing the cutter then ends every connection at once.

Prints "CUTTER_DISPLAY n" once it listens, "QUERY name" for each extension a client asks for, and "CUT"
when it cut.

Usage: display_cutter.py REAL_DISPLAY_NUMBER CUT
"""
import socket
import struct
import sys
import threading

QUERY_EXTENSION = 98


def pad4(n):
    return (n + 3) & ~3


def say(text):
    print(text, flush=True)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class Cutter:
    def __init__(self, real, cut):
        self.real = real
        self.cut = None
        if cut != "never":
            kind, name, index = cut.split(":")
            if kind != "query":
                raise SystemExit("unknown cut: " + cut)
            self.cut = [name, int(index)]
        self.lock = threading.Lock()
        self.sockets = []
        self.gone = False
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for number in range(500, 600):
            try:
                self.listener.bind(b"\0/tmp/.X11-unix/X%d" % number)
                self.number = number
                break
            except OSError:
                continue
        else:
            raise SystemExit("no free display number")
        self.listener.listen(16)

    def cut_here(self, name):
        """Whether this query of `name` is the one to cut at."""
        with self.lock:
            if not self.cut or self.cut[0] != name:
                return False
            self.cut[1] -= 1
            return self.cut[1] < 0

    def go_away(self):
        with self.lock:
            if self.gone:
                return
            self.gone = True
            say("CUT")
            for s in [self.listener] + self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def serve(self):
        say("CUTTER_DISPLAY %d" % self.number)
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(b"\0/tmp/.X11-unix/X%d" % self.real)
            with self.lock:
                if self.gone:
                    client.close()
                    server.close()
                    return
                self.sockets += [client, server]
            link = Link(self, client, server)
            threading.Thread(target=link.requests, daemon=True).start()
            threading.Thread(target=link.replies, daemon=True).start()


class Link:
    """One client connection; its requests are parsed to find the extension queries."""

    def __init__(self, cutter, client, server):
        self.cutter = cutter
        self.client = client
        self.server = server
        self.order = "<"

    def requests(self):
        try:
            head = read_exactly(self.client, 12)
            self.order = "<" if head[0:1] == b"l" else ">"
            n, d = struct.unpack(self.order + "HH", head[6:10])
            self.server.sendall(head + read_exactly(self.client, pad4(n) + pad4(d)))
            while True:
                head = read_exactly(self.client, 4)
                length = struct.unpack(self.order + "H", head[2:4])[0]
                if length == 0:  # a big request: the length follows
                    extra = read_exactly(self.client, 4)
                    length = struct.unpack(self.order + "I", extra)[0]
                    head += extra
                body = read_exactly(self.client, length * 4 - len(head))
                if head[0] == QUERY_EXTENSION:
                    name_length = struct.unpack(self.order + "H", body[0:2])[0]
                    name = body[4:4 + name_length].decode(errors="replace")
                    say("QUERY " + name)
                    if self.cutter.cut_here(name):
                        self.cutter.go_away()
                        return
                self.server.sendall(head + body)
        except (EOFError, OSError):
            self.close()

    def replies(self):
        try:
            while True:
                data = self.server.recv(65536)
                if not data:
                    raise EOFError
                self.client.sendall(data)
        except (EOFError, OSError):
            self.close()

    def close(self):
        for s in (self.client, self.server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    Cutter(int(sys.argv[1]), sys.argv[2]).serve()


if __name__ == "__main__":
    main()
