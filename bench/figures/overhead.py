"""A conversion through the server against the same work done directly."""

import os

from figures import figure
from harness import MiB, Server, direct_args, log, median, side_by_side

# On this many cores the server converts WebM in one ffmpeg process, as the
# direct side does: the overhead compares the same work. On more, the server
# encodes time segments at once (the figure "webm_segments" measures that).
ONE_PROCESS_CPUS = "0-2"


@figure("overhead", order=20)
def overhead(h, quick):
    clip = h.clip()
    direct_medians = {}
    for fmt, runs in (("mp4", h.runs(1 if quick else 15)), ("webm", h.runs(1 if quick else 3))):
        if fmt not in h.formats:
            continue
        h.count_runs({"mp4": "MP4", "webm": "WebM"}[fmt], runs)
        log(f"overhead {fmt}: {runs} runs each side")
        prefix = ["taskset", "-c", ONE_PROCESS_CPUS] if fmt == "webm" else []
        if prefix:
            srv = Server(h, prefix[0], [h.bin], args=prefix[1:] + [h.exe("tarnquill")])
        else:
            srv = h.server()
        conv_alone, direct_cpu, served_cpu = [], [], []

        def direct():
            total, alone, cpu = h.direct_convert(
                fmt, clip, args=lambda src, out: prefix + direct_args(h.commands[fmt], src, out))
            conv_alone.append(alone)
            direct_cpu.append(cpu)
            return total

        with srv:
            served, direct_total = side_by_side(runs, {
                "server": lambda: h.convert(fmt, clip, srv, served_cpu),
                "direct": direct,
            }, warmup=not quick and fmt == "mp4")
        # The warm-up pair is not counted.
        conv_alone, direct_cpu = conv_alone[-runs:], direct_cpu[-runs:]
        served_cpu = served_cpu[-runs:]
        ratios = [s / d for s, d in zip(served, direct_total)]
        ratio = median(ratios)
        ratio_alone = median([s / c for s, c in zip(served, conv_alone)])
        cpu_ratio = median([(own + kids) / d for (own, kids), d in zip(served_cpu, direct_cpu)])
        own_cpu = median([own for own, _ in served_cpu])
        direct_medians[fmt] = median(direct_total)
        name = fmt.upper()
        where = ", both pinned to 3 cores, one process" if prefix else ""
        served_all = served
        if prefix:
            # How long the server takes on every core, for the longest input
            # that fits the hour.
            with h.server():
                served_all = [h.convert(fmt, clip) for _ in range(1 if quick else 2)]
        h.shared.setdefault("realtime", {})[fmt] = (
            median(served_all), h.clip_seconds, f"{name} through the server")
        yield h.row(
            f"Overhead {name} (POST /api/convert vs probe + ffmpeg{where}), median of {runs}",
            f"ratio {ratio:.3f} (max {max(ratios):.3f}); "
            f"{median(served):.2f} s vs {median(direct_total):.2f} s",
            "<= 1.03", ratio <= 1.03)
        yield h.row(
            f"Overhead {name} vs the conversion alone",
            f"ratio {ratio_alone:.3f}; {median(served):.2f} s vs {median(conv_alone):.2f} s")
        yield h.row(
            f"Overhead {name} in CPU time (server and its children vs probe + ffmpeg)",
            f"ratio {cpu_ratio:.3f}; the server's own {own_cpu * 1000:.1f} ms "
            f"of {median(direct_cpu):.1f} s")

    # The server's own share without ffmpeg's: the same request with a stub that
    # copies the clip, so upload and download are as large as a real conversion's.
    stub_runs = 1 if quick else 9
    h.install_stub("output=copy\n")
    log(f"overhead without ffmpeg: {stub_runs} requests")
    with h.server(stub=True):
        times = [h.convert("mp4", clip) for _ in range(stub_runs + 1)][1:]
    cost = median(times)
    shares = ", ".join(f"{cost / d * 100:.1f} % of the direct {f.upper()} run"
                       for f, d in direct_medians.items())
    yield h.row(
        f"Conversion request with a copying stub as ffmpeg "
        f"({os.path.getsize(clip) / MiB:.1f} MiB up and down), median of {stub_runs}",
        f"{cost * 1000:.1f} ms" + (f" = {shares}" if shares else ""))
