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
import os
import platform
import resource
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

# The two conversion command lines that the server runs, given the options
# output_format=mp4|webm, quality=23, audio_bitrate=128 (the defaults).
SCALE = "scale=trunc(iw/2)*2:trunc(ih/2)*2"


def ffmpeg_args(fmt, src, dst):
    if fmt == "mp4":
        return ["ffmpeg", "-y", "-i", src, "-c:v", "libx264", "-preset", "medium",
                "-crf", "23", "-pix_fmt", "yuv420p", "-vf", SCALE, "-c:a", "aac",
                "-b:a", "128k", "-movflags", "+faststart", dst]
    return ["ffmpeg", "-y", "-i", src, "-c:v", "libvpx-vp9", "-crf", "35", "-b:v", "0",
            "-pix_fmt", "yuv420p", "-vf", SCALE, "-c:a", "libopus", "-b:a", "128k", dst]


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


def curl(url, out, body_args):
    """One POST with curl; returns (seconds, status, content type). Curl's
    process start is inside the time."""
    cmd = ["curl", "-sS", "--max-time", "1800", "-H", "Expect:", "-o", out,
           "-w", "%{http_code} %{content_type}"] + body_args + [url]
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        raise BenchError(f"curl failed ({r.returncode}): {r.stderr.strip()}")
    code, _, ctype = r.stdout.partition(" ")
    return dt, int(code), ctype


def curl_post(url, path, out, fields=()):
    """Posts `path` as the multipart field "file", with the given text fields."""
    args = ["-F", f"file=@{path};type=video/mp4"]
    for f in fields:
        args += ["-F", f]
    return curl(url, out, args)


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


def server_convert(work, fmt, src, srv=None, cpu=None):
    """One conversion through the server. With `srv` and `cpu`, appends the
    server's own CPU seconds and its children's (probe and ffmpeg) to `cpu`."""
    out = os.path.join(work.root, "served." + fmt)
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


