#!/usr/bin/env python3
"""Draws the house from its #include lines and refuses an arrow that runs
back up.

The layers, top to bottom: app/ on launcher/ on package/ on fsutil/ on
platform/. The host tool (tools/) stands over package/ and the platform
layer, the module SDK (sdk/) and the launcher's entry (app/) over
launcher/, the examples over the SDK and the public module header
(examples/include/), which stands on nothing. Inside the platform layer
the shared headers (platform/*.h) are the floor: the host tool's
operations (platform/host/) stand on them, the backends (platform/win32/,
platform/posix/) implement both, and no layer above the platform layer
reaches into a backend's own headers. Tests and benchmarks may include
anything; nothing else may include them.

Each quoted include is resolved as the compiler would: beside the file,
then from the top of the tree and the public include directories. Includes
that name no file of the tree (system and generated headers) are no arrows.

    include_layers.py [--root DIR] [--draw]

prints each arrow that runs back up (file:line, from, to) and exits 1 when
there is one; --draw also prints the house: every arrow between layers with
the number of #include lines behind it.
"""

import argparse
import os
import re
import sys

# Each layer: the directories it holds (the longest prefix decides) and the
# layers it may include besides itself. None: it may include anything.
LAYERS = {
    "tests": (("tests/", "bench/"), None),
    "examples": (("examples/",), ("sdk", "module header")),
    "module header": (("examples/include/",), ()),
    "app": (("app/",), ("launcher", "package", "fsutil", "platform", "module header")),
    "sdk": (("sdk/",), ("launcher", "package", "fsutil", "platform", "module header")),
    "tools": (("tools/",), ("package", "fsutil", "platform", "platform/host")),
    "launcher": (("launcher/",), ("package", "fsutil", "platform")),
    "package": (("package/",), ("fsutil", "platform")),
    "fsutil": (("fsutil/",), ("platform",)),
    "platform/backend": (("platform/win32/", "platform/posix/"), ("platform", "platform/host")),
    "platform/host": (("platform/host/",), ("platform",)),
    "platform": (("platform/",), ()),
    "resources": (("resources/",), ()),
}

# Where a quoted include is looked for after the including file's own
# directory: the top of the tree and the public headers' directories.
INCLUDE_DIRS = ("", "examples/include", "sdk/kzmodule/include")

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".rc")
SKIPPED_DIRS = {".git", "third_party"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of(path):
    best = None
    for name, (prefixes, _) in LAYERS.items():
        for prefix in prefixes:
            if path.startswith(prefix) and (best is None or len(prefix) > len(best[1])):
                best = (name, prefix)
    return best[0] if best else None


def sources(root):
    for directory, subdirs, files in os.walk(root):
        rel = os.path.relpath(directory, root).replace(os.sep, "/")
        rel = "" if rel == "." else rel + "/"
        subdirs[:] = sorted(d for d in subdirs
                            if d not in SKIPPED_DIRS and not d.startswith("build")
                            and not os.path.exists(os.path.join(directory, d, "CMakeCache.txt")))
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield rel + f


def resolve(root, including, name):
    candidates = [os.path.join(os.path.dirname(including), name)]
    candidates += [os.path.join(d, name) for d in INCLUDE_DIRS]
    for c in candidates:
        c = os.path.normpath(c).replace(os.sep, "/")
        if not c.startswith("../") and os.path.isfile(os.path.join(root, c)):
            return c
    return None


def arrows(root):
    """Yields (file, line number, included file) for every include of a file of the tree."""
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m:
                    target = resolve(root, path, m.group(1))
                    if target is not None:
                        yield path, number, target


def check(root):
    """Returns (back arrows, house): the arrows that run back up as
    (file, line, from layer, included file, to layer), and the count of
    include lines behind each arrow between two layers."""
    back = []
    house = {}
    for path, number, target in arrows(root):
        source, dest = layer_of(path), layer_of(target)
        if source is None or dest is None or source == dest:
            continue
        house[(source, dest)] = house.get((source, dest), 0) + 1
        allowed = LAYERS[source][1]
        if allowed is not None and dest not in allowed:
            back.append((path, number, source, target, dest))
    return back, house


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--draw", action="store_true")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    back, house = check(root)
    if args.draw:
        for (source, dest), count in sorted(house.items()):
            print(f"{source} -> {dest}: {count}")
    for path, number, source, target, dest in back:
        print(f"{path}:{number}: {source} includes {target} ({dest}), which it does not "
              f"stand on; {source} may include {', '.join(LAYERS[source][1]) or 'nothing'}")
    if back:
        print(f"{len(back)} arrow(s) run back up", file=sys.stderr)
        return 1
    if not house:
        print(f"no include between two layers under {root}: not the source tree?",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
