"""A client that closes its connection while its conversion runs: how soon the
server ends ffmpeg and frees the gate."""

import http.client
import json
import os
import socket
import time

from figures import figure
from harness import (PORT, BenchError, form_request, http_get, log, median, read_status,
                     wait_for_pid_file)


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


def progress_says_busy():
    """True or False from GET /api/progress's "busy", or None when the server
    has no such route."""
    try:
        status, body = http_get("/api/progress", timeout=5)
        value = json.loads(body).get("busy") if status == 200 else None
        return value if isinstance(value, bool) else None
    except (OSError, http.client.HTTPException, ValueError, AttributeError):
        return None


@figure("leave", order=80)
def leave(h, quick):
    count = 1 if quick else 5
    limit = 2.0 if quick else 10.0
    hold_ms = 20000 if quick else 60000
    pid_file = os.path.join(h.root, "stub.pid")
    hold = f"sleep_ms={hold_ms}\npid_file={pid_file}\noutput=fill\n"
    runs = []
    with h.server(stub=True):
        has_progress = progress_says_busy() is not None
        log(f"leave: {count} runs; the gate read from "
            + ("GET /api/progress" if has_progress else "new conversion requests"))

        # A progress read is cheap; a conversion request runs the probe.
        gate_interval = 0.002 if has_progress else 0.01

        def gate_free():
            if has_progress:
                return progress_says_busy() is False
            return small_post() == 200

        for _ in range(count):
            if os.path.exists(pid_file):
                os.remove(pid_file)
            h.install_stub(hold)
            head, before, after = form_request(64 * 1024)
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            sock.sendall(head + before + bytes(64 * 1024) + after)
            pid = wait_for_pid_file(pid_file)
            # Requests that find the gate free finish at once.
            h.install_stub("output=fill\n")
            if not h.stub_alive(pid):
                raise BenchError("the stub ended before the client left")
            t0 = time.perf_counter()
            sock.close()
            pid_gone = gate_at = None
            next_gate_check = 0.0
            while time.perf_counter() - t0 < limit and (pid_gone is None or gate_at is None):
                now = time.perf_counter() - t0
                if pid_gone is None and not h.stub_alive(pid):
                    pid_gone = now
                if gate_at is None and now >= next_gate_check:
                    if gate_free():
                        gate_at = time.perf_counter() - t0
                    next_gate_check = time.perf_counter() - t0 + gate_interval
                time.sleep(0.002)
            runs.append((pid_gone, gate_at))
            never = pid_gone is None and gate_at is None
            log("  ffmpeg ended " + (f"after {pid_gone * 1000:.1f} ms" if pid_gone is not None
                                     else f"not within {limit:.0f} s")
                + ", gate free " + (f"after {gate_at * 1000:.1f} ms" if gate_at is not None
                                    else f"not within {limit:.0f} s"))
            # A server that did not notice: its conversion ends here, by the stub's pid.
            h.end_stub(pid)
            t1 = time.perf_counter()
            while gate_at is None and not gate_free():
                if time.perf_counter() - t1 > 15:
                    raise BenchError("the gate stayed taken after the stub was ended")
                time.sleep(0.02)
            if never:
                break  # a server that does not notice will not in the next runs either

    gate = "GET /api/progress busy false)" if has_progress else "a new POST accepted)"
    for k, what in ((0, "ffmpeg's process gone"), (1, "gate free (" + gate)):
        got = [run[k] for run in runs if run[k] is not None]
        missing = len(runs) - len(got)
        if not got:
            n = len(runs)
            result = f"never (not within {limit:.0f} s; {n} run{'s' if n > 1 else ''})"
        else:
            result = (f"median {median(got) * 1000:.1f} ms, worst {max(got) * 1000:.1f} ms"
                      + (f"; never within {limit:.0f} s in {missing} runs" if missing else ""))
        yield h.row(
            f"Client leaves during a conversion (stub sleeping {hold_ms / 1000:.0f} s): "
            f"close to {what}, {len(runs)} runs", result)
