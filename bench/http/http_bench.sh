#!/usr/bin/env bash
# Throughput and latency of the REST API: wrk against a running sondehost with
# 100 simulated devices (device list and measurement list of API 3.8.1), next
# to nginx serving static files of the same sizes, on this machine, in the same
# run; then how long a client waits for four pipelined answers. Run by hand:
#
#   bench/http/http_bench.sh [path/to/sondehost]
#
# (A binary given keeps its name "sondehost": the service finds its
# configuration file by its own name.)
# Without an argument it builds an optimised sondehost in build/bench-release.
# Settings: DURATION (10s), CONNECTIONS (32), THREADS (2), DEVICES (100).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-2}
DEVICES=${DEVICES:-100}

# The load generator and the reference server are needed here only.
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
fi

if [ $# -ge 1 ]; then
    sondehost=$(realpath "$1")
else
    "$project/scripts/install-deps.sh"
    cmake -S "$project" -B "$project/build/bench-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF >/dev/null
    cmake --build "$project/build/bench-release" --target sondehost
    sondehost="$project/build/bench-release/src/apps/base/server/device/sondehost"
fi

root=$(mktemp -d /tmp/http-bench.XXXXXX)
chmod 755 "$root"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() { # url, python predicate on the body
    for _ in $(seq 1 600); do
        if body=$(curl -sf "$1") && /usr/bin/python3 -c "import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if ($2) else 1)" "$body" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "timed out waiting for $1" >&2
    return 1
}

# The service writes its defaults (with the two built-in simulated devices);
# they are cloned into $DEVICES devices.
data="$root/Ostrel"
mkdir -p "$data"
port=$(free_port)
echo "{\"service\":{\"http\":{\"port\":$port},\"sim\":{\"enable\":true},\"varnholt\":{\"enable_udp_scan\":false}}}" \
    >"$data/sondehost-config.json"
PROGRAMDATA="$root" "$sondehost" --dev >/dev/null 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$port/ostrel-service-info" "True"
kill "${pids[-1]}"; wait "${pids[-1]}" || true
/usr/bin/python3 - "$data/sondehost-config.json" "$DEVICES" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
config = json.load(open(path))
defaults = list(config["service"]["sim"]["devices"].values())
config["service"]["sim"]["devices"] = {f"SIM{i:04d}": defaults[i % len(defaults)] for i in range(1, count + 1)}
json.dump(config, open(path, "w"), indent=4)
PY
PROGRAMDATA="$root" "$sondehost" --dev >/dev/null 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port/3.8.1/devices/usb"
wait_for "$base/measurements" "len(d) == $DEVICES"

# nginx: one worker, like the service's one worker thread; the same bytes as files.
www="$root/www"
mkdir -p "$www"
curl -sf "$base" -o "$www/devices.json"
curl -sf "$base/measurements" -o "$www/measurements.json"
curl -sf "$base/SIM0001/measurement" -o "$www/measurement.json"
chmod 644 "$www"/*.json
chmod 755 "$www"
nginx_port=$(free_port)
cat >"$root/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $root/nginx.pid;
error_log $root/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    server {
        listen 127.0.0.1:$nginx_port;
        root $www;
        default_type application/json;
    }
}
CONF
/usr/sbin/nginx -c "$root/nginx.conf" -p "$root" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/devices.json" "True"

run() { # label, url
    local out
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$2")
    /usr/bin/python3 - "$1" "$(stat -c %s "$3")" "$out" "$root/figures" <<'PY'
import re, sys
label, size, out, figures = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
pct = {p: ms(v) for p, v in re.findall(r"^\s+(50|75|90|99)%\s+(\S+)", out, re.M)}
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
print(f"{label:<34} {size:>9} {rps:>11.0f} {pct['50']:>8.2f} {pct['75']:>8.2f} {pct['90']:>8.2f} {pct['99']:>8.2f}"
      + (f"  ({errors.group(1)} failed)" if errors else ""))
with open(figures, "a") as f:
    f.write(f"{rps} {pct['99']}\n")
PY
}

# The last two runs: sondehost, then nginx for the same bytes.
ratio() { # label
    /usr/bin/python3 - "$1" "$root/figures" <<'PY'
import sys
label, path = sys.argv[1], sys.argv[2]
(ours_rps, ours_p99), (ref_rps, ref_p99) = [tuple(map(float, l.split())) for l in open(path).read().split("\n")[-3:-1]]
print(f"{label:<34} req/s {ours_rps / ref_rps:6.2f} of nginx, p99 {ours_p99 / ref_p99:6.2f} times nginx's")
PY
}

# A client that sends several requests at once (pipelining) waits for the last answer.
pipelined() { # label, port, path
    /usr/bin/python3 - "$@" <<'PY'
import re, socket, sys, time
label, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
count, rounds = 4, 200
request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode() * count
times = []
with socket.create_connection(("127.0.0.1", port)) as s:
    for _ in range(rounds):
        start = time.perf_counter()
        s.sendall(request)
        data, answers, offset = b"", 0, 0
        while answers < count:
            data += s.recv(1 << 16)
            while True:
                head_end = data.find(b"\r\n\r\n", offset)
                if head_end < 0:
                    break
                length = int(re.search(rb"(?i)content-length: *(\d+)", data[offset:head_end]).group(1))
                if len(data) < head_end + 4 + length:
                    break
                offset = head_end + 4 + length
                answers += 1
        times.append((time.perf_counter() - start) * 1000)
times.sort()
print(f"{label:<34} {count} pipelined: p50 {times[rounds // 2]:.2f} ms, p99 {times[rounds * 99 // 100]:.2f} ms")
PY
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run; $DEVICES simulated devices"
printf '%-34s %9s %11s %8s %8s %8s %8s\n' "target" "bytes" "req/s" "p50 ms" "p75 ms" "p90 ms" "p99 ms"
run "sondehost /3.8.1/devices/usb" "$base" "$www/devices.json"
run "nginx static, same size" "http://127.0.0.1:$nginx_port/devices.json" "$www/devices.json"
ratio "device list"
run "sondehost /3.8.1/devices/usb/measurements" "$base/measurements" "$www/measurements.json"
run "nginx static, same size" "http://127.0.0.1:$nginx_port/measurements.json" "$www/measurements.json"
ratio "measurement list"
pipelined "sondehost one device's measurement" "$port" "/3.8.1/devices/usb/SIM0001/measurement"
pipelined "nginx static, same size" "$nginx_port" "/measurement.json"
