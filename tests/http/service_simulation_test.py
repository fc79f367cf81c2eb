"""The service as a subprocess with its two default simulated devices, read over HTTP."""

import time

import pytest
import requests

import sondehost_service


@pytest.fixture(scope="module")
def service():
    with sondehost_service.simulated_service("sondehost-http-") as (process, port, _):
        base = f"http://127.0.0.1:{port}"
        try:
            deadline = time.monotonic() + 60
            devices = {}
            while time.monotonic() < deadline and set(devices) != {"SIM0001", "SIM0002"}:
                assert process.poll() is None, "the service ended early"
                try:
                    devices = requests.get(base + "/3.8.1/devices/usb", timeout=5).json()["devices"]
                except requests.ConnectionError:
                    pass
                time.sleep(0.2)
            assert set(devices) == {"SIM0001", "SIM0002"}
            yield base
        finally:
            assert sondehost_service.stop(process) == 0


def test_service_info(service):
    answer = requests.get(service + "/ostrel-service-info", timeout=5)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert answer.json()["service_name"] == "sondehost"


def test_device_list_pairs_devices_with_their_products(service):
    for version in ("3.5.0", "3.6.0", "3.7.0", "3.8.0", "3.8.1"):
        body = requests.get(f"{service}/{version}/devices/usb", timeout=5).json()
        assert set(body["devices"]) == {"SIM0001", "SIM0002"}
        for serial, device in body["devices"].items():
            assert device["info"]["serial"] == serial
            assert device["model"] in body["products"]


def test_measurements_of_both_devices(service):
    listed = requests.get(service + "/3.8.1/devices/usb/measurements", timeout=5).json()
    assert [m["serial"] for m in listed] == ["SIM0001", "SIM0002"]
    one = requests.get(service + "/3.8.1/devices/usb/SIM0002/measurement", timeout=5).json()
    assert one["serial"] == "SIM0002"
    assert one["values"]["altitude"]["unit"] == "m"
    for value in one["values"].values():
        assert isinstance(value.get("magnitude"), float) or "error" in value
    missing = requests.get(service + "/3.8.1/devices/usb/SIM0003/measurement", timeout=5)
    assert missing.status_code == 404
    assert missing.json() == {"message": "unable to find serial(SIM0003)"}


def test_altitude_for_another_sea_level_pressure(service):
    # A low sea-level pressure puts the same air pressure far lower.
    low = requests.get(service + "/3.8.1/devices/usb/SIM0002/measurement?sea_level_pressure=90000",
                       timeout=5).json()
    high = requests.get(service + "/3.8.1/devices/usb/SIM0002/measurement?sea_level_pressure=110000",
                        timeout=5).json()
    assert low["values"]["altitude"]["magnitude"] < high["values"]["altitude"]["magnitude"] - 1000
