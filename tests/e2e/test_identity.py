#!/usr/bin/env python3
"""The publisher's identity end to end on wine: a setup file packed by the
real kzsetup with an icon, a version block, an execution level and notice
texts in two languages, read by Windows itself (GetFileVersionInfoW and
VerQueryValueW, ExtractIconExW and LoadImageW, the manifest through
FindResourceW, in tests/win32/identity_probe.cpp), and run: its notice
shows the caption and text for the user's language, chosen through the
locale of the program's process, and the fallback texts for a language
without its own. Signed after branding with osslsigncode, it verifies and
still runs. A setup file packed without identity options shows the
launcher's own notice in every language.

The setup files hold no installer module, so every run ends in the
notice."""

import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import rig  # noqa: E402
from e2e_common import run_cases  # noqa: E402
from checks import check  # noqa: E402
import certificates  # noqa: E402
from icons import ICON_IMAGES, ico  # noqa: E402

CAPTION, TEXT = "Example Setup", "The package is incomplete; download it again."
CAPTION_DE, TEXT_DE = "Beispiel Einrichtung", "Das Paket ist unvollst\u00e4ndig; bitte neu laden."
STRINGS = {"ProductName": "Example App", "CompanyName": "Example Ltd", "FileDescription": "Example App Setup",
           "LegalCopyright": "(c) 2027 Example Ltd", "ProductVersion": "2.1.0.7", "FileVersion": "2.1.0.8",
           "InternalName": "exsetup"}
IDENTITY = [
    "--product-name", STRINGS["ProductName"], "--company", STRINGS["CompanyName"],
    "--description", STRINGS["FileDescription"], "--copyright", STRINGS["LegalCopyright"],
    "--product-version", "2.1.0.7", "--file-version", "2.1.0.8", "--version-string", "InternalName=exsetup",
    "--version-language", "de-DE", "--execution-level", "asInvoker",
    "--notice-caption", CAPTION, "--notice-caption", "de=" + CAPTION_DE,
    "--notice-text", TEXT, "--notice-text", "de=" + TEXT_DE,
]

_lock = threading.Lock()
_made = {}


def setup_file(ctx, kind):
    """The branded ("branded") or plain ("plain") setup file, packed once."""
    with _lock:
        if kind not in _made:
            work = ctx.case_dir("pack-" + kind)
            tree = os.path.join(work, "tree")
            os.makedirs(tree)
            with open(os.path.join(tree, "readme.txt"), "wb") as f:
                f.write(b"no installer module here\r\n")
            with open(os.path.join(work, "app.ico"), "wb") as f:
                f.write(ico(ICON_IMAGES))
            out = os.path.join(work, kind + ".exe")
            extra = ["--icon", os.path.join(work, "app.ico")] + IDENTITY if kind == "branded" else []
            p = subprocess.run([ctx.tool, "pack", "--allow-no-module", "--launcher", ctx.launcher, "-o", out,
                                "-C", tree] + extra + ["readme.txt"], capture_output=True, timeout=120)
            check(p.returncode == 0, f"pack {kind}: {p.returncode} {p.stderr!r}")
            _made[kind] = out
        return _made[kind]


def locale_env(ctx, name):
    """The Unix environment that gives the spawner, and so the program it
    starts, the Unix locale name (a locale made with localedef in the rig's
    work directory), which wine takes the user and thread locale from."""
    if name is None:
        return {}
    with _lock:
        directory = os.path.join(ctx.rig.new_work_dir("locales") if "locales" not in _made else _made["locales"])
        _made["locales"] = directory
        if not os.path.isdir(os.path.join(directory, name)):
            language = name.split(".")[0]
            p = subprocess.run(["localedef", "-i", language, "-f", "UTF-8", os.path.join(directory, name)],
                               capture_output=True, timeout=120)
            check(os.path.isdir(os.path.join(directory, name)), f"localedef {name}: {p.stderr!r}")
    return {"LC_ALL": name, "LOCPATH": directory}


