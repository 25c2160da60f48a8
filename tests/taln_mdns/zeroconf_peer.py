"""The other side of zeroconf_netns.sh: an independent multicast DNS implementation (Debian's
python3-zeroconf, used as a black box) and hand-made queries, in the peer's network namespace.

  zeroconf_peer.py raw DAEMON_IP OWN_IP INSTANCE
      known-answer suppression, a QU question and a legacy query, against the daemon's records
  zeroconf_peer.py browse DAEMON_IP OWN_IP INSTANCE PEER_INSTANCE
      browses and resolves the daemon, enumerates service types, registers PEER_INSTANCE with the TXT
      key "Relay" (capital R), then waits for the daemon's goodbye; meanwhile it records every address
      record the daemon multicasts, and when zeroconf's own announcement goes out

Every check prints "ok: ..." or "FAIL: ..."; the exit status is 1 when any failed. Lines "EVENT name
time" tell the driver when something happened (wall-clock seconds).
"""

import select
import socket
import struct
import sys
import threading
import time

import zeroconf
from zeroconf import DNSIncoming, DNSOutgoing, DNSPointer, DNSQuestion

SERVICE = "_talnv1._udp.local."
GROUP = "224.0.0.251"
PORT = 5353
TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV = 1, 12, 16, 28, 33
CLASS_IN = 1
FLAGS_QUERY = 0x0000

failures = 0


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures += 1


def event(name):
    print(f"EVENT {name} {time.time():.3f}", flush=True)


def answers_of(incoming):
    a = incoming.answers
    return a() if callable(a) else a


def query(questions, known=(), qid=0, unicast=False):
    out = DNSOutgoing(FLAGS_QUERY, multicast=qid == 0, id_=qid)
    for name, qtype in questions:
        q = DNSQuestion(name, qtype, CLASS_IN)
        q.unicast = unicast
        out.add_question(q)
    for record in known:
        out.add_answer_at_time(record, 0)
    return out.packets()[0]


