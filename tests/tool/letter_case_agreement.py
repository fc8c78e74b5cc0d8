#!/usr/bin/env python3
"""The host tool's fold of file names by letter case on Linux
(letter_case_table, platform::host::FoldedAsWindows) held to wine's, unit by
unit over the whole BMP, and wine's upper-case table held to what its file
system takes as one name.

wine is asked by letter_case_probe.exe in a fresh 32-bit prefix: its
RtlUpcaseUnicodeChar for every unit, and for each pair of units that Unicode
relates by case (a unit and its single-unit upper, lower or title case, and
each unit and its fold by the tool) whether a file created by the one is
found by the other. A pair is one name on wine exactly when the tool folds
both units alike.

Usage: letter_case_agreement.py --table LETTER_CASE_TABLE --probe PROBE.exe --prefix DIR"""

import argparse
import os
import subprocess
import sys
import unicodedata

RIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "rig.py")


def read_map(lines, tag=None):
    out = {}
    for line in lines:
        words = line.split()
        if tag is not None:
            if not words or words[0] != tag:
                continue
            words = words[1:]
        out[int(words[0], 16)] = int(words[1], 16)
    return out


def related_pairs(fold):
    """(unit, unit) for each BMP unit and every other single BMP unit that
    Unicode gives as its upper, lower or title case, or the tool as its fold."""
    pairs = set()
    for unit in range(0x10000):
        if 0xD800 <= unit <= 0xDFFF:
            continue
        char = chr(unit)
        for other in (char.upper(), char.lower(), char.title(), chr(fold.get(unit, unit))):
            if len(other) == 1 and other != char and ord(other) <= 0xFFFF:
                pairs.add((unit, ord(other)))
    return sorted(pairs)


def ask_wine(probe, prefix, pairs):
    """The probe's answer lines, run in a fresh prefix that is stopped after."""
    made = subprocess.run([sys.executable, RIG, "prefix", prefix], capture_output=True, text=True, timeout=300)
    env = dict(os.environ)
    for line in made.stdout.splitlines():
        if line.startswith("export "):
            key, _, value = line[len("export "):].partition("=")
            env[key] = value.strip("'")
    if made.returncode != 0 or "WINEPREFIX" not in env:
        raise SystemExit(f"no wine prefix: {made.stdout} {made.stderr}")
    request = os.path.join(prefix, "pairs.txt")
    answer = os.path.join(prefix, "answer.txt")
    with open(request, "w") as f:
        f.writelines("%04x %04x\n" % pair for pair in pairs)
    try:
        # wine's output to a file, never a pipe: its services inherit it.
        with open(request) as stdin, open(answer, "w") as stdout:
            rc = subprocess.run(["wine", probe], stdin=stdin, stdout=stdout, stderr=subprocess.STDOUT, env=env,
                                timeout=900).returncode
    finally:
        subprocess.run([sys.executable, RIG, "stop", prefix], capture_output=True, timeout=120)
    with open(answer, errors="replace") as f:
        lines = f.read().splitlines()
    if rc != 0:
        raise SystemExit(f"the probe exited {rc}: {[l for l in lines if not l.startswith(('U ', 'P '))][:20]}")
    return lines


def describe(unit):
    return "U+%04X %s" % (unit, unicodedata.name(chr(unit), "?"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--prefix", required=True)
    args = parser.parse_args()

    fold = read_map(subprocess.run([args.table], capture_output=True, text=True, check=True).stdout.splitlines())
    pairs = related_pairs(fold)
    lines = ask_wine(os.path.abspath(args.probe), os.path.abspath(args.prefix), pairs)
    upcase = read_map(lines, "U")
    one_name = {}
    for line in lines:
        words = line.split()
        if words and words[0] == "P":
            one_name[(int(words[1], 16), int(words[2], 16))] = words[3] == "same"

    failures = []
    for unit in range(0x10000):
        if fold.get(unit, unit) != upcase.get(unit, unit):
            failures.append("%s: the tool folds it to U+%04X, wine's table to U+%04X"
                            % (describe(unit), fold.get(unit, unit), upcase.get(unit, unit)))
    for pair in pairs:
        if pair not in one_name:
            failures.append("%s and %s: no answer from wine" % (describe(pair[0]), describe(pair[1])))
            continue
        by_tool = fold.get(pair[0], pair[0]) == fold.get(pair[1], pair[1])
        by_table = upcase.get(pair[0], pair[0]) == upcase.get(pair[1], pair[1])
        if one_name[pair] != by_tool or one_name[pair] != by_table:
            failures.append("%s and %s: %s on wine's file system, %s by the tool's fold, %s by wine's table"
                            % (describe(pair[0]), describe(pair[1]), "one name" if one_name[pair] else "two",
                               "one" if by_tool else "two", "one" if by_table else "two"))
    for failure in failures:
        print("FAIL", failure)
    print("%d units, %d related pairs (%d one name on wine), %d disagreements"
          % (0x10000, len(pairs), sum(one_name.values()), len(failures)))
    return 1 if failures or not pairs else 0


if __name__ == "__main__":
    sys.exit(main())
