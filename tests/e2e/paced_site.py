#!/usr/bin/env python3
"""A plain HTTP server over a folder, on 127.0.0.1. With a rate, its answers flow at that rate or
slower: each piece waits its share of time after it is written, and time lost to a busy machine is
never made up in a burst (curl's --limit-rate keeps an average over the whole transfer, so a download
that fell behind then runs at full speed until it has caught up).

    paced_site.py PORT FOLDER [BYTES_PER_SECOND]
"""
import functools
import http.server
import sys
import time

PIECE = 1 << 16


class Handler(http.server.SimpleHTTPRequestHandler):
    rate = 0

    def copyfile(self, source, outputfile):
        if not self.rate:
            super().copyfile(source, outputfile)
            return
        while piece := source.read(PIECE):
            outputfile.write(piece)
            time.sleep(len(piece) / self.rate)


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    Handler.rate = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    handler = functools.partial(Handler, directory=folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
