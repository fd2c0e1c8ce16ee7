"""What a hostile or a slow client can make the HTTP layer hold, how it answers
other requests during a large upload, and how fast it sends a download: memory
under a chunk size line that never ends, memory with many lingering
connections, GET / latency during a 2 GiB upload, download throughput against
nginx serving the same file, and (with a Windows build) the download under Wine
against the Linux build."""

import os
import shutil
import socket
import subprocess
import threading
import time

from figures import figure
from harness import (GiB, MiB, NGINX_PORT, PORT, BenchError, Nginx, Sampler, curl, curl_post,
                     form_request, log, make_file, median, side_by_side, stop_process,
                     thread_cpu, wait_for_port)

STATIC_PORT = NGINX_PORT + 1


def send_until_answer(head, filler, limit_bytes, piece=64 * 1024, timeout=30.0):
    """Sends `head`, then `filler` bytes until the server answers or closes, or
    `limit_bytes` are sent; returns (bytes of filler sent, the reply's status
    line or "")."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.setblocking(False)
    data = filler * (piece // len(filler))
    sent, reply = 0, b""
    t0 = time.perf_counter()
    try:
        pending = memoryview(head)
        while time.perf_counter() - t0 < timeout:
            try:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
                if b"\r\n" in reply:
                    break
            except BlockingIOError:
                pass
            if not pending:
                if sent >= limit_bytes:
                    time.sleep(0.01)
                    continue
                pending = memoryview(data)
            try:
                n = s.send(pending)
                if pending.obj is data:
                    sent += n
                pending = pending[n:]
            except BlockingIOError:
                time.sleep(0.0005)
            except OSError:
                break
    finally:
        try:
            s.recv(4096)
        except OSError:
            pass
        s.close()
    return sent, reply.split(b"\r\n", 1)[0].decode("latin-1")


@figure("chunk_head", order=71)
def chunk_head(h, quick):
    """A chunked upload whose chunk size line never ends (an extension that
    goes on and on): the bytes the server takes before its 400, and its peak
    memory."""
    limit = 8 * MiB if quick else 256 * MiB
    head = (b"POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Type: multipart/form-data; boundary=B\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n10;ext=")
    h.install_stub("")
    with h.server(stub=True) as srv:
        idle = srv.status()["VmRSS"]
        srv.reset_peak()
        sent, status = send_until_answer(head, b"a", limit)
        peak = srv.status()["VmHWM"] - idle
    log(f"chunk head: {sent} bytes sent, reply {status!r}, peak {peak / MiB:.1f} MiB above idle")
    refused = status.startswith("HTTP/1.1 400")
    yield h.row(
        f"A chunk size line that never ends (up to {limit // MiB} MiB offered): "
        "the reply, the bytes the client had sent, peak memory (VmHWM) above idle",
        f"{status or 'no reply'}, {sent / 1024:.0f} KiB sent by then (the kernel's "
        f"buffers hold a few MiB); {peak / MiB:.1f} MiB",
        "400; <= 8 MiB", refused and peak <= 8 * MiB)


@figure("lingering", order=72)
def lingering(h, quick):
    """Many connections that send a head announcing a large body to a route
    that refuses it, then a byte every 2 s: what they cost the server while it
    reads and drops their bodies."""
    count = 50 if quick else 500
    seconds = 3.0 if quick else 6.0
    head = (b"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Length: 1000000000\r\n\r\nzz")
    with h.server() as srv:
        before = srv.status()["VmRSS"]
        socks = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.sendall(head)
            socks.append(s)
        answered = 0
        for s in socks:
            try:
                answered += s.recv(64).startswith(b"HTTP/1.1 404")
            except OSError:
                pass
            s.setblocking(False)
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            for s in socks:
                try:
                    s.send(b"z")
                except OSError:
                    pass
            time.sleep(2.0 if not quick else 0.5)
        after = srv.status()["VmRSS"]
        for s in socks:
            s.close()
    grown = after - before
    log(f"lingering: {count} connections, {answered} refused, {grown / MiB:.1f} MiB more")
    yield h.row(
        f"{count} connections lingering after a refusal (a body of 1 GB announced, "
        "a byte every 2 s): the server's VmRSS above its idle",
        f"{grown / MiB:.1f} MiB ({answered} answered 404)", "<= 32 MiB",
        grown <= 32 * MiB and answered == count)


@figure("upload_latency", order=45)
def upload_latency(h, quick):
    """GET / timed every 10 ms on fresh connections while a 2 GiB upload goes
    in; the upload's throughput against nginx receiving the same body."""
    runs = h.runs(1 if quick else 2)
    size = 64 * MiB if quick else 2 * GiB
    h.count_runs("upload during GET /", runs)
    big = os.path.join(h.root, "big2.mp4")
    make_file(big, size)
    h.install_stub("output=fill\noutput_bytes=65536\n")
    samplers, cpu = [], []
    with h.server(stub=True) as srv, h.nginx():
        out = os.path.join(h.root, "upload2.out")

        def served():
            cpu0 = thread_cpu(srv.pid)
            stop = threading.Event()
            sampler = Sampler("/", 0.01, stop, timeout=5)
            sampler.start()
            try:
                dt, code, ctype = curl_post(f"http://127.0.0.1:{PORT}/api/convert", big, out)
            finally:
                stop.set()
                sampler.join()
            if code != 200:
                raise BenchError(f"upload answered {code} {ctype}")
            cpu.append(thread_cpu(srv.pid) - cpu0)
            samplers.append(sampler)
            return dt

        def nginx():
            dt, code, _ = curl(f"http://127.0.0.1:{NGINX_PORT}/upload", out,
                               ["-F", f"file=@{big};type=video/mp4"])
            if code != 200:
                raise BenchError(f"upload to nginx answered {code}")
            return dt

        ts, tn = side_by_side(runs, {"server": served, "nginx": nginx})
    os.remove(big)
    merged = Sampler("/", 0, threading.Event())
    for s in samplers:
        merged.samples += s.samples
        merged.errors += s.errors
    ratio = median([n / s for s, n in zip(ts, tn)])
    yield h.row(
        f"GET / every 10 ms during a {size / MiB:.0f} MiB upload ({len(merged.samples)} "
        f"requests in {runs} uploads" + (f", {merged.errors} failed" if merged.errors else "") + ")",
        merged.summary(), "p99 <= 10 ms", merged.p99() <= 0.010 and not merged.errors)
    yield h.row(
        f"That upload's throughput vs nginx, median of {runs}",
        f"ratio {ratio:.3f}; {size / median(ts) / MiB:.0f} MiB/s vs "
        f"{size / median(tn) / MiB:.0f} MiB/s", ">= 1.0", ratio >= 1.0)
    yield h.row(
        "That upload's CPU time in the server's threads (the I/O thread, the writer, "
        "the samples' GET /), per GiB, median",
        f"{median(cpu) / (size / GiB):.2f} s")


