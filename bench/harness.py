"""The shared parts of the benchmarks: the server under test, nginx, curl, the
stub as ffmpeg, samplers of memory, CPU and latency, and the rows of the table.
bench/run.sh has already moved the run into a network namespace of its own (the
server binds the fixed port 5001). The figures themselves live in figures/."""

import http.client
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

PORT = 5001
NGINX_PORT = 8089
FLOOR_PORT = 5002
MiB = 1024 * 1024
GiB = 1024 * MiB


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


# ---------------------------------------------------------------- memory and CPU

def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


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


# ---------------------------------------------------------------- processes

def cpu_fields():
    """The whole machine's CPU ticks so far, from /proc/stat's first line:
    user, nice, system, idle, iowait, irq, softirq, steal."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]
    return fields + [0] * (8 - len(fields))


def cpu_ticks():
    """(ticks stolen by the host, all ticks) of the whole machine so far: on a
    virtual machine whose host is busy, the guest's CPUs run only part of the
    time, and every wall time grows with the share taken."""
    fields = cpu_fields()
    return fields[7], sum(fields)


def steal_share(before, after):
    """The share of the machine's CPU time the host took between two
    cpu_ticks() samples."""
    return (after[0] - before[0]) / max(1, after[1] - before[1])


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
    """A server executable started by the benchmark, stopped by its pid."""

    def __init__(self, h, exe, path_dirs, args=(), port=PORT):
        self.exe, self.args, self.port = exe, list(args), port
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join(path_dirs + [env.get("PATH", "/usr/bin:/bin")])
        env["TMPDIR"] = h.tmp
        self.env = env
        self.cwd = h.root
        self.log_path = os.path.join(h.root, "server.log")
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


def wait_for_port(proc, port, limit, failure, pause=0.01):
    """Waits until something accepts connections on 127.0.0.1:`port`; raises
    BenchError(`failure`) when `proc` ends or `limit` seconds pass first."""
    t0 = time.perf_counter()
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if proc.poll() is not None or time.perf_counter() - t0 > limit:
                raise BenchError(failure)
            time.sleep(pause)


class Nginx:
    """nginx on 127.0.0.1:`port`, its files in the run's directory `name`:
    `http` and `server` are the directives of its http and server blocks that
    say what it does, `head` those before them (modules), `body` where it
    keeps request bodies (by default in its own directory)."""

    def __init__(self, h, name, port, http=(), server=(), head=(), body=None):
        self.dir = os.path.join(h.root, name)
        self.port = port
        os.makedirs(self.dir, exist_ok=True)
        body = body or os.path.join(self.dir, "body")
        conf = "\n".join(head) + f"""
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
""" + "".join(f"    {d}\n" for d in http) + f"""    server {{
        listen 127.0.0.1:{port};
""" + "".join(f"        {d}\n" for d in server) + """    }
}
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
        wait_for_port(self.proc, self.port, 10, "nginx did not start: see " + self.dir)
        return self

    def __exit__(self, *exc):
        stop_process(self.proc, 10)


# ---------------------------------------------------------------- clients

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


class Sampler(threading.Thread):
    """Times GET `path` on fresh connections every `interval` seconds until
    `stop` is set; a request that fails or takes over `timeout` counts as an
    error, at the time it took."""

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

    def summary(self):
        """p50, p99 and max of the samples, in milliseconds, as the table words them."""
        top = max(self.samples) if self.samples else float("nan")
        return (f"p50 {percentile(self.samples, 50) * 1000:.1f} ms, "
                f"p99 {percentile(self.samples, 99) * 1000:.1f} ms, max {top * 1000:.1f} ms")

    def p99(self):
        return percentile(self.samples, 99)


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


# ---------------------------------------------------------------- inputs

def make_clip(path, seconds, size):
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "128k", "-shortest", path], check=True)


def make_file(path, size, byte=None):
    """A file of `size` random bytes, or of copies of `byte`."""
    chunk = 8 * MiB
    piece = None if byte is None else byte * chunk
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n) if piece is None else piece[:n])
            left -= n


def direct_args(server_cmd, src, dst):
    """The server's own command line (as the stub recorded it) with ffmpeg by
    name, the input `src` and the output `dst`."""
    cmd = ["ffmpeg"] + server_cmd[1:]
    cmd[cmd.index("-i") + 1] = src
    cmd[-1] = dst
    return cmd


# ---------------------------------------------------------------- the harness

