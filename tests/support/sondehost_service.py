"""sondehost in development mode as a subprocess, its data folder in a temporary PROGRAMDATA."""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile

SONDEHOST = os.environ["SONDEHOST_PATH"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def simulated_service(prefix):
    """Starts the service with simulation on, on a free loopback port and without UDP discovery.

    Yields (process, port, data folder). On the way out the service is killed if still running and
    its folder removed.
    """
    root = tempfile.mkdtemp(prefix=prefix)
    data = os.path.join(root, "Ostrel")
    os.makedirs(data)
    port = free_port()
    config = {"service": {"http": {"port": port}, "sim": {"enable": True}, "varnholt": {"enable_udp_scan": False}}}
    with open(os.path.join(data, "sondehost-config.json"), "w") as f:
        json.dump(config, f)
    env = dict(os.environ, PROGRAMDATA=root)
    # The service dies with the test, whatever ends it.
    process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", SONDEHOST, "--dev"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield process, port, data
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(root, ignore_errors=True)


def stop(process):
    """Asks the service to stop with SIGTERM and returns its exit code."""
    process.send_signal(signal.SIGTERM)
    return process.wait(timeout=30)