def timed_download(port, request, size):
    """Sends `request` and reads the reply with a raw socket: the seconds from
    the reply's first byte to its last (the download itself, without the upload
    or the stub's writing before it)."""
    buf = bytearray(MiB)
    view = memoryview(buf)
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(request)
        n = s.recv_into(view)
        t0 = time.perf_counter()
        data = bytes(view[:n])
        while b"\r\n\r\n" not in data:
            n = s.recv_into(view)
            if n == 0:
                raise BenchError("the reply ended inside its head")
            data += bytes(view[:n])
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise BenchError("download answered " + head.split(b"\r\n", 1)[0].decode("latin-1"))
        got = len(body)
        while got < size:
            n = s.recv_into(view)
            if n == 0:
                break
            got += n
        dt = time.perf_counter() - t0
    if got != size:
        raise BenchError(f"download brought {got} of {size} bytes")
    return dt


def small_conversion(size):
    """A conversion request whose file part holds `size` bytes."""
    head, before, after = form_request(size)
    head = head.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1)
    return head + before + os.urandom(size) + after


@figure("download_speed", order=51)
def download_speed(h, quick):
    """The stub's 1 GiB output sent back, against nginx sending a file of the
    same size and bytes from the same disk; the time counts from the reply's
    first byte (after the upload and the stub's run) to its last."""
    runs = h.runs(1 if quick else 5)
    size = 32 * MiB if quick else GiB
    h.count_runs("download vs nginx", runs)
    static = os.path.join(h.root, "static")
    os.makedirs(static, exist_ok=True)
    # The bytes that the stub's output=fill writes.
    make_file(os.path.join(static, "out.mp4"), size, b"o")
    h.install_stub(f"output=fill\noutput_bytes={size}\n")
    static_nginx = Nginx(h, "nginx-static", STATIC_PORT, http=["sendfile on;"],
                         server=[f"root {static};"])
    with h.server(stub=True), static_nginx:
        request = small_conversion(64 * 1024)
        get = (b"GET /out.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        ts, tn = side_by_side(runs, {
            "server": lambda: timed_download(PORT, request, size),
            "nginx": lambda: timed_download(STATIC_PORT, get, size),
        }, warmup=not quick)
    shutil.rmtree(static)
    ratio = median([n / s for s, n in zip(ts, tn)])
    h.shared["linux_download"] = (size, median(ts))
    yield h.row(
        f"Download {size / MiB:.0f} MiB, throughput vs nginx (sendfile) serving the same "
        f"bytes, median of {runs}",
        f"ratio {ratio:.3f}; {size / median(ts) / MiB:.0f} MiB/s vs "
        f"{size / median(tn) / MiB:.0f} MiB/s", ">= 0.8", ratio >= 0.8)


