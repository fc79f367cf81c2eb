#!/usr/bin/python3
"""Fails when docs/ARCHITECTURE.md names a path or a name that the tree lost.

- Every backticked path (src/, tests/, bench/, fuzz/, scripts/, docs/,
  packaging/) must exist; in a pattern such as `fuzz/corpus/<name>/` the part
  before the first "<" must.
- In a table with a "File" column, every backticked name in a "Function" or
  "Constant" cell must appear as a word in that row's file (the last part of
  a qualified name, without "()").

Usage: check_doc_names.py <source root>
"""

import os
import re
import sys

DOC = "docs/ARCHITECTURE.md"
PATH = re.compile(r"^(src|tests|bench|fuzz|scripts|docs|packaging)/[^\s`]*$")
TICKED = re.compile(r"`([^`]+)`")
NAME_COLUMNS = {"Function", "Constant"}


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def main(root):
    with open(os.path.join(root, DOC), encoding="utf-8") as f:
        lines = f.read().splitlines()
    errors = []

    for number, line in enumerate(lines, 1):
        for token in TICKED.findall(line):
            if not PATH.match(token):
                continue
            path = token.split("<", 1)[0]
            if not os.path.exists(os.path.join(root, path)):
                errors.append(f"{DOC}:{number}: no such path: {token}")

    header = None
    for number, line in enumerate(lines, 1):
        if not line.startswith("|"):
            header = None
            continue
        row = cells(line)
        if header is None:
            header = row
            continue
        if set("".join(row)) <= set("-: "):
            continue  # the separator row
        columns = dict(zip(header, row))
        files = TICKED.findall(columns.get("File", ""))
        if len(files) != 1:
            continue
        path = os.path.join(root, files[0])
        if not os.path.isfile(path):
            continue  # reported above
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for column in NAME_COLUMNS & columns.keys():
            for name in TICKED.findall(columns[column]):
                word = name.removesuffix("()").split("::")[-1]
                if not re.search(r"\b" + re.escape(word) + r"\b", text):
                    errors.append(f"{DOC}:{number}: {name} not found in {files[0]}")

    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
