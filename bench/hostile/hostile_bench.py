#!/usr/bin/python3
"""Many hostile local clients at once against a built sondehost (an optimised build for figures that mean
something), loopback only. Run by hand:

    /usr/bin/python3 bench/hostile/hostile_bench.py path/to/sondehost [flood|close|heads|dead|dead-zeros|
        silent|announced|waiting|waiting-nodevices|replies|bodies|bodies-trickle|bodies-announced|
        bodies-announced-byte|connflood|churn ...]

Scenarios (all of them, in this order, when none is named):

- "flood": FLOODERS (150) WebSocket clients send 1,048,000-byte "set_zel_kz" commands as fast as TCP takes
  them and read what comes back (a flooder the service closes connects again), beside one normal reader,
  for FLOOD_SECONDS (30), with 100 simulated devices. Prints the service's peak resident memory, the
  reader's frames per second and lag (receive time minus the event's timestamp), how long a new WebSocket
  handshake takes (one every 2 s, given 10 s), and how long SIGTERM takes during the flood.
- "close": one client floods the same way while reading about 2 MB/s, so that the service closes it; it
  ignores the close frame and goes on sending. Prints the close code and the time from the close frame to
  the end of the connection (given CLOSE_WAIT, 60 s), with 10 simulated devices.
- "heads": HEADS (4,300) connections each send a request line and then one header byte every 5 s (one the
  service closes comes back a second later), beside a normal client that GETs /3.8.1/devices/usb every
  2 s on a new connection, for HEADS_SECONDS (60), with the two default devices. Prints the share of the
  normal client's GETs answered within 2 s.
- "dead", "dead-zeros": dead letters. DEAD (90) WebSocket connections at a time each send one command of
  about 1 MiB, wait 50 ms and reset the connection, and a new one takes its place, for DEAD_SECONDS (20),
  with the two default devices: "dead" sends the 1,048,000-byte "set_zel_kz" command, "dead-zeros" one as
  long whose payload is an array of zeros, slow to parse. Prints the service's resident memory before, at
  its peak (sampled every 50 ms, and VmHWM) and after the attack, and how long it takes to come back within
  10 MiB of before (watched for DEAD_AFTER, 30 s). Meanwhile a new client every second asks a command
  answered at once ("set_zel_kz" for an unknown serial); prints how many had their answer within 5 s of
  connecting, and the slowest, during and after the attack.
- "silent": clients silent after the service's close frame, never closing. (a) One sends a text frame of
  invalid UTF-8 (1007), one a frame header announcing 2 MiB (1009). (b) At the same time SILENT (40) each
  send a text-frame header announcing 1 MiB and a few payload bytes, so that the service closes some for
  the shared budget (1008), for SILENT_SECONDS (60), beside a new client every second asking the command
  of "dead" (given 100 s). Prints the close codes, the time from each close frame to the end of its
  connection (given SILENT_WAIT, 70 s), and how many commands were answered within 5 s.
- "announced": ANNOUNCED (3,900) WebSocket connections (each given 30 s for its handshake) each send a
  text-frame header announcing 1 MiB and one byte of invalid UTF-8, then nothing, held until
  ANNOUNCED_SECONDS (60) after the first 10 s. Prints the service's peak resident memory, how long the
  handshakes took and the close codes it sent.
- "waiting", "waiting-nodevices": WAITING (32) WebSocket connections each send a text-frame header announcing
  1 MiB (the last one 1 MiB - 40 bytes, so that together they fill the shared budget but for 40 bytes) and
  one payload byte, then neither read nor send nor close. Meanwhile, for WAITING_SECONDS (40), a new client
  every 2 s takes its greeting, sends the command of "dead" and waits 30 s for the answer; "waiting" with
  the two default devices, "waiting-nodevices" with none, so that no event comes to move the budget. Prints
  how many were answered within 5 s of the command, the median and the slowest.
- "replies": REPLIERS (6) WebSocket clients with a 4 KiB receive buffer each send 7 "set_zel_kz" commands
  for an unknown serial of 500,000 characters (each answered with an error of about 1 MB), never read, and
  reset and connect again every 6 s, for REPLIES_SECONDS (40), with the two default devices, beside a new
  client every second asking the command of "dead" (given 30 s). Prints how many were answered within 5 s,
  the median and the slowest.
- "bodies": BODIES (2,000) connections each send a POST head announcing a 1 MiB body and all of the body
  but 10 bytes, then one byte every 8 s, for BODIES_SECONDS (60). Prints the service's peak resident memory
  and how many connections it closed, how long after their first byte.
- "bodies-trickle": BODY_TRICKLERS (4,300) connections each send a whole POST head announcing a
  100,000-byte body, then one body byte every 5 s (one the service closes comes back a second later),
  beside the normal client of "heads", for BODY_TRICKLE_SECONDS (60). Prints the share of its GETs
  answered within 2 s.
- "bodies-announced", "bodies-announced-byte": BODIES_ANNOUNCED (40) connections each send a POST head
  announcing a 1 MiB body and then nothing ("-byte": one body byte), each opened again at once when the
  service closes it, for BODIES_ANNOUNCED_SECONDS (60), with the two default devices, beside a new client
  every second sending a POST with a 300-byte body (given 30 s). Prints how many of these were answered
  within 5 s, the median and the slowest, and how many attackers the service closed, how long after their
  first byte.
- "connflood": CONNFLOOD_RATE (780) new WebSocket connections a second that neither read nor send after
  the handshake, at most CONNFLOOD_OPEN (3,900) open at once (the oldest is closed first), for
  CONNFLOOD_SECONDS (40), beside one normal reader, with CONNFLOOD_DEVICES (100) simulated devices. Prints
  whether the reader was closed, its frames per second and lag, the service's peak resident memory and
  how long the handshakes took.
- "churn": CHURN_HTTP (20,000) GETs of /3.8.1/devices/usb, each on its own connection, then CHURN_WS
  (100,000) WebSocket clients one after another (PROCESSES at once), each sending a close frame at once
  and waiting for the service's. Prints the service's resident memory after each phase (and 5 s of rest)
  and what the WebSocket clients left behind beyond the HTTP phase, per client.

Client processes: PROCESSES (6). A scenario ends its attack early when the service's resident memory
passes RSS_LIMIT_MIB (8192), and says so. The service gets a descriptor limit of 20,000, so its connection
cap is 4,096.
"""

