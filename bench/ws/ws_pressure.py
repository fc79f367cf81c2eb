"""WebSocket pressure scenarios, run through ws_bench.py with SCENARIO set:

- "readers": READERS (50) clients read every event of DEVICES (100) simulated devices at their default
  rate for SECONDS (600).
- "slow": SLOW (5) clients reading about SLOW_RATE (1 MB/s) each, beside one client that reads all.
- "flood": one client sends an accepted command without reply as fast as the service takes it,
  beside one client that reads all; at the end the service is stopped with SIGTERM during the flood.

Every REPORT (60) seconds it prints the service's resident memory, the CPU share of its "http server"
and "ws thread" threads, the messages received per second by the full readers and their lag (receive
time minus the event's timestamp; mean and maximum), and the same for slow readers. Clients are raw
sockets read in their own processes, so that the Python side is not what lags.
"""

import base64
import calendar
import multiprocessing
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

READERS = int(os.environ.get("READERS", 50))
SLOW = int(os.environ.get("SLOW", 5))
SLOW_RATE = float(os.environ.get("SLOW_RATE", 1_000_000))
DEVICES = int(os.environ.get("DEVICES", 100))
SECONDS = float(os.environ.get("SECONDS", 600))
REPORT = float(os.environ.get("REPORT", 60))
PROCESSES = int(os.environ.get("PROCESSES", 8))
PATH = "/3.8.1/ws/exhaustive"
TAIL = b',"type":"update_value"}'
STAMP = b'"timestamp":"'


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(4096)
    return sock, head[head.index(b"\r\n\r\n") + 4:]


_seconds = {}


def epoch(stamp):
    """"2026-01-01T00:00:00.000Z" as seconds since the epoch (cached per second)."""
    whole = stamp[:19]
    base = _seconds.get(whole)
    if base is None:
        base = calendar.timegm(time.strptime(whole.decode(), "%Y-%m-%dT%H:%M:%S"))
        _seconds[whole] = base
    return base + int(stamp[20:23]) / 1000


def frames(buffer):
    """(opcode, payload) of each whole frame at the start of buffer, and the rest."""
    out, at = [], 0
    while len(buffer) - at >= 2:
        length = buffer[at + 1] & 0x7F
        header = 2
        if length == 126:
            if len(buffer) - at < 4:
                break
            length = struct.unpack_from("!H", buffer, at + 2)[0]
            header = 4
        elif length == 127:
            if len(buffer) - at < 10:
                break
            length = struct.unpack_from("!Q", buffer, at + 2)[0]
            header = 10
        end = at + header + length
        if end > len(buffer):
            break
        out.append((buffer[at] & 0x0F, buffer[at + header:end]))
        at = end
    return out, buffer[at:]


def reader(port, rate, stop, queue, kind):
    """Reads frames until stop (at `rate` bytes/s when given); every REPORT/4 s sends its counts and lags."""
    sock, buffer = connect(port)
    sock.settimeout(0.2)
    count, lag_sum, lag_max, read = 0, 0.0, 0.0, 0
    started = time.time()
    next_report = started + min(REPORT / 4, 5)
    while time.time() < stop:
        if rate:
            allowed = (time.time() - started) * rate - read
            if allowed < 4096:
                time.sleep(0.01)
                continue
        try:
            chunk = sock.recv(int(min(allowed, 1 << 20)) if rate else 1 << 20)
        except socket.timeout:
            chunk = b""
        except OSError:
            break
        read += len(chunk)
        buffer += chunk
        now = time.time()
        done, buffer = frames(buffer)
        for opcode, payload in done:
            if opcode == 0x8:
                stop = 0  # closed by the service
            elif payload.endswith(TAIL):
                s = payload.rfind(STAMP) + len(STAMP)
                lag = now - epoch(payload[s:s + 24])
                count += 1
                lag_sum += lag
                lag_max = max(lag_max, lag)
        if now >= next_report:
            queue.put((kind, count, lag_sum, lag_max))
            count, lag_sum, lag_max = 0, 0.0, 0.0
            next_report = now + min(REPORT / 4, 5)
    queue.put((kind, count, lag_sum, lag_max))
    sock.close()


