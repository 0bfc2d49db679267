#!/usr/bin/env python3
"""Measured abuse runs against a real pevra-server on loopback, each bounded in count and time.

  names   RSS before and after 50 failed sign-ins with 500 KB user names
  hashes  GET /api/me latency while 80 wrong sign-ins from 20 addresses run at once
  idle    a newcomer and a signed-in user while 20,000 idle connections are held
  stream  how long a closed event stream stays online (presence seen by a contact)

  server_abuse.py --server PATH [--password-cost N] {names,hashes,idle,stream,all}
"""
import argparse
import json
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time


class Server:
    def __init__(self, binary, cost, extra=()):
        self.dir = tempfile.mkdtemp(prefix="pevra-abuse-")
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--data", self.dir, "--quiet", "--password-cost", str(cost), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        deadline = time.time() + 20
        self.port = 0
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if "listening on" in line:
                self.port = int(line.rsplit(":", 1)[1])
                break
        if not self.port:
            raise RuntimeError("server did not start")

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def request(port, method, path, body=None, cookie="", source="127.0.0.1", timeout=30):
    """One request on its own connection: (status, parsed JSON or None, headers text)."""
    payload = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pevra-Client: bench\r\nConnection: close\r\n"
    if cookie:
        head += f"Cookie: pevra_session={cookie}\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(head.encode() + b"\r\n" + payload)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        return 0, None, ""
    finally:
        s.close()
    if not data.startswith(b"HTTP/1.1 "):
        return 0, None, ""
    headers, _, rest = data.partition(b"\r\n\r\n")
    try:
        parsed = json.loads(rest) if rest else None
    except ValueError:
        parsed = None
    return int(data[9:12]), parsed, headers.decode(errors="replace")


def sign_up(port, login):
    status, body, headers = request(port, "POST", "/api/register",
                                    {"username": login, "password": "correct-horse-1", "name": login})
    if status != 200:
        raise RuntimeError(f"register {login}: {status}")
    for line in headers.split("\r\n"):
        if line.lower().startswith("set-cookie: pevra_session="):
            return body["user"]["id"], line.split("=", 1)[1].split(";", 1)[0]
    raise RuntimeError("no session cookie")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def run_names(args):
    server = Server(args.server, args.password_cost)
    try:
        for i in range(20):
            request(server.port, "POST", "/api/login", {"username": f"warm{i}", "password": "wrong-password-1"})
        time.sleep(1)
        base = server.rss_kib()
        for i in range(50):
            name = "n" * 500_000 + str(i)
            request(server.port, "POST", "/api/login", {"username": name, "password": "wrong-password-1"})
        time.sleep(1)
        after = server.rss_kib()
        print(f"names: RSS baseline {base / 1024:.1f} MiB, after 50 sign-ins with 500 KB names "
              f"{after / 1024:.1f} MiB ({(after - base) / 1024:+.1f} MiB)")
    finally:
        server.close()


