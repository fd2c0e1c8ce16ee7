"""WebM in time segments: clips through the server, whose WebM conversion
encodes time segments at once, against one ffmpeg process with the server's
own one-process command line as the server builds it for the real ffmpeg.
Natural-like clips (a camera's pan over a detailed picture, with grain) of
10, 30 and 60 s at 720p and 1080p on all cores, the 30 s 1080p one again
with every core kept busy by other processes, and a noisy 1080p clip pinned
to 4 cores.

BENCH_SEGMENT_LENGTHS and BENCH_SEGMENT_SIZES choose the natural clips
("10,30", "1280x720"); BENCH_SEGMENTS=all, =loaded or =pinned measures only
one of the three kinds of row. BENCH_SEGMENTS_PINNED names the pinned cores
instead of 0-3 (a taskset list; a shared machine's free cores),
BENCH_SEGMENT_FRAMES the noisy clip's length in frames at 30 fps instead of
20 s."""

import os
import resource
import shutil
import subprocess
import time

from figures import figure
from figures.webm_settings import ssim
from harness import (BenchError, MiB, Server, cpu_fields, cpu_ticks, direct_args, log, median,
                     side_by_side, steal_share)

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


def make_natural_clip(path, seconds, size):
    """A slow pan over a detailed still (smooth areas and fine edges) with a
    little grain: motion the encoder predicts, as in a camera's video, and no
    frame quite like the one before. 30 fps, exactly round(seconds * 30)
    frames."""
    w, h = (int(x) for x in size.split("x"))
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y",
         "-f", "lavfi", "-i",
         f"mandelbrot=size={w * 3 // 2}x{h * 3 // 2}:rate=1:maxiter=300,trim=end_frame=1,"
         f"loop=loop=-1:size=1,fps=30,"
         f"crop={w}:{h}:x='{w // 4}+{w // 4 - 10}*sin(t/4)':y='{h // 4}+{h // 4 - 10}*cos(t/5)',"
         f"noise=alls=5:allf=t,format=yuv420p",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-frames:v", str(round(seconds * 30)),
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
         "-c:a", "aac", "-b:a", "128k", "-shortest", path], check=True)


def captured_one_process(h, maker):
    """The server's one-process WebM command line as it builds it for the real
    ffmpeg (its features asked of it, its look at an input of the kind `maker`
    makes): a wrapper named ffmpeg first on the server's PATH records each
    run's arguments and runs the real one. The input is below the size that
    segments take, so the server converts it in one process."""
    real = shutil.which("ffmpeg")
    if not real:
        raise BenchError("no ffmpeg on PATH")
    rec = os.path.join(h.root, "recorder")
    os.makedirs(rec, exist_ok=True)
    wrapper = os.path.join(rec, "ffmpeg")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '{rec}/args.'$$\n"
                f"exec '{real}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    small = os.path.join(rec, "small.mp4")
    maker(small, 1, "320x240")
    for name in os.listdir(rec):
        if name.startswith("args."):
            os.remove(os.path.join(rec, name))
    with Server(h, h.exe("tarnquill"), [rec, h.bin]) as srv:
        h.convert("webm", small, srv)
    for name in os.listdir(rec):
        if name.startswith("args."):
            with open(os.path.join(rec, name), "rb") as f:
                args = [wrapper] + f.read().decode().split("\0")[:-1]
            if "-progress" in args:
                log("webm one-process command line (real ffmpeg): " + " ".join(args[1:]))
                return args
    raise BenchError("the server's conversion command was not recorded")


def frame_count(path):
    """The video packets of `path` (every packet one frame)."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy",
                        "-f", "framecrc", "-"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    return sum(1 for line in r.stdout.splitlines() if line and not line.startswith("#"))


class Spinners:
    """A busy loop on every core, as other programs keep a user's machine busy."""

    def __enter__(self):
        self.procs = [subprocess.Popen(["python3", "-c", "while True: pass"])
                      for _ in range(os.cpu_count())]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def load():
    return os.getloadavg()[0]


def busy_cores(seconds=1.0):
    """Cores the whole machine kept busy over `seconds` (from /proc/stat)."""
    def sample():
        fields = cpu_fields()
        idle = fields[3] + fields[4]
        return sum(fields) - idle, sum(fields)
    b0, t0 = sample()
    time.sleep(seconds)
    b1, t1 = sample()
    return (b1 - b0) / max(1, t1 - t0) * os.cpu_count()


