"""A study: the server's WebM settings against the list before its speed
settings, run directly. The settings are decided; this runs with --studies."""

import os
import subprocess

from figures import figure
from harness import BenchError, MiB, log, median, side_by_side

SCALE = "scale=trunc(iw/2)*2:trunc(ih/2)*2"


def original_webm_args(src, dst):
    """The WebM command line before its speed settings."""
    return ["ffmpeg", "-y", "-i", src, "-c:v", "libvpx-vp9", "-crf", "35", "-b:v", "0",
            "-pix_fmt", "yuv420p", "-vf", SCALE, "-c:a", "libopus", "-b:a", "128k", dst]


def ssim(path, reference):
    """SSIM (all planes) of the video in `path` against `reference`, by ffmpeg's
    ssim filter."""
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-i", reference,
                        "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "SSIM" in line and " All:" in line:
            return float(line.split(" All:")[1].split()[0])
    raise BenchError("ssim filter gave no figure: " + r.stderr[-300:])


@figure("webm_speed", order=30, study=True)
def webm_speed(h, quick):
    """Time, CPU, size and SSIM against the clip."""
    pairs = 1 if quick else 2
    h.count_runs("WebM speed", f"{pairs} pairs")
    clip = h.clip()
    served_out = os.path.join(h.root, "speed-served.webm")
    original_out = os.path.join(h.direct, "speed-original.webm")
    with h.server() as srv:
        log(f"webm speed: {pairs} pairs")
        served_cpu, original_cpu = [], []

        def original():
            total, _, cpu = h.direct_convert("webm", clip, args=original_webm_args,
                                             probe=False, out=original_out)
            original_cpu.append(cpu)
            return total

        served, orig = side_by_side(pairs, {
            "server": lambda: h.convert("webm", clip, srv, served_cpu, out=served_out),
            "original": original,
        })
    log("webm speed: SSIM of both outputs against the clip")
    speedup = median([o / s for s, o in zip(served, orig)])
    s_cpu, o_cpu = median([own + kids for own, kids in served_cpu]), median(original_cpu)
    s_size, o_size = os.path.getsize(served_out), os.path.getsize(original_out)
    s_ssim, o_ssim = ssim(served_out, clip), ssim(original_out, clip)
    realtime = h.shared.setdefault("realtime", {})
    realtime.setdefault("webm", (median(served), h.clip_seconds, "WEBM through the server"))
    realtime["webm-original"] = (median(orig), h.clip_seconds,
                                 "WEBM with the list before the speed settings")
    yield h.row(
        f"WebM speed settings: server vs the list before them run directly, "
        f"wall time, median of {pairs} pairs",
        f"{speedup:.2f}x faster; {median(served):.1f} s vs {median(orig):.1f} s",
        ">= 2.5x", speedup >= 2.5)
    yield h.row(
        "WebM speed settings: CPU time (server and its children vs ffmpeg)",
        f"{s_cpu:.1f} s vs {o_cpu:.1f} s ({o_cpu / s_cpu:.2f}x less)")
    growth = s_size / o_size - 1
    yield h.row(
        "WebM speed settings: output size",
        f"{s_size / MiB:.2f} MiB vs {o_size / MiB:.2f} MiB ({growth * 100:+.1f} %)",
        "<= +3 %", growth <= 0.03)
    yield h.row(
        "WebM speed settings: SSIM against the clip (ffmpeg's ssim filter, All)",
        f"{s_ssim:.4f} vs {o_ssim:.4f} ({s_ssim - o_ssim:+.4f})",
        "within 0.001", o_ssim - s_ssim <= 0.001)
