"""The WebSocket API of the whole service, run with its two simulated devices."""

import asyncio
import json
import time

import pytest
import websockets

import sondehost_service

URL = "ws://127.0.0.1:{}/3.8.1/ws/exhaustive"


@pytest.fixture(scope="module")
def service():
    with sondehost_service.simulated_service("sondehost-ws-") as (process, port, _):
        yield process, port


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


async def opened(port, path="/3.8.1/ws/exhaustive"):
    """A connection after its server_info and the add_event of both simulated devices."""
    deadline = time.monotonic() + 30
    while True:
        try:
            ws = await websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None)
        except OSError:
            assert time.monotonic() < deadline, "the service did not listen"
            await asyncio.sleep(0.2)
            continue
        info = json.loads(await ws.recv())
        assert info["type"] == "server_info"
        added = []
        while len(added) < 2:
            event = json.loads(await ws.recv())
            if event["type"] == "add_event":
                added.append(event["serial"])
        if sorted(added) == ["SIM0001", "SIM0002"]:
            return ws, info
        # The devices were still being published; the next connection sees both.
        await ws.close()
        await asyncio.sleep(0.2)


async def next_reply(ws):
    """The next frame that is not a pushed event."""
    while True:
        answer = json.loads(await ws.recv())
        if answer.get("type") not in ("update_value", "add_event", "remove_event"):
            return answer


async def reply(ws, message):
    await ws.send(message if isinstance(message, str) else json.dumps(message))
    return await next_reply(ws)


def test_server_info_replay_and_live_values(service):
    async def scenario():
        ws, info = await opened(service[1])
        assert info["info"]["service_name"] == "sondehost"
        assert info["info"]["version"]["tag"] == "v3.8.1-r4"
        assert info["config"]["service"]["mqtt"]["clients"]["defaults"]["password"] == "****"
        assert info["features"]["features"]["zel"]["200"] == {"asc": False, "frc": False, "kz": True}
        seen = set()
        while seen != {"SIM0001", "SIM0002"}:
            event = json.loads(await ws.recv())
            if event["type"] == "update_value":
                assert "value" in event["exhaustive_devices"]["channels"]["temperature"]
                seen.add(event["serial"])
        await ws.close()

    run(scenario())


def test_unknown_paths_are_closed(service):
    async def scenario():
        served, _ = await opened(service[1])
        for path in ("/3.8.1/ws/exhaustive/", "/3.8.1/ws/Exhaustive", "/ws"):
            async with websockets.connect(f"ws://127.0.0.1:{service[1]}{path}") as ws:
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)
        await served.close()

    run(scenario())


# (message, exact reply); payloads are echoed with their keys in order.
REPLIES = [
    ("{", {"message": "unable to parse input json"}),
    ('"set_zel_kz"', {"message": "missing or invalid 'command' field"}),
    ({"command": "set_zel_kz", "payload": "x"}, {"message": "missing or invalid 'payload' field"}),
    ({"command": "Set_Zel_Kz", "payload": {"z": 1, "a": 2}},
     {"command": "Set_Zel_Kz", "message": "unknown command(Set_Zel_Kz)", "payload": {"a": 2, "z": 1}}),
    ({"command": "set_zel_kz", "payload": {"serial": "SIM0001", "ppm": 5}},
     {"command": "set_zel_kz", "message": "device with serial(SIM0001) does not support kz",
      "payload": {"ppm": 5, "serial": "SIM0001"}, "success": False}),
    ({"command": "set_zel_frc", "payload": {"serial": "NOPE"}},
     {"command": "set_zel_frc", "message": "unable to find serial(NOPE)", "payload": {"serial": "NOPE"},
      "success": False}),
    ({"command": "set_user_calibration",
      "payload": {"serial": "SIM0002", "channel": "temperature", "points": [{"x": 1, "y": 2}], "unit": "hPa"}},
     {"command": "set_user_calibration",
      "message": "channel(temperature) does not support user calibration",
      "payload": {"channel": "temperature", "points": [{"x": 1, "y": 2}], "serial": "SIM0002", "unit": "hPa"},
      "success": False}),
    ({"command": "add_varnholt_client", "payload": {"host": "127.0.0.1", "port": 4294968321}},
     {"command": "add_varnholt_client", "message": "'port' must be between 1025 and 65535",
      "payload": {"host": "127.0.0.1", "port": 4294968321}, "success": False}),
    # Nothing answers there: after the varnholt manager's 5 seconds, a failure.
    ({"command": "add_varnholt_client", "payload": {"host": "127.0.0.1", "port": 10001}},
     {"command": "add_varnholt_client", "message": "unable to connect",
      "payload": {"host": "127.0.0.1", "port": 10001}, "success": False}),
]


