#!/usr/bin/env python3
"""Benchmarks of the Tarnquill server, run by bench/run.sh inside its own network
namespace (the server binds the fixed port 5001).

Every comparison is measured side by side in the same run, its two sides
alternating in order, and every figure is a median of several runs: the machine
is shared, so ratios are the result, not absolute times.
"""

import argparse
import datetime
import http.client
import json
import os
import platform
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PORT = 5001
NGINX_PORT = 8089
FLOOR_PORT = 5002
MiB = 1024 * 1024
GiB = 1024 * MiB

SCALE = "scale=trunc(iw/2)*2:trunc(ih/2)*2"


def original_webm_args(src, dst):
    """The WebM command line before its speed settings, as the comparison of
    the WebM speed settings runs it directly."""
    return ["ffmpeg", "-y", "-i", src, "-c:v", "libvpx-vp9", "-crf", "35", "-b:v", "0",
            "-pix_fmt", "yuv420p", "-vf", SCALE, "-c:a", "libopus", "-b:a", "128k", dst]


def direct_args(server_cmd, src, dst):
    """The server's own command line (as the copying stub recorded it) with
    ffmpeg by name, the input `src` and the output `dst`."""
    cmd = ["ffmpeg"] + server_cmd[1:]
    cmd[cmd.index("-i") + 1] = src
    cmd[-1] = dst
    return cmd


class BenchError(Exception):
    pass


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def percentile(xs, p):
    """Nearest-rank percentile."""
    if not xs:
        return float("nan")
    s = sorted(xs)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


