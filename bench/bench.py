#!/usr/bin/env python3
"""Benchmarks of the Tarnquill server, run by bench/run.sh inside its own network
namespace (the server binds the fixed port 5001).

Every comparison is measured side by side in the same run, its sides in a
rotating order, and every figure is a median of several runs: the machine is
shared, so ratios are the result, not absolute times. The figures are in
figures/ (one module per topic), the parts they share in harness.py.
"""

import argparse
import datetime
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import figures
from harness import (GiB, BenchError, Harness, cpu_ticks, direct_args, log, render_table,
                     steal_share)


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
    mem = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = int(line.split()[1]) * 1024
                break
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


def write_results(path, table, h, started, load_before, load_after, stolen, elapsed):
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    runs = ", ".join(f"{what} {n}" for what, n in h.run_counts)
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
        f"- CPU time taken by the host (steal) during the run: {stolen * 100:.1f} % of the "
        f"machine's; a virtual machine's CPUs run only part of the time while its host is busy",
        f"- Clip: {h.clip_seconds} s at {h.clip_size}, 30 fps, H.264/AAC; "
        f"runs: {runs}; whole run {elapsed / 60:.1f} min",
    ]
    for fmt, cmd in h.commands.items():
        lines.append(f"- The server's {fmt.upper()} command line (run as is by the direct "
                     f"side): `{' '.join(direct_args(cmd, 'IN', 'OUT.' + fmt))}`")
    lines += ["", table, ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    registered = figures.load()
    measured = [f for f in registered if not f.derived]
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--quick", action="store_true",
                    help="tiny inputs and one run each: checks the harness, not the goals")
    ap.add_argument("--studies", action="store_true",
                    help="run the one-off studies too: "
                    + ", ".join(f.name for f in measured if f.study)
                    + ", and the bare Beast server beside the footprint and the upload")
    ap.add_argument("--results", help="write the table and machine description here")
    ap.add_argument("--only", help="comma-separated figures: "
                    + ",".join(f.name for f in measured))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--formats", default="mp4,webm", help="output formats of the overhead runs")
    ap.add_argument("--clip-seconds", type=int,
                    help="length of the clip (default 20; quick 2)")
    ap.add_argument("--runs", type=int, help="runs per side of every comparison")
    args = ap.parse_args()
    if args.only:
        names = args.only.split(",")
        unknown = [n for n in names if n not in {f.name for f in measured}]
        if unknown:
            ap.error("unknown figures: " + ", ".join(unknown))
        chosen = [f for f in measured if f.name in names]
    else:
        chosen = [f for f in measured if args.studies or not f.study]
    chosen += [f for f in registered if f.derived]
    # Hundreds of connections at once, on both sides of them.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))

    started = datetime.datetime.utcnow()
    t0 = time.perf_counter()
    load_before = os.getloadavg()[0]
    ticks_before = cpu_ticks()
    root = tempfile.mkdtemp(prefix="tarnquill-bench-")
    h = Harness(root, os.path.abspath(args.build_dir), args.quick, args.studies,
                clip_seconds=args.clip_seconds, formats=args.formats, runs=args.runs)
    rows, failures = [], []
    try:
        for f in chosen:
            try:
                # A figure that fails keeps the rows it yielded before.
                for row in f.function(h, args.quick):
                    rows.append(row)
            except (BenchError, subprocess.CalledProcessError, OSError, KeyError) as e:
                log(f"{f.name} failed: {e}")
                failures.append((f.name, str(e).splitlines()[0] if str(e) else repr(e)))
    finally:
        if args.keep:
            log(f"work directory kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    elapsed = time.perf_counter() - t0
    table = render_table(rows + [(name, f"FAILED: {err}", "", "") for name, err in failures])
    print(table)
    if args.results:
        write_results(args.results, table, h, started, load_before, os.getloadavg()[0],
                      steal_share(ticks_before, cpu_ticks()), elapsed)
        log(f"results written to {args.results}")
    log(f"done in {elapsed:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