import base64
import collections
import contextlib
import encodings.idna  # noqa: F401 (before any fork: a child forked while a thread loads it lacks the codec)
import errno
import math
import os
import resource
import selectors
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import multiprocessing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ws"))
from ws_bench import start_service  # noqa: E402
from ws_pressure import PATH, STAMP, TAIL, drain_in_background, epoch, frames, rss_mib  # noqa: E402

FLOODERS = int(os.environ.get("FLOODERS", 150))
FLOOD_SECONDS = float(os.environ.get("FLOOD_SECONDS", 30))
CLOSE_WAIT = float(os.environ.get("CLOSE_WAIT", 60))
HEADS = int(os.environ.get("HEADS", 4300))
HEADS_SECONDS = float(os.environ.get("HEADS_SECONDS", 60))
PROCESSES = int(os.environ.get("PROCESSES", 6))
DEAD = int(os.environ.get("DEAD", 90))
DEAD_SECONDS = float(os.environ.get("DEAD_SECONDS", 20))
DEAD_AFTER = float(os.environ.get("DEAD_AFTER", 30))
SILENT = int(os.environ.get("SILENT", 40))
SILENT_SECONDS = float(os.environ.get("SILENT_SECONDS", 60))
SILENT_WAIT = float(os.environ.get("SILENT_WAIT", 70))
ANNOUNCED = int(os.environ.get("ANNOUNCED", 3900))
ANNOUNCED_SECONDS = float(os.environ.get("ANNOUNCED_SECONDS", 60))
BODIES = int(os.environ.get("BODIES", 2000))
BODIES_SECONDS = float(os.environ.get("BODIES_SECONDS", 60))
BODY_TRICKLERS = int(os.environ.get("BODY_TRICKLERS", 4300))
BODY_TRICKLE_SECONDS = float(os.environ.get("BODY_TRICKLE_SECONDS", 60))
CONNFLOOD_RATE = float(os.environ.get("CONNFLOOD_RATE", 780))
CONNFLOOD_OPEN = int(os.environ.get("CONNFLOOD_OPEN", 3900))
CONNFLOOD_SECONDS = float(os.environ.get("CONNFLOOD_SECONDS", 40))
CONNFLOOD_DEVICES = int(os.environ.get("CONNFLOOD_DEVICES", 100))
WAITING = int(os.environ.get("WAITING", 32))
WAITING_SECONDS = float(os.environ.get("WAITING_SECONDS", 40))
REPLIERS = int(os.environ.get("REPLIERS", 6))
REPLIES_SECONDS = float(os.environ.get("REPLIES_SECONDS", 40))
BODIES_ANNOUNCED = int(os.environ.get("BODIES_ANNOUNCED", 40))
BODIES_ANNOUNCED_SECONDS = float(os.environ.get("BODIES_ANNOUNCED_SECONDS", 60))
CHURN_HTTP = int(os.environ.get("CHURN_HTTP", 20000))
CHURN_WS = int(os.environ.get("CHURN_WS", 100000))
RSS_LIMIT_MIB = float(os.environ.get("RSS_LIMIT_MIB", 8192))
GET = b"GET /3.8.1/devices/usb HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
POST = b"POST /3.8.1/add_mqtt_clients HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
# Refused at once (400) for what it holds, with nothing changed.
SMALL_BODY = b'{"note":"' + b"x" * 280 + b'"}'
SMALL_POST = POST % len(SMALL_BODY) + SMALL_BODY
# A command the "ws thread" answers at once, without a device.
PROBE_REPLY = b"unable to find serial(NOPE)"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def service_limits():
    """Run in the service's process before exec: the descriptor limit that sets its cap."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))


def handshake():
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def upgrade(port, timeout=10, receive_buffer=0):
    """A WebSocket connection and the bytes after its 101 head; raises when no 101 came in time. A
    `receive_buffer` is set before connecting, where it bounds the window the service may fill."""
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    try:
        sock.connect(("127.0.0.1", port))
    except OSError:
        sock.close()
        raise
    sock.sendall(handshake())
    head = b""
    deadline = time.time() + timeout
    while b"\r\n\r\n" not in head:
        sock.settimeout(max(0.01, deadline - time.time()))
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("closed during the handshake")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise OSError(head.split(b"\r\n")[0].decode(errors="replace"))
    sock.settimeout(None)
    return sock, head[head.index(b"\r\n\r\n") + 4:]


def frame_head(length, opcode=0x1):
    """The head of a final client frame of `length` bytes, masked with a zero key (the payload goes as is)."""
    if length < 126:
        return struct.pack("!BB", 0x80 | opcode, 0x80 | length) + b"\0\0\0\0"
    if length < 1 << 16:
        return struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length) + b"\0\0\0\0"
    return struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length) + b"\0\0\0\0"


def masked(payload, opcode=0x1):
    return frame_head(len(payload), opcode) + payload


def command_frame():
    """A masked (with a zero key) 1,048,000-byte set_zel_kz command."""
    head = b'{"command":"set_zel_kz","payload":{"serial":"SIM0001","ppm":400,"pad":"'
    tail = b'"}}'
    return masked(head + b"x" * (1_048_000 - len(head) - len(tail)) + tail)


def zeros_frame():
    """A 1,048,000-byte set_zel_kz command whose payload is an array of zeros, slow to parse."""
    head = b'{"command":"set_zel_kz","payload":['
    return masked(head + b"0," * ((1_048_000 - len(head) - 3) // 2) + b"0]}")


PROBE = masked(b'{"command":"set_zel_kz","payload":{"serial":"NOPE"}}')
CLOSE = masked(struct.pack("!H", 1000), 0x8)


def reset(sock):
    """Closes with an RST rather than a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def shares(total):
    """`total` spread over PROCESSES (no empty shares)."""
    return [n for n in (total // PROCESSES + (1 if i < total % PROCESSES else 0) for i in range(PROCESSES)) if n]


def spread(values):
    values = sorted(values)
    if not values:
        return "none"
    return f"min {values[0]:.2f} s, median {values[len(values) // 2]:.2f} s, max {values[-1]:.2f} s"


def collect(queue, count, timeout=30):
    """Up to `count` results of helper processes; fewer when some were ended early."""
    out = []
    deadline = time.time() + timeout
    while len(out) < count:
        try:
            out.append(queue.get(timeout=max(0.1, deadline - time.time())))
        except Exception:
            break
    return out


def counted(counter):
    return ", ".join(f"{n} {what}" for what, n in sorted(counter.items(), key=str)) or "none"


class MemoryWatch:
    """The service's resident memory, sampled every 50 ms by a thread until `stop`."""

    def __init__(self, pid):
        self.pid, self.samples, self.running, self.passed = pid, [], True, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.samples.append((time.time(), rss_mib(self.pid)))
            except OSError:
                break
            self.passed = self.passed or self.samples[-1][1] > RSS_LIMIT_MIB
            time.sleep(0.05)

    def sleep_until(self, when):
        """False, early, when the service passed RSS_LIMIT_MIB."""
        while time.time() < when:
            if self.passed:
                return False
            time.sleep(0.05)
        return True

    def at(self, when):
        """The first sample at or after `when` (else the last)."""
        return next((mib for at, mib in self.samples if at >= when), self.samples[-1][1] if self.samples else 0)

    def stop(self):
        self.running = False
        self.thread.join()

    def peak(self):
        sampled = max((mib for _, mib in self.samples), default=0)
        over = f" (attack stopped early: past {RSS_LIMIT_MIB:.0f} MiB)" if self.passed else ""
        return f"peak resident memory {rss_mib(self.pid, 'VmHWM:'):.0f} MiB (largest sampled {sampled:.0f} MiB){over}"


def attack_until(watch, attackers, stop):
    """Starts the attackers and waits for `stop`; True when they were ended early, the service's memory
    having passed RSS_LIMIT_MIB."""
    for p in attackers:
        p.start()
    cut = not watch.sleep_until(stop)
    if cut:
        for p in attackers:
            p.terminate()
    return cut


def watch_close(sock, buffer, until, after_close):
    """Reads, sending nothing, until the connection ends, or until `until` while no close frame came, or for
    `after_close` s after the close frame. Returns (close code, close frame time, end time or None)."""
    code = closed_at = None
    deadline = until
    while True:
        done, buffer = frames(buffer)
        for opcode, payload in done:
            if opcode == 0x8 and closed_at is None:
                closed_at = time.time()
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else "none"
                deadline = closed_at + after_close
        left = deadline - time.time()
        if left <= 0:
            return code, closed_at, None
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            return code, closed_at, time.time()
        if closed_at is None:
            buffer += chunk


def probe(port, give_up, greeting=False):
    """Seconds from connecting to the answer of PROBE; None when it did not come within `give_up` s. With
    `greeting`, PROBE goes once the service's first text frame came, and the seconds count from then."""
    begun = time.time()
    try:
        sock, buffer = upgrade(port, timeout=give_up)
        with sock:
            if not greeting:
                sock.sendall(PROBE)
            while True:
                done, buffer = frames(buffer)
                for opcode, payload in done:
                    if opcode == 0x1 and greeting:
                        greeting, begun = False, time.time()
                        sock.sendall(PROBE)
                    elif opcode == 0x1 and PROBE_REPLY in payload:
                        return time.time() - begun
                    if opcode == 0x8:
                        return None
                sock.settimeout(max(0.01, begun + give_up - time.time()))
                chunk = sock.recv(1 << 16)
                if not chunk:
                    return None
                buffer += chunk
    except OSError:
        return None


def greeted_probe(port, give_up):
    return probe(port, give_up, greeting=True)


class Probes:
    """A new client every `period` s asks (by default PROBE; `ask(port, give_up)` gives its seconds or
    None), each given `give_up` s, until `stop`."""

    def __init__(self, port, give_up, period=1, ask=probe):
        self.port, self.give_up, self.period, self.ask, self.running = port, give_up, period, ask, True
        self.results, self.threads = [], []  # (asked at, seconds or None)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            t = threading.Thread(target=lambda: self.results.append((time.time(), self.ask(self.port, self.give_up))),
                                 daemon=True)
            t.start()
            self.threads.append(t)
            time.sleep(self.period)

    def stop(self):
        self.running = False
        self.thread.join()
        for t in self.threads:
            t.join()

    def report(self, since=0, until=float("inf")):
        took = sorted((s for at, s in self.results if since <= at < until), key=lambda s: math.inf if s is None else s)
        answered = [s for s in took if s is not None]
        text = f"{sum(1 for s in answered if s <= 5)} of {len(took)} answered within 5 s"
        if answered:
            median = took[len(took) // 2]
            text += (f", median {median:.2f} s" if median is not None else f", median over {self.give_up:.0f} s") + \
                f", slowest {answered[-1]:.2f} s"
        if len(answered) < len(took):
            text += f", {len(took) - len(answered)} unanswered after {self.give_up:.0f} s"
        return text


def exchange(port, request, timeout, enough=lambda data: False):
    """Sends `request` on a new connection and reads until what came is `enough`, or the service ends the
    connection: (what came, seconds that took), the seconds None when neither happened within `timeout` s."""
    begun = time.time()
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(request)
            while not enough(data):
                sock.settimeout(max(0.01, begun + timeout - time.time()))
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data, time.time() - begun
    except OSError:
        return data, None


def http_get(port, timeout):
    """Whether a GET of /3.8.1/devices/usb on a new connection is answered 200 (and ended) within `timeout` s."""
    data, took = exchange(port, GET, timeout)
    return took is not None and data.startswith(b"HTTP/1.1 200")


def small_post(port, give_up):
    """Seconds until the head of the answer to SMALL_POST came on a new connection; None when it did not
    come within `give_up` s."""
    data, took = exchange(port, SMALL_POST, give_up, lambda data: b"\r\n\r\n" in data)
    return took if b"\r\n\r\n" in data else None


def flooder_group(port, count, stop, queue):
    """`count` flooders, a sending and a reading thread each; reconnects one the service closes."""
    frame = command_frame()
    reconnects = [0]
    lock = threading.Lock()

    def one():
        while time.time() < stop:
            try:
                sock, _ = upgrade(port)
            except OSError:
                time.sleep(0.2)
                continue

            reader = drain_in_background(sock)
            sock.settimeout(0.5)
            view = memoryview(frame)
            try:
                while time.time() < stop and reader.is_alive():
                    try:
                        sock.sendall(view)
                    except socket.timeout:
                        continue
            except OSError:
                pass
            sock.close()
            with lock:
                reconnects[0] += 1

    threads = [threading.Thread(target=one, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0, stop - time.time()) + 5)
    queue.put(("reconnects", reconnects[0]))


def normal_reader(port, stop, queue):
    """Reads every event; reports frames per second, lag, and the close code when the service closed it."""
    sock, buffer = upgrade(port)
    sock.settimeout(0.2)
    count, lag_sum, lag_max, lags, code = 0, 0.0, 0.0, [], None
    started = time.time()
    while time.time() < stop:
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        now = time.time()
        done, buffer = frames(buffer + chunk)
        for opcode, payload in done:
            if opcode == 0x8:
                stop = 0
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else "none"
            elif payload.endswith(TAIL):
                s = payload.rfind(STAMP) + len(STAMP)
                lag = now - epoch(payload[s:s + 24])
                count += 1
                lag_sum += lag
                lag_max = max(lag_max, lag)
                lags.append(lag)
    span = time.time() - started
    lags.sort()
    p95 = lags[int(len(lags) * 0.95)] if lags else 0
    queue.put(("reader", count / span if span else 0, lag_sum / count if count else 0, p95, lag_max, code))


@contextlib.contextmanager
def running_service(devices, helpers):
    """The service with `devices` simulated devices, and its port; the helper processes and the service
    are ended on the way out."""
    service, port, root = started_service(devices)
    try:
        yield service, port
    finally:
        for p in helpers:
            p.terminate()
            p.join()
        if service.poll() is None:
            service.kill()
            service.wait(30)
        shutil.rmtree(root, ignore_errors=True)


def started_service(devices):
    root = tempfile.mkdtemp(prefix="hostile-")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    service = start_service(os.environ.get("SONDEHOST"), root, port, devices, None, preexec_fn=service_limits)
    time.sleep(3)
    return service, port, root


def sigterm_seconds(service):
    begun = time.time()
    service.send_signal(signal.SIGTERM)
    try:
        code = service.wait(60)
    except Exception:
        service.kill()
        code = "killed after 60 s"
    return code, time.time() - begun


def flood():
    processes = []
    with running_service(100, processes) as (service, port):
        queue = multiprocessing.Queue()
        stop = time.time() + FLOOD_SECONDS
        processes.append(multiprocessing.Process(target=normal_reader, args=(port, stop, queue)))
        for n in shares(FLOODERS):
            processes.append(multiprocessing.Process(target=flooder_group, args=(port, n, stop + 30, queue)))
        for p in processes:
            p.start()
        handshakes, failed, rss_max = [], 0, 0
        time.sleep(2)
        while time.time() < stop - 1:
            begun = time.time()
            try:
                sock, _ = upgrade(port, timeout=10)
                handshakes.append(time.time() - begun)
                sock.close()
            except OSError:
                failed += 1
            rss_max = max(rss_max, rss_mib(service.pid))
            time.sleep(max(0, begun + 2 - time.time()))
        reader = None
        while reader is None:
            item = queue.get(timeout=30)
            if item[0] == "reader":
                reader = item
        peak = rss_mib(service.pid, "VmHWM:")
        code, seconds = sigterm_seconds(service)
        handshakes.sort()
        within = sum(1 for h in handshakes if h <= 2)
        print(f"flood: {FLOODERS} flooders + 1 reader, {FLOOD_SECONDS:.0f} s, 100 devices")
        print(f"  peak resident memory {peak:.0f} MiB (largest sampled {rss_max:.0f} MiB)")
        print(f"  reader: {reader[1]:.0f} frames/s, lag mean {reader[2]:.2f} s, 95th percentile {reader[3]:.2f} s, "
              f"max {reader[4]:.2f} s")
        if handshakes:
            print(f"  new handshakes: {within} of {len(handshakes) + failed} within 2 s, median "
                  f"{handshakes[len(handshakes) // 2]:.3f} s, max {handshakes[-1]:.3f} s, {failed} failed or over 10 s")
        else:
            print(f"  new handshakes: none completed, {failed} failed or over 10 s")
        print(f"  SIGTERM during the flood: exit code {code} after {seconds:.2f} s")


def close():
    with running_service(10, []) as (service, port):
        sock, buffer = upgrade(port)
        frame = command_frame()
        closed_at, code, ended_at = None, None, None
        stop_sending = threading.Event()

        def send():
            sock.settimeout(0.5)
            try:
                while not stop_sending.is_set():
                    try:
                        sock.sendall(frame)
                    except socket.timeout:
                        continue
            except OSError:
                pass

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        deadline = time.time() + 30
        read = 0
        started = time.time()
        reader_sock = sock.dup()
        reader_sock.settimeout(0.2)
        while time.time() < deadline:
            if closed_at is None:
                allowed = (time.time() - started) * 2_000_000 - read
                if allowed < 4096:
                    time.sleep(0.01)
                    continue
            try:
                chunk = reader_sock.recv(int(min(allowed, 1 << 16)) if closed_at is None else 1 << 20)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                ended_at = time.time()
                break
            read += len(chunk)
            if closed_at is None:
                done, buffer = frames(buffer + chunk)
                for opcode, payload in done:
                    if opcode == 0x8:
                        closed_at = time.time()
                        code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                        deadline = closed_at + CLOSE_WAIT
                        break
        stop_sending.set()
        print("close: one client flooding while it reads about 2 MB/s, ignoring the close; 10 devices")
        if closed_at is None:
            print("  no close frame within 30 s")
        elif ended_at is None:
            print(f"  close code {code} after {closed_at - started:.2f} s; the connection was still open "
                  f"{CLOSE_WAIT:.0f} s later")
        else:
            print(f"  close code {code} after {closed_at - started:.2f} s; connection ended "
                  f"{ended_at - closed_at:.2f} s after the close frame")
        reader_sock.close()
        sock.close()


def trickler_group(port, count, stop, first, period, byte=b"X", reconnect=1, queue=None):
    """`count` connections that each send `first` as fast as the service takes it, then `byte` every `period`
    s; unless `reconnect` is None, one the service closes comes back after that many seconds. Puts on `queue`
    the ages (seconds since their first byte) of the connections the service closed."""
    raise_descriptor_limit()
    selector = selectors.DefaultSelector()
    due = [(time.time() + i * 0.002, i) for i in range(count)]  # (time, index) of connections to open
    socks, left, next_byte, born, ages = {}, {}, {}, {}, []

    def open_one(i):
        sock = socket.socket()
        sock.setblocking(False)
        if sock.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
            sock.close()
            if reconnect is not None:
                due.append((time.time() + reconnect, i))
            return
        socks[i] = sock
        left[i] = memoryview(first)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, i)

    def drop(i):
        sock = socks.pop(i)
        selector.unregister(sock)
        sock.close()
        left.pop(i, None)
        next_byte.pop(i, None)
        if i in born:
            ages.append(time.time() - born.pop(i))
        if reconnect is not None:
            due.append((time.time() + reconnect, i))

    while time.time() < stop:
        now = time.time()
        ready = [d for d in due if d[0] <= now]
        due[:] = [d for d in due if d[0] > now]
        for _, i in ready:
            open_one(i)
        for key, events in selector.select(timeout=0.05):
            i, sock = key.data, key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    if not sock.recv(65536):
                        drop(i)
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    drop(i)
                    continue
            if events & selectors.EVENT_WRITE and i in left:
                try:
                    sent = sock.send(left[i])
                except BlockingIOError:
                    continue
                except OSError:
                    drop(i)
                    continue
                born.setdefault(i, time.time())
                left[i] = left[i][sent:]
                if not left[i]:
                    del left[i]
                    selector.modify(sock, selectors.EVENT_READ, i)
                    next_byte[i] = time.time() + period
        now = time.time()
        for i, at in list(next_byte.items()):
            if at <= now:
                try:
                    socks[i].send(byte)
                except OSError:
                    pass
                next_byte[i] = now + period
    if queue is not None:
        queue.put(ages)
    for sock in socks.values():
        sock.close()


def normal_gets(port, seconds):
    """A GET every 2 s on a new connection for `seconds`: (answered within 2 s, asked)."""
    answered, asked = 0, 0
    end = time.time() + seconds
    while time.time() < end:
        begun = time.time()
        asked += 1
        answered += http_get(port, 2)
        time.sleep(max(0, begun + 2 - time.time()))
    return answered, asked


def beside_tricklers(label, what, count, seconds, first, byte):
    """`count` tricklers (reconnecting) beside the normal GETs, with the two default devices."""
    processes = []
    with running_service(2, processes) as (service, port):
        stop = time.time() + seconds + 15
        for n in shares(count):
            processes.append(multiprocessing.Process(target=trickler_group, args=(port, n, stop, first, 5, byte)))
        for p in processes:
            p.start()
        time.sleep(12)  # every trickler connected
        answered, asked = normal_gets(port, seconds)
        connections = len(os.listdir(f"/proc/{service.pid}/fd"))
        print(f"{label}: {count} trickling {what} beside a normal client, {seconds:.0f} s")
        print(f"  normal GETs answered within 2 s: {answered} of {asked} ({100 * answered / asked:.0f} %); "
              f"service descriptors at the end {connections}")


def heads():
    beside_tricklers("heads", "heads", HEADS, HEADS_SECONDS, b"GET /3.8.1/devices/usb HTTP/1.1\r\n", b"X")


def bodies_trickle():
    beside_tricklers("bodies-trickle", "bodies", BODY_TRICKLERS, BODY_TRICKLE_SECONDS, POST % 100_000, b" ")


def bodies():
    processes = []
    with running_service(2, processes) as (service, port):
        watch = MemoryWatch(service.pid)
        queue = multiprocessing.Queue()
        stop = time.time() + BODIES_SECONDS
        first = POST % (1 << 20) + b" " * ((1 << 20) - 10)
        for n in shares(BODIES):
            processes.append(multiprocessing.Process(target=trickler_group,
                                                     args=(port, n, stop, first, 8, b" ", None, queue)))
        cut = attack_until(watch, processes, stop)
        results = collect(queue, len(processes), 1 if cut else 15)
        watch.stop()
        ages = [a for got in results for a in got]
        print(f"bodies: {BODIES} POSTs announcing 1 MiB, sending all but 10 bytes and then one every 8 s, "
              f"{BODIES_SECONDS:.0f} s, 2 devices")
        print(f"  {watch.peak()}")
        print(f"  closed by the service: {len(ages)} of {BODIES}, seconds after their first byte: {spread(ages)}")


def bodies_announced(byte=False):
    processes = []
    with running_service(2, processes) as (service, port):
        queue = multiprocessing.Queue()
        stop = time.time() + 2 + BODIES_ANNOUNCED_SECONDS + 31
        first = POST % (1 << 20) + (b" " if byte else b"")
        for n in shares(BODIES_ANNOUNCED):
            processes.append(multiprocessing.Process(target=trickler_group,
                                                     args=(port, n, stop, first, math.inf, b"", 0, queue)))
        probes = beside_probes(processes, port, 2, BODIES_ANNOUNCED_SECONDS, ask=small_post)
        ages = [a for got in collect(queue, len(processes), max(0, stop - time.time()) + 10) for a in got]
        print(f"bodies-announced{'-byte' if byte else ''}: {BODIES_ANNOUNCED} POST heads announcing 1 MiB, "
              f"{'one body byte' if byte else 'no body byte'}, opened again at once; a small POST every second, "
              f"{BODIES_ANNOUNCED_SECONDS:.0f} s, 2 devices")
        print(f"  closed by the service: {len(ages)}, seconds after their first byte: {spread(ages)}")
        print(f"  small POSTs: {probes.report()} (goal: every one within 5 s)")


def bodies_announced_byte():
    bodies_announced(byte=True)


def handshake_done(sock, state):
    """Reads the 101 head (state["head"] gathers it); None while it is incomplete, else whether it was a 101,
    with the bytes after it in state["buffer"]."""
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("closed during the handshake")
    state["head"] += chunk
    if b"\r\n\r\n" not in state["head"]:
        return None
    head, _, state["buffer"] = state["head"].partition(b"\r\n\r\n")
    return head.startswith(b"HTTP/1.1 101")


def crowd_group(port, count, stop, queue, after=b"", rate=0, read=True, patience=10):
    """WebSocket connections of one process without threads: each does the handshake (given `patience` s)
    and sends `after`; with `read` it then reads until the end (noting a close frame's code), else it never
    reads again. Without `rate`, `count` connections open at once and stay; with it, `rate` open a second
    and the oldest is closed past `count` open. Puts (counts, close codes, handshake seconds) on `queue`."""
    raise_descriptor_limit()
    selector = selectors.DefaultSelector()
    states, order = {}, collections.deque()
    counts, codes, took = collections.Counter(), collections.Counter(), []
    begun = last_check = time.time()

    def open_one():
        counts["tried"] += 1
        sock = socket.socket()
        sock.setblocking(False)
        if sock.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
            sock.close()
            counts["refused"] += 1
            return
        states[sock] = {"at": time.time(), "head": b"", "buffer": b"", "up": False, "listened": True}
        selector.register(sock, selectors.EVENT_WRITE)
        order.append(sock)

    def drop(sock, why=None):
        state = states.pop(sock)
        if state["listened"]:
            selector.unregister(sock)
        sock.close()
        if why:
            counts[why] += 1

    while time.time() < stop:
        now = time.time()
        target = int((now - begun) * rate) if rate else int((now - begun) / 0.002) + 1
        while counts["tried"] < (target if rate else min(target, count)):
            open_one()
            while rate and len(states) > count:
                oldest = order.popleft()
                if oldest in states:
                    drop(oldest)
        for key, events in selector.select(timeout=0.02):
            sock = key.fileobj
            state = states[sock]
            try:
                if events & selectors.EVENT_WRITE:
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        drop(sock, "refused")
                        continue
                    sock.send(handshake())
                    selector.modify(sock, selectors.EVENT_READ)
                elif not state["up"]:
                    done = handshake_done(sock, state)
                    if done is False:
                        drop(sock, "refused upgrade")
                    elif done:
                        state["up"] = True
                        counts["upgraded"] += 1
                        took.append(time.time() - state["at"])
                        if after:
                            sock.send(after)
                        if not read:
                            selector.unregister(sock)
                            state["listened"] = False
                else:
                    chunk = sock.recv(1 << 16)
                    if not chunk:
                        drop(sock, "closed by the service")
                        continue
                    done, state["buffer"] = frames(state["buffer"] + chunk)
                    for opcode, payload in done:
                        if opcode == 0x8:
                            codes[struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else "none"] += 1
            except BlockingIOError:
                pass
            except OSError:
                drop(sock, "closed by the service" if state["up"] else "failed handshake")
        if now - last_check > 0.5:
            last_check = now
            for sock, state in list(states.items()):
                if not state["up"] and now - state["at"] > patience:
                    drop(sock, f"handshakes over {patience} s")
    counts["open at the end"] = len(states)
    queue.put(("crowd", counts, codes, took))
    for sock in list(states):
        drop(sock)


def crowd_totals(results):
    counts, codes, took = collections.Counter(), collections.Counter(), []
    for item in results:
        if item[0] == "crowd":
            counts.update(item[1])
            codes.update(item[2])
            took += item[3]
    return counts, codes, took


def announced():
    processes = []
    with running_service(2, processes) as (service, port):
        watch = MemoryWatch(service.pid)
        queue = multiprocessing.Queue()
        # The service takes a few hundred of these a second: the last ones wait in its accept queue.
        stop = time.time() + 10 + ANNOUNCED_SECONDS
        for n in shares(ANNOUNCED):
            processes.append(multiprocessing.Process(target=crowd_group, args=(
                port, n, stop, queue, frame_head(1 << 20) + b"\xff", 0, True, 30)))
        cut = attack_until(watch, processes, stop)
        counts, codes, took = crowd_totals(collect(queue, len(processes), 1 if cut else 30))
        watch.stop()
        print(f"announced: {ANNOUNCED} WebSocket connections announce a 1 MiB text frame, send one invalid byte "
              f"and nothing more, {ANNOUNCED_SECONDS:.0f} s, 2 devices")
        print(f"  {watch.peak()}")
        print(f"  connections: {counted(counts)}; handshakes {spread(took)}")
        print(f"  close codes: {counted(codes)}")


def beside_probes(attackers, port, settle, seconds, period=1, ask=probe):
    """Starts the attackers and, `settle` s later, a new client every `period` s for `seconds` s (each given
    30 s: attackers should last until `settle` + `seconds` + 31 s from now); the Probes once all are done."""
    for p in attackers:
        p.start()
    time.sleep(settle)
    probes = Probes(port, 30, period, ask)
    time.sleep(seconds)
    probes.stop()
    return probes


def waiting(devices=2):
    processes = []
    with running_service(devices, processes) as (service, port):
        queue = multiprocessing.Queue()
        stop = time.time() + 2 + WAITING_SECONDS + 31
        # Together they hold all of the shared budget but 40 bytes, less than any command.
        for n, announced in ((WAITING - 1, 1 << 20), (1, (1 << 20) - 40)):
            processes.append(multiprocessing.Process(target=crowd_group, args=(
                port, n, stop, queue, frame_head(announced) + b"{", 0, False)))
        probes = beside_probes(processes, port, 2, WAITING_SECONDS, 2, greeted_probe)
        counts, _, _ = crowd_totals(collect(queue, len(processes), max(0, stop - time.time()) + 10))
        print(f"waiting{'' if devices else '-nodevices'}: {WAITING} silent WebSocket connections announce 1 MiB "
              f"(one 1 MiB - 40 bytes) and send one byte; a new client every 2 s, {WAITING_SECONDS:.0f} s, "
              f"{devices} devices")
        print(f"  silent connections: {counted(counts)}")
        print(f"  commands after the greeting: {probes.report()} (goal: every one within 5 s)")


def waiting_nodevices():
    waiting(devices=0)


def replies():
    processes = []
    with running_service(2, processes) as (service, port):
        queue = multiprocessing.Queue()
        stop = time.time() + 1 + REPLIES_SECONDS + 31
        # Each answered with an error that holds the serial twice, about 1 MB.
        frame = masked(b'{"command":"set_zel_kz","payload":{"serial":"' + b"x" * 500_000 + b'"}}') * 7
        for n in shares(REPLIERS):
            processes.append(multiprocessing.Process(target=dead_group, args=(port, n, frame, stop, queue, 6, 4096)))
        probes = beside_probes(processes, port, 1, REPLIES_SECONDS)
        counts = sum(collect(queue, len(processes), max(0, stop - time.time()) + 10), collections.Counter())
        print(f"replies: {REPLIERS} WebSocket clients with a 4 KiB receive buffer send 7 commands answered with "
              f"about 1 MB each, never read and reset every 6 s; {REPLIES_SECONDS:.0f} s, 2 devices")
        print(f"  attack: {counted(counts)}")
        print(f"  probes: {probes.report()} (goal: every one within 5 s, median within 1 s)")


def connflood():
    processes = []
    with running_service(CONNFLOOD_DEVICES, processes) as (service, port):
        watch = MemoryWatch(service.pid)
        queue = multiprocessing.Queue()
        stop = time.time() + CONNFLOOD_SECONDS
        processes.append(multiprocessing.Process(target=normal_reader, args=(port, stop, queue)))
        processes[0].start()
        time.sleep(1)
        parts = shares(CONNFLOOD_OPEN)
        for n in parts:
            processes.append(multiprocessing.Process(target=crowd_group,
                                                     args=(port, n, stop, queue, b"", CONNFLOOD_RATE / len(parts),
                                                           False)))
        cut = attack_until(watch, processes[1:], stop)
        results = collect(queue, len(processes), max(0, stop - time.time()) + 5 if cut else 30)
        watch.stop()
        counts, _, took = crowd_totals(results)
        reader = next((r for r in results if r[0] == "reader"), None)
        print(f"connflood: {CONNFLOOD_RATE:.0f} new WebSocket connections a second that never read, at most "
              f"{CONNFLOOD_OPEN} open, beside one reader, {CONNFLOOD_SECONDS:.0f} s, {CONNFLOOD_DEVICES} devices")
        print(f"  {watch.peak()}")
        print(f"  flood connections ({counts['tried'] / CONNFLOOD_SECONDS:.0f} tried a second): {counted(counts)}; "
              f"handshakes {spread(took)}")
        if reader:
            print(f"  reader: {'closed with ' + str(reader[5]) if reader[5] else 'not closed'}, {reader[1]:.0f} "
                  f"frames/s, lag mean {reader[2]:.2f} s, 95th percentile {reader[3]:.2f} s, max {reader[4]:.2f} s")
        else:
            print("  reader: no report")


def dead_group(port, count, frame, stop, queue, period=0, receive_buffer=0):
    """`count` threads, each over and over: a new connection (with `receive_buffer`) sends `frame` (given
    5 s), waits 50 ms, or until `period` s after it connected, and resets."""
    tallies = [collections.Counter() for _ in range(count)]

    def one(counts):
        while time.time() < stop:
            begun = time.time()
            try:
                sock, _ = upgrade(port, receive_buffer=receive_buffer)
            except OSError:
                counts["handshakes failed"] += 1
                time.sleep(0.05)
                continue
            sock.settimeout(5)
            try:
                sock.sendall(frame)
                counts["sent whole"] += 1
            except OSError:
                counts["cut short"] += 1
            time.sleep(max(0.05, begun + period - time.time()))
            reset(sock)

    threads = [threading.Thread(target=one, args=(c,), daemon=True) for c in tallies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    queue.put(sum(tallies, collections.Counter()))


def dead(zeros=False):
    processes = []
    with running_service(2, processes) as (service, port):
        watch = MemoryWatch(service.pid)
        before = rss_mib(service.pid)
        queue = multiprocessing.Queue()
        stop = time.time() + DEAD_SECONDS
        for n in shares(DEAD):
            processes.append(multiprocessing.Process(target=dead_group,
                                                     args=(port, n, zeros_frame() if zeros else command_frame(),
                                                           stop, queue)))
        probes = Probes(port, 5)
        cut = attack_until(watch, processes, stop)
        counts = sum(collect(queue, len(processes), 1 if cut else 30), collections.Counter())
        ended = time.time()  # the last attacker is gone
        back = None
        while time.time() < ended + DEAD_AFTER:
            if back is None and rss_mib(service.pid) <= before + 10:
                back = time.time() - ended
            time.sleep(0.05)
        probes.stop()
        watch.stop()
        kind = "commands whose payload is an array of zeros" if zeros else "set_zel_kz commands"
        print(f"dead{'-zeros' if zeros else ''}: {DEAD} connections at a time each send one of the 1,048,000-byte "
              f"{kind}, wait 50 ms and reset; {DEAD_SECONDS:.0f} s, 2 devices")
        print(f"  attack: {counted(counts) if counts else 'ended early, uncounted'}")
        print(f"  resident memory {before:.0f} MiB before; {watch.peak()}; {watch.at(ended):.0f} MiB when the "
              f"attack ended")
        print("  after the attack: " + ", ".join(f"{s:.0f} s {watch.at(ended + s):.0f} MiB"
                                                for s in sorted({1, 5, 10, 20, DEAD_AFTER}) if s <= DEAD_AFTER) +
              (f"; back within 10 MiB of before after {back:.2f} s" if back is not None
               else f"; not back within 10 MiB of before in {DEAD_AFTER:.0f} s, falling "
                    f"{(watch.at(ended + DEAD_AFTER / 2) - watch.at(ended + DEAD_AFTER)) / (DEAD_AFTER / 2):.0f} "
                    f"MiB/s over its second half"))
        print(f"  probes during the attack: {probes.report(until=ended)}")
        print(f"  probes after it: {probes.report(since=ended)}")


def dead_zeros():
    dead(zeros=True)


def silent():
    with running_service(2, []) as (service, port):
        results = {}

        def hold(name, data, until):
            try:
                sock, buffer = upgrade(port)
                with sock:
                    sock.sendall(data)
                    results[name] = watch_close(sock, buffer, until, SILENT_WAIT)
            except OSError as e:
                results[name] = e

        # (a) beside (b): a connection refused with 1007 or 1009 holds no part of the shared budget.
        probes = Probes(port, 100)
        begun = time.time()
        jobs = [("invalid UTF-8", masked(b"\xff"), begun + 10), ("2 MiB announced", frame_head(2 << 20), begun + 10)]
        jobs += [(i, frame_head(1 << 20) + b'{"command":', begun + SILENT_SECONDS) for i in range(SILENT)]
        threads = [threading.Thread(target=hold, args=job, daemon=True) for job in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        probes.stop()
        print("silent (a): clients that send nothing and never close after the service's close frame, 2 devices")
        for name in ("invalid UTF-8", "2 MiB announced"):
            print(f"  {name}: " + ended_text(results.pop(name)))
        codes = collections.Counter((r[0] or "not closed") if isinstance(r, tuple) else "failed"
                                    for r in results.values())
        closed = [r for r in results.values() if isinstance(r, tuple) and r[1] is not None]
        print(f"silent (b): {SILENT} connections announce 1 MiB, send a few bytes and go silent, "
              f"{SILENT_SECONDS:.0f} s")
        print(f"  close codes: {counted(collections.Counter({str(c): n for c, n in codes.items()}))}")
        print(f"  close frame to connection end: {spread([e - c for _, c, e in closed if e is not None])}; "
              f"{sum(1 for *_, e in closed if e is None)} still open {SILENT_WAIT:.0f} s after their close frame")
        print(f"  probes: {probes.report()}")


def ended_text(result):
    if not isinstance(result, tuple):
        return f"failed: {result}"
    code, closed_at, ended_at = result
    if closed_at is None:
        return "no close frame within 10 s" + (" (the connection ended)" if ended_at else "")
    if ended_at is None:
        return f"close code {code}; the connection was still open {SILENT_WAIT:.0f} s after the close frame"
    return f"close code {code}; the connection ended {ended_at - closed_at:.2f} s after the close frame"


def churn_group(port, count, queue):
    """`count` WebSocket clients one after another: handshake, close frame, the service's close or end, close."""
    counts = collections.Counter()
    for _ in range(count):
        try:
            sock, buffer = upgrade(port)
        except OSError:
            counts["handshakes failed"] += 1
            continue
        with sock:
            try:
                sock.sendall(CLOSE)
                _, closed_at, ended_at = watch_close(sock, buffer, time.time() + 5, 0)
                counts["closed" if closed_at or ended_at else "not closed within 5 s"] += 1
            except OSError:
                counts["failed"] += 1
    queue.put(counts)


def churn():
    processes = []
    with running_service(2, processes) as (service, port):
        start = rss_mib(service.pid)
        begun = time.time()
        answered = []

        def gets(count):
            answered.append(sum(http_get(port, 10) for _ in range(count)))

        threads = [threading.Thread(target=gets, args=(CHURN_HTTP // 4 + (k < CHURN_HTTP % 4),)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        http_seconds = time.time() - begun
        time.sleep(5)
        after_http = rss_mib(service.pid)
        queue = multiprocessing.Queue()
        begun = time.time()
        for n in shares(CHURN_WS):
            processes.append(multiprocessing.Process(target=churn_group, args=(port, n, queue)))
        for p in processes:
            p.start()
        counts = sum(collect(queue, len(processes), 3600), collections.Counter())
        ws_seconds = time.time() - begun
        time.sleep(5)
        after_ws = rss_mib(service.pid)
        grown = (after_ws - after_http) * 1024 * 1024
        print(f"churn: {CHURN_HTTP} GETs on a connection each, then {CHURN_WS} WebSocket clients one after another "
              f"({len(processes)} at once), 2 devices")
        print(f"  resident memory: {start:.1f} MiB at the start, {after_http:.1f} MiB after the GETs "
              f"({sum(answered)} answered 200 in {http_seconds:.1f} s), {after_ws:.1f} MiB after the WebSocket "
              f"clients ({counted(counts)}; {ws_seconds:.1f} s)")
        print(f"  WebSocket phase beyond the HTTP one: {grown / 1e6:.2f} MB, "
              f"{grown / max(1, CHURN_WS):.0f} bytes per client")


SCENARIOS = {"flood": flood, "close": close, "heads": heads, "dead": dead, "dead-zeros": dead_zeros,
             "silent": silent, "announced": announced, "waiting": waiting, "waiting-nodevices": waiting_nodevices,
             "replies": replies, "bodies": bodies, "bodies-trickle": bodies_trickle,
             "bodies-announced": bodies_announced, "bodies-announced-byte": bodies_announced_byte,
             "connflood": connflood, "churn": churn}


def main():
    os.environ["SONDEHOST"] = os.path.realpath(sys.argv[1])
    raise_descriptor_limit()
    for name in sys.argv[2:] or SCENARIOS:
        SCENARIOS[name]()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