def run_hashes(args):
    server = Server(args.server, args.password_cost)
    try:
        _, cookie = sign_up(server.port, "anna")
        stop = threading.Event()
        statuses = {}
        lock = threading.Lock()

        def attacker(n):
            source = f"127.0.0.{10 + n % 20}"
            for i in range(args.rounds):
                if stop.is_set():
                    return
                # A fresh unknown name each time: every attempt stays inside its own limits and
                # costs a full hash.
                status, _, _ = request(server.port, "POST", "/api/login",
                                       {"username": f"guess{n}x{i}", "password": "wrong-password-1"}, source=source)
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1

        threads = [threading.Thread(target=attacker, args=(n,)) for n in range(80)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        samples = []
        while any(t.is_alive() for t in threads) and len(samples) < 400:
            start = time.perf_counter()
            status, _, _ = request(server.port, "GET", "/api/me", cookie=cookie)
            samples.append((time.perf_counter() - start) * 1000)
            if status != 200:
                print(f"hashes: /api/me answered {status}")
            time.sleep(0.02)
        stop.set()
        for t in threads:
            t.join()
        print(f"hashes: GET /api/me during 80 concurrent wrong sign-ins from 20 addresses: {len(samples)} samples, "
              f"p50 {percentile(samples, 50):.1f} ms, p99 {percentile(samples, 99):.1f} ms, "
              f"max {max(samples):.1f} ms; sign-in answers {dict(sorted(statuses.items()))}")
    finally:
        server.close()


def hold_idle(port, sources, count, ready, release):
    """A child process: opens `count` connections spread over `sources`, each with an unfinished head."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
    held = []
    for i in range(count):
        s = socket.socket()
        s.setblocking(True)
        s.settimeout(5)
        try:
            s.bind((sources[i % len(sources)], 0))
            s.connect(("127.0.0.1", port))
            s.send(b"GET / HTTP/1.1\r\n")
        except OSError:
            s.close()
            continue
        held.append(s)
    os.write(ready, f"{len(held)}\n".encode())
    os.read(release, 1)
    for s in held:
        s.close()


def run_idle(args):
    server = Server(args.server, args.password_cost)
    try:
        _, cookie = sign_up(server.port, "anna")
        sources = [f"127.0.3.{i}" for i in range(1, 21)]
        children = []
        opened = 0
        start = time.time()
        for half in range(2):
            ready_r, ready_w = os.pipe()
            release_r, release_w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(ready_r)
                os.close(release_w)
                hold_idle(server.port, sources[half * 10:(half + 1) * 10], args.idle // 2, ready_w, release_r)
                os._exit(0)
            os.close(ready_w)
            os.close(release_r)
            children.append((pid, ready_r, release_w))
        for pid, ready_r, _ in children:
            opened += int(os.read(ready_r, 32).decode().strip() or 0)
        took = time.time() - start
        results = []
        for who, kwargs in (("newcomer", {"source": "127.0.4.1"}), ("signed-in user", {"cookie": cookie})):
            t0 = time.perf_counter()
            status, _, _ = request(server.port, "GET", "/api/me" if "cookie" in kwargs else "/", timeout=15, **kwargs)
            results.append(f"{who} {status} in {(time.perf_counter() - t0) * 1000:.0f} ms")
        print(f"idle: {opened} idle connections opened in {took:.1f} s from 20 addresses; " + ", ".join(results))
        for pid, ready_r, release_w in children:
            os.write(release_w, b"x")
            os.waitpid(pid, 0)
    finally:
        server.close()


def run_stream(args):
    server = Server(args.server, args.password_cost)
    try:
        anna, anna_cookie = sign_up(server.port, "anna")
        _, boris_cookie = sign_up(server.port, "boris")
        request(server.port, "POST", f"/api/contacts/{anna}", {}, cookie=boris_cookie)
        watcher = socket.create_connection(("127.0.0.1", server.port))
        watcher.sendall(f"GET /api/events HTTP/1.1\r\nHost: x\r\nCookie: pevra_session={boris_cookie}\r\n\r\n".encode())
        seen = b""
        times = []
        for _ in range(args.streams):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(f"GET /api/events HTTP/1.1\r\nHost: x\r\nCookie: pevra_session={anna_cookie}\r\n\r\n".encode())
            got = b""
            while b"event: ready" not in got:
                got += s.recv(4096)
            marker_online = f'"online":true,"user":"{anna}"'.encode()
            marker_offline = f'"online":false,"user":"{anna}"'.encode()
            deadline = time.time() + 10
            while marker_online not in seen and time.time() < deadline:
                if select.select([watcher], [], [], 0.5)[0]:
                    seen += watcher.recv(65536)
            seen = seen[seen.find(marker_online) + len(marker_online):] if marker_online in seen else b""
            closed_at = time.perf_counter()
            s.close()
            deadline = time.time() + 40
            while marker_offline not in seen and time.time() < deadline:
                if select.select([watcher], [], [], 0.5)[0]:
                    seen += watcher.recv(65536)
            if marker_offline in seen:
                times.append((time.perf_counter() - closed_at) * 1000)
                seen = seen[seen.find(marker_offline) + len(marker_offline):]
            else:
                times.append(float("inf"))
        watcher.close()
        print("stream: a closed stream went offline after " + ", ".join(f"{t:.0f}" for t in times) + " ms")
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True)
    parser.add_argument("--password-cost", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=8, help="sign-ins per attacker (hashes)")
    parser.add_argument("--idle", type=int, default=20000, help="idle connections (idle)")
    parser.add_argument("--streams", type=int, default=3, help="streams closed one after another (stream)")
    parser.add_argument("run", choices=["names", "hashes", "idle", "stream", "all"])
    args = parser.parse_args()
    runs = {"names": run_names, "hashes": run_hashes, "idle": run_idle, "stream": run_stream}
    for name, run in runs.items():
        if args.run in (name, "all"):
            run(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
