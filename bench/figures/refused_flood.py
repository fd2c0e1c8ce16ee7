"""A large upload while hundreds of refused uploads keep streaming: what the
bytes that the server drops cost the one it accepted."""

import multiprocessing
import os
import select
import socket
import subprocess
import time

from figures import figure
from harness import GiB, MiB, PORT, BenchError, http_get, log, make_file, median

# The flooding clients, from loopback addresses of their own (a LAN of a few
# hosts, each within the server's connections per client).
HOSTS = [f"127.0.0.{i}" for i in range(2, 10)]


def flood(hosts, count, stop):
    """`count` connections from `hosts` in turn, each sending the head of a conversion
    request with a huge body and then its bytes as fast as the socket takes
    them; a connection the server ends is made again at once. One process
    waiting for its sockets rather than spinning: the flood's own CPU stays
    small, and the figure is the server's."""
    head = (b"POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: multipart/form-data; boundary=x\r\n"
            b"Content-Length: 1000000000000\r\n\r\n")
    chunk = bytes(64 * 1024)
    socks = {}
    poller = select.poll()

    turn = [0]

    def connect():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(1.0)
        turn[0] += 1
        try:
            s.bind((hosts[turn[0] % len(hosts)], 0))
            s.connect(("127.0.0.1", PORT))
            s.sendall(head)
        except OSError:
            s.close()
            return
        s.setblocking(False)
        socks[s.fileno()] = s
        poller.register(s, select.POLLOUT)

    for _ in range(count):
        connect()
    while not stop.is_set():
        for fd, _ in poller.poll(100):
            s = socks.get(fd)
            if s is None:
                continue
            try:
                s.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                poller.unregister(fd)
                del socks[fd]
                s.close()
                connect()
    for s in socks.values():
        s.close()


def progress_busy():
    try:
        status, body = http_get("/api/progress", timeout=2)
        return status == 200 and b'"busy":true' in body
    except OSError:
        return False


def progress_idle():
    try:
        status, body = http_get("/api/progress", timeout=2)
        return status == 200 and b'"busy":false' in body
    except OSError:
        return False


def timed_upload(big, out, flood_count, tries=5):
    """timed_upload_once, again while the gate was taken by what a flood left:
    requests whose heads came in before the flood ended are still decided on
    for a moment after it."""
    for _ in range(tries - 1):
        try:
            return timed_upload_once(big, out, flood_count)
        except Busy:
            time.sleep(0.5)
    return timed_upload_once(big, out, flood_count)


class Busy(Exception):
    pass


def timed_upload_once(big, out, flood_count):
    """One upload with curl; with `flood_count`, the flood starts once the
    upload holds the gate. Returns the upload's average speed as curl saw it
    (bytes a second)."""
    cmd = ["curl", "-sS", "--max-time", "1800", "-H", "Expect:", "-o", out,
           "-w", "%{http_code} %{speed_upload}", "-F", f"file=@{big};type=video/mp4",
           f"http://127.0.0.1:{PORT}/api/convert"]
    # A flood's request may have taken the gate once the last upload ended.
    t0 = time.perf_counter()
    while not progress_idle() and time.perf_counter() - t0 < 30:
        time.sleep(0.01)
    curl = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stop = multiprocessing.Event()
    flooders = []
    if flood_count:
        t0 = time.perf_counter()
        while not progress_busy() and curl.poll() is None and time.perf_counter() - t0 < 10:
            time.sleep(0.002)
        p = multiprocessing.Process(target=flood, args=(HOSTS, flood_count, stop), daemon=True)
        p.start()
        flooders.append(p)
    out_text, err = curl.communicate()
    stop.set()
    for p in flooders:
        p.join(5)
        if p.is_alive():
            p.terminate()
            p.join()
    if curl.returncode != 0:
        raise BenchError(f"curl failed ({curl.returncode}): {err.strip()}")
    code, speed = out_text.split()
    if code == "429":
        raise Busy()
    if code != "200":
        raise BenchError(f"upload answered {code}; progress: {http_get('/api/progress', timeout=2)}")
    return float(speed)


@figure("refused_flood", order=46)
def refused_flood(h, quick):
    runs = h.runs(1 if quick else 3)
    count = 64 if quick else 504
    size = 64 * MiB if quick else GiB
    h.count_runs("upload under a refused flood", runs)
    big = os.path.join(h.root, "flooded.mp4")
    make_file(big, size)
    h.install_stub("output=fill\noutput_bytes=65536\n")
    alone, flooded = [], []
    with h.server(stub=True):
        out = os.path.join(h.root, "flooded.out")
        for i in range(runs):
            order = [0, 1] if i % 2 == 0 else [1, 0]
            for k in order:
                speed = timed_upload(big, out, count if k else 0)
                (flooded if k else alone).append(speed)
                log(f"  run {i + 1}: {'flooded' if k else 'alone'} {speed / MiB:.0f} MiB/s")
    os.remove(big)
    ratio = median([f / a for a, f in zip(alone, flooded)])
    yield h.row(
        f"Upload {size / MiB:.0f} MiB while {count} refused uploads from {len(HOSTS)} "
        f"addresses stream their bodies, vs alone, median of {runs}",
        f"ratio {ratio:.2f}; {median(flooded) / MiB:.0f} MiB/s vs {median(alone) / MiB:.0f} MiB/s",
        ">= 0.5", ratio >= 0.5)
