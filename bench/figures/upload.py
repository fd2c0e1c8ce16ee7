"""A large upload against nginx receiving the same body; with --studies, a bare
Beast server's two ways of reading a body beside them."""

import os

from figures import figure
from harness import (FLOOR_PORT, GiB, MiB, NGINX_PORT, PORT, BenchError, curl, curl_post, log,
                     make_file, median, side_by_side)


@figure("upload", order=40)
def upload(h, quick):
    runs = h.runs(1 if quick else 5)
    h.count_runs("upload", runs)
    big = os.path.join(h.root, "big.mp4")
    upload_bytes = 32 * MiB if quick else GiB
    log(f"upload file: {upload_bytes // MiB} MiB")
    make_file(big, upload_bytes)
    output_bytes = 64 * 1024
    h.install_stub(f"output=fill\noutput_bytes={output_bytes}\n")

    peaks = []
    floor = h.server("bench/bench_floor_server", args=[str(FLOOR_PORT)], port=FLOOR_PORT)
    with h.server(stub=True) as srv, h.nginx():
        if h.studies:
            floor.start()
        try:
            out = os.path.join(h.root, "upload.out")
            baseline = srv.status()["VmRSS"]

            def served():
                idle = baseline  # what an earlier upload left resident counts too
                srv.reset_peak()
                dt, code, ctype = curl_post(f"http://127.0.0.1:{PORT}/api/convert", big, out)
                if code != 200 or os.path.getsize(out) != output_bytes:
                    raise BenchError(f"upload to the server answered {code} {ctype}, "
                                     f"{os.path.getsize(out)} bytes")
                peaks.append((srv.status()["VmHWM"] - idle, idle))
                return dt

            def reference(url, body_args):
                def run():
                    dt, code, _ = curl(url, out, body_args)
                    if code != 200:
                        raise BenchError(f"upload to {url} answered {code}")
                    return dt
                return run

            form = ["-F", f"file=@{big};type=video/mp4"]
            raw = ["-T", big, "-X", "POST", "-H", "Content-Type: application/octet-stream"]
            sides = {
                "server": served,
                "nginx": reference(f"http://127.0.0.1:{NGINX_PORT}/upload", form),
            }
            if h.studies:
                sides["beast-parser"] = reference(f"http://127.0.0.1:{FLOOR_PORT}/upload-raw", raw)
                sides["beast-socket"] = reference(
                    f"http://127.0.0.1:{FLOOR_PORT}/upload-direct", raw)
            log(f"upload: {runs} runs each side")
            times = side_by_side(runs, sides, warmup=not quick)
        finally:
            floor.stop()
    ts, tn = times[0], times[1]
    peaks = peaks[-runs:]
    size = os.path.getsize(big)
    ratio = median([n / s for s, n in zip(ts, tn)])
    peak = max(p for p, _ in peaks)
    yield h.row(
        f"Upload {size / MiB:.0f} MiB, throughput vs nginx, median of {runs}",
        f"ratio {ratio:.3f} (min {min(n / s for s, n in zip(ts, tn)):.3f}); "
        f"{size / median(ts) / MiB:.0f} MiB/s vs {size / median(tn) / MiB:.0f} MiB/s",
        ">= 1.0", ratio >= 1.0)
    yield h.row(
        "Upload peak memory (VmHWM) above idle, worst run",
        f"{peak / MiB:.1f} MiB (idle {median([i for _, i in peaks]) / MiB:.1f} MiB, "
        f"output {output_bytes // 1024} KiB)",
        "<= 32 MiB", peak <= 32 * MiB)
    if h.studies:
        tr, td = times[2], times[3]
        yield h.row(
            "Upload throughput of a bare Beast server, the body unparsed into a file "
            "through Beast's parser, vs nginx",
            f"ratio {median([n / r for r, n in zip(tr, tn)]):.3f}; "
            f"{size / median(tr) / MiB:.0f} MiB/s")
        yield h.row(
            "Upload throughput of a bare Beast server, the body read from the socket "
            "past the parser into a file, vs nginx",
            f"ratio {median([n / d for d, n in zip(td, tn)]):.3f}; "
            f"{size / median(td) / MiB:.0f} MiB/s")