def http_get(path, port=PORT, timeout=30):
    """One request on a fresh connection; returns (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def wait_until_answering(proc, port=PORT, limit=10.0):
    """Polls GET / until it is answered; returns the seconds it took."""
    t0 = time.perf_counter()
    while True:
        try:
            status, _ = http_get("/", port=port, timeout=2)
            if status == 200:
                return time.perf_counter() - t0
        except (ConnectionError, OSError, http.client.HTTPException):
            pass
        if proc.poll() is not None:
            raise BenchError(f"server ended with status {proc.returncode} before answering")
        if time.perf_counter() - t0 > limit:
            raise BenchError("server did not answer GET / in time")
        time.sleep(0.0005)


def stop_process(proc, grace):
    """Ends a child that the benchmark started: SIGTERM, then SIGKILL after
    `grace` seconds."""
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Server:
    """A tarnquill executable started by the benchmark, stopped by its pid."""

    def __init__(self, work, exe, path_dirs, args=(), port=PORT):
        self.exe, self.args, self.port = exe, list(args), port
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join(path_dirs + [env.get("PATH", "/usr/bin:/bin")])
        env["TMPDIR"] = work.tmp
        self.env = env
        self.cwd = work.root
        self.log_path = os.path.join(work.root, "server.log")
        self.proc = None

    def start(self):
        """Starts the server; returns the seconds from exec to the first answered GET /."""
        logf = open(self.log_path, "ab")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([self.exe] + self.args, env=self.env, cwd=self.cwd,
                                     stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        logf.close()
        wait_until_answering(self.proc, self.port)
        return time.perf_counter() - t0

    @property
    def pid(self):
        return self.proc.pid

    def status(self):
        return proc_status(self.pid)

    def reset_peak(self):
        # Writing 5 resets VmHWM to the current resident size.
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self):
        stop_process(self.proc, 5)
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class Nginx:
    def __init__(self, work):
        self.dir = os.path.join(work.root, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        body = os.path.join(work.tmp, "nginx-body")
        conf = f"""
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
daemon off;
{"user root;" if os.geteuid() == 0 else ""}
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {body};
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    client_max_body_size 0;
    # The whole request body goes into a file, deleted once the request ends.
    client_body_in_file_only clean;
    server {{
        listen 127.0.0.1:{NGINX_PORT};
        location / {{
            echo_read_request_body;
            echo "ok";
        }}
    }}
}}
"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def __enter__(self):
        logf = open(os.path.join(self.dir, "stderr.log"), "ab")
        self.proc = subprocess.Popen(
            ["nginx", "-p", self.dir, "-c", self.conf, "-e", os.path.join(self.dir, "error.log")],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
        logf.close()
        t0 = time.perf_counter()
        while True:
            try:
                with socket.create_connection(("127.0.0.1", NGINX_PORT), timeout=1):
                    break
            except OSError:
                if self.proc.poll() is not None or time.perf_counter() - t0 > 10:
                    raise BenchError("nginx did not start: see " + self.dir)
                time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        stop_process(self.proc, 10)


def curl(url, out, body_args, sizes=None):
    """One POST with curl; returns (seconds, status, content type). Curl's
    process start is inside the time. `sizes`, a list, gets the reply's length."""
    cmd = ["curl", "-sS", "--max-time", "1800", "-H", "Expect:", "-o", out,
           "-w", "%{http_code} %{size_download} %{content_type}"] + body_args + [url]
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        raise BenchError(f"curl failed ({r.returncode}): {r.stderr.strip()}")
    code, size, ctype = (r.stdout.split(" ", 2) + ["", ""])[:3]
    if sizes is not None:
        sizes.append(int(size))
    return dt, int(code), ctype


def curl_post(url, path, out, fields=(), sizes=None):
    """Posts `path` as the multipart field "file", with the given text fields."""
    args = ["-F", f"file=@{path};type=video/mp4"]
    for f in fields:
        args += ["-F", f]
    return curl(url, out, args, sizes)


def thread_cpu(pid):
    """CPU seconds that the process's threads have run, to the nanosecond."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def children_cpu(pid):
    """CPU seconds of the process's reaped children (cutime + cstime)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def server_convert(work, fmt, src, srv=None, cpu=None, out=None):
    """One conversion through the server. With `srv` and `cpu`, appends the
    server's own CPU seconds and its children's (probe and ffmpeg) to `cpu`."""
    out = out or os.path.join(work.root, "served." + fmt)
    if srv is not None:
        own, kids = thread_cpu(srv.pid), children_cpu(srv.pid)
    dt, code, ctype = curl_post(f"http://127.0.0.1:{PORT}/api/convert", src, out,
                                [f"output_format={fmt}"])
    if srv is not None and cpu is not None:
        cpu.append((thread_cpu(srv.pid) - own, children_cpu(srv.pid) - kids))
    if code != 200 or ctype != f"video/{fmt}":
        with open(out, "rb") as f:
            body = f.read(500)
        raise BenchError(f"POST /api/convert answered {code} {ctype}: {body!r}")
    return dt


def direct_convert(work, fmt, src, args=None, probe=True, out=None):
    """The probe and then the conversion, as the server runs them (or `args`
    instead of the server's command line, and no probe); returns (total seconds,
    seconds of the conversion alone, CPU seconds of both)."""
    out = out or os.path.join(work.direct, "direct." + fmt)
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    if probe:
        subprocess.run(["ffmpeg", "-version"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    t1 = time.perf_counter()
    cmd = args(src, out) if args else direct_args(work.commands[fmt], src, out)
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    t2 = time.perf_counter()
    if r.returncode != 0:
        raise BenchError("ffmpeg failed: " + r.stderr.decode(errors="replace")[-500:])
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = ru1.ru_utime + ru1.ru_stime - ru0.ru_utime - ru0.ru_stime
    return t2 - t0, t2 - t1, cpu


def side_by_side(runs, sides, warmup=False):
    """Runs every side (a dict: label -> function returning seconds) `runs`
    times, each run in another order (rotated, and reversed every other run);
    returns one list of seconds per side."""
    labels, fns = list(sides), list(sides.values())
    if warmup:
        for fn in fns:
            fn()
    times = [[] for _ in fns]
    n = len(fns)
    for i in range(runs):
        order = [(i // 2 + k) % n for k in range(n)]
        if i % 2:
            order.reverse()
        for k in order:
            times[k].append(fns[k]())
        log(f"  run {i + 1}: " + ", ".join(f"{labels[k]} {times[k][-1]:.3f} s" for k in order))
    return times


class Work:
    def __init__(self, root, build_dir):
        self.root = root
        self.tmp = os.path.join(root, "tmp")
        self.direct = os.path.join(root, "direct")
        self.bin = os.path.join(root, "bin")
        self.stub = os.path.join(root, "stub")
        for d in (self.tmp, self.direct, self.bin, self.stub):
            os.makedirs(d, exist_ok=True)
        self.build = build_dir
        self.commands = {}  # format -> the server's ffmpeg command line
        # Packaged mode opens a browser: a no-op opener comes first on PATH.
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o755)

    def exe(self, name):
        return os.path.join(self.build, name)


def make_clip(path, seconds, size):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "128k", "-shortest", path], check=True)


def make_random_file(path, size):
    chunk = 8 * MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


# ---------------------------------------------------------------- measurements

def bench_overhead(work, cfg, results):
    clip = ensure_clip(work, cfg)
    with Server(work, work.exe("tarnquill"), [work.bin]) as srv:
        for fmt, runs in (("mp4", cfg.mp4_runs), ("webm", cfg.webm_runs)):
            if fmt not in cfg.formats.split(","):
                continue
            log(f"overhead {fmt}: {runs} runs each side")
            conv_alone, direct_cpu, served_cpu = [], [], []

            def direct():
                total, alone, cpu = direct_convert(work, fmt, clip)
                conv_alone.append(alone)
                direct_cpu.append(cpu)
                return total

            served, direct_total = side_by_side(runs, {
                "server": lambda: server_convert(work, fmt, clip, srv, served_cpu),
                "direct": direct,
            }, warmup=cfg.warmup and fmt == "mp4")
            conv_alone, direct_cpu = conv_alone[-runs:], direct_cpu[-runs:]
            served_cpu = served_cpu[-runs:]
            ratios = [s / d for s, d in zip(served, direct_total)]
            ratios_alone = [s / c for s, c in zip(served, conv_alone)]
            results.append(dict(
                section="overhead", fmt=fmt, runs=runs, served=median(served),
                clip_seconds=cfg.clip_seconds,
                direct=median(direct_total), alone=median(conv_alone),
                ratio=median(ratios), ratio_alone=median(ratios_alone),
                ratio_max=max(ratios),
                own_cpu=median([own for own, _ in served_cpu]),
                cpu_ratio=median([(own + kids) / d
                                  for (own, kids), d in zip(served_cpu, direct_cpu)]),
                direct_cpu=median(direct_cpu)))

    # The server's own share without ffmpeg's: the same request with a stub that
    # copies the clip, so upload and download are as large as a real conversion's.
    install_stub(work, "output=copy\n")
    log(f"overhead without ffmpeg: {cfg.stub_runs} requests")
    with Server(work, work.exe("tarnquill"), [work.stub, work.bin]):
        times = [server_convert(work, "mp4", clip) for _ in range(cfg.stub_runs + 1)][1:]
    direct = {r["fmt"]: r["direct"] for r in results if r["section"] == "overhead"}
    results.append(dict(section="server-cost", runs=cfg.stub_runs, cost=median(times),
                        direct=direct, clip_bytes=os.path.getsize(clip)))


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


def bench_webm_speed(work, cfg, results):
    """The server's WebM command line against the one before its speed
    settings, run directly: time, CPU, size and SSIM against the clip."""
    clip = ensure_clip(work, cfg)
    served_out = os.path.join(work.root, "speed-served.webm")
    original_out = os.path.join(work.direct, "speed-original.webm")
    with Server(work, work.exe("tarnquill"), [work.bin]) as srv:
        log(f"webm speed: {cfg.speed_pairs} pairs")
        served_cpu, original_cpu = [], []

        def original():
            total, _, cpu = direct_convert(work, "webm", clip, args=original_webm_args,
                                           probe=False, out=original_out)
            original_cpu.append(cpu)
            return total

        served, orig = side_by_side(cfg.speed_pairs, {
            "server": lambda: server_convert(work, "webm", clip, srv, served_cpu,
                                             out=served_out),
            "original": original,
        })
    log("webm speed: SSIM of both outputs against the clip")
    results.append(dict(
        section="webm-speed", runs=cfg.speed_pairs, clip_seconds=cfg.clip_seconds,
        served=median(served), original=median(orig),
        speedup=median([o / s for s, o in zip(served, orig)]),
        served_cpu=median([own + kids for own, kids in served_cpu]),
        original_cpu=median(original_cpu),
        served_size=os.path.getsize(served_out), original_size=os.path.getsize(original_out),
        served_ssim=ssim(served_out, clip), original_ssim=ssim(original_out, clip)))


def capture_commands(work, clip):
    """The ffmpeg command lines that the server runs, as the stub records them
    (argv NUL-separated, argv[0] first), for the direct runs to repeat exactly."""
    args_file = os.path.join(work.root, "args")
    install_stub(work, f"args_file={args_file}\noutput=fill\n")
    with Server(work, work.exe("tarnquill"), [work.stub, work.bin]):
        for fmt in ("mp4", "webm"):
            server_convert(work, fmt, clip)
            with open(args_file, "rb") as f:
                work.commands[fmt] = f.read().decode().split("\0")[:-1]
            log(f"{fmt} command line: " + " ".join(work.commands[fmt][1:]))


def ensure_clip(work, cfg):
    clip = os.path.join(work.root, "clip.mp4")
    if not os.path.exists(clip):
        log(f"clip: {cfg.clip_seconds} s at {cfg.clip_size}")
        make_clip(clip, cfg.clip_seconds, cfg.clip_size)
    if not work.commands:
        capture_commands(work, clip)
    return clip


def install_stub(work, conf):
    """The fake ffmpeg as "ffmpeg" in its own directory, configured by `conf`."""
    stub = os.path.join(work.stub, "ffmpeg")
    if not os.path.exists(stub):  # copied once: a stub may still be running
        shutil.copy(os.path.join(work.build, "tests", "fake_ffmpeg"), stub)
    with open(stub + ".conf", "w") as f:
        f.write(conf)


def bench_upload(work, cfg, results):
    big = os.path.join(work.root, "big.mp4")
    log(f"upload file: {cfg.upload_bytes // MiB} MiB")
    make_random_file(big, cfg.upload_bytes)
    output_bytes = 64 * 1024
    install_stub(work, f"output=fill\noutput_bytes={output_bytes}\n")

    peaks = []
    floor = Server(work, work.exe("bench/bench_floor_server"), [], args=[str(FLOOR_PORT)],
                   port=FLOOR_PORT)
    with Server(work, work.exe("tarnquill"), [work.stub, work.bin]) as srv, Nginx(work), floor:
        out = os.path.join(work.root, "upload.out")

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
        log(f"upload: {cfg.upload_runs} runs each side")
        ts, tn, tr, td = side_by_side(cfg.upload_runs, {
            "server": served,
            "nginx": reference(f"http://127.0.0.1:{NGINX_PORT}/upload", form),
            "beast-parser": reference(f"http://127.0.0.1:{FLOOR_PORT}/upload-raw", raw),
            "beast-socket": reference(f"http://127.0.0.1:{FLOOR_PORT}/upload-direct", raw),
        }, warmup=cfg.warmup)
    peaks = peaks[-cfg.upload_runs:]
    size = os.path.getsize(big)
    results.append(dict(
        section="upload", runs=cfg.upload_runs, size=size,
        served_tp=size / median(ts), nginx_tp=size / median(tn),
        ratio=median([n / s for s, n in zip(ts, tn)]),
        ratio_min=min(n / s for s, n in zip(ts, tn)),
        raw_tp=size / median(tr), raw_ratio=median([n / r for r, n in zip(tr, tn)]),
        direct_tp=size / median(td), direct_ratio=median([n / d for d, n in zip(td, tn)]),
        peak_above_idle=max(p for p, _ in peaks), idle=median([i for _, i in peaks]),
        output_bytes=output_bytes))


def bench_download(work, cfg, results):
    """A small upload whose conversion (the stub) writes `download_bytes`: the
    server's peak memory while it sends that file back."""
    small = os.path.join(work.root, "small.mp4")
    make_random_file(small, MiB)
    install_stub(work, f"output=fill\noutput_bytes={cfg.download_bytes}\n")
    times, peaks, idles = [], [], []
    with Server(work, work.exe("tarnquill"), [work.stub, work.bin]) as srv:
        log(f"download {cfg.download_bytes // MiB} MiB: {cfg.download_runs} runs")
        idle = srv.status()["VmRSS"]  # what an earlier run left resident counts too
        for _ in range(cfg.download_runs):
            srv.reset_peak()
            sizes = []
            dt, code, ctype = curl_post(f"http://127.0.0.1:{PORT}/api/convert", small,
                                        os.devnull, sizes=sizes)
            if code != 200 or sizes[0] != cfg.download_bytes:
                raise BenchError(f"download answered {code} {ctype}, {sizes[0]} bytes")
            peaks.append(srv.status()["VmHWM"] - idle)
            idles.append(idle)
            times.append(dt)
            log(f"  {dt:.3f} s, peak {peaks[-1] / MiB:.1f} MiB above idle")
    results.append(dict(section="download", runs=cfg.download_runs, size=cfg.download_bytes,
                        time=median(times), peak_above_idle=max(peaks), idle=median(idles)))


def bench_footprint(work, cfg, results):
    for name in ("tarnquill-app", "tarnquill", "bench/bench_floor_server"):
        starts, rss, anon = [], [], []
        log(f"footprint {name}: {cfg.footprint_runs} starts")
        for _ in range(cfg.footprint_runs):
            srv = Server(work, work.exe(name), [work.bin])
            try:
                t_start = time.perf_counter()
                starts.append(srv.start())
                # Idle: after the packaged mode's browser task has run.
                wait = cfg.idle_wait if name == "tarnquill-app" else 0.5
                time.sleep(max(0.0, wait - (time.perf_counter() - t_start)))
                st = srv.status()
                rss.append(st["VmRSS"])
                anon.append(st.get("RssAnon", 0))
            finally:
                srv.stop()
        results.append(dict(section="footprint", exe=os.path.basename(name),
                            runs=cfg.footprint_runs, start=median(starts),
                            start_max=max(starts), rss=median(rss), anon=median(anon)))


# ---------------------------------------------------------------- raw clients

def form_request(file_bytes, fields=(("output_format", "mp4"),), filename="clip.mp4"):
    """A POST /api/convert of a form with a file part of `file_bytes` bytes:
    returns (head, the bytes before the file's content, the bytes after it)."""
    boundary = "----tarnquill-bench-" + os.urandom(6).hex()
    before = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
              f"filename=\"{filename}\"\r\nContent-Type: video/mp4\r\n\r\n").encode()
    after = b"\r\n"
    for name, value in fields:
        after += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                  f"{value}\r\n").encode()
    after += f"--{boundary}--\r\n".encode()
    head = (f"POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {len(before) + file_bytes + len(after)}\r\n\r\n").encode()
    return head, before, after


