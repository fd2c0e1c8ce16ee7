"""The upload through the Windows build under Wine against the Linux build, as
the download is measured beside it (http_layer.wine_download)."""

import os
import shutil
import subprocess

from figures import figure
from figures.http_layer import windows_build
from harness import (MiB, PORT, BenchError, curl_post, log, make_file, median, stop_process,
                     wait_for_port)


@figure("wine_upload", order=54, study=True)
def wine_upload(h, quick):
    """A 512 MiB upload posted with curl to the Windows build under Wine, in a
    prefix of the run's own with the Windows stub as ffmpeg.exe beside it,
    against the same upload to the Linux build. As the download figure leaves
    out the conversion, so does this one: each run posts the 512 MiB file and
    a 64 KiB one, and the upload's own time is the difference of their
    medians (a conversion's fixed cost is its ffmpeg runs, each a new process,
    which Wine starts far more slowly than either system). A study: it needs
    a Windows build (scripts/tests.d/30-windows.sh makes build-win, or
    BENCH_WINDOWS_BUILD names one)."""
    build = windows_build()
    if build is None:
        yield h.row("Upload under Wine vs the Linux build", "not measured: no Windows build")
        return
    if quick:
        yield h.row("Upload under Wine vs the Linux build", "not run in the quick mode")
        return
    # Both sides vary from run to run with the machine's load: seven each.
    runs = h.runs(7)
    size = 512 * MiB
    h.count_runs("upload under Wine", runs)
    big = os.path.join(h.root, "wine-upload.mp4")
    make_file(big, size)
    small = os.path.join(h.root, "wine-upload-small.mp4")
    make_file(small, 64 * 1024)
    out = os.path.join(h.root, "wine-upload.out")
    output_bytes = 64 * 1024
    conf = f"output=fill\noutput_bytes={output_bytes}\n"
    wdir = os.path.join(h.root, "win-upload")
    os.makedirs(wdir, exist_ok=True)
    shutil.copy(os.path.join(build, "tarnquill.exe"), wdir)
    shutil.copy(os.path.join(build, "tests", "fake_ffmpeg.exe"), os.path.join(wdir, "ffmpeg.exe"))
    with open(os.path.join(wdir, "ffmpeg.exe.conf"), "w") as f:
        f.write(conf)
    h.install_stub(conf)

    def post(path):
        dt, code, _ = curl_post(f"http://127.0.0.1:{PORT}/api/convert", path, out)
        if code != 200 or os.path.getsize(out) != output_bytes:
            raise BenchError(f"upload answered {code}, {os.path.getsize(out)} bytes")
        return dt

    def measure(side):
        """(whole times of the big posts, of the small ones); the first pair
        warms up."""
        whole, fixed = [], []
        for i in range(runs + 1):
            dt, base = post(big), post(small)
            if i:
                whole.append(dt)
                fixed.append(base)
            log(f"  {side} upload {dt:.3f} s, 64 KiB {base:.3f} s")
        return whole, fixed

    env = dict(os.environ, WINEPREFIX=os.path.join(h.root, "wineprefix"), WINEDEBUG="-all")
    subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=300)
    log_path = os.path.join(h.root, "wine-upload-server.log")
    with open(log_path, "ab") as logf:
        proc = subprocess.Popen(["wine", os.path.join(wdir, "tarnquill.exe")], cwd=wdir, env=env,
                                stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        try:
            wait_for_port(proc, PORT, 120, "the Windows build did not start: see " + log_path,
                          pause=0.1)
            wine_whole, wine_fixed = measure("wine")
        finally:
            stop_process(proc, 10)
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    with h.server(stub=True):
        linux_whole, linux_fixed = measure("linux")
    os.remove(big)
    wine_own = median(wine_whole) - median(wine_fixed)
    linux_own = median(linux_whole) - median(linux_fixed)
    ratio = wine_own / linux_own
    yield h.row(
        f"Upload {size / MiB:.0f} MiB under Wine vs the Linux build, median of {runs}: "
        "the upload's own time (whole request less a 64 KiB one's)",
        f"{wine_own:.2f} s vs {linux_own:.2f} s: {ratio:.2f} times "
        f"(whole request {median(wine_whole):.2f} s vs {median(linux_whole):.2f} s, "
        f"64 KiB {median(wine_fixed):.2f} s vs {median(linux_fixed):.3f} s)",
        "<= 1.5x", ratio <= 1.5)
