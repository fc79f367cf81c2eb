"""sondehost in development mode with simulation enabled, as a user starts it."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import requests

SONDEHOST = os.environ["SONDEHOST_PATH"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_simulated_devices_publish_until_sigterm():
    root = tempfile.mkdtemp(prefix="sondehost-sim-")
    data = os.path.join(root, "Ostrel")
    os.makedirs(data)
    port = free_port()
    config = {"service": {"http": {"port": port}, "sim": {"enable": True}, "varnholt": {"enable_udp_scan": False}}}
    with open(os.path.join(data, "sondehost-config.json"), "w") as f:
        json.dump(config, f)
    env = dict(os.environ, PROGRAMDATA=root)
    process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", SONDEHOST, "--dev"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/3.8.1/devices/usb/SIM0002/measurement"
    try:
        # Readings keep changing for several seconds: collect distinct answers.
        answers = set()
        first_seen = None
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            assert process.poll() is None, "the service ended early"
            try:
                answer = requests.get(url, timeout=5)
            except requests.ConnectionError:
                answer = None
            if answer is not None and answer.status_code == 200:
                values = answer.json()["values"]
                assert set(values) >= {"atmospheric_pressure", "temperature", "relative_humidity", "dew_point",
                                       "humidex", "heat_index", "altitude"}
                answers.add(json.dumps(answer.json(), sort_keys=True))
                first_seen = first_seen or time.monotonic()
                if time.monotonic() - first_seen > 3 and len(answers) >= 5:
                    break
            time.sleep(0.1)
        assert len(answers) >= 5, answers

        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
        with open(os.path.join(data, "sondehost-log.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        for line in ("sim manager: started with 2 configured device(s)",
                     "sim client(SIM0001): published to vault",
                     "sim client(SIM0002): withdrawn from vault",
                     "sim manager: stopped"):
            assert line in log, line
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(root, ignore_errors=True)
