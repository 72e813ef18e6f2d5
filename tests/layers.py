#!/usr/bin/env python3
# The layers of the source, checked from its includes: each part may use the
# parts below it and its own folder, never a part above it or beside it.
# From the top: main (converter/quelmix.cpp); the frame; the two passes
# (direct, fast); safety and byte work; the run state; support and platform.
# Every include of the project names its folder, so that the layer is read
# from the line itself.
#
# Usage: layers.py SOURCE_DIR. Prints each offending include and exits 1.
import os
import re
import sys

RANK = {
    "converter": 6,  # main
    "converter/frame": 5,
    "converter/direct": 4,
    "converter/fast": 4,
    "converter/safety": 3,
    "converter/bytes": 3,
    "converter/state": 2,
    "support": 1,
    "platform": 0,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The part that a project path (relative to the source root) is in."""
    d = os.path.dirname(path)
    return d if d in RANK else None


def resolve(name):
    """The project path that an include names: support/ and platform/ from
    the root, the converter's parts from converter/."""
    if name.startswith(("support/", "platform/")):
        return name
    return "converter/" + name


def main(root):
    faults = []
    for part in RANK:
        base = os.path.join(root, part)
        for leaf in sorted(os.listdir(base)):
            if not leaf.endswith((".h", ".cpp")):
                continue
            path = f"{part}/{leaf}"
            with open(os.path.join(base, leaf), encoding="utf-8") as f:
                text = f.read()
            for name in INCLUDE.findall(text):
                if part in ("support", "platform") and "/" not in name:
                    target = f"{part}/{name}"  # the library's own files
                else:
                    target = resolve(name)
                to = folder_of(target)
                if to is None or not os.path.isfile(os.path.join(root, target)):
                    faults.append(f'{path}: "{name}" is no file of a part (name its folder)')
                elif to != part and RANK[to] >= RANK[part]:
                    where = "above" if RANK[to] > RANK[part] else "beside"
                    faults.append(f'{path}: "{name}" is a part {where} {part}')
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} includes out of order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
