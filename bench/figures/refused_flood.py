"""A large upload while hundreds of refused uploads keep streaming: what the
bytes that the server drops cost the one it accepted."""

import os
import socket
import subprocess
import time

from figures import figure
from harness import GiB, MiB, PORT, BenchError, http_get, log, make_file, median

# The flooding clients, from loopback addresses of their own (a LAN of a few
# hosts, each within the server's connections per client).
HOSTS = [f"127.0.0.{i}" for i in range(2, 10)]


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


def timed_upload(big, out, flood_count, flooder_exe, tries=5):
    """timed_upload_once, again while the gate was taken by what a flood left:
    requests whose heads came in before the flood ended are still decided on
    for a moment after it."""
    for _ in range(tries - 1):
        try:
            return timed_upload_once(big, out, flood_count, flooder_exe)
        except Busy:
            time.sleep(0.5)
    return timed_upload_once(big, out, flood_count, flooder_exe)


class Busy(Exception):
    pass


def timed_upload_once(big, out, flood_count, flooder_exe):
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
    flooder = None
    if flood_count:
        t0 = time.perf_counter()
        while not progress_busy() and curl.poll() is None and time.perf_counter() - t0 < 10:
            time.sleep(0.002)
        flooder = subprocess.Popen([flooder_exe, str(PORT), str(flood_count)] + HOSTS,
                                   stdout=subprocess.PIPE, text=True)
    out_text, err = curl.communicate()
    if flooder is not None:
        flooder.terminate()
        flooded = flooder.communicate()[0].strip()
        log(f"    the flood sent {int(flooded or 0) / MiB:.0f} MiB")
    if curl.returncode == 56:
        raise Busy()  # refused while what the flood left held the gate: reset, not read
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
    flooder_exe = h.exe("bench/bench_refused_flood")  # bench/refused_flood.cpp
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
                speed = timed_upload(big, out, count if k else 0, flooder_exe)
                (flooded if k else alone).append(speed)
                log(f"  run {i + 1}: {'flooded' if k else 'alone'} {speed / MiB:.0f} MiB/s")
    os.remove(big)
    ratio = median([f / a for a, f in zip(alone, flooded)])
    yield h.row(
        f"Upload {size / MiB:.0f} MiB while {count} refused uploads from {len(HOSTS)} "
        f"addresses stream their bodies, vs alone, median of {runs}",
        f"ratio {ratio:.2f}; {median(flooded) / MiB:.0f} MiB/s vs {median(alone) / MiB:.0f} MiB/s",
        ">= 0.5", ratio >= 0.5)
