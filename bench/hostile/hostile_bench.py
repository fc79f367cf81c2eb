#!/usr/bin/python3
"""Many hostile local clients at once against a built sondehost (an optimised build for figures that mean
something), loopback only. Run by hand:

    /usr/bin/python3 bench/hostile/hostile_bench.py path/to/sondehost [flood|close|heads ...]

Scenarios (all three when none is named):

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

The service gets a descriptor limit of 20,000, so its connection cap is 4,096.
"""

import base64
import contextlib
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


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def service_limits():
    """Run in the service's process before exec: the descriptor limit that sets its cap."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))


def upgrade(port, timeout=10):
    """A WebSocket connection and the bytes after its 101 head; raises when no 101 came in time."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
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


def command_frame():
    """A masked (with a zero key) 1,048,000-byte set_zel_kz command."""
    head = b'{"command":"set_zel_kz","payload":{"serial":"SIM0001","ppm":400,"pad":"'
    tail = b'"}}'
    payload = head + b"x" * (1_048_000 - len(head) - len(tail)) + tail
    return struct.pack("!BBQ", 0x81, 0x80 | 127, len(payload)) + b"\0\0\0\0" + payload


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
    """Reads every event; reports frames per second and lag per 5 s and overall."""
    sock, buffer = upgrade(port)
    sock.settimeout(0.2)
    count, lag_sum, lag_max, lags = 0, 0.0, 0.0, []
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
    queue.put(("reader", count / span if span else 0, lag_sum / count if count else 0, p95, lag_max))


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
        shares = [FLOODERS // PROCESSES + (1 if i < FLOODERS % PROCESSES else 0) for i in range(PROCESSES)]
        for n in shares:
            if n:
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


def trickler_group(port, count, stop):
    """`count` connections trickling a request head, one byte every 5 s; reconnects a closed one after 1 s."""
    raise_descriptor_limit()
    selector = selectors.DefaultSelector()
    due = []  # (time, index) of connections to open
    socks = {}
    next_byte = {}
    for i in range(count):
        due.append((time.time() + i * 0.002, i))

    def open_one(i):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect_ex(("127.0.0.1", port))
        except OSError:
            sock.close()
            due.append((time.time() + 1, i))
            return
        socks[i] = sock
        next_byte[i] = time.time()
        selector.register(sock, selectors.EVENT_READ, i)
        try:
            sock.send(b"GET /3.8.1/devices/usb HTTP/1.1\r\n")
        except OSError:
            pass

    def drop(i):
        sock = socks.pop(i)
        selector.unregister(sock)
        sock.close()
        next_byte.pop(i, None)
        due.append((time.time() + 1, i))

    while time.time() < stop:
        now = time.time()
        ready = [d for d in due if d[0] <= now]
        due[:] = [d for d in due if d[0] > now]
        for _, i in ready:
            open_one(i)
        for key, _ in selector.select(timeout=0.05):
            i = key.data
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                drop(i)
        now = time.time()
        for i, at in list(next_byte.items()):
            if at <= now and i in socks:
                try:
                    socks[i].send(b"X")
                except OSError:
                    pass
                next_byte[i] = now + 5
    for sock in socks.values():
        sock.close()


def heads():
    processes = []
    with running_service(2, processes) as (service, port):
        stop = time.time() + HEADS_SECONDS + 15
        shares = [HEADS // PROCESSES + (1 if i < HEADS % PROCESSES else 0) for i in range(PROCESSES)]
        for n in shares:
            processes.append(multiprocessing.Process(target=trickler_group, args=(port, n, stop)))
        for p in processes:
            p.start()
        time.sleep(12)  # every trickler connected
        answered, asked = 0, 0
        end = time.time() + HEADS_SECONDS
        while time.time() < end:
            begun = time.time()
            asked += 1
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                    sock.settimeout(max(0.01, begun + 2 - time.time()))
                    sock.sendall(b"GET /3.8.1/devices/usb HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    data = b""
                    while time.time() < begun + 2:
                        sock.settimeout(max(0.01, begun + 2 - time.time()))
                        chunk = sock.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    if data.startswith(b"HTTP/1.1 200"):
                        answered += 1
            except OSError:
                pass
            time.sleep(max(0, begun + 2 - time.time()))
        connections = len(os.listdir(f"/proc/{service.pid}/fd"))
        print(f"heads: {HEADS} trickling heads beside a normal client, {HEADS_SECONDS:.0f} s")
        print(f"  normal GETs answered within 2 s: {answered} of {asked} ({100 * answered / asked:.0f} %); "
              f"service descriptors at the end {connections}")


def main():
    os.environ["SONDEHOST"] = os.path.realpath(sys.argv[1])
    raise_descriptor_limit()
    chosen = sys.argv[2:] or ["flood", "close", "heads"]
    for name in chosen:
        {"flood": flood, "close": close, "heads": heads}[name]()
        sys.stdout.flush()


if __name__ == "__main__":
    main()
