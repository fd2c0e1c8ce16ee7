"""The 429 for a request with a large body while a conversion holds the gate."""

import os
import socket
import subprocess
import threading
import time

from figures import figure
from harness import (GiB, MiB, PORT, form_request, log, make_file, median, read_status,
                     wait_for_pid_file)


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


@figure("busy", order=60)
def busy(h, quick):
    """While one conversion holds the gate (the stub sleeping), a second request
    with a large body behind its head: how soon the 429 comes, and how much of
    the body the client had sent by then."""
    count = 1 if quick else 5
    size = 32 * MiB if quick else GiB
    limit = 10.0 if quick else 60.0
    hold_ms = 20000 if quick else 60000
    pid_file = os.path.join(h.root, "stub.pid")
    small = os.path.join(h.root, "small.mp4")
    make_file(small, 64 * 1024)
    h.install_stub(f"sleep_ms={hold_ms}\npid_file={pid_file}\noutput=fill\n")
    if os.path.exists(pid_file):
        os.remove(pid_file)
    runs = []
    with h.server(stub=True):
        holder = subprocess.Popen(
            ["curl", "-sS", "-o", os.devnull, "-H", "Expect:", "-F", f"file=@{small}",
             f"http://127.0.0.1:{PORT}/api/convert"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = None
        try:
            pid = wait_for_pid_file(pid_file)
            log(f"busy: {count} requests of {size // MiB} MiB while a conversion runs")
            for _ in range(count):
                seconds, sent, status = post_until_reply(size, limit)
                runs.append((seconds, sent, status))
                log(f"  status {status} after "
                    + (f"{seconds * 1000:.1f} ms" if seconds is not None else "no reply")
                    + f", {sent / MiB:.2f} MiB sent")
        finally:
            if pid is not None:
                h.end_stub(pid)
            try:
                holder.wait(30)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
    answered = [r for r in runs if r[0] is not None]
    statuses = sorted({r[2] for r in runs}, key=str)
    if not answered:
        result = f"no reply within {limit:.0f} s in {len(runs)} runs"
        ok = False
    else:
        time_median = median([r[0] for r in answered])
        result = (f"{time_median * 1000:.1f} ms "
                  f"(max {max(r[0] for r in answered) * 1000:.1f} ms), "
                  f"status {'/'.join(str(x) for x in statuses)}"
                  + (f", {len(runs) - len(answered)} unanswered"
                     if len(answered) < len(runs) else ""))
        ok = time_median <= 0.050 and statuses == [429] and len(answered) == len(runs)
    yield h.row(
        f"429 while converting: request head to the reply's first byte, "
        f"{size / MiB:.0f} MiB body behind it, median of {len(runs)}",
        result, "<= 50 ms", ok)
    sent_max = max(r[1] for r in runs) if runs else 0
    yield h.row(
        "429 while converting: body bytes the client had sent by then, worst run",
        f"{sent_max / MiB:.2f} MiB", "a few MiB", sent_max <= 8 * MiB)