@figure("webm_segments", order=35)
def webm_segments(h, quick):
    """Wall time, CPU time, size, SSIM and frames: natural-like clips on all
    cores, quiet and loaded, and a noisy clip pinned to 4."""
    only = os.environ.get("BENCH_SEGMENTS", "")
    lengths = [float(x) for x in os.environ.get("BENCH_SEGMENT_LENGTHS", "10,30,60").split(",")]
    sizes = os.environ.get("BENCH_SEGMENT_SIZES", "1280x720,1920x1080").split(",")
    if quick:
        lengths, sizes = [2], ["320x240"]
    pairs = h.runs(1 if quick else 2)
    pinned = f"pinned to {cpu_count(PINNED)}"
    h.count_runs("WebM segments", f"{pairs} pairs a clip on all cores, 1 loaded, 1 {pinned}")
    h.clip()
    natural = captured_one_process(h, make_natural_clip)
    noisy = captured_one_process(h, make_noisy_clip)

    configs = []  # (label, clip maker, seconds, size, one-process line, cpus, loaded, pairs)
    if only in ("", "all"):
        for size in sizes:
            for seconds in lengths:
                configs.append(("natural", make_natural_clip, seconds, size, natural, None,
                                False, pairs))
    if only in ("", "loaded"):
        seconds, size = (2, "320x240") if quick else (30, "1920x1080")
        configs.append(("natural", make_natural_clip, seconds, size, natural, None, True, 1))
    if only in ("", "pinned"):
        seconds, size = (2, "320x240") if quick else (20, "1920x1080")
        if os.environ.get("BENCH_SEGMENT_FRAMES"):
            seconds = int(os.environ["BENCH_SEGMENT_FRAMES"]) / 30
        configs.append(("noisy", make_noisy_clip, seconds, size, noisy, PINNED, False, 1))

    rows = []
    for kind, maker, seconds, size, one_process, cpus, loaded, runs in configs:
        clip = os.path.join(h.root, f"{kind}-{round(seconds * 30)}-{size}.mp4")
        if not os.path.exists(clip):
            log(f"webm segments: a {kind} clip, {seconds:g} s at {size}")
            maker(clip, seconds, size)
        label = pinned if cpus else ("all cores, loaded" if loaded else "all cores")
        rows += measure(h, clip, kind, seconds, size, one_process, cpus, loaded, runs, label)
    return rows


def measure(h, clip, kind, seconds, size, one_process, cpus, loaded, pairs, label):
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
    ticks_before = cpu_ticks()
    with srv:
        log(f"webm segments, {kind} {seconds:g} s {size}, {label}: {pairs} pairs "
            f"(load {load_before:.1f}, {busy_before:.1f} cores busy)")
        sides = {
            "segments": lambda: h.convert("webm", clip, srv, served_cpu, out=served_out),
            "one process": single,
        }
        if loaded:
            with Spinners():
                served, singles = side_by_side(pairs, sides)
        else:
            served, singles = side_by_side(pairs, sides)
    load_after = load()
    stolen = steal_share(ticks_before, cpu_ticks())
    speedup = median([o / s for s, o in zip(served, singles)])
    s_cpu = median([own + kids for own, kids in served_cpu])
    o_cpu = median(single_cpu)
    s_size, o_size = os.path.getsize(served_out), os.path.getsize(single_out)
    log(f"webm segments, {label}: SSIM and frames of both outputs")
    s_ssim, o_ssim = ssim(served_out, clip), ssim(single_out, clip)
    s_frames, o_frames, c_frames = frame_count(served_out), frame_count(single_out), \
        frame_count(clip)
    growth = s_size / o_size - 1
    what = f"WebM {size} {kind} {seconds:g} s ({round(seconds * 30)} frames), {label}"
    cores = len(os.sched_getaffinity(0)) if cpus is None else cpu_count(cpus)
    goal = ">= 2x" if cores >= 12 and not cpus else ""
    return [
        h.row(f"{what}: segments through the server vs one process, wall time, median of {pairs}",
              f"{speedup:.2f}x faster; {median(served):.1f} s vs {median(singles):.1f} s "
              f"(load average {load_before:.1f} before, {load_after:.1f} after; "
              f"{busy_before:.1f} of {os.cpu_count()} cores busy before; "
              f"{stolen * 100:.0f} % of the CPU time taken by the host)",
              goal, speedup >= 2 if goal else None),
        h.row(f"{what}: CPU time (server and its children vs ffmpeg)",
              f"{s_cpu:.1f} s vs {o_cpu:.1f} s ({s_cpu / o_cpu:.2f}x)"),
        h.row(f"{what}: output size",
              f"{s_size / MiB:.2f} MiB vs {o_size / MiB:.2f} MiB ({growth * 100:+.2f} %)",
              "<= +1 %", growth <= 0.01),
        h.row(f"{what}: SSIM against the clip (ffmpeg's ssim filter, All)",
              f"{s_ssim:.5f} vs {o_ssim:.5f} ({s_ssim - o_ssim:+.5f})",
              "within 0.0005", abs(o_ssim - s_ssim) <= 0.0005),
        h.row(f"{what}: frames (the clip's {c_frames})",
              f"{s_frames} vs {o_frames}", "exact", s_frames == o_frames == c_frames),
        h.row(f"Longest {size} WebM of this kind within the 3600 s limit, {label}: "
              f"segments vs one process (3600 s x the real-time factor on the clip)",
              f"{3600 * seconds / median(served) / 60:.0f} min vs "
              f"{3600 * seconds / median(singles) / 60:.0f} min"),
    ]
