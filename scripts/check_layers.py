#!/usr/bin/env python3
"""Fails when a source file includes a header of a floor above its own.

The floors, lowest first. A file may include its own folder and any folder listed before it;
the engines are ordered too, so one engine uses another in one direction only.
Usage: check_layers.py [SOURCE_ROOT]   (default: the src folder beside this script)
"""
import os
import re
import sys

FLOORS = [
    ("util",),
    ("model",),
    ("storage",),
    # Engines, each using only the ones before it.
    ("network_controls",),
    ("probes",),
    ("tunnels",),
    ("proxy",),
    ("diagnostics",),
    ("radar_client",),
    ("backups",),
    ("monitor",),
    ("app",),
    # The web floor: the HTTP server, page models, views, then the handlers and router.
    ("http",),
    ("pages",),
    ("views",),
    ("handlers",),
]
RANK = {folder: rank for rank, names in enumerate(FLOORS) for folder in names}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(relative_path):
    return relative_path.split("/", 1)[0] if "/" in relative_path else None


def check(root):
    problems = []
    for directory, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            own = folder_of(relative)
            if own is None:
                continue  # the entry point sits above every floor
            if own not in RANK:
                problems.append(f"{relative}: folder '{own}' has no floor in scripts/check_layers.py")
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = folder_of(match.group(1))
                    if target is None or target == own:
                        continue
                    if target not in RANK:
                        problems.append(f"{relative}:{number}: includes \"{match.group(1)}\" from unknown folder '{target}'")
                    elif RANK[target] > RANK[own]:
                        problems.append(f"{relative}:{number}: {own} includes \"{match.group(1)}\" from the higher floor {target}")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = check(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"layer check failed: {len(problems)} include(s) reach upwards", file=sys.stderr)
        return 1
    print("layer check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
