#!/usr/bin/env python3
"""The status page as an attacker on the network meets it, against a running station: each probe
prints one line, what happened. With --bench, the units' wall time with slow senders and a header
flood against without, and the operator's GET / meanwhile.

  tests/browser/status_probes.py BUILD_DIR [--only NAME ...]
  tests/browser/status_probes.py BUILD_DIR --bench [--units N]

It measures and prints; it asserts nothing (the station's tests and the browser check do)."""
import argparse
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

HOST = b"Host: 127.0.0.1\r\n"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def exchange(port, data, wait=5.0):
    """Sends `data`, returns what came back until the peer closed or `wait` passed."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    except OSError:
        return b""
    out = b""
    try:
        s.sendall(data)
        end = time.time() + wait
        while time.time() < end:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except OSError:
        pass
    finally:
        s.close()
    return out


def status(response):
    m = re.match(rb"HTTP/1\.[01] (\d+)", response)
    return int(m.group(1)) if m else 0


def get(port, path="/", wait=5.0):
    return status(exchange(port, b"GET " + path.encode() + b" HTTP/1.1\r\n" + HOST +
                           b"Connection: close\r\n\r\n", wait))


def start_station(build, tmp, ports, extra=()):
    out = open(os.path.join(tmp, "station.out"), "w+")
    p = subprocess.Popen([os.path.join(build, "src/station/firmware_station"), "--ports", ports,
                          "--pause-scale", "0.1", "--status", "127.0.0.1:0", *extra],
                         stdout=out, stderr=subprocess.STDOUT)
    for _ in range(300):
        out.seek(0)
        m = re.search(r"status page at http://127\.0\.0\.1:(\d+)/", out.read())
        if m:
            return p, int(m.group(1))
        time.sleep(0.05)
    raise RuntimeError("the station named no page")


def huge(station, port):
    flood = b"GET / HTTP/1.1\r\n" + HOST + b"X-a: b\r\n" * 2_000_000 + b"\r\n"
    for name, data in (("2,000,000 headers (27 MB)", flood),
                       ("a 100 MB request line", b"GET /" + b"a" * 100_000_000)):
        before = rss_kb(station.pid)
        r = exchange(port, data, wait=30)
        time.sleep(0.5)
        alive = station.poll() is None
        print(f"huge: {name}: answer {status(r) or 'none (closed)'}, station RSS {before // 1024} MB "
              f"-> {rss_kb(station.pid) // 1024 if alive else '-'} MB, "
              f"{'still running' if alive else 'ended with ' + str(station.returncode)}")


class Slowloris:
    """`n` connections, each sending a byte of a request every 2 to 5 s, reconnecting when cut."""

    def __init__(self, port, n=200):
        self.port, self.n, self.stop, self.cut = port, n, False, 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=2)
            s.setblocking(False)
            s.send(b"GET / HTTP/1.1\r\n")
            return s
        except OSError:
            return None

    def run(self):
        conns = [[self.connect(), time.time() + random.uniform(2, 5)] for _ in range(self.n)]
        while not self.stop:
            now = time.time()
            for c in conns:
                if c[1] > now:
                    continue
                try:
                    if c[0] is None or c[0].send(b"X") != 1:
                        raise OSError
                except OSError:
                    self.cut += 1
                    c[0] = self.connect()
                c[1] = now + random.uniform(2, 5)
            time.sleep(0.05)
        for c in conns:
            if c[0]:
                c[0].close()

    def end(self):
        self.stop = True
        self.thread.join()


class HeaderFlood:
    """Requests of 3,000 headers each, on 8 connections in turn, until ended."""

    def __init__(self, port):
        self.port, self.stop, self.sent = port, False, 0
        self.request = b"GET /status HTTP/1.1\r\n" + HOST + b"".join(
            b"X-%d: %s\r\n" % (i, b"v" * 8) for i in range(3000)) + b"Connection: close\r\n\r\n"
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(8)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.stop:
            exchange(self.port, self.request, wait=2)
            self.sent += 1

    def end(self):
        self.stop = True
        for t in self.threads:
            t.join()


def operator(port, tries, every):
    ok = 0
    for _ in range(tries):
        ok += get(port, "/", wait=10) == 200
        time.sleep(every)
    return ok


def slowloris(station, port):
    s = Slowloris(port)
    time.sleep(6)
    ok = operator(port, 8, 1.5)
    s.end()
    print(f"slowloris: 200 connections, a byte every 2-5 s: the operator's GET / answered {ok} of 8; "
          f"{s.cut} slow connections cut")


def streams(station, port):
    held = []
    for _ in range(32):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /events HTTP/1.1\r\n" + HOST + b"\r\n")
        held.append(s)
    time.sleep(1)
    codes = [get(port, "/status") for _ in range(8)] + [get(port, "/") for _ in range(8)]
    for s in held:
        s.close()
    print(f"streams: 32 /events clients held: GET /status and / answered 200 "
          f"{codes.count(200)} of 16 ({sorted(set(codes))})")


def pipelined(station, port):
    for n in (3, 10):
        r = exchange(port, b"".join(b"GET /status HTTP/1.1\r\n" + HOST + b"\r\n" for _ in range(n)),
                     wait=2)
        print(f"pipelined: {n} requests in one segment: {len(re.findall(rb'HTTP/1.1 200', r))} answers")
    r = exchange(port, (b"GET /status HTTP/1.0\r\n" + HOST + b"Connection: keep-alive\r\n\r\n") * 2,
                 wait=2)
    print(f"pipelined: two HTTP/1.0 keep-alive requests: {len(re.findall(rb'HTTP/1.[01] 200', r))} "
          f"answers")


AMBIGUOUS = {
    "Transfer-Encoding : chunked": b"Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
    "two Content-Lengths": b"Content-Length: 0\r\nContent-Length: 5\r\n\r\n",
    "obs-fold": b"X-A: one\r\n two\r\n\r\n",
    "two Host headers": b"Host: evil.example\r\n\r\n",
    "CL+TE (smuggling)": b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
}


def ambiguous(station, port):
    for name, rest in AMBIGUOUS.items():
        r = exchange(port, b"GET /status HTTP/1.1\r\n" + HOST + rest, wait=2)
        print(f"ambiguous: {name}: {status(r) or 'closed'}")


def held(station, port):
    print("held: traversal", get(port, "/../../etc/passwd"), get(port, "/%2e%2e/%2e%2e/etc/passwd"),
          "POST", status(exchange(port, b"POST / HTTP/1.1\r\n" + HOST + b"Content-Length: 0\r\n\r\n")),
          "Host evil", status(exchange(port, b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n")))
    r = exchange(port, b"GET / HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
    head = r.split(b"\r\n\r\n")[0].decode()
    print("held: headers:", ", ".join(h for h in ("nosniff", "no-store", "frame-ancestors 'none'",
                                                    "script-src 'nonce-") if h in head))
    f = HeaderFlood(port)
    loops = 0
    end = time.time() + 5
    while time.time() < end:
        socket.create_connection(("127.0.0.1", port)).close()
        loops += 1
    ok = operator(port, 8, 0.2)
    f.end()
    print(f"held: a 3,000-header flood on 8 connections ({f.sent} requests) and {loops} connect/close "
          f"loops: the operator's GET / answered {ok} of 8")


PROBES = {"huge": huge, "slowloris": slowloris, "streams": streams, "pipelined": pipelined,
          "ambiguous": ambiguous, "held": held}


def bench(build, units):
    """Wall of `units` devsim units with and without slowloris and the header flood."""
    for attack in (False, True):
        with tempfile.TemporaryDirectory() as tmp:
            ports = os.path.join(tmp, "ports")
            devsim = subprocess.Popen([os.path.join(build, "tools/devsim/devsim"), "--ports", ports,
                                       "--devices", str(units), "--restart-delay", "0.5",
                                       "--max-seconds", "300"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not os.path.exists(ports) or open(ports).read().count("\n") < units:
                time.sleep(0.05)
            started = time.time()
            station, port = start_station(build, tmp, ports, ["--expect", str(units)])
            loads = (Slowloris(port), HeaderFlood(port)) if attack else ()
            tries = ok = 0
            while station.poll() is None:
                tries += 1
                ok += get(port, "/", wait=10) == 200
                time.sleep(0.5)
            wall = time.time() - started
            for load in loads:
                load.end()
            devsim.send_signal(signal.SIGTERM)
            devsim.wait()
            print(f"bench: {units} units {'with 200 slow senders and a 3,000-header flood' if attack else 'alone'}: "
                  f"wall {wall:.2f} s, station status {station.returncode}, the operator's GET / "
                  f"answered {ok} of {tries}")


def main():
    a = argparse.ArgumentParser()
    a.add_argument("build")
    a.add_argument("--only", nargs="*", default=list(PROBES))
    a.add_argument("--bench", action="store_true")
    a.add_argument("--units", type=int, default=16)
    args = a.parse_args()
    if args.bench:
        bench(args.build, args.units)
        return
    for name in args.only:
        with tempfile.TemporaryDirectory() as tmp:
            ports = os.path.join(tmp, "ports")
            open(ports, "w").close()
            station, port = start_station(args.build, tmp, ports, ["--watch"])
            try:
                PROBES[name](station, port)
            finally:
                station.kill()
                station.wait()


if __name__ == "__main__":
    main()