def read_status(sock, first, limit):
    """The status code of a reply whose first bytes are `first`; None when the
    status line does not come within `limit` seconds."""
    data = first
    sock.settimeout(limit)
    try:
        while b"\r\n" not in data:
            more = sock.recv(4096)
            if not more:
                break
            data += more
    except OSError:
        pass
    parts = data.split(b"\r\n", 1)[0].split()
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def post_until_reply(file_bytes, limit):
    """Sends the head of a conversion request, then streams its body (zeros in
    the file part) until the first byte of the reply arrives. Returns the
    seconds from the head to that byte (None: no reply within `limit`), the
    body bytes handed to the socket by then, and the reply's status."""
    head, before, after = form_request(file_bytes)
    chunk = bytes(64 * 1024)
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=limit)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent = [0]
    stop = threading.Event()

    def feed():
        try:
            sock.sendall(before)
            sent[0] += len(before)
            left = file_bytes
            while left > 0 and not stop.is_set():
                n = sock.send(chunk[:min(left, len(chunk))])
                left -= n
                sent[0] += n
            if not stop.is_set():
                sock.sendall(after)
                sent[0] += len(after)
        except OSError:
            pass  # the server closed the connection

    feeder = threading.Thread(target=feed, daemon=True)
    t0 = time.perf_counter()
    sock.sendall(head)
    feeder.start()
    seconds, status, sent_then = None, None, sent[0]
    try:
        first = sock.recv(1)
        if first:
            seconds, sent_then = time.perf_counter() - t0, sent[0]
            stop.set()
            status = read_status(sock, first, 2.0)
    except OSError:
        pass
    stop.set()
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    feeder.join()
    sock.close()
    return seconds, (sent_then if seconds is not None else sent[0]), status