def direct_convert(work, fmt, src):
    """The probe and then the conversion, as the server runs them; returns
    (total seconds, seconds of the conversion alone, CPU seconds of both)."""
    out = os.path.join(work.direct, "direct." + fmt)
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(["ffmpeg", "-version"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    t1 = time.perf_counter()
    r = subprocess.run(ffmpeg_args(fmt, src, out), stdin=subprocess.DEVNULL,
                       capture_output=True)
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
    clip = os.path.join(work.root, "clip.mp4")
    log(f"clip: {cfg.clip_seconds} s at {cfg.clip_size}")
    make_clip(clip, cfg.clip_seconds, cfg.clip_size)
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


def install_stub(work, conf):
    """The fake ffmpeg as "ffmpeg" in its own directory, configured by `conf`."""
    stub = os.path.join(work.stub, "ffmpeg")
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

        def served():
            idle = srv.status()["VmRSS"]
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
        ts, tn, tf, tr = side_by_side(cfg.upload_runs, {
            "server": served,
            "nginx": reference(f"http://127.0.0.1:{NGINX_PORT}/upload", form),
            "bare-form": reference(f"http://127.0.0.1:{FLOOR_PORT}/upload", form),
            "bare-raw": reference(f"http://127.0.0.1:{FLOOR_PORT}/upload-raw", raw),
        }, warmup=cfg.warmup)
    peaks = peaks[-cfg.upload_runs:]
    size = os.path.getsize(big)
    results.append(dict(
        section="upload", runs=cfg.upload_runs, size=size,
        served_tp=size / median(ts), nginx_tp=size / median(tn),
        ratio=median([n / s for s, n in zip(ts, tn)]),
        ratio_min=min(n / s for s, n in zip(ts, tn)),
        floor_tp=size / median(tf), floor_ratio=median([f / s for s, f in zip(ts, tf)]),
        raw_tp=size / median(tr), raw_ratio=median([n / r for r, n in zip(tr, tn)]),
        peak_above_idle=max(p for p, _ in peaks), idle=median([i for _, i in peaks]),
        output_bytes=output_bytes))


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


class Sampler(threading.Thread):
    def __init__(self, path, interval, stop):
        super().__init__(daemon=True)
        self.path, self.interval, self.stop_event = path, interval, stop
        self.samples, self.errors = [], 0

    def run(self):
        while not self.stop_event.is_set():
            t0 = time.perf_counter()
            try:
                status, _ = http_get(self.path, timeout=30)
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
    clip = os.path.join(work.root, "clip.mp4")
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
            limit = 32 * MiB + r["output_bytes"]
            rows.append((
                f"Upload {r['size'] / MiB:.0f} MiB, throughput vs nginx, median of {r['runs']}",
                f"ratio {r['ratio']:.3f} (min {r['ratio_min']:.3f}); "
                f"{r['served_tp'] / MiB:.0f} MiB/s vs {r['nginx_tp'] / MiB:.0f} MiB/s",
                ">= 1.0", verdict(r["ratio"] >= 1.0)))
            rows.append((
                "Upload peak memory (VmHWM) above idle, worst run",
                f"{r['peak_above_idle'] / MiB:.1f} MiB (idle {r['idle'] / MiB:.1f} MiB, "
                f"output {r['output_bytes'] // 1024} KiB)",
                "<= 32 MiB + output", verdict(r["peak_above_idle"] <= limit)))
            rows.append((
                "Upload throughput, server vs a bare server on the same HTTP library "
                "(its form parser, the file part into a file)",
                f"ratio {r['floor_ratio']:.3f}; {r['floor_tp'] / MiB:.0f} MiB/s", "", ""))
            rows.append((
                "Upload throughput, the same library reading the body unparsed into a file, "
                "vs nginx",
                f"ratio {r['raw_ratio']:.3f}; {r['raw_tp'] / MiB:.0f} MiB/s", "", ""))
        elif r["section"] == "footprint":
            goal = r["exe"] == "tarnquill-app"
            rows.append((
                f"{r['exe']}: idle resident memory (VmRSS), median of {r['runs']}",
                f"{r['rss'] / MiB:.2f} MiB (anonymous {r['anon'] / MiB:.2f} MiB)",
                "<= 8 MiB" if goal else "", verdict(r["rss"] <= 8 * MiB) if goal else ""))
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
    for name, err in failures:
        rows.append((name, f"FAILED: {err}", "", ""))
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |" for row in rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def write_results(path, table, cfg, started, load_before, load_after, elapsed):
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
        f"runs: MP4 {cfg.mp4_runs}, WebM {cfg.webm_runs}, upload {cfg.upload_runs}, "
        f"start-up {cfg.footprint_runs}; whole run {elapsed / 60:.1f} min",
        "",
        table,
        "",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--quick", action="store_true",
                    help="tiny inputs and one run each: checks the harness, not the goals")
    ap.add_argument("--results", help="write the table and machine description here")
    ap.add_argument("--only", help="comma-separated sections: footprint,overhead,upload,latency")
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
    else:
        cfg.clip_seconds, cfg.clip_size = 20, "1280x720"
        cfg.mp4_runs, cfg.webm_runs, cfg.upload_runs, cfg.stub_runs = 15, 3, 5, 9
        cfg.footprint_runs, cfg.upload_bytes, cfg.warmup = 7, GiB, True
        cfg.idle_sample_seconds, cfg.busy_conversions, cfg.idle_wait = 3.0, 4, 2.5
    if cfg.clip_override:
        cfg.clip_seconds = cfg.clip_override
    if cfg.runs_override:
        cfg.mp4_runs = cfg.webm_runs = cfg.upload_runs = cfg.runs_override
    cfg.build_dir = os.path.abspath(cfg.build_dir)
    sections = cfg.only.split(",") if cfg.only else ["footprint", "overhead", "upload", "latency"]

    started = datetime.datetime.utcnow()
    t0 = time.perf_counter()
    load_before = os.getloadavg()[0]
    root = tempfile.mkdtemp(prefix="tarnquill-bench-")
    work = Work(root, cfg.build_dir)
    results, failures = [], []
    steps = dict(footprint=bench_footprint, overhead=bench_overhead,
                 upload=bench_upload, latency=bench_responsiveness)
    try:
        for name in sections:
            if name == "latency" and not os.path.exists(os.path.join(root, "clip.mp4")):
                make_clip(os.path.join(root, "clip.mp4"), cfg.clip_seconds, cfg.clip_size)
            try:
                steps[name](work, cfg, results)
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
        write_results(cfg.results, table, cfg, started, load_before, os.getloadavg()[0], elapsed)
        log(f"results written to {cfg.results}")
    log(f"done in {elapsed:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