def notice_case(kind, locale, caption, text):
    def run(ctx, desc):
        work = ctx.case_dir(desc)
        result = ctx.rig.run(setup_file(ctx, kind), temp=os.path.join(work, "temp"), work_dir=work,
                             unix_env=locale_env(ctx, locale), caption=caption)
        check(result.created and not result.timed_out, f"the run did not start or end: {result!r}")
        check(len(result.notices) == 1, f"{len(result.notices)} notices with the caption {caption!r}; "
                                        f"other windows {result.other_windows}")
        if result.notices:
            check(result.notices[0].text == text, f"text {result.notices[0].text!r}")
    return run


def read_probe(path):
    lines = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition(" ")
            lines.setdefault(name, []).append(value)
    return lines


def windows_reads(ctx, desc):
    work = ctx.case_dir(desc)
    report = os.path.join(work, "report.txt")
    p = ctx.rig.wine([ctx.helper_path("identity_probe.exe"), rig.win_path(setup_file(ctx, "branded")),
                      rig.win_path(report)], work, "identity_probe")
    check(p.returncode == 0 and os.path.exists(report), f"identity_probe: exit {p.returncode}")
    got = read_probe(report)
    check("error" not in got, f"calls failed: {got.get('error')}")
    check(got.get("translation") == ["0407 04b0"], f"translations {got.get('translation')}")
    check(got.get("file_version") == ["2.1.0.8"] and got.get("product_version") == ["2.1.0.7"],
          f"fixed numbers {got.get('file_version')} {got.get('product_version')}")
    strings = {}
    for value in got.get("string", []):
        key, text = value.split(" ")
        strings[rig.from_hex16(key)] = rig.from_hex16(text)
    check(strings == STRINGS, f"VerQueryValueW gives {strings}")
    check(got.get("icons") == ["1"], f"ExtractIconExW counts {got.get('icons')} icons")
    check(got.get("extracted") == ["32 32", "16 16"], f"ExtractIconExW gives {got.get('extracted')}")
    # Each size asked for is the .ico's image of that size: the bitmaps of
    # 16 and 32 pixels, the PNGs of 48 and 256 (told apart by their sizes in
    # bytes). wine draws every icon into a 32-bit bitmap, so LoadImageW's
    # depth says nothing of the image's.
    sizes = {w: len(data) for w, _, _, _, data in ICON_IMAGES}
    chosen = [v.split() for v in got.get("chosen", [])]
    check([(int(a), int(b)) for a, _, b in chosen] == [(w, sizes[w]) for w in (16, 32, 48, 256)],
          f"LookupIconIdFromDirectoryEx picks {chosen}, the images are {sizes}")
    check([" ".join(v.split()[:3]) for v in got.get("loaded", [])] ==
          ["16 16 16", "32 32 32", "48 48 48", "256 256 256"], f"LoadImageW gives {got.get('loaded')}")
    level = [rig.from_hex16(v) for v in got.get("manifest_level_hex", [])]
    check(level == ["asInvoker"], f"the manifest's level {level}")


def signed_after_branding(ctx, desc):
    work = ctx.case_dir(desc)
    signed = os.path.join(work, "signed.exe")
    key, cert = certificates.make_certificate(work)
    certificates.sign_copy(key, cert, setup_file(ctx, "branded"), signed, name="Example App")
    p = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", signed], capture_output=True, text=True,
                       timeout=120)
    check(p.returncode == 0, f"osslsigncode verify: {p.stdout[-400:]} {p.stderr[-400:]}")
    result = ctx.rig.run(signed, temp=os.path.join(work, "temp"), work_dir=work, caption=CAPTION)
    check(len(result.notices) == 1 and result.notices[0].text == TEXT,
          f"the signed setup file's notice: {[(n.caption, n.text) for n in result.notices]}")


CASES = [
    ("the fallback texts where the locale has none of its own (C)",
     notice_case("branded", None, CAPTION, TEXT)),
    ("the German texts for a German locale", notice_case("branded", "de_DE.UTF-8", CAPTION_DE, TEXT_DE)),
    ("the fallback texts for a French locale", notice_case("branded", "fr_FR.UTF-8", CAPTION, TEXT)),
    ("a plain setup file shows the launcher's own texts in a German locale",
     notice_case("plain", "de_DE.UTF-8", rig.NOTICE_CAPTION, rig.NOTICE_TEXT)),
    ("Windows reads the version block, the icon and the manifest's level", windows_reads),
    ("signed after branding, it verifies and runs", signed_after_branding),
]


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, lambda ctx, desc, row: row(ctx, desc)))