def windows_build():
    """The Windows build's directory when it and Wine are there, else None."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("BENCH_WINDOWS_BUILD", os.path.join(root, "..", "build-win"))
    build = os.path.abspath(build)
    exe = os.path.join(build, "tarnquill.exe")
    stub = os.path.join(build, "tests", "fake_ffmpeg.exe")
    if shutil.which("wine") and os.path.exists(exe) and os.path.exists(stub):
        return build
    return None


@figure("wine_download", order=53, study=True)
def wine_download(h, quick):
    """The same download from the Windows build under Wine, against the Linux
    build: the time from the reply's first byte to its last. A study: it needs
    a Windows build (scripts/tests.d/30-windows.sh makes build-win, or
    BENCH_WINDOWS_BUILD names one)."""
    build = windows_build()
    if build is None:
        yield h.row("Download under Wine vs the Linux build", "not measured: no Windows build")
        return
    if quick:
        # A new Wine prefix alone takes longer than the whole quick run.
        yield h.row("Download under Wine vs the Linux build", "not run in the quick mode")
        return
    # Both sides vary by half from run to run (the loopback, Wine's server):
    # nine runs each make the medians steady.
    runs = h.runs(1 if quick else 9)
    size = 16 * MiB if quick else 139 * 1000 * 1000
    h.count_runs("download under Wine", runs)
    wdir = os.path.join(h.root, "win")
    os.makedirs(wdir, exist_ok=True)
    shutil.copy(os.path.join(build, "tarnquill.exe"), wdir)
    shutil.copy(os.path.join(build, "tests", "fake_ffmpeg.exe"), os.path.join(wdir, "ffmpeg.exe"))
    with open(os.path.join(wdir, "ffmpeg.exe.conf"), "w") as f:
        f.write(f"output=fill\noutput_bytes={size}\n")
    h.install_stub(f"output=fill\noutput_bytes={size}\n")
    request = small_conversion(64 * 1024)
    env = dict(os.environ, WINEPREFIX=os.path.join(h.root, "wineprefix"), WINEDEBUG="-all")
    # The Wine prefix's first start takes a while; its server is this run's own.
    subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=300)
    log_path = os.path.join(h.root, "wine-server.log")
    wine_times = []
    with open(log_path, "ab") as logf:
        proc = subprocess.Popen(["wine", os.path.join(wdir, "tarnquill.exe")], cwd=wdir, env=env,
                                stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        try:
            wait_for_port(proc, PORT, 120, "the Windows build did not start: see " + log_path,
                          pause=0.1)
            for i in range(runs + (0 if quick else 1)):
                dt = timed_download(PORT, request, size)
                if i or quick:
                    wine_times.append(dt)
                log(f"  wine download {dt:.3f} s")
        finally:
            stop_process(proc, 10)
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    with h.server(stub=True):
        linux_times = [timed_download(PORT, request, size) for _ in range(runs + 1)][1:] \
            if not quick else [timed_download(PORT, request, size)]
    ratio = median(wine_times) / median(linux_times)
    yield h.row(
        f"Download {size / 1e6:.0f} MB under Wine vs the Linux build, median of {runs}",
        f"{median(wine_times):.2f} s vs {median(linux_times):.2f} s: {ratio:.1f} times",
        "<= 3x", ratio <= 3.0)