class Harness:
    """What every figure is given: the run's work directory, the builds, the
    clip, the stub, the servers, and the judging of goals.

    `shared` carries figures' results that a later (derived) figure reads;
    `run_counts` lists (what, how many) for the header of RESULTS.md."""

    def __init__(self, root, build_dir, quick, studies, clip_seconds=None, formats="mp4,webm",
                 runs=None):
        self.root = root
        self.tmp = os.path.join(root, "tmp")
        self.direct = os.path.join(root, "direct")
        self.bin = os.path.join(root, "bin")
        self.stub_dir = os.path.join(root, "stub")
        for d in (self.tmp, self.direct, self.bin, self.stub_dir):
            os.makedirs(d, exist_ok=True)
        self.build = build_dir
        self.quick, self.studies = quick, studies
        self.clip_seconds = clip_seconds or (2 if quick else 20)
        self.clip_size = "320x240" if quick else "1280x720"
        self.formats = formats.split(",")
        self._runs = runs
        self.commands = {}  # format -> the server's ffmpeg command line
        self.shared = {}
        self.run_counts = []
        # Packaged mode opens a browser: a no-op opener comes first on PATH.
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(opener, 0o755)

    # -- the table

    def verdict(self, ok):
        if self.quick:
            return "not judged"
        return "met" if ok else "MISSED"

    def row(self, measure, result, goal="", ok=None):
        """One row of the table; `ok` (with a goal) is judged, except in the quick mode."""
        return (measure, result, goal, "" if ok is None else self.verdict(ok))

    def runs(self, n):
        """The runs per side of a comparison: `n`, unless --runs says otherwise."""
        return self._runs or n

    def count_runs(self, what, text):
        self.run_counts.append((what, str(text)))

    # -- programs

    def exe(self, name):
        return os.path.join(self.build, name)

    def server(self, name="tarnquill", stub=False, args=(), port=PORT):
        """The build's `name`, with the stub first on its PATH when `stub`."""
        dirs = [self.stub_dir, self.bin] if stub else [self.bin]
        return Server(self, self.exe(name), dirs, args=args, port=port)

    def nginx(self):
        """nginx on 127.0.0.1:NGINX_PORT, reading every request body into a
        file (in the server's temporary directory) and answering "ok"."""
        return Nginx(
            self, "nginx", NGINX_PORT,
            head=["load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;"],
            body=os.path.join(self.tmp, "nginx-body"),
            http=["client_max_body_size 0;",
                  "# The whole request body goes into a file, deleted once the request ends.",
                  "client_body_in_file_only clean;"],
            server=["location / {", "    echo_read_request_body;", '    echo "ok";', "}"])

    def install_stub(self, conf):
        """The fake ffmpeg as "ffmpeg" in its own directory, configured by `conf`."""
        stub = os.path.join(self.stub_dir, "ffmpeg")
        if not os.path.exists(stub):  # copied once: a stub may still be running
            shutil.copy(os.path.join(self.build, "tests", "fake_ffmpeg"), stub)
        with open(stub + ".conf", "w") as f:
            f.write(conf)

    def stub_alive(self, pid):
        """Whether the stub process `pid` (a descendant of the benchmark's server)
        still runs; a zombie has ended."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            return state != "Z" and os.path.realpath(f"/proc/{pid}/exe").startswith(self.stub_dir)
        except OSError:
            return False

    def end_stub(self, pid):
        """Ends the stub that the benchmark's server started, by its pid."""
        if self.stub_alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    # -- the clip and conversions

    def clip(self):
        """The clip (made once), and the server's command lines captured for it."""
        clip = os.path.join(self.root, "clip.mp4")
        if not os.path.exists(clip):
            log(f"clip: {self.clip_seconds} s at {self.clip_size}")
            make_clip(clip, self.clip_seconds, self.clip_size)
        if not self.commands:
            self._capture_commands(clip)
        return clip

    def _capture_commands(self, clip):
        """The ffmpeg command lines that the server runs, as the stub records them
        (argv NUL-separated, argv[0] first), for the direct runs to repeat exactly."""
        args_file = os.path.join(self.root, "args")
        self.install_stub(f"args_file={args_file}\noutput=fill\n")
        with self.server(stub=True):
            for fmt in ("mp4", "webm"):
                self.convert(fmt, clip)
                with open(args_file, "rb") as f:
                    self.commands[fmt] = f.read().decode().split("\0")[:-1]
                log(f"{fmt} command line: " + " ".join(self.commands[fmt][1:]))

    def convert(self, fmt, src, srv=None, cpu=None, out=None):
        """One conversion through the server; returns its seconds. With `srv` and
        `cpu`, appends the server's own CPU seconds and its children's (probe and
        ffmpeg) to `cpu`."""
        out = out or os.path.join(self.root, "served." + fmt)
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

    def direct_convert(self, fmt, src, args=None, probe=True, out=None):
        """The probe and then the conversion, as the server runs them (or `args`
        instead of the server's command line, and no probe); returns (total seconds,
        seconds of the conversion alone, CPU seconds of both)."""
        out = out or os.path.join(self.direct, "direct." + fmt)
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        if probe:
            subprocess.run(["ffmpeg", "-version"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
        t1 = time.perf_counter()
        cmd = args(src, out) if args else direct_args(self.commands[fmt], src, out)
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        t2 = time.perf_counter()
        if r.returncode != 0:
            raise BenchError("ffmpeg failed: " + r.stderr.decode(errors="replace")[-500:])
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = ru1.ru_utime + ru1.ru_stime - ru0.ru_utime - ru0.ru_stime
        return t2 - t0, t2 - t1, cpu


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


def render_table(rows):
    """The rows (measure, result, goal, verdict) as a Markdown table."""
    rows = [("Measure", "Result", "Goal", "")] + list(rows)
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |" for row in rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)
