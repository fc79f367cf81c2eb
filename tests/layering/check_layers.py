#!/usr/bin/python3
"""Fails when the targets under src/ break the layering.

Configures the source tree into a folder of its own (no build; about a second),
reads the declared link libraries from CMake's --graphviz output and each
target's folder and sources from CMake's file API (whose own dependency list
drops edges of cycles among static libraries), and checks:
- every link of a target under src/ points to the same layer or a lower
  one (apps -> device -> gateway -> varnholt/protocol -> common -> platform).
  The devices publish through the gateway's vault; the gateway reaches the
  device managers only through links that the apps hand it;
- the targets under src/ form no cycle;
- a target compiles only files from its own folder (or generated ones), so
  that the folder tree shows which target owns a file;
- no source includes a header of a higher layer's namespace, but for the one
  helper that the design builds below its namespace (EXCEPTIONS).

Usage: check_layers.py <source root> <model folder> <cmake> [cmake arguments...]
"""

import glob
import json
import os
import re
import subprocess
import sys

# Source folders, lowest layer first; the first matching prefix wins.
LAYERS = [
    ("src/core/platform", 0),
    ("src/core", 1),
    ("src/sensors/protocol", 2),
    ("src/sensors/varnholt", 2),
    ("src/sensors/gateway", 3),
    ("src/sensors/device", 4),
    ("src/apps", 5),
]
LAYER_NAMES = ["platform", "common", "varnholt/protocol", "gateway", "device", "apps"]

# Header namespaces (the folder after "ostrel/") and their layers.
NAMESPACES = {
    "platform": 0,
    "common": 1, "build": 1, "windows": 1,
    "protocol": 2, "varnholt": 2,
    "gateway": 3,
    "device": 4,
    "server": 5,
}

# The one header that keeps a higher namespace but is built low:
# ostrel::gateway::vault::json::format_timestamp. The protocol layer's value
# documents need it first (quantity_to_json), and the design keeps the
# namespace while building the file in the lowest target that needs it
# (src/sensors/protocol); the gateway includes it from there.
EXCEPTIONS = {"ostrel/gateway/vault/timestamp.hpp"}

EDGE = re.compile(r'^\s*"[^"]+" -> "[^"]+".*// (\S+) -> (\S+)\s*$', re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](ostrel/([a-z_0-9]+)/[^">]+)[">]', re.M)


def layer_of(path):
    for prefix, layer in LAYERS:
        if path == prefix or path.startswith(prefix + "/"):
            return layer
    return None


def load_targets(source_root, model_root, cmake, arguments):
    # The query must exist before CMake starts: it is read only when a run begins.
    query = os.path.join(model_root, ".cmake", "api", "v1", "query")
    os.makedirs(query, exist_ok=True)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    reply = os.path.join(model_root, ".cmake", "api", "v1", "reply")
    for old in glob.glob(os.path.join(reply, "index-*.json")):
        os.remove(old)
    # One graph of the whole project, no file per target.
    with open(os.path.join(model_root, "CMakeGraphVizOptions.cmake"), "w") as f:
        f.write("set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
    dot = os.path.join(model_root, "targets.dot")
    run = subprocess.run([cmake, "--graphviz=" + dot, "-S", source_root, "-B", model_root, *arguments],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.exit("configuring the model failed:\n" + run.stdout)
    indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
    if not indexes:
        sys.exit(f"no file API reply under {reply}")
    with open(indexes[-1]) as f:
        index = json.load(f)
    model_file = next(o["jsonFile"] for o in index["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, model_file)) as f:
        model = json.load(f)
    targets = {}
    for entry in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            target = json.load(f)
            targets[target["name"]] = target
    links = {}
    with open(dot) as f:
        for user, used in EDGE.findall(f.read()):
            links.setdefault(user, []).append(used)
    return targets, links


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph[node]:
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main(source_root, model_root, cmake, *arguments):
    source_root = os.path.abspath(source_root)
    model_root = os.path.abspath(model_root)
    targets, links = load_targets(source_root, model_root, cmake, arguments)
    layered = {n: t for n, t in targets.items() if layer_of(t["paths"]["source"]) is not None}
    errors = []

    graph = {}
    for name, target in layered.items():
        layer = layer_of(target["paths"]["source"])
        graph[name] = []
        for used in links.get(name, []):
            other = layered.get(used)
            if other is None:
                continue  # a library from outside the project
            graph[name].append(used)
            other_layer = layer_of(other["paths"]["source"])
            if other_layer > layer:
                errors.append(f"upward link: {name} ({LAYER_NAMES[layer]}, {target['paths']['source']}) -> "
                              f"{other['name']} ({LAYER_NAMES[other_layer]}, {other['paths']['source']})")

    cycle = find_cycle(graph)
    if cycle:
        errors.append("link cycle: " + " -> ".join(cycle))

    for target in layered.values():
        folder = target["paths"]["source"]
        layer = layer_of(folder)
        for source in target.get("sources", []):
            if source.get("isGenerated"):
                continue
            path = source["path"]
            if os.path.isabs(path):
                continue  # outside the source tree (a library's own files)
            if os.path.abspath(os.path.join(source_root, path)).startswith(model_root + os.sep):
                continue  # generated in the model's build tree
            if not path.startswith(folder + "/"):
                errors.append(f"{target['name']} (in {folder}) compiles {path} from another folder")
                continue
            with open(os.path.join(source_root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for header, namespace in INCLUDE.findall(text):
                wanted = NAMESPACES.get(namespace)
                if wanted is not None and wanted > layer and header not in EXCEPTIONS:
                    errors.append(f"{path} ({LAYER_NAMES[layer]}) includes {header} ({LAYER_NAMES[wanted]})")

    if not layered:
        errors.append("no target under src/ found in the code model")
    for line in errors:
        print(line)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
