#!/usr/bin/python3
"""WebSocket fan-out: CLIENTS clients connected while DEVICES simulated devices publish.

Run by hand against a built sondehost (an optimised build for figures that mean something):

    /usr/bin/python3 bench/ws/ws_bench.py path/to/sondehost

SCENARIO chooses what runs: "fanout" (the default, described here), "readers", "slow" or "flood"
(described at `pressure`).

Settings (environment): CLIENTS (100), DEVICES (100), SECONDS (180), PUBLISH_MS (1000, the
simulated devices' publish interval), WORKERS (4, client processes). Prints the messages
delivered per second over all clients, the events lost (an event some client received inside
the window in which every client was connected, missing at another) and out of order (a
device's timestamps going backwards at one client), and the service's resident memory after
the warm-up and at the end. Clients keep reading for a while after the window, so that one
that lags behind (the load generator is Python) is not counted as losing.
"""

import asyncio
import json
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CLIENTS = int(os.environ.get("CLIENTS", 100))
DEVICES = int(os.environ.get("DEVICES", 100))
SECONDS = float(os.environ.get("SECONDS", 180))
PUBLISH_MS = int(os.environ.get("PUBLISH_MS", 1000))
WORKERS = int(os.environ.get("WORKERS", 4))
DRAIN = 10


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stamp_of(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".000Z"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def field(text, name):
    """The text value of a top-level member without parsing the whole message."""
    start = text.rfind(f'"{name}":"') + len(name) + 4
    return text[start:text.index('"', start)]


async def client(port, start, stop, out):
    """Records (serial, timestamp) of every update until stop (and what was still on its way); counts disorder."""
    import websockets  # only this scenario needs it

    events, last, disorder = set(), {}, 0
    async with websockets.connect(f"ws://127.0.0.1:{port}/3.8.1/ws/exhaustive", max_size=None,
                                  max_queue=None) as ws:
        # Reading goes on after stop, so that a client lagging behind is not counted as losing.
        while time.time() < stop + DRAIN:
            try:
                text = await asyncio.wait_for(ws.recv(), max(0.1, stop + DRAIN - time.time()))
            except asyncio.TimeoutError:
                break
            if '"type":"update_value"' not in text[-40:]:
                continue
            serial, stamp = field(text, "serial"), field(text, "timestamp")
            if stamp < last.get(serial, ""):
                disorder += 1
            last[serial] = stamp
            events.add((serial, stamp))
    out.append((events, disorder))


def worker(port, count, start, stop, queue):
    results = []

    async def run_all():
        await asyncio.gather(*(client(port, start, stop, results) for _ in range(count)))

    asyncio.run(run_all())
    queue.put([(sorted(e), d) for e, d in results])


def start_service(sondehost, root, port, devices, publish_ms, preexec_fn=None):
    """Writes DEVICES simulated devices into the configuration and starts the service with them;
    preexec_fn runs in the service's process before it starts (its limits, say)."""
    data = os.path.join(root, "Ostrel")
    os.makedirs(data)
    config_path = os.path.join(data, "sondehost-config.json")
    base = {"service": {"http": {"port": port}, "sim": {"enable": True}, "varnholt": {"enable_udp_scan": False}}}
    env = dict(os.environ, PROGRAMDATA=root)
    # A first run writes the defaults with the two built-in devices; they are cloned.
    with open(config_path, "w") as f:
        json.dump(base, f)
    service = subprocess.Popen([sondehost, "--dev"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 60
    while not os.path.exists(config_path) or "devices" not in open(config_path).read():
        assert time.time() < deadline, "the service wrote no configuration"
        time.sleep(0.2)
    time.sleep(1)
    service.terminate()
    service.wait(30)
    config = json.load(open(config_path))
    defaults = list(config["service"]["sim"]["devices"].values())
    config["service"]["sim"]["devices"] = {f"SIM{i:04d}": defaults[i % len(defaults)]
                                           for i in range(1, devices + 1)}
    if publish_ms:
        config["service"]["sim"]["publish_interval"] = publish_ms
    json.dump(config, open(config_path, "w"), indent=4)
    return subprocess.Popen([sondehost, "--dev"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=preexec_fn)


def main():
    sondehost = os.path.realpath(sys.argv[1])
    scenario = os.environ.get("SCENARIO", "fanout")
    if scenario != "fanout":
        import ws_pressure
        ws_pressure.run(scenario, sondehost, start_service)
        return
    root = tempfile.mkdtemp(prefix="ws-bench-")
    port = free_port()
    service = start_service(sondehost, root, port, DEVICES, PUBLISH_MS)
    try:
        time.sleep(5)
        start = time.time() + 10  # every client connected and replayed by then
        stop = start + SECONDS
        queue = multiprocessing.Queue()
        shares = [CLIENTS // WORKERS + (1 if i < CLIENTS % WORKERS else 0) for i in range(WORKERS)]
        workers = [multiprocessing.Process(target=worker, args=(port, n, start, stop, queue)) for n in shares if n]
        for w in workers:
            w.start()
        time.sleep(max(0, start - time.time()))
        rss_start = rss_kib(service.pid)
        results = [r for _ in workers for r in queue.get()]
        rss_end = rss_kib(service.pid)
        for w in workers:
            w.join()
        # Events stamped inside the window, when every client was connected.
        low, high = stamp_of(start + 2), stamp_of(stop)
        inside = [{tuple(e) for e in events if low <= e[1] <= high} for events, _ in results]
        union = set().union(*inside)
        delivered = sum(len(events) for events in inside)
        lost = sum(len(union) - len(events) for events in inside)
        disorder = sum(d for _, d in results)
        print(f"clients {len(results)}, devices {DEVICES}, publish interval {PUBLISH_MS} ms, {SECONDS:.0f} s")
        print(f"messages delivered per second: {delivered / (SECONDS - 2):.0f}")
        print(f"lost: {lost}, out of order: {disorder}")
        print(f"resident memory: {rss_start} KiB after warm-up, {rss_end} KiB at the end")
    finally:
        service.terminate()
        service.wait(30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
