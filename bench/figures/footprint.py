"""Idle memory and start-up time of the servers."""

import os
import time

from figures import figure
from harness import MiB, log, median


@figure("footprint", order=10)
def footprint(h, quick):
    runs = 1 if quick else 7
    idle_wait = 2.0 if quick else 2.5
    h.count_runs("start-up", runs)
    names = ["tarnquill-app", "tarnquill"]
    if h.studies:
        names.append("bench/bench_floor_server")  # the floor beneath any Beast server
    for name in names:
        starts, rss, anon = [], [], []
        log(f"footprint {name}: {runs} starts")
        for _ in range(runs):
            srv = h.server(name)
            try:
                t_start = time.perf_counter()
                starts.append(srv.start())
                # Idle: after the packaged mode's browser task has run.
                wait = idle_wait if name == "tarnquill-app" else 0.5
                time.sleep(max(0.0, wait - (time.perf_counter() - t_start)))
                st = srv.status()
                rss.append(st["VmRSS"])
                anon.append(st.get("RssAnon", 0))
            finally:
                srv.stop()
        exe = os.path.basename(name)
        goal = exe == "tarnquill-app"
        yield h.row(
            f"{exe}: idle resident memory (VmRSS), median of {runs}",
            f"{median(rss) / MiB:.2f} MiB (anonymous {median(anon) / MiB:.2f} MiB)",
            "<= 6 MiB" if goal else "", (median(rss) <= 6 * MiB) if goal else None)
        yield h.row(
            f"{exe}: exec to first answered GET /, median of {runs}",
            f"{median(starts) * 1000:.1f} ms (max {max(starts) * 1000:.1f} ms)",
            "<= 50 ms" if goal else "", (median(starts) <= 0.050) if goal else None)
