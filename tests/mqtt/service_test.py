"""The whole service with its simulated devices: a broker added over HTTP gets
their topics, comes back from the clients file after a restart, and an
unreadable clients file is set aside instead of overwritten."""

import json
import os
import queue
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import paho.mqtt.client as paho
import pytest
import requests

from sondehost_service import SONDEHOST, free_port

PASSWORD = "pa55-never-logged"


@pytest.fixture
def broker():
    folder = tempfile.mkdtemp(prefix="sondehost-mqtt-broker-")
    port = free_port()
    conf = os.path.join(folder, "broker.conf")
    with open(conf, "w") as f:
        f.write(f"user root\nlistener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n")
    process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "/usr/sbin/mosquitto", "-c", conf])
    yield port
    process.kill()
    process.wait()
    shutil.rmtree(folder, ignore_errors=True)


class Watcher:
    """A real subscriber on '#' whose messages arrive in a queue."""

    def __init__(self, port):
        self.messages = queue.Queue()
        self.client = paho.Client()
        self.client.on_connect = lambda c, *_: c.subscribe("#", qos=1)
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, m.payload.decode()))
        deadline = time.monotonic() + 10
        while True:
            try:
                self.client.connect("127.0.0.1", port)
                break
            except OSError:
                assert time.monotonic() < deadline, "the broker did not start"
                time.sleep(0.1)
        self.client.loop_start()

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                topic, payload = self.messages.get(timeout=0.5)
            except queue.Empty:
                continue
            if predicate(topic, payload):
                return topic, payload
        pytest.fail("no matching message arrived")

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Service:
    """sondehost --dev on a free port, its data folder kept across restarts."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="sondehost-mqtt-")
        self.data = os.path.join(self.root, "Ostrel")
        os.makedirs(self.data)
        self.port = free_port()
        config = {"service": {"http": {"port": self.port}, "sim": {"enable": True},
                              "varnholt": {"enable_udp_scan": False}, "mqtt": {"clients": {"qos": 1}}}}
        with open(os.path.join(self.data, "sondehost-config.json"), "w") as f:
            json.dump(config, f)
        self.process = None

    @property
    def clients_file(self):
        return os.path.join(self.data, "ostrel-mqtt-clients-config.json")

    def start(self):
        env = dict(os.environ, PROGRAMDATA=self.root)
        self.process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", SONDEHOST, "--dev"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            assert self.process.poll() is None, "the service ended early"
            try:
                requests.get(f"http://127.0.0.1:{self.port}/ostrel-service-info", timeout=5)
                return
            except requests.ConnectionError:
                time.sleep(0.2)
        pytest.fail("the service did not answer")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        assert self.process.wait(timeout=30) == 0

    def post(self, route, body):
        return requests.post(f"http://127.0.0.1:{self.port}/3.8.1/{route}", data=body, timeout=10)

    def log(self):
        with open(os.path.join(self.data, "sondehost-log.log"), errors="replace") as f:
            return f.read()

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def test_broker_added_over_http_survives_a_restart(broker):
    watcher = Watcher(broker)
    service = Service()
    try:
        service.start()
        body = {"mqtt": {"clients": {"home": {"host": "127.0.0.1", "port": broker, "username": "sonde",
                                              "password": PASSWORD}}}}
        answer = service.post("add_mqtt_clients", json.dumps(body))
        assert answer.status_code == 200 and answer.json() == {"message": "success"}
        topic, payload = watcher.wait_for(lambda t, p: t.startswith("home/values/SIM"))
        assert "timestamp" in json.loads(payload)

        assert stat.S_IMODE(os.stat(service.clients_file).st_mode) == 0o600
        with open(service.clients_file) as f:
            assert json.load(f)["mqtt"]["clients"]["home"]["port"] == broker
        service.stop()
        while not watcher.messages.empty():
            watcher.messages.get()

        # The broker comes back from the file. Events from before it connected
        # are not kept (publication is fire-and-forget); the values keep coming.
        service.start()
        watcher.wait_for(lambda t, p: t.startswith("home/values/SIM"))
        service.stop()
        assert PASSWORD not in service.log()
    finally:
        watcher.close()
        service.close()


def test_unreadable_clients_file_is_kept_aside():
    service = Service()
    try:
        broken = '{"mqtt":{"clients":{"home":{"password":"' + PASSWORD + '"'
        with open(service.clients_file, "w") as f:
            f.write(broken)
        service.start()
        service.stop()
        kept = [n for n in os.listdir(service.data) if n.endswith(".bak")]
        assert len(kept) == 1
        with open(os.path.join(service.data, kept[0])) as f:
            assert f.read() == broken
        with open(service.clients_file) as f:
            assert json.load(f) == {"mqtt": {"clients": {}}}
    finally:
        service.close()
