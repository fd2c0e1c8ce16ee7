"""Responsiveness: GET / and GET /api/check-ffmpeg timed, idle and while the
server converts."""

import threading
import time

from figures import figure
from harness import Sampler, log


def sample_latency(seconds_or_work):
    """Samples GET / and GET /api/check-ffmpeg while seconds_or_work runs:
    a number sleeps that long, a callable is called."""
    stop = threading.Event()
    samplers = [Sampler("/", 0.01, stop), Sampler("/api/check-ffmpeg", 0.1, stop)]
    for s in samplers:
        s.start()
    try:
        if callable(seconds_or_work):
            seconds_or_work()
        else:
            time.sleep(seconds_or_work)
    finally:
        stop.set()
        for s in samplers:
            s.join()
    return samplers


@figure("latency", order=90)
def latency(h, quick):
    idle_seconds = 0.5 if quick else 3.0
    conversions = 2 if quick else 4
    clip = h.clip()
    with h.server():
        log("responsiveness: idle")
        idle = sample_latency(idle_seconds)
        log(f"responsiveness: during {conversions} MP4 conversions")

        def convert():
            for _ in range(conversions):
                h.convert("mp4", clip)
        busy = sample_latency(convert)
    for state, samplers in (("idle", idle), ("converting", busy)):
        for s in samplers:
            goal = s.path == "/" and state == "converting"
            yield h.row(
                f"GET {s.path} latency, {state} ({len(s.samples)} requests"
                + (f", {s.errors} failed" if s.errors else "") + ")",
                s.summary(), "p99 <= 20 ms" if goal else "", (s.p99() <= 0.020) if goal else None)
