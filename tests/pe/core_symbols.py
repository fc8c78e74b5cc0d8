#!/usr/bin/env python3
"""Checks that the core's objects reach the operating system only through
the platform layer.

Usage: core_symbols.py --nm NM --target native|win32 [--sanitized] ARCHIVE...

Every undefined symbol of every object in the archives must be one of:
- defined by an object of the same archives;
- in the project's own namespaces (platform::, package::, fsutil::,
  launcher::): platform:: is the seam to the OS, the others are the core;
- zlib's inflate, deflate and crc32 entry points, and the decompressor
  entry points of the project's libdeflate copy (the fast decoder, when
  built; its names carry a kz_ prefix);
- a memory or string builtin that the compiler may call for plain copies,
  fills and comparisons (memcpy, memmove, memset, memcmp, strlen);
- a compiler support routine listed in SUPPORT below, none of which calls
  the OS on the core's behalf.
Anything else (CreateFileW, open, printf, operator new, ...) is reported
with the object that references it, and the exit status is 1.
"""

import argparse
import re
import subprocess
import sys

NAMESPACES = ("platform::", "package::", "fsutil::", "launcher::")
ZLIB = re.compile(r"^(inflate\w*|deflate\w*|crc32\w*"
                  r"|kz_libdeflate_(alloc|free)_decompressor|kz_libdeflate_deflate_decompress)$")
BUILTINS = {"memcpy", "memmove", "memset", "memcmp", "strlen"}

# Compiler support symbols, by target. Each is emitted by the compiler for
# code that contains no call at all, and none is an OS call.
SUPPORT = {
    "native": {
        # -fstack-protector: called when a canary was overwritten; aborts.
        "__stack_chk_fail",
    },
    "win32": {
        # Stack probing for frames larger than a page and for alloca (mingw's
        # libgcc): it touches each page of the new frame so the guard page
        # grows the stack in order; no call out of the process.
        "__chkstk_ms",
        # 64-bit division and remainder on 32-bit x86: libgcc arithmetic.
        "__udivdi3", "__umoddi3", "__divdi3", "__moddi3", "__udivmoddi4",
        # -fstack-protector on mingw: the canary and its failure handler.
        "__stack_chk_fail", "__stack_chk_guard",
    },
}

# With -fsanitize=address,undefined the compiler instruments every access;
# the instrumentation calls into the sanitizer runtimes, which are part of
# that test build only.
SANITIZER = re.compile(r"^(__asan_|__ubsan_|__sanitizer_|__odr_asan)")


def normalise(name, target):
    """The source-level name of a raw symbol: win32's cdecl underscore,
    import prefix and stdcall suffix removed."""
    if target == "win32":
        if name.startswith("__imp_"):
            name = name[len("__imp_"):]
        if name.startswith("_"):
            name = name[1:]
        name = re.sub(r"@\d+$", "", name)
    return name


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n",
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return dict(zip(names, out))


def read_archive(nm, archive):
    """{object: (defined names, undefined names)} from nm's POSIX output."""
    out = subprocess.run([nm, "-P", "-A", archive], capture_output=True, text=True, check=True)
    objects = {}
    for line in out.stdout.splitlines():
        # "archive[object]: name type [value size]"
        m = re.match(r"^(.*?)\[(.*?)\]: (\S+) (\S)", line)
        if not m:
            continue
        obj, name, kind = m.group(2), m.group(3), m.group(4)
        defined, undefined = objects.setdefault(obj, (set(), set()))
        # U, and lower-case w and v (weak references), name what the
        # object needs from elsewhere; everything else is defined here.
        if kind in "Uwv":
            undefined.add(name)
        else:
            defined.add(name)
    return objects


def allowed(readable, raw, target, sanitized):
    if readable.startswith(NAMESPACES):
        return True
    if ZLIB.match(readable) or readable in BUILTINS or readable in SUPPORT[target]:
        return True
    if sanitized and SANITIZER.match(normalise(raw, target)):
        return True
    return False


def check(nm, target, sanitized, archives):
    objects = {}
    for archive in archives:
        for obj, symbols in read_archive(nm, archive).items():
            objects[f"{archive}({obj})"] = symbols
    defined_anywhere = set().union(*(d for d, _ in objects.values())) if objects else set()
    undefined_raw = sorted(set().union(*(u for _, u in objects.values()))) if objects else []
    readable = demangle([normalise(n, target) for n in undefined_raw])
    offences = []
    for obj, (_, undefined) in sorted(objects.items()):
        for raw in sorted(undefined):
            if raw in defined_anywhere:
                continue
            name = readable[normalise(raw, target)]
            if not allowed(name, raw, target, sanitized):
                offences.append((obj, name))
    return objects, offences


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--target", choices=sorted(SUPPORT), required=True)
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("archives", nargs="+")
    args = parser.parse_args()
    objects, offences = check(args.nm, args.target, args.sanitized, args.archives)
    if not objects:
        sys.exit("no objects found in " + " ".join(args.archives))
    for obj, name in offences:
        print(f"{obj}: references {name}")
    if offences:
        print(f"{len(offences)} reference(s) outside the platform layer")
        sys.exit(1)
    print(f"{len(objects)} object(s): every undefined symbol is allowed")


if __name__ == "__main__":
    main()
