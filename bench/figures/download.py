"""A large conversion output sent back: the server's peak memory."""

import os

from figures import figure
from harness import GiB, MiB, PORT, BenchError, curl_post, log, make_file, median


@figure("download", order=50)
def download(h, quick):
    """A small upload whose conversion (the stub) writes a large output."""
    runs = 1 if quick else 3
    size = 32 * MiB if quick else GiB
    h.count_runs("download", runs)
    small = os.path.join(h.root, "small.mp4")
    make_file(small, MiB)
    h.install_stub(f"output=fill\noutput_bytes={size}\n")
    times, peaks, idles = [], [], []
    with h.server(stub=True) as srv:
        log(f"download {size // MiB} MiB: {runs} runs")
        idle = srv.status()["VmRSS"]  # what an earlier run left resident counts too
        for _ in range(runs):
            srv.reset_peak()
            sizes = []
            dt, code, ctype = curl_post(f"http://127.0.0.1:{PORT}/api/convert", small,
                                        os.devnull, sizes=sizes)
            if code != 200 or sizes[0] != size:
                raise BenchError(f"download answered {code} {ctype}, {sizes[0]} bytes")
            peaks.append(srv.status()["VmHWM"] - idle)
            idles.append(idle)
            times.append(dt)
            log(f"  {dt:.3f} s, peak {peaks[-1] / MiB:.1f} MiB above idle")
    yield h.row(
        f"Download {size / MiB:.0f} MiB (stub output), peak memory (VmHWM) "
        f"above idle, worst of {runs}",
        f"{max(peaks) / MiB:.1f} MiB (idle {median(idles) / MiB:.1f} MiB); "
        f"{size / median(times) / MiB:.0f} MiB/s", "<= 32 MiB", max(peaks) <= 32 * MiB)