def test_malformed_envelopes_and_refused_commands(service):
    async def scenario():
        ws, _ = await opened(service[1], "/3.8.0/ws/exhaustive")
        for message, expected in REPLIES:
            assert await reply(ws, message) == expected, message
        # An accepted device command is not answered: the next reply is the next refusal's.
        await ws.send(json.dumps({"command": "clear_all_user_calibration", "payload": {"serial": "SIM0001"}}))
        assert await reply(ws, "{") == {"message": "unable to parse input json"}
        # A command in fragments, and a ping answered.
        await ws.send(iter(['{"command":"set_zel_asc",', '"payload":{"serial":""}}']))
        assert (await next_reply(ws))["message"] == "empty serial provided"
        await asyncio.wait_for(await ws.ping(), 10)
        await ws.close()

    run(scenario())


def test_a_vanished_client_leaves_the_others_served_and_the_service_stops_cleanly(service):
    process, port = service

    async def scenario():
        stays, _ = await opened(port)
        leaves, _ = await opened(port)
        # Gone mid-stream, without a close handshake.
        leaves.transport.abort()
        for _ in range(20):
            assert json.loads(await stays.recv())["type"] in ("update_value", "add_event", "remove_event")
        # Stopping the service with a client connected closes it.
        process.send_signal(15)
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(stays.recv(), 30)

    run(scenario())
    assert process.wait(timeout=30) == 0


def flood(port, stop, big=False):
    """Sends an accepted command without reply (or, `big`, a refused command of about a megabyte, whose
    reply is as long) as fast as the socket takes it, until told to stop; reads and drops what comes back."""
    import base64
    import os as _os
    import socket as _socket
    import struct

    sock = _socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(_os.urandom(16)).decode()
    sock.sendall((f"GET /3.8.1/ws/exhaustive HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    if big:
        payload = json.dumps({"command": "set_zel_kz",
                              "payload": {"serial": "SIM0001", "ppm": 400, "pad": "x" * 1_047_900}}).encode()
        # Mask of zeros: the payload goes as it is.
        burst = struct.pack("!BBQ", 0x81, 0x80 | 127, len(payload)) + b"\0\0\0\0" + payload

        def drain():
            try:
                while sock.recv(1 << 20):
                    pass
            except OSError:
                pass

        import threading as _threading
        _threading.Thread(target=drain, daemon=True).start()
    else:
        payload = json.dumps({"command": "clear_all_user_calibration", "payload": {"serial": "SIM0001"}}).encode()
        frame = struct.pack("!BB", 0x81, 0x80 | len(payload)) + b"\0\0\0\0" + payload
        burst = frame * 256
    sock.settimeout(0.5)
    while not stop.is_set():
        try:
            sock.sendall(burst)
        except _socket.timeout:
            continue  # held back: the server reads no further for now
        except OSError:
            break
    sock.close()


@pytest.mark.parametrize("big_flooders", [0, 24])
def test_flooding_clients_are_held_back_and_the_service_stops_during_the_flood(big_flooders):
    import threading

    with sondehost_service.simulated_service("sondehost-flood-") as (process, port, _):
        async def scenario():
            reader, _ = await opened(port)
            stop = threading.Event()
            flooders = [threading.Thread(target=flood, args=(port, stop))]
            flooders += [threading.Thread(target=flood, args=(port, stop, True)) for _ in range(big_flooders)]
            for flooder in flooders:
                flooder.start()
            try:
                # The other client keeps getting fresh values of both devices, again and again.
                for _ in range(3):
                    seen = set()
                    while seen != {"SIM0001", "SIM0002"}:
                        event = json.loads(await reader.recv())
                        if event["type"] == "update_value":
                            seen.add(event["serial"])
                # Stopped while the flood goes on.
                process.send_signal(15)
                assert await asyncio.to_thread(process.wait, 30) == 0
            finally:
                stop.set()
                for flooder in flooders:
                    await asyncio.to_thread(flooder.join)

        run(scenario())
