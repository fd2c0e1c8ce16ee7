"""WebM in time segments: a noisy 1080p clip through the server, whose WebM
conversion encodes time segments at once, against one ffmpeg process with the
server's own one-process command line; on all cores and pinned to 4.

BENCH_SEGMENTS_PINNED names the pinned cores instead of 0-3 (a taskset list;
a shared machine's free cores), BENCH_SEGMENT_FRAMES the clip's length in
frames at 30 fps instead of 20 s (a multiple of 128 times the segments the
server chooses gives segments of equal length, as a long input has)."""

import os
import resource
import subprocess
import time

from figures import figure
from figures.webm_settings import ssim
from harness import BenchError, MiB, Server, direct_args, log, median, side_by_side

PINNED = os.environ.get("BENCH_SEGMENTS_PINNED", "0-3")


def cpu_count(cpus):
    """How many cores a taskset list ("0-3,8") names."""
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def make_noisy_clip(path, seconds, size):
    """Film-grain-like noise on the test pattern: every frame differs, as in a
    camera's video, so the encoder works as on real footage. 30 fps, exactly
    round(seconds * 30) frames."""
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30:duration={seconds + 1}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-vf", "noise=alls=12:allf=t", "-frames:v", str(round(seconds * 30)),
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest", path], check=True)


def load():
    return os.getloadavg()[0]


def busy_cores(seconds=1.0):
    """Cores the whole machine kept busy over `seconds` (from /proc/stat)."""
    def sample():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        idle = fields[3] + fields[4]
        return sum(fields) - idle, sum(fields)
    b0, t0 = sample()
    time.sleep(seconds)
    b1, t1 = sample()
    return (b1 - b0) / max(1, t1 - t0) * os.cpu_count()


@figure("webm_segments", order=35)
def webm_segments(h, quick):
    """Wall time, CPU time, size and SSIM, all cores and pinned to 4."""
    seconds, size = (2, "320x240") if quick else (20, "1920x1080")
    if os.environ.get("BENCH_SEGMENT_FRAMES"):
        seconds = int(os.environ["BENCH_SEGMENT_FRAMES"]) / 30
    pairs_all = h.runs(1 if quick else 2)
    pairs_pinned = h.runs(1)
    pinned = f"pinned to {cpu_count(PINNED)}"
    h.count_runs("WebM segments", f"{pairs_all} pairs on all cores, {pairs_pinned} {pinned}")
    clip = os.path.join(h.root, f"noisy-{round(seconds * 30)}-{size}.mp4")
    if not os.path.exists(clip):
        log(f"webm segments: a noisy clip, {seconds} s at {size}")
        make_noisy_clip(clip, seconds, size)
    h.clip()  # the server's command lines
    one_process = list(h.commands["webm"])
    # The stub answers no question about features, so its line has only what
    # every ffmpeg takes; the server asks the real one and adds its encoder
    # time base after the timing option.
    help_text = subprocess.run(["ffmpeg", "-hide_banner", "-h", "long"],
                               capture_output=True, text=True).stdout
    if any(line.startswith("-enc_time_base ") for line in help_text.splitlines()):
        at = one_process.index("passthrough") + 1
        one_process[at:at] = ["-enc_time_base:v", "-1"]

    # BENCH_SEGMENTS=all or =pinned measures one of the two (a shared
    # machine's load can make both too long for one sitting).
    only = os.environ.get("BENCH_SEGMENTS", "")
    configs = [c for c in (("all cores", None, pairs_all), (pinned, PINNED, pairs_pinned))
               if not only or (only == "pinned") == (c[1] is not None)]
    rows = []
    for label, cpus, pairs in configs:
        prefix = ["taskset", "-c", cpus] if cpus else []
        served_out = os.path.join(h.root, "segments-served.webm")
        single_out = os.path.join(h.direct, "segments-single.webm")
        srv = Server(h, prefix[0] if prefix else h.exe("tarnquill"), [h.bin],
                     args=(prefix[1:] + [h.exe("tarnquill")]) if prefix else ())
        served_cpu, single_cpu = [], []

        def single():
            ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.perf_counter()
            r = subprocess.run(prefix + direct_args(one_process, clip, single_out),
                               stdin=subprocess.DEVNULL, capture_output=True)
            dt = time.perf_counter() - t0
            if r.returncode != 0:
                raise BenchError("ffmpeg failed: " + r.stderr.decode(errors="replace")[-500:])
            ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            single_cpu.append(ru1.ru_utime + ru1.ru_stime - ru0.ru_utime - ru0.ru_stime)
            return dt

        load_before, busy_before = load(), busy_cores()
        with srv:
            log(f"webm segments, {label}: {pairs} pairs (load {load_before:.1f}, "
                f"{busy_before:.1f} cores busy)")
            served, singles = side_by_side(pairs, {
                "segments": lambda: h.convert("webm", clip, srv, served_cpu, out=served_out),
                "one process": single,
            })
        load_after = load()
        log(f"webm segments, {label}: CPU {served_cpu} vs {single_cpu}; sizes "
            f"{os.path.getsize(served_out)} vs {os.path.getsize(single_out)} bytes; "
            f"load {load_after:.1f} after")
        speedup = median([o / s for s, o in zip(served, singles)])
        s_cpu = median([own + kids for own, kids in served_cpu])
        o_cpu = median(single_cpu)
        s_size, o_size = os.path.getsize(served_out), os.path.getsize(single_out)
        log(f"webm segments, {label}: SSIM of both outputs against the clip")
        s_ssim, o_ssim = ssim(served_out, clip), ssim(single_out, clip)
        growth = s_size / o_size - 1
        what = f"WebM {size} noisy {seconds:.4g} s ({round(seconds * 30)} frames), {label}"
        goal = ">= 2.4x" if cpus is None else ""
        rows.append(h.row(
            f"{what}: segments through the server vs one process, wall time, median of {pairs}",
            f"{speedup:.2f}x faster; {median(served):.1f} s vs {median(singles):.1f} s "
            f"(load average {load_before:.1f} before, {load_after:.1f} after; "
            f"{busy_before:.1f} of {os.cpu_count()} cores busy before)",
            goal, speedup >= 2.4 if goal else None))
        rows.append(h.row(
            f"{what}: CPU time (server and its children vs ffmpeg)",
            f"{s_cpu:.1f} s vs {o_cpu:.1f} s ({s_cpu / o_cpu:.2f}x)"))
        rows.append(h.row(
            f"{what}: output size",
            f"{s_size / MiB:.2f} MiB vs {o_size / MiB:.2f} MiB ({growth * 100:+.2f} %)",
            "<= +3 %", growth <= 0.03))
        rows.append(h.row(
            f"{what}: SSIM against the clip (ffmpeg's ssim filter, All)",
            f"{s_ssim:.5f} vs {o_ssim:.5f} ({s_ssim - o_ssim:+.5f})",
            "at most 0.001 lower", o_ssim - s_ssim <= 0.001))
        rows.append(h.row(
            f"Longest {size} WebM of this kind within the 3600 s limit, {label}: "
            f"segments vs one process (3600 s x the real-time factor on the clip)",
            f"{3600 * seconds / median(served) / 60:.0f} min vs "
            f"{3600 * seconds / median(singles) / 60:.0f} min"))
    return rows
