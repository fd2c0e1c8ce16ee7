"""A real conversion while 32 clients flood the server with refused conversion
requests and ffmpeg probes, against the same conversion alone and during the
same flood of progress reads (which start no child: the flood's own cost on
this machine); and how many probe children run at once during the flood."""

import http.client
import json
import os
import threading
import time

from figures import figure
from harness import PORT, http_get, log, median, side_by_side

CLIENTS = 32


def flood_client(stop, counts, probes):
    """Alternates a conversion request (refused: the gate is held) and a probe,
    each on a fresh connection, until `stop`; without `probes`, reads
    /api/progress instead."""
    body = b"x"
    i = 0
    while not stop.is_set():
        i += 1
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            if not probes:
                conn.request("GET", "/api/progress")
            elif i % 2:
                conn.request("POST", "/api/convert", body, {"Content-Type": "text/plain"})
            else:
                conn.request("GET", "/api/check-ffmpeg")
            conn.getresponse().read()
            counts[0] += 1
        except OSError:
            pass
        finally:
            conn.close()


class ProbeCounter(threading.Thread):
    """The most probe children ("ffmpeg -version") of `pid` alive at once, from
    /proc every 2 ms."""

    def __init__(self, pid, stop):
        super().__init__(daemon=True)
        self.pid, self.stop, self.most, self.samples = str(pid), stop, 0, 0

    def probes_now(self):
        alive = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = f.read().rsplit(")", 1)[1].split()[1]
                if ppid != self.pid:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                alive += b"-version" in args
            except (OSError, IndexError):
                pass
        return alive

    def run(self):
        while not self.stop.is_set():
            self.most = max(self.most, self.probes_now())
            self.samples += 1
            time.sleep(0.002)


def busy():
    try:
        status, body = http_get("/api/progress", timeout=5)
        return status == 200 and json.loads(body).get("busy") is True
    except (OSError, ValueError):
        return False


@figure("flood", order=65)
def flood(h, quick):
    """The conversion starts; once it holds the gate, the clients begin, and
    they stop when its reply has come."""
    clip = h.clip()
    runs = h.runs(1 if quick else 5)
    h.count_runs("probe flood", runs)
    most_probes, requests = [], []
    with h.server() as srv:
        def flooded(probes):
            stop, counts = threading.Event(), [0]
            result = {}

            def conversion():
                result["seconds"] = h.convert("mp4", clip)

            converting = threading.Thread(target=conversion)
            converting.start()
            while not busy() and converting.is_alive():
                time.sleep(0.005)
            clients = [threading.Thread(target=flood_client, args=(stop, counts, probes),
                                        daemon=True)
                       for _ in range(CLIENTS)]
            counter = ProbeCounter(srv.pid, stop)
            counter.start()
            for c in clients:
                c.start()
            converting.join()
            stop.set()
            for c in clients:
                c.join()
            counter.join()
            if probes:
                most_probes.append(counter.most)
                requests.append(counts[0])
            return result["seconds"]

        flood_times, reads_times, alone_times = side_by_side(runs, {
            "flood": lambda: flooded(True),
            "progress reads": lambda: flooded(False),
            "alone": lambda: h.convert("mp4", clip),
        })
    ratio = median([f / a for f, a in zip(flood_times, alone_times)])
    reads_ratio = median([r / a for r, a in zip(reads_times, alone_times)])
    log(f"flood: {requests} requests, at most {most_probes} probe children at once")
    yield h.row(
        f"MP4 conversion during a flood of {CLIENTS} clients (refused POSTs and probes, "
        f"median {median(requests):.0f} requests) vs alone, median of {runs}",
        f"ratio {ratio:.3f}; {median(flood_times):.2f} s vs {median(alone_times):.2f} s",
        "<= 1.05", ratio <= 1.05)
    yield h.row(
        f"The same conversion during {CLIENTS} clients reading /api/progress instead "
        "(no child started: the flood's own cost here) vs alone",
        f"ratio {reads_ratio:.3f}; {median(reads_times):.2f} s")
    yield h.row(
        "Probe children alive at once during that flood (most seen, sampled every 2 ms)",
        f"{max(most_probes)}", "1", max(most_probes) <= 1)
