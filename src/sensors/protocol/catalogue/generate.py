#!/usr/bin/python3
"""Generates the product catalogue tables (C++) from catalogue.json.

catalogue.json holds the named channel lists (one entry per channel: API v1
name, description, type text, flags with I = internal, P = private,
R = removable) and the products in catalogue order (name, list, SKU and an
optional list of channel-type codes). Every table of the catalogue is written
from these rows, in this order, so that the tables cannot disagree.

usage: generate.py catalogue.json output.cpp
"""

import json
import sys


def cpp_string(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append('\\%03o' % byte)
    out.append('"')
    return "".join(out)


def fail(message):
    sys.stderr.write("catalogue: " + message + "\n")
    sys.exit(1)


def main():
    if len(sys.argv) != 3:
        fail("usage: generate.py catalogue.json output.cpp")
    with open(sys.argv[1], encoding="utf-8") as source:
        catalogue = json.load(source)
    lists = catalogue["lists"]
    products = catalogue["products"]

    for list_name, channels in lists.items():
        for channel in channels:
            if len(channel) != 4 or any(not isinstance(field, str) for field in channel):
                fail("list %s: a channel needs name, description, type and flags" % list_name)
            if set(channel[3]) - set("IPR"):
                fail("list %s: unknown flag in %r" % (list_name, channel[3]))

    seen = set()
    for product in products:
        if product["name"] in seen:
            fail("product %s is listed twice" % product["name"])
        seen.add(product["name"])
        if product["list"] not in lists:
            fail("product %s names the unknown list %s" % (product["name"], product["list"]))

    out = []
    out.append("// Generated from catalogue.json by generate.py; edit the data file, not this file.")
    out.append("")
    out.append('#include "ostrel/protocol/definitions.hpp"')
    out.append("")
    out.append("namespace ostrel::protocol {")
    out.append("namespace {")
    out.append("")
    out.append("struct catalogue_row {")
    out.append("    const char* name;")
    out.append("    const char* sku;")
    out.append("    std::vector<channel_definition> definitions;")
    out.append("    std::vector<std::string> channel_names;")
    out.append("    std::vector<channel_type> channel_types;")
    out.append("};")
    out.append("")
    out.append("std::vector<catalogue_row> catalogue_rows() {")
    out.append("    std::vector<catalogue_row> rows;")
    out.append("    rows.reserve(%d);" % len(products))
    for product in products:
        channels = lists[product["list"]]
        definitions = ", ".join(
            "{%s, %s, %s, %s, %s, %d}" % (
                cpp_string(c[1]), cpp_string(c[2]),
                "true" if "I" in c[3] else "false",
                "true" if "P" in c[3] else "false",
                "true" if "R" in c[3] else "false",
                index)
            for index, c in enumerate(channels))
        names = ", ".join(cpp_string(c[0]) for c in channels)
        types = ", ".join(str(int(code)) for code in product.get("channel_types", []))
        out.append("    rows.push_back({%s, %s, {%s}, {%s}, {%s}});" % (
            cpp_string(product["name"]), cpp_string(product["sku"]), definitions, names, types))
    out.append("    return rows;")
    out.append("}")
    out.append("")
    out.append("const std::vector<catalogue_row>& rows() {")
    out.append("    static const std::vector<catalogue_row> built = catalogue_rows();")
    out.append("    return built;")
    out.append("}")
    out.append("")
    out.append("template <typename Map, typename Value>")
    out.append("Map build(Value catalogue_row::*member) {")
    out.append("    Map map;")
    out.append("    for (const auto& row : rows()) {")
    out.append("        map.emplace(row.name, row.*member);")
    out.append("    }")
    out.append("    return map;")
    out.append("}")
    out.append("")
    out.append("} // namespace")
    out.append("")
    out.append("const std::unordered_map<std::string, std::vector<channel_definition>> product_channel_definitions =")
    out.append("    build<std::unordered_map<std::string, std::vector<channel_definition>>>(&catalogue_row::definitions);")
    out.append("")
    out.append("namespace api_v1 {")
    out.append("const std::unordered_map<std::string, std::vector<std::string>> product_channel_names =")
    out.append("    build<std::unordered_map<std::string, std::vector<std::string>>>(&catalogue_row::channel_names);")
    out.append("} // namespace api_v1")
    out.append("")
    out.append("const std::unordered_map<std::string, std::vector<channel_type>> product_channel_types =")
    out.append("    build<std::unordered_map<std::string, std::vector<channel_type>>>(&catalogue_row::channel_types);")
    out.append("")
    out.append("namespace api_v1 {")
    out.append("const std::unordered_map<std::string, std::string> product_skus = [] {")
    out.append("    std::unordered_map<std::string, std::string> map;")
    out.append("    for (const auto& row : rows()) {")
    out.append("        map.emplace(row.name, row.sku);")
    out.append("    }")
    out.append("    return map;")
    out.append("}();")
    out.append("} // namespace api_v1")
    out.append("")
    out.append("} // namespace ostrel::protocol")
    text = "\n".join(out) + "\n"

    try:
        with open(sys.argv[2], encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[2], "w", encoding="utf-8") as target:
        target.write(text)


if __name__ == "__main__":
    main()
