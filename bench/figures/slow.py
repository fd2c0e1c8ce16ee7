"""GET / timed while many connections send their request heads a byte at a time."""

import select
import socket
import threading
import time

from figures import figure
from harness import PORT, Sampler, log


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


@figure("slow", order=70)
def slow(h, quick):
    wanted = 50 if quick else 500
    interval = 0.2
    seconds = 1.0 if quick else 10.0
    timeout = 2.0 if quick else 5.0
    with h.server():
        socks = open_slow_connections(wanted)
        log(f"slow heads: {len(socks)} of {wanted} connections open, "
            f"one byte each every {interval} s")
        dripper = Dripper(socks, interval)
        dripper.start()
        try:
            time.sleep(1.0)  # every connection has begun its head
            stop = threading.Event()
            sampler = Sampler("/", 0.01, stop, timeout=timeout)
            sampler.start()
            time.sleep(seconds)
            stop.set()
            sampler.join()
            ended = dripper.ended_by_server()
        finally:
            dripper.stop_event.set()
            dripper.join()
            for s in socks:
                s.close()
    yield h.row(
        f"GET / latency while {len(socks)} connections send their heads a "
        f"byte every {interval:.1f} s ({len(sampler.samples)} requests"
        + (f", {sampler.errors} failed or timed out at {timeout:.0f} s"
           if sampler.errors else "") + ")",
        f"{sampler.summary()}; {ended} slow connections ended by the server",
        "p99 <= 50 ms", sampler.p99() <= 0.050 and not sampler.errors and len(socks) == wanted)
