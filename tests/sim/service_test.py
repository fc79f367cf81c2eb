"""sondehost in development mode with simulation enabled, as a user starts it."""

import json
import os
import time

import requests

import sondehost_service


def test_simulated_devices_publish_until_sigterm():
    with sondehost_service.simulated_service("sondehost-sim-") as (process, port, data):
        url = f"http://127.0.0.1:{port}/3.8.1/devices/usb/SIM0002/measurement"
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

        assert sondehost_service.stop(process) == 0
        with open(os.path.join(data, "sondehost-log.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        for line in ("sim manager: started with 2 configured device(s)",
                     "sim client(SIM0001): published to vault",
                     "sim client(SIM0002): withdrawn from vault",
                     "sim manager: stopped"):
            assert line in log, line