def small_post(timeout=10):
    """A conversion request with a 1 KiB file; returns its status (None when
    none came)."""
    head, before, after = form_request(1024)
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as sock:
        try:
            sock.sendall(head + before + bytes(1024) + after)
            return read_status(sock, b"", timeout)
        except OSError:
            return None


def stub_alive(work, pid):
    """Whether the stub process `pid` (a descendant of the benchmark's server)
    still runs; a zombie has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z" and os.path.realpath(f"/proc/{pid}/exe").startswith(work.stub)
    except OSError:
        return False


def wait_for_pid_file(path, limit=15.0):
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < limit:
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return int(text)
        except (OSError, ValueError):
            pass
        time.sleep(0.002)
    raise BenchError("the stub did not start in time")


def end_stub(work, pid):
    """Ends the stub that the benchmark's server started, by its pid."""
    if stub_alive(work, pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def bench_busy(work, cfg, results):
    """While one conversion holds the gate (the stub sleeping), a second request
    with a large body behind its head: how soon the 429 comes, and how much of
    the body the client had sent by then."""
    pid_file = os.path.join(work.root, "stub.pid")
    small = os.path.join(work.root, "small.mp4")
    make_random_file(small, 64 * 1024)
    install_stub(work, f"sleep_ms={cfg.hold_ms}\npid_file={pid_file}\noutput=fill\n")
    if os.path.exists(pid_file):
        os.remove(pid_file)
    runs = []
    with Server(work, work.exe("tarnquill"), [work.stub, work.bin]):
        holder = subprocess.Popen(
            ["curl", "-sS", "-o", os.devnull, "-H", "Expect:", "-F", f"file=@{small}",
             f"http://127.0.0.1:{PORT}/api/convert"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = None
        try:
            pid = wait_for_pid_file(pid_file)
            log(f"busy: {cfg.busy_runs} requests of {cfg.busy_bytes // MiB} MiB "
                "while a conversion runs")
            for _ in range(cfg.busy_runs):
                seconds, sent, status = post_until_reply(cfg.busy_bytes, cfg.busy_limit)
                runs.append((seconds, sent, status))
                log(f"  status {status} after "
                    + (f"{seconds * 1000:.1f} ms" if seconds is not None else "no reply")
                    + f", {sent / MiB:.2f} MiB sent")
        finally:
            if pid is not None:
                end_stub(work, pid)
            try:
                holder.wait(30)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
    answered = [r for r in runs if r[0] is not None]
    results.append(dict(
        section="busy", runs=len(runs), size=cfg.busy_bytes, limit=cfg.busy_limit,
        answered=len(answered), statuses=sorted({r[2] for r in runs}, key=str),
        time=median([r[0] for r in answered]) if answered else None,
        time_max=max(r[0] for r in answered) if answered else None,
        sent_max=max(r[1] for r in runs) if runs else 0))


def open_slow_connections(count, limit=10.0):
    """`count` connections to the server, connected in parallel."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PORT))
        socks.append(s)
    poller = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLOUT)
    pending, connected = set(by_fd), []
    t0 = time.perf_counter()
    while pending and time.perf_counter() - t0 < limit:
        for fd, _ in poller.poll(100):
            if fd in pending:
                pending.discard(fd)
                poller.unregister(fd)
                if by_fd[fd].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected.append(by_fd[fd])
    for fd in pending:
        by_fd[fd].close()
    for s in socks:
        if s not in connected:
            s.close()
    return connected


class Dripper(threading.Thread):
    """Sends every connection the next byte of a request head that never ends,
    one byte each per `interval` seconds."""
    HEAD = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + b"".join(b"X-Slow-%05d: x\r\n" % i for i in range(20000)))

    def __init__(self, socks, interval):
        super().__init__(daemon=True)
        self.socks, self.interval = list(socks), interval
        self.stop_event = threading.Event()
        self.closed = set()  # connections that the server ended

    def run(self):
        pos = 0
        while not self.stop_event.is_set() and pos < len(self.HEAD):
            byte = self.HEAD[pos:pos + 1]
            for i, s in enumerate(self.socks):
                if i in self.closed:
                    continue
                try:
                    s.send(byte)
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed.add(i)
            pos += 1
            self.stop_event.wait(self.interval)

    def ended_by_server(self):
        """Connections that the server closed or answered."""
        ended = set(self.closed)
        for i, s in enumerate(self.socks):
            if i in ended:
                continue
            try:
                s.recv(1, socket.MSG_PEEK)
                ended.add(i)  # an answer, or the end of the stream
            except BlockingIOError:
                pass
            except OSError:
                ended.add(i)
        return len(ended)


def bench_slow(work, cfg, results):
    """GET / timed while many connections send their request heads a byte at
    a time."""
    with Server(work, work.exe("tarnquill"), [work.bin]):
        socks = open_slow_connections(cfg.slow_connections)
        log(f"slow heads: {len(socks)} of {cfg.slow_connections} connections open, "
            f"one byte each every {cfg.slow_interval} s")
        dripper = Dripper(socks, cfg.slow_interval)
        dripper.start()
        try:
            time.sleep(1.0)  # every connection has begun its head
            stop = threading.Event()
            sampler = Sampler("/", 0.01, stop, timeout=cfg.slow_timeout)
            sampler.start()
            time.sleep(cfg.slow_seconds)
            stop.set()
            sampler.join()
            ended = dripper.ended_by_server()
        finally:
            dripper.stop_event.set()
            dripper.join()
            for s in socks:
                s.close()
    results.append(dict(
        section="slow", connections=len(socks), wanted=cfg.slow_connections,
        interval=cfg.slow_interval, ended=ended, n=len(sampler.samples),
        errors=sampler.errors, timeout=cfg.slow_timeout,
        p50=percentile(sampler.samples, 50), p99=percentile(sampler.samples, 99),
        max=max(sampler.samples) if sampler.samples else float("nan")))


def progress_says_busy():
    """True or False from GET /api/progress's "busy", or None when the server
    has no such route."""
    try:
        status, body = http_get("/api/progress", timeout=5)
        value = json.loads(body).get("busy") if status == 200 else None
        return value if isinstance(value, bool) else None
    except (OSError, http.client.HTTPException, ValueError, AttributeError):
        return None


def bench_leave(work, cfg, results):
    """A client that closes its connection while its conversion runs: how soon
    the server ends ffmpeg and frees the gate."""
    pid_file = os.path.join(work.root, "stub.pid")
    hold = f"sleep_ms={cfg.hold_ms}\npid_file={pid_file}\noutput=fill\n"
    runs = []
    with Server(work, work.exe("tarnquill"), [work.stub, work.bin]):
        has_progress = progress_says_busy() is not None
        log(f"leave: {cfg.leave_runs} runs; the gate read from "
            + ("GET /api/progress" if has_progress else "new conversion requests"))

        # A progress read is cheap; a conversion request runs the probe.
        gate_interval = 0.002 if has_progress else 0.01

        def gate_free():
            if has_progress:
                return progress_says_busy() is False
            return small_post() == 200

        for _ in range(cfg.leave_runs):
            if os.path.exists(pid_file):
                os.remove(pid_file)
            install_stub(work, hold)
            head, before, after = form_request(64 * 1024)
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            sock.sendall(head + before + bytes(64 * 1024) + after)
            pid = wait_for_pid_file(pid_file)
            # Requests that find the gate free finish at once.
            install_stub(work, "output=fill\n")
            if not stub_alive(work, pid):
                raise BenchError("the stub ended before the client left")
            t0 = time.perf_counter()
            sock.close()
            pid_gone = gate_at = None
            next_gate_check = 0.0
            while time.perf_counter() - t0 < cfg.leave_limit and (pid_gone is None
                                                                  or gate_at is None):
                now = time.perf_counter() - t0
                if pid_gone is None and not stub_alive(work, pid):
                    pid_gone = now
                if gate_at is None and now >= next_gate_check:
                    if gate_free():
                        gate_at = time.perf_counter() - t0
                    next_gate_check = time.perf_counter() - t0 + gate_interval
                time.sleep(0.002)
            runs.append((pid_gone, gate_at))
            never = pid_gone is None and gate_at is None
            log("  ffmpeg ended " + (f"after {pid_gone * 1000:.1f} ms" if pid_gone is not None
                                     else f"not within {cfg.leave_limit:.0f} s")
                + ", gate free " + (f"after {gate_at * 1000:.1f} ms" if gate_at is not None
                                    else f"not within {cfg.leave_limit:.0f} s"))
            # A server that did not notice: its conversion ends here, by the stub's pid.
            end_stub(work, pid)
            t1 = time.perf_counter()
            while gate_at is None and not gate_free():
                if time.perf_counter() - t1 > 15:
                    raise BenchError("the gate stayed taken after the stub was ended")
                time.sleep(0.02)
            if never:
                break  # a server that does not notice will not in the next runs either
    results.append(dict(section="leave", runs=runs, limit=cfg.leave_limit,
                        hold=cfg.hold_ms / 1000, via_progress=has_progress))


class Sampler(threading.Thread):
    def __init__(self, path, interval, stop, timeout=30):
        super().__init__(daemon=True)
        self.path, self.interval, self.stop_event = path, interval, stop
        self.timeout = timeout
        self.samples, self.errors = [], 0

    def run(self):
        while not self.stop_event.is_set():
            t0 = time.perf_counter()
            try:
                status, _ = http_get(self.path, timeout=self.timeout)
                if status != 200:
                    self.errors += 1
            except (OSError, http.client.HTTPException):
                self.errors += 1
            t1 = time.perf_counter()
            self.samples.append(t1 - t0)
            self.stop_event.wait(max(0.0, self.interval - (t1 - t0)))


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


def bench_responsiveness(work, cfg, results):
    clip = ensure_clip(work, cfg)
    with Server(work, work.exe("tarnquill"), [work.bin]):
        log("responsiveness: idle")
        idle = sample_latency(cfg.idle_sample_seconds)
        log(f"responsiveness: during {cfg.busy_conversions} MP4 conversions")

        def convert():
            for _ in range(cfg.busy_conversions):
                server_convert(work, "mp4", clip)
        busy = sample_latency(convert)
    for state, samplers in (("idle", idle), ("converting", busy)):
        for s in samplers:
            results.append(dict(section="latency", state=state, path=s.path,
                                n=len(s.samples), errors=s.errors,
                                p50=percentile(s.samples, 50), p99=percentile(s.samples, 99),
                                max=max(s.samples) if s.samples else float("nan")))


# ---------------------------------------------------------------- reporting

def machine_description():
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True).stdout
            out = out or ""
            return out.strip().splitlines()[0] if out.strip() else "?"
        except OSError:
            return "?"
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = proc_status_meminfo()
    osname = "?"
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    osname = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    return [
        f"CPU: {cpu}, {os.cpu_count()} logical CPUs",
        f"Memory: {mem / GiB:.1f} GiB",
        f"OS: {osname}, kernel {platform.release()}",
        f"ffmpeg: {first_line(['ffmpeg', '-version'])}",
        f"nginx: {nginx.replace('nginx version: ', '')}",
        f"curl: {first_line(['curl', '--version'])}",
    ]


def proc_status_meminfo():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    return 0


def longest_inputs(results):
    """(format, seconds, clip seconds, description) of the conversions whose
    real-time factor gives the longest input that fits the one-hour limit."""
    out = {}
    for r in results:
        if r["section"] == "overhead":
            out[r["fmt"]] = (r["fmt"], r["served"], r["clip_seconds"],
                             f"{r['fmt'].upper()} through the server")
    for r in results:
        if r["section"] == "webm-speed":
            out.setdefault("webm", ("webm", r["served"], r["clip_seconds"],
                                    "WEBM through the server"))
            out["webm-original"] = ("webm", r["original"], r["clip_seconds"],
                                    "WEBM with the list before the speed settings")
    return [out[k] for k in ("mp4", "webm", "webm-original") if k in out]


def render(results, cfg, failures):
    def verdict(ok):
        if cfg.quick:
            return "not judged"
        return "met" if ok else "MISSED"

    rows = [("Measure", "Result", "Goal", "")]
    for r in results:
        if r["section"] == "overhead":
            rows.append((
                f"Overhead {r['fmt'].upper()} (POST /api/convert vs probe + ffmpeg), "
                f"median of {r['runs']}",
                f"ratio {r['ratio']:.3f} (max {r['ratio_max']:.3f}); "
                f"{r['served']:.2f} s vs {r['direct']:.2f} s",
                "<= 1.03", verdict(r["ratio"] <= 1.03)))
            rows.append((
                f"Overhead {r['fmt'].upper()} vs the conversion alone",
                f"ratio {r['ratio_alone']:.3f}; {r['served']:.2f} s vs {r['alone']:.2f} s",
                "", ""))
            rows.append((
                f"Overhead {r['fmt'].upper()} in CPU time (server and its children "
                f"vs probe + ffmpeg)",
                f"ratio {r['cpu_ratio']:.3f}; the server's own {r['own_cpu'] * 1000:.1f} ms "
                f"of {r['direct_cpu']:.1f} s", "", ""))
        elif r["section"] == "server-cost":
            shares = ", ".join(f"{r['cost'] / d * 100:.1f} % of the direct {f.upper()} run"
                               for f, d in r["direct"].items())
            rows.append((
                f"Conversion request with a copying stub as ffmpeg "
                f"({r['clip_bytes'] / MiB:.1f} MiB up and down), median of {r['runs']}",
                f"{r['cost'] * 1000:.1f} ms" + (f" = {shares}" if shares else ""), "", ""))
        elif r["section"] == "upload":
            rows.append((
                f"Upload {r['size'] / MiB:.0f} MiB, throughput vs nginx, median of {r['runs']}",
                f"ratio {r['ratio']:.3f} (min {r['ratio_min']:.3f}); "
                f"{r['served_tp'] / MiB:.0f} MiB/s vs {r['nginx_tp'] / MiB:.0f} MiB/s",
                ">= 1.0", verdict(r["ratio"] >= 1.0)))
            rows.append((
                "Upload peak memory (VmHWM) above idle, worst run",
                f"{r['peak_above_idle'] / MiB:.1f} MiB (idle {r['idle'] / MiB:.1f} MiB, "
                f"output {r['output_bytes'] // 1024} KiB)",
                "<= 32 MiB", verdict(r["peak_above_idle"] <= 32 * MiB)))
            rows.append((
                "Upload throughput of a bare Beast server, the body unparsed into a file "
                "through Beast's parser, vs nginx",
                f"ratio {r['raw_ratio']:.3f}; {r['raw_tp'] / MiB:.0f} MiB/s", "", ""))
            rows.append((
                "Upload throughput of a bare Beast server, the body read from the socket "
                "past the parser into a file, vs nginx",
                f"ratio {r['direct_ratio']:.3f}; {r['direct_tp'] / MiB:.0f} MiB/s", "", ""))
        elif r["section"] == "download":
            rows.append((
                f"Download {r['size'] / MiB:.0f} MiB (stub output), peak memory (VmHWM) "
                f"above idle, worst of {r['runs']}",
                f"{r['peak_above_idle'] / MiB:.1f} MiB (idle {r['idle'] / MiB:.1f} MiB); "
                f"{r['size'] / r['time'] / MiB:.0f} MiB/s", "<= 32 MiB",
                verdict(r["peak_above_idle"] <= 32 * MiB)))
        elif r["section"] == "busy":
            if r["time"] is None:
                result = f"no reply within {r['limit']:.0f} s in {r['runs']} runs"
                ok = False
            else:
                result = (f"{r['time'] * 1000:.1f} ms (max {r['time_max'] * 1000:.1f} ms), "
                          f"status {'/'.join(str(x) for x in r['statuses'])}"
                          + (f", {r['runs'] - r['answered']} unanswered"
                             if r["answered"] < r["runs"] else ""))
                ok = (r["time"] <= 0.050 and r["statuses"] == [429]
                      and r["answered"] == r["runs"])
            rows.append((
                f"429 while converting: request head to the reply's first byte, "
                f"{r['size'] / MiB:.0f} MiB body behind it, median of {r['runs']}",
                result, "<= 50 ms", verdict(ok)))
            rows.append((
                "429 while converting: body bytes the client had sent by then, worst run",
                f"{r['sent_max'] / MiB:.2f} MiB", "a few MiB", verdict(r["sent_max"] <= 8 * MiB)))
        elif r["section"] == "slow":
            rows.append((
                f"GET / latency while {r['connections']} connections send their heads a "
                f"byte every {r['interval']:.1f} s ({r['n']} requests"
                + (f", {r['errors']} failed or timed out at {r['timeout']:.0f} s"
                   if r["errors"] else "") + ")",
                f"p50 {r['p50'] * 1000:.1f} ms, p99 {r['p99'] * 1000:.1f} ms, "
                f"max {r['max'] * 1000:.1f} ms; {r['ended']} slow connections ended "
                f"by the server",
                "p99 <= 50 ms", verdict(r["p99"] <= 0.050 and not r["errors"]
                                        and r["connections"] == r["wanted"])))
        elif r["section"] == "leave":
            for k, what in ((0, "ffmpeg's process gone"),
                            (1, "gate free (" + ("GET /api/progress busy false)"
                                                 if r["via_progress"]
                                                 else "a new POST accepted)"))):
                got = [run[k] for run in r["runs"] if run[k] is not None]
                missing = len(r["runs"]) - len(got)
                if not got:
                    n = len(r["runs"])
                    result = f"never (not within {r['limit']:.0f} s; {n} run{'s' if n > 1 else ''})"
                else:
                    result = (f"median {median(got) * 1000:.1f} ms, worst {max(got) * 1000:.1f} ms"
                              + (f"; never within {r['limit']:.0f} s in {missing} runs"
                                 if missing else ""))
                rows.append((
                    f"Client leaves during a conversion (stub sleeping {r['hold']:.0f} s): "
                    f"close to {what}, {len(r['runs'])} runs", result, "", ""))
        elif r["section"] == "webm-speed":
            rows.append((
                f"WebM speed settings: server vs the list before them run directly, "
                f"wall time, median of {r['runs']} pairs",
                f"{r['speedup']:.2f}x faster; {r['served']:.1f} s vs {r['original']:.1f} s",
                ">= 2.5x", verdict(r["speedup"] >= 2.5)))
            rows.append((
                "WebM speed settings: CPU time (server and its children vs ffmpeg)",
                f"{r['served_cpu']:.1f} s vs {r['original_cpu']:.1f} s "
                f"({r['original_cpu'] / r['served_cpu']:.2f}x less)", "", ""))
            growth = r["served_size"] / r["original_size"] - 1
            rows.append((
                "WebM speed settings: output size",
                f"{r['served_size'] / MiB:.2f} MiB vs {r['original_size'] / MiB:.2f} MiB "
                f"({growth * 100:+.1f} %)", "<= +3 %", verdict(growth <= 0.03)))
            rows.append((
                "WebM speed settings: SSIM against the clip (ffmpeg's ssim filter, All)",
                f"{r['served_ssim']:.4f} vs {r['original_ssim']:.4f} "
                f"({r['served_ssim'] - r['original_ssim']:+.4f})",
                "within 0.001", verdict(r["original_ssim"] - r["served_ssim"] <= 0.001)))
        elif r["section"] == "footprint":
            goal = r["exe"] == "tarnquill-app"
            rows.append((
                f"{r['exe']}: idle resident memory (VmRSS), median of {r['runs']}",
                f"{r['rss'] / MiB:.2f} MiB (anonymous {r['anon'] / MiB:.2f} MiB)",
                "<= 6 MiB" if goal else "", verdict(r["rss"] <= 6 * MiB) if goal else ""))
            rows.append((
                f"{r['exe']}: exec to first answered GET /, median of {r['runs']}",
                f"{r['start'] * 1000:.1f} ms (max {r['start_max'] * 1000:.1f} ms)",
                "<= 50 ms" if goal else "", verdict(r["start"] <= 0.050) if goal else ""))
        elif r["section"] == "latency":
            goal = r["path"] == "/" and r["state"] == "converting"
            rows.append((
                f"GET {r['path']} latency, {r['state']} ({r['n']} requests"
                + (f", {r['errors']} failed" if r["errors"] else "") + ")",
                f"p50 {r['p50'] * 1000:.1f} ms, p99 {r['p99'] * 1000:.1f} ms, "
                f"max {r['max'] * 1000:.1f} ms",
                "p99 <= 20 ms" if goal else "", verdict(r["p99"] <= 0.020) if goal else ""))
    for fmt, seconds, clip_seconds, how in longest_inputs(results):
        speed = clip_seconds / seconds
        rows.append((
            f"Longest {cfg.clip_size} input within the 3600 s limit, {how} "
            f"(3600 s x {speed:.2f}, the real-time factor measured on the clip)",
            f"{3600 * speed / 60:.0f} min ({3600 * speed / 3600:.1f} h)", "", ""))
    for name, err in failures:
        rows.append((name, f"FAILED: {err}", "", ""))
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |" for row in rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def write_results(path, table, cfg, started, load_before, load_after, elapsed, commands):
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    lines = [
        "# Benchmark results",
        "",
        "Written by `bash bench/run.sh`; see bench/README.md for what each figure measures.",
        "",
        f"- Date: {started:%Y-%m-%d %H:%M} UTC",
        f"- Commit: {commit.stdout.strip() or '?'}",
    ]
    lines += [f"- {d}" for d in machine_description()]
    lines += [
        f"- Load average (1 min) before / after: {load_before:.2f} / {load_after:.2f}; "
        f"the machine is shared with other work, so ratios matter, not absolute times",
        f"- Clip: {cfg.clip_seconds} s at {cfg.clip_size}, 30 fps, H.264/AAC; "
        f"runs: MP4 {cfg.mp4_runs}, WebM {cfg.webm_runs}, WebM speed {cfg.speed_pairs} pairs, "
        f"upload {cfg.upload_runs}, download {cfg.download_runs}, start-up "
        f"{cfg.footprint_runs}; whole run {elapsed / 60:.1f} min",
    ]
    for fmt, cmd in commands.items():
        lines.append(f"- The server's {fmt.upper()} command line (run as is by the direct "
                     f"side): `{' '.join(direct_args(cmd, 'IN', 'OUT.' + fmt))}`")
    lines += ["", table, ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


SECTIONS = dict(footprint=bench_footprint, overhead=bench_overhead,
                webm_speed=bench_webm_speed, upload=bench_upload, download=bench_download,
                busy=bench_busy, slow=bench_slow, leave=bench_leave,
                latency=bench_responsiveness)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--quick", action="store_true",
                    help="tiny inputs and one run each: checks the harness, not the goals")
    ap.add_argument("--results", help="write the table and machine description here")
    ap.add_argument("--only", help="comma-separated sections: " + ",".join(SECTIONS))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--formats", default="mp4,webm", help="output formats of the overhead runs")
    ap.add_argument("--clip-seconds", type=int, dest="clip_override",
                    help="length of the clip (default 20; quick 2)")
    ap.add_argument("--runs", type=int, dest="runs_override",
                    help="runs per side of every comparison")
    cfg = ap.parse_args()
    if cfg.quick:
        cfg.clip_seconds, cfg.clip_size = 2, "320x240"
        cfg.mp4_runs = cfg.webm_runs = cfg.upload_runs = cfg.stub_runs = 1
        cfg.footprint_runs, cfg.upload_bytes, cfg.warmup = 1, 32 * MiB, False
        cfg.idle_sample_seconds, cfg.busy_conversions, cfg.idle_wait = 0.5, 2, 2.0
        cfg.speed_pairs, cfg.download_bytes, cfg.download_runs = 1, 32 * MiB, 1
        cfg.busy_runs, cfg.busy_bytes, cfg.busy_limit, cfg.hold_ms = 1, 32 * MiB, 10.0, 20000
        cfg.slow_connections, cfg.slow_interval, cfg.slow_seconds = 50, 0.2, 1.0
        cfg.slow_timeout, cfg.leave_runs, cfg.leave_limit = 2.0, 1, 2.0
    else:
        cfg.clip_seconds, cfg.clip_size = 20, "1280x720"
        cfg.mp4_runs, cfg.webm_runs, cfg.upload_runs, cfg.stub_runs = 15, 3, 5, 9
        cfg.footprint_runs, cfg.upload_bytes, cfg.warmup = 7, GiB, True
        cfg.idle_sample_seconds, cfg.busy_conversions, cfg.idle_wait = 3.0, 4, 2.5
        cfg.speed_pairs, cfg.download_bytes, cfg.download_runs = 2, GiB, 3
        cfg.busy_runs, cfg.busy_bytes, cfg.busy_limit, cfg.hold_ms = 5, GiB, 60.0, 60000
        cfg.slow_connections, cfg.slow_interval, cfg.slow_seconds = 500, 0.2, 10.0
        cfg.slow_timeout, cfg.leave_runs, cfg.leave_limit = 5.0, 5, 10.0
    if cfg.clip_override:
        cfg.clip_seconds = cfg.clip_override
    if cfg.runs_override:
        cfg.mp4_runs = cfg.webm_runs = cfg.upload_runs = cfg.runs_override
    cfg.build_dir = os.path.abspath(cfg.build_dir)
    sections = cfg.only.split(",") if cfg.only else list(SECTIONS)
    unknown = [name for name in sections if name not in SECTIONS]
    if unknown:
        ap.error("unknown sections: " + ", ".join(unknown))
    # Hundreds of connections at once, on both sides of them.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))

    started = datetime.datetime.utcnow()
    t0 = time.perf_counter()
    load_before = os.getloadavg()[0]
    root = tempfile.mkdtemp(prefix="tarnquill-bench-")
    work = Work(root, cfg.build_dir)
    results, failures = [], []
    try:
        for name in sections:
            try:
                SECTIONS[name](work, cfg, results)
            except (BenchError, subprocess.CalledProcessError, OSError, KeyError) as e:
                log(f"{name} failed: {e}")
                failures.append((name, str(e).splitlines()[0] if str(e) else repr(e)))
    finally:
        if cfg.keep:
            log(f"work directory kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    elapsed = time.perf_counter() - t0
    table = render(results, cfg, failures)
    print(table)
    if cfg.results:
        write_results(cfg.results, table, cfg, started, load_before, os.getloadavg()[0], elapsed,
                      work.commands)
        log(f"results written to {cfg.results}")
    log(f"done in {elapsed:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