def group_socket(own_ip):
    """Bound to 5353 on every address, in the group on our interface: hears the link's multicast."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(own_ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own_ip))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def responses(sock, daemon_ip, seconds):
    """The responses the daemon sends to `sock` within `seconds`: (message, destination was the group)."""
    got = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        data, src = sock.recvfrom(65536)
        if src[0] != daemon_ip:
            continue
        incoming = DNSIncoming(data)
        if incoming.valid and incoming.is_response():
            got.append(incoming)


def names(incoming, qtype):
    return [r.name.lower() for r in answers_of(incoming) if r.type == qtype]


def wait_quiet(sock, daemon_ip):
    """Until the daemon has multicast nothing for 2 s (its start-up announcements are over)."""
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if not responses(sock, daemon_ip, 2.0):
            return
    check(False, "the daemon falls quiet")


def run_raw(daemon_ip, own_ip, instance):
    full = f"{instance}.{SERVICE}"
    ours = DNSPointer(SERVICE, TYPE_PTR, CLASS_IN, 2, full)
    listen = group_socket(own_ip)
    wait_quiet(listen, daemon_ip)

    # Known answers: a query listing the daemon's PTR at its full TTL gets no answer; the same query
    # without it, a second later (no record is multicast twice a second), gets one.
    listen.sendto(query([(SERVICE, TYPE_PTR)], known=[ours]), (GROUP, PORT))
    check(not responses(listen, daemon_ip, 1.2), "a query listing the daemon's PTR as a known answer is not answered")
    listen.sendto(query([(SERVICE, TYPE_PTR)]), (GROUP, PORT))
    got = responses(listen, daemon_ip, 1.5)
    check(any(full.lower() in [a.alias.lower() for a in answers_of(m) if a.type == TYPE_PTR] for m in got),
          "the same query without the known answer is answered")
    listen.close()

    # A QU question from port 5353: the answer comes back to our own address, not to the group. The
    # socket is bound to our address, so multicast never reaches it.
    qu = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    qu.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    qu.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    qu.bind((own_ip, PORT))
    qu.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own_ip))
    qu.sendto(query([(SERVICE, TYPE_PTR)], unicast=True), (GROUP, PORT))
    got = responses(qu, daemon_ip, 1.0)
    check(any(TYPE_PTR in [a.type for a in answers_of(m)] for m in got), "a QU question is answered by unicast")
    qu.close()

    # A legacy query from another port (as `dig @224.0.0.251 -p 5353` sends): a conventional unicast
    # answer with the query's id and question, TTLs of at most 10 s and no cache-flush bits.
    legacy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    legacy.bind((own_ip, 0))
    legacy.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own_ip))
    legacy.sendto(query([(SERVICE, TYPE_PTR)], qid=0x4a4a), (GROUP, PORT))
    got = responses(legacy, daemon_ip, 1.0)
    check(len(got) == 1, f"a legacy query gets one unicast answer (got {len(got)})")
    if got:
        m = got[0]
        check(m.id == 0x4a4a, "the legacy answer carries the query's id")
        check([q.name.lower() for q in m.questions] == [SERVICE], "the legacy answer repeats the question")
        records = answers_of(m)
        check(all(r.ttl <= 10 for r in records), "the legacy answer's TTLs are at most 10 s")
        check(not any(r.unique for r in records), "the legacy answer has no cache-flush bits")
        check(any(r.type == TYPE_PTR and r.alias.lower() == full.lower() for r in records),
              "the legacy answer names the daemon")
    legacy.close()


def run_browse(daemon_ip, own_ip, instance, peer_instance):
    full = f"{instance}.{SERVICE}".lower()
    seen_addrs = set()
    goodbye = threading.Event()
    announced = threading.Event()
    stop = threading.Event()
    peer_full = f"{peer_instance}.{SERVICE}".lower()

    # Everything the daemon multicasts on the link, read beside zeroconf.
    tap = group_socket(own_ip)

    def watch():
        while not stop.is_set():
            ready, _, _ = select.select([tap], [], [], 0.1)
            if not ready:
                continue
            data, src = tap.recvfrom(65536)
            if src[0] not in (daemon_ip, own_ip):
                continue
            incoming = DNSIncoming(data)
            if not incoming.valid or not incoming.is_response():
                continue
            if src[0] == own_ip:
                # zeroconf's own announcement, looped back: when the daemon could first have heard of it.
                if not announced.is_set() and any(r.type == TYPE_PTR and r.alias.lower() == peer_full
                                                  for r in answers_of(incoming)):
                    announced.set()
                    event("announced")
                continue
            for r in answers_of(incoming):
                if r.type in (TYPE_A, TYPE_AAAA):
                    family = socket.AF_INET if r.type == TYPE_A else socket.AF_INET6
                    seen_addrs.add(socket.inet_ntop(family, r.address))
                if r.type == TYPE_PTR and r.ttl == 0 and r.alias.lower() == full and not goodbye.is_set():
                    goodbye.set()
                    event("goodbye")

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    zc = zeroconf.Zeroconf(interfaces=[own_ip], ip_version=zeroconf.IPVersion.V4Only)
    added, removed = threading.Event(), threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if name.lower() != full:
            return
        if state_change is zeroconf_state.Added:
            added.set()
        elif state_change is zeroconf_state.Removed and not removed.is_set():
            removed.set()
            event("removed")

    zeroconf_state = zeroconf.ServiceStateChange
    browser = zeroconf.ServiceBrowser(zc, SERVICE, handlers=[on_change])
    check(added.wait(10), "the browser finds the daemon")
    info = zc.get_service_info(SERVICE, f"{instance}.{SERVICE}", timeout=3000)
    check(info is not None, "the daemon's SRV, TXT and address records resolve")
    if info is not None:
        addrs = info.parsed_addresses()
        check(daemon_ip in addrs, f"its address on the link is resolved ({addrs})")
        check(info.port > 0, f"its port is resolved ({info.port})")
        check(b"relay" in info.properties, f"its TXT holds the relay attribute ({list(info.properties)})")
    types = zeroconf.ZeroconfServiceTypes.find(zc=zc, timeout=2)
    check(SERVICE in types, f"service type enumeration lists {SERVICE} ({types})")

    peer = zeroconf.ServiceInfo(SERVICE, f"{peer_instance}.{SERVICE}", port=4444,
                                properties={"Relay": "http://relay.test/"}, server="zc-peer.local.",
                                parsed_addresses=[own_ip])
    zc.register_service(peer)
    check(announced.wait(2), "zeroconf's announcement of its service is on the link")
    event("registered")

    # The driver stops the daemon once it lists the peer: its goodbye makes the browser drop it.
    removed.wait(30)
    goodbye.wait(1)
    stop.set()
    watcher.join()
    loopback = sorted(a for a in seen_addrs if a.startswith("127.") or a == "::1")
    check(bool(seen_addrs) and not loopback, f"no loopback address is announced on the link (saw {sorted(seen_addrs)})")
    check(goodbye.is_set(), "the daemon says goodbye (its PTR with TTL 0) when it stops")
    check(removed.is_set(), "the browser drops the stopped daemon")
    browser.cancel()
    zc.unregister_all_services()
    zc.close()


def main():
    mode = sys.argv[1]
    if mode == "raw":
        run_raw(*sys.argv[2:5])
    else:
        run_browse(*sys.argv[2:6])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