def reader_group(port, rates, stop, queue, kind):
    """Several readers in one process, one thread each (the reads release the GIL)."""
    threads = [threading.Thread(target=reader, args=(port, rate, stop, queue, kind)) for rate in rates]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def drain_in_background(sock):
    """Reads and drops what the service sends until the connection ends; returns the reading thread."""
    def drain():
        try:
            while sock.recv(1 << 20):
                pass
        except OSError:
            pass

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    return thread


def flooder(port, stop):
    """Sends commands as fast as they are taken; reads (and drops) what it is sent, so that it stays connected."""
    sock, _ = connect(port)
    drain_in_background(sock)
    payload = b'{"command":"clear_all_user_calibration","payload":{"serial":"SIM0001"}}'
    frame = struct.pack("!BB", 0x81, 0x80 | len(payload)) + b"\0\0\0\0" + payload
    burst = frame * 256
    sock.settimeout(0.5)
    while time.time() < stop:
        try:
            sock.sendall(burst)
        except socket.timeout:
            continue
        except OSError:
            break
    sock.close()


def thread_ticks(pid):
    """CPU ticks per thread name."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        ticks[name] = ticks.get(name, 0) + int(fields[11]) + int(fields[12])
    return ticks


def rss_mib(pid, field="VmRSS:"):
    """Resident memory in MiB; with field "VmHWM:", its peak."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return 0


def run(scenario, sondehost, start_service):
    root = tempfile.mkdtemp(prefix="ws-pressure-")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    service = start_service(sondehost, root, port, DEVICES, None)
    hz = os.sysconf("SC_CLK_TCK")
    processes = []
    try:
        time.sleep(5)
        stop = time.time() + SECONDS
        queue = multiprocessing.Queue()
        full = READERS if scenario == "readers" else 1
        groups = [[0] * (full // PROCESSES + (1 if i < full % PROCESSES else 0)) for i in range(PROCESSES)]
        for rates in groups:
            if rates:
                processes.append(multiprocessing.Process(target=reader_group,
                                                         args=(port, rates, stop, queue, "full")))
        if scenario == "slow":
            processes.append(multiprocessing.Process(target=reader_group,
                                                     args=(port, [SLOW_RATE] * SLOW, stop, queue, "slow")))
        if scenario == "flood":
            processes.append(multiprocessing.Process(target=flooder, args=(port, stop + 60)))
        for p in processes:
            p.start()
        print(f"scenario {scenario}: {full} full readers, {SLOW if scenario == 'slow' else 0} slow readers, "
              f"{DEVICES} devices, {SECONDS:.0f} s; service start {rss_mib(service.pid):.0f} MiB")
        print("minute  rss MiB  http% ws%  full msg/s  lag mean/max s  slow msg/s  lag mean/max s")
        last_ticks, last_time = thread_ticks(service.pid), time.time()
        totals = {}
        while time.time() < stop:
            deadline = min(stop, last_time + REPORT)
            while time.time() < deadline:
                try:
                    kind, count, lag_sum, lag_max = queue.get(timeout=max(0.01, deadline - time.time()))
                except Exception:
                    continue
                t = totals.setdefault(kind, [0, 0.0, 0.0])
                t[0] += count
                t[1] += lag_sum
                t[2] = max(t[2], lag_max)
            ticks, now = thread_ticks(service.pid), time.time()
            span = now - last_time
            cpu = {name: (ticks.get(name, 0) - last_ticks.get(name, 0)) / hz / span * 100
                   for name in ("http server", "ws thread")}
            line = f"{(now - stop + SECONDS) / 60:6.1f}  {rss_mib(service.pid):7.0f}  " \
                   f"{cpu['http server']:5.0f} {cpu['ws thread']:3.0f}"
            for kind in ("full", "slow"):
                count, lag_sum, lag_max = totals.pop(kind, [0, 0.0, 0.0])
                mean = lag_sum / count if count else 0
                line += f"  {count / span:10.0f}  {mean:6.2f}/{lag_max:6.2f}"
            print(line, flush=True)
            last_ticks, last_time = ticks, now
        if scenario == "flood":
            begun = time.time()
            service.terminate()
            code = service.wait(60)
            print(f"SIGTERM during the flood: exit code {code} after {time.time() - begun:.2f} s")
    finally:
        for p in processes:
            p.terminate()
            p.join()
        if service.poll() is None:
            service.terminate()
            service.wait(30)
        shutil.rmtree(root, ignore_errors=True)
