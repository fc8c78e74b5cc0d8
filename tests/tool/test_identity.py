#!/usr/bin/env python3
"""pack's identity options on the real launcher, read back by readers this
project did not write: python3-pefile (version block, resources, headers)
and icoutils' wrestool (the resource list, the icon group extracted as an
.ico file).

    test_identity.py --kzsetup KZSETUP --launcher EXE --work DIR --wrestool WRESTOOL

Run by a Python that has pefile (Debian's python3-pefile). A failing row
prints what it is and what was seen.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys

import pefile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from checks import FAILURES, check  # noqa: E402
import setup_format as layout  # noqa: E402
from icons import ICON_IMAGES, dib, ico, png  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setup_files  # noqa: E402

RT_ICON, RT_STRING, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 6, 14, 16, 24


def write(path, content):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)


def read(path):
    with open(path, "rb") as f:
        return f.read()


EVERY_OPTION = [
    "--product-name", "Example App", "--company", "Example Ltd", "--description", "Example App Setup",
    "--copyright", "(c) 2027 Example Ltd", "--product-version", "2.1.0.7", "--file-version", "2.1.0.8",
    "--version-string", "InternalName=exsetup", "--version-string", "Comments=built by CI",
    "--version-language", "de-DE", "--execution-level", "asInvoker",
    "--notice-caption", "Example Setup", "--notice-caption", "de=Beispiel Einrichtung",
    "--notice-text", "The package is incomplete; download it again.",
    "--notice-text", "de=Das Paket ist unvollst\u00e4ndig; bitte neu laden.",
]

EXPECTED_STRINGS = {
    "ProductName": "Example App", "CompanyName": "Example Ltd", "FileDescription": "Example App Setup",
    "LegalCopyright": "(c) 2027 Example Ltd", "ProductVersion": "2.1.0.7", "FileVersion": "2.1.0.8",
    "InternalName": "exsetup", "Comments": "built by CI",
}

EXPECTED_NOTICES = {
    0x0409: ("Example Setup", "The package is incomplete; download it again."),
    0x0407: ("Beispiel Einrichtung", "Das Paket ist unvollst\u00e4ndig; bitte neu laden."),
}


class Tool:
    def __init__(self, path, work):
        self.path, self.work = path, work

    def run(self, args):
        p = subprocess.run([self.path] + args, cwd=self.work, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def resources_of(pe):
    """{(type, name, language): bytes} of every resource."""
    out = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                out[(t.id, n.id, lang.id)] = pe.get_data(rva, size)
    return out


def string_block(data):
    strings, at = [], 0
    for _ in range(16):
        (length,) = struct.unpack_from("<H", data, at)
        strings.append(data[at + 2:at + 2 + 2 * length].decode("utf-16-le"))
        at += 2 + 2 * length
    return strings


def pe_checksum(image, checksum_offset):
    padded = image + b"\0" * (len(image) % 2)
    total = 0
    for i, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if checksum_offset <= 2 * i < checksum_offset + 4:
            continue
        total = (total + word) & 0xFFFFFFFF
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def check_branded(setup, wrestool, work, what):
    """The setup file presents exactly what EVERY_OPTION and ICON_IMAGES set,
    and its package is where its headers say."""
    end = layout.image_end(setup)
    image = setup[:end]
    pe = pefile.PE(data=image)
    check(pe.FILE_HEADER.TimeDateStamp == end, "%s: TimeDateStamp %d, image end %d" %
          (what, pe.FILE_HEADER.TimeDateStamp, end))
    check(setup[end:end + 4] == layout.MAGIC, "%s: no package at the image end" % what)
    checksum_at = pe.OPTIONAL_HEADER.get_file_offset() + 64
    check(pe.OPTIONAL_HEADER.CheckSum == pe_checksum(image, checksum_at),
          "%s: CheckSum does not match the image" % what)
    last = pe.sections[-1]
    check(last.Name.rstrip(b"\0") == b".rsrc", "%s: the last section is %r" % (what, last.Name))
    check(pe.OPTIONAL_HEADER.SizeOfImage ==
          (last.VirtualAddress + last.Misc_VirtualSize + 0xFFF) // 0x1000 * 0x1000,
          "%s: SizeOfImage %#x" % (what, pe.OPTIONAL_HEADER.SizeOfImage))
    initialized = sum(s.SizeOfRawData for s in pe.sections if s.Characteristics & 0x40)
    check(pe.OPTIONAL_HEADER.SizeOfInitializedData == initialized,
          "%s: SizeOfInitializedData %d, sections %d" %
          (what, pe.OPTIONAL_HEADER.SizeOfInitializedData, initialized))
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    check((directory.VirtualAddress, directory.Size) == (last.VirtualAddress, last.Misc_VirtualSize),
          "%s: resource directory %#x+%d" % (what, directory.VirtualAddress, directory.Size))

    # The version block: every key set and only those, in German.
    tables = [st for fi in pe.FileInfo[0] if fi.Key == b"StringFileInfo" for st in fi.StringTable]
    check([t.LangID for t in tables] == [b"040704b0"], "%s: string tables %r" % (what, tables))
    if tables:
        got = {k.decode(): v.decode() for k, v in tables[0].entries.items()}
        check(got == EXPECTED_STRINGS, "%s: version strings %r" % (what, got))
    translations = [v.entry for fi in pe.FileInfo[0] if fi.Key == b"VarFileInfo" for v in fi.Var]
    check(translations == [{b"Translation": "0x0407 0x04b0"}], "%s: Translation %r" % (what, translations))
    fixed = pe.VS_FIXEDFILEINFO[0]
    check((fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS) ==
          ((2 << 16) | 1, 8, (2 << 16) | 1, 7), "%s: fixed version numbers" % what)

    found = resources_of(pe)
    # Icon group 101: the .ico's images, in its order, none of the launcher's.
    groups = [k for k in found if k[0] == RT_GROUP_ICON]
    check(groups == [(RT_GROUP_ICON, 101, 0x0407)], "%s: icon groups %r" % (what, groups))
    icons = sorted(k for k in found if k[0] == RT_ICON)
    check(len(icons) == len(ICON_IMAGES), "%s: %d icon images" % (what, len(icons)))
    if groups:
        group = found[groups[0]]
        count = struct.unpack_from("<H", group, 4)[0]
        check(count == len(ICON_IMAGES), "%s: group of %d" % (what, count))
        for i, (width, height, colours, bits, data) in enumerate(ICON_IMAGES[:count]):
            w, h, c, _, planes, b, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            check((w, h, c, planes, b, size) == (width % 256, height % 256, colours, 1, bits, len(data)),
                  "%s: group entry %d" % (what, i))
            check(found.get((RT_ICON, icon_id, 0x0407)) == data, "%s: image %d's data" % (what, i))

    # The manifest's level.
    manifests = [k for k in found if k[0] == RT_MANIFEST]
    check(len(manifests) == 1 and b'level="asInvoker"' in found[manifests[0]],
          "%s: manifest %r" % (what, manifests))

    # The notice's strings, one block per language.
    notices = {k[2]: string_block(v) for k, v in found.items() if k[0] == RT_STRING and k[1] == 1}
    check(set(notices) == set(EXPECTED_NOTICES), "%s: notice languages %r" % (what, sorted(notices)))
    for language, (caption, text) in EXPECTED_NOTICES.items():
        strings = notices.get(language, [""] * 16)
        check((strings[1], strings[2]) == (caption, text), "%s: notice of %#x: %r" %
              (what, language, strings[1:3]))

    # wrestool: the same resources listed, and the icon group extracted as an
    # .ico that holds the given images.
    exe = os.path.join(work, "wrestool-input.exe")
    write(exe, setup)
    listing = subprocess.run([wrestool, "-l", exe], capture_output=True, text=True).stdout
    listed = sorted((int(t), int(n), int(lang)) for t, n, lang in
                    __import__("re").findall(r"--type=(\d+) --name=(\d+) --language=(\d+)", listing))
    check(listed == sorted(found), "%s: wrestool lists %r, pefile %r" % (what, listed, sorted(found)))
    extracted = subprocess.run([wrestool, "-x", "-t", "14", "-n", "101", exe], capture_output=True).stdout
    check(ico_images(extracted) == ico_images(ico(ICON_IMAGES)),
          "%s: wrestool's icon holds other images than the .ico given" % what)


def ico_images(data):
    """The (width, height, colours, planes, bits, image bytes) of each image
    of an .ico file."""
    if len(data) < 6:
        return None
    count = struct.unpack_from("<H", data, 4)[0]
    images = []
    for i in range(count):
        w, h, c, _, planes, bits, size, at = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((w, h, c, planes, bits, data[at:at + size]))
    return images


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kzsetup", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wrestool", required=True)
    a = parser.parse_args()
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tool = Tool(os.path.abspath(a.kzsetup), work)
    launcher = read(a.launcher)
    write(os.path.join(work, "launcher.exe"), launcher)
    write(os.path.join(work, "tree", "KZInstaller.dll"), setup_files.installer_module())
    write(os.path.join(work, "app.ico"), ico(ICON_IMAGES))
    pack = ["pack", "--launcher", "launcher.exe", "-C", "tree"]

    # Without identity options the launcher's bytes lead the setup file as
    # they are.
    rc, out, err = tool.run(pack + ["-o", "plain.exe", "."])
    check(rc == 0 and err == "", "plain pack: %d %r" % (rc, err))
    plain = read(os.path.join(work, "plain.exe"))
    check(plain[:len(launcher)] == launcher and plain[len(launcher):][:4] == layout.MAGIC,
          "plain pack: the launcher's bytes are not unchanged in front of the package")

    # Every option: read back, the package intact, the same bytes twice.
    rc, out, err = tool.run(pack + ["-o", "branded.exe", "--icon", "app.ico"] + EVERY_OPTION + ["."])
    check(rc == 0 and err == "", "branded pack: %d %r" % (rc, err))
    branded = read(os.path.join(work, "branded.exe"))
    check_branded(branded, a.wrestool, work, "every option")
    rc, out, err = tool.run(["test", "branded.exe"])
    check(rc == 0, "test of the branded setup file: %d %r %r" % (rc, out, err))
    tool.run(pack + ["-o", "again.exe", "--icon", "app.ico"] + EVERY_OPTION + ["."])
    check(read(os.path.join(work, "again.exe")) == branded, "packing twice gave other bytes")

    # info shows what the setup file presents, as text and in --json.
    rc, out, err = tool.run(["info", "--json", "branded.exe"])
    presents = json.loads(out).get("presents", {}) if rc == 0 else {}
    expected = {
        "version": {"language": "de-DE", "file_version": "2.1.0.8", "product_version": "2.1.0.7",
                    "strings": EXPECTED_STRINGS},
        "icon": [{"width": w, "height": h, "bit_count": b, "format": "png" if d[:4] == b"\x89PNG" else "bmp",
                  "size": len(d)} for w, h, _, b, d in ICON_IMAGES],
        "execution_level": "asInvoker",
        "notice": [{"language": "de-DE", "caption": EXPECTED_NOTICES[0x0407][0],
                    "text": EXPECTED_NOTICES[0x0407][1]},
                   {"language": "en-US", "caption": EXPECTED_NOTICES[0x0409][0],
                    "text": EXPECTED_NOTICES[0x0409][1]}],
    }
    check(presents == expected, "info --json of the branded file: %r" % presents)
    check(list(presents.get("version", {}).get("strings", {})) == list(EXPECTED_STRINGS),
          "info --json: the version keys are not in the block's order")
    rc, out, err = tool.run(["info", "branded.exe"])
    for words in ["version block:       de-DE, file 2.1.0.8, product 2.1.0.7", "  Comments: built by CI",
                  "  256x256, 32 bits, png, %d bytes" % len(ICON_IMAGES[3][4]), "execution level:     asInvoker",
                  "notice (de-DE):", "  caption: Beispiel Einrichtung"]:
        check(words in out, "info of the branded file lacks %r: %r" % (words, out))
    rc, out, err = tool.run(["info", "--json", "plain.exe"])
    presents = json.loads(out).get("presents", {}) if rc == 0 else {}
    check(presents.get("execution_level") == "requireAdministrator" and
          [n["language"] for n in presents.get("notice", [])] == ["zh-CN"] and
          len(presents.get("icon") or []) == 6 and
          presents.get("version", {}).get("strings", {}).get("FileVersion") == "8.0.3197.400",
          "info --json of the plain file: %r" % presents)

    # The same identity from a file, its paths relative to the file, gives
    # the same bytes.
    lines = ["# the identity of Example App", "icon = ../app.ico"]
    options = EVERY_OPTION[:]
    while options:
        name, value = options[0][2:], options[1]
        del options[:2]
        lines.append('%s = "%s"' % (name, value) if value != value.strip() else "%s = %s" % (name, value))
    write(os.path.join(work, "branding", "identity.ini"), "\n".join(lines) + "\n")
    rc, out, err = tool.run(pack + ["-o", "from-file.exe", "--identity", "branding/identity.ini", "."])
    check(rc == 0 and err == "", "pack --identity: %d %r" % (rc, err))
    check(os.path.exists(os.path.join(work, "from-file.exe")) and
          read(os.path.join(work, "from-file.exe")) == branded,
          "the identity file does not give what the options give")

    # Identity options without --icon: a note, and the launcher's own icon.
    rc, out, err = tool.run(pack + ["-o", "no-icon.exe", "--product-name", "Example", "."])
    check(rc == 0 and "still shows the launcher's own icon" in err, "no --icon: %d %r" % (rc, err))
    before = resources_of(pefile.PE(data=launcher))
    after = resources_of(pefile.PE(data=read(os.path.join(work, "no-icon.exe"))[:layout.image_end(
        read(os.path.join(work, "no-icon.exe")))]))
    check(all(after.get(k) == v for k, v in before.items() if k[0] in (RT_ICON, RT_GROUP_ICON)),
          "no --icon: the launcher's icon changed")
    versions = [k for k in after if k[0] == RT_VERSION]
    check(versions == [(RT_VERSION, 1, 0x0409)], "no --icon: version blocks %r" % versions)

    # A whole manifest is carried as given, in the launcher's manifest's place.
    manifest = (b'<?xml version="1.0" encoding="UTF-8"?>\n<asmv1:assembly xmlns:asmv1="urn:schemas-microsoft-com:'
                b'asm.v1" manifestVersion="1.0"><trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security>'
                b'<requestedPrivileges><requestedExecutionLevel level="highestAvailable"/></requestedPrivileges>'
                b'</security></trustInfo></asmv1:assembly>\n')
    write(os.path.join(work, "app.manifest"), manifest)
    rc, out, err = tool.run(pack + ["-o", "manifest.exe", "--manifest", "app.manifest", "--icon", "app.ico", "."])
    setup = read(os.path.join(work, "manifest.exe")) if rc == 0 else b""
    found = resources_of(pefile.PE(data=setup[:layout.image_end(setup)])) if setup else {}
    check([v for k, v in found.items() if k[0] == RT_MANIFEST] == [manifest] and
          [k for k in found if k[0] == RT_MANIFEST] == [(RT_MANIFEST, 1, 1033)],
          "--manifest: %d %r, manifests %r" % (rc, err, [k for k in found if k[0] == RT_MANIFEST]))
    rc, out, err = tool.run(["info", "--json", "manifest.exe"])
    check(rc == 0 and json.loads(out)["presents"]["execution_level"] == "highestAvailable",
          "info of --manifest's file: %r" % out[-300:])

    bad_input(tool, work, launcher, pack)

    if FAILURES:
        print("%d check(s) failed" % len(FAILURES), file=sys.stderr)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("identity: every case holds")
    return 0


def bad_input(tool, work, launcher, pack):
    """Each bad input: exit 1 (2 for a wrong command line), a line that says
    what is wrong, and no output file."""
    def put(name, content):
        write(os.path.join(work, name), content)
        return name

    signed = bytearray(launcher)
    struct.pack_into("<II", signed, layout.security_entry_offset(launcher), len(launcher), 16)
    signed = bytes(signed) + bytes(16)
    png_short = ico([(32, 32, 0, 32, png(32))])
    png_short = png_short[:6 + 8] + struct.pack("<I", len(png(32)) - 4) + png_short[6 + 12:]
    dib_long = ico([(16, 16, 16, 4, dib(16, 4) + bytes(8))])
    rows = [
        # (description, extra arguments, exit code, words in stderr)
        ("a file that is not an icon", ["--icon", put("text.ico", b"not an icon at all")], 1,
         "not an icon file"),
        ("an icon with no images", ["--icon", put("empty.ico", struct.pack("<HHH", 0, 1, 0))], 1,
         "holds no images"),
        ("a PNG image whose stored size is 4 bytes short", ["--icon", put("short.ico", png_short)], 1,
         "disagrees with its data"),
        ("a bitmap image with 8 bytes more than its header calls for",
         ["--icon", put("long.ico", dib_long)], 1, "disagrees with its data"),
        ("an icon that does not exist", ["--icon", "missing.ico"], 1, "cannot open"),
        ("a version number of three parts", ["--product-version", "1.2.3"], 1,
         "not four 16-bit numbers"),
        ("a version number above 65535", ["--file-version", "1.2.3.65536"], 1, "not four 16-bit numbers"),
        ("a language not known", ["--version-language", "xx-YY", "--company", "E"], 1,
         "neither a known language tag nor an LCID"),
        ("a text that is not UTF-8", ["--company", b"\xff\xfe".decode("utf-8", "surrogateescape")], 1,
         "not valid UTF-8"),
        ("a caption too long for the box", ["--notice-caption", "c" * 260], 1,
         "more than the 259 it may have"),
        ("a notice text too long for the box", ["--notice-text", "t" * 1024], 1,
         "more than the 1023 it may have"),
        ("an empty text", ["--notice-text", "de="], 1, "the text is empty"),
        ("a notice text given twice for one language", ["--notice-text", "a", "--notice-text", "en-US=b"],
         1, "given more than once for en-US"),
        ("an unknown execution level", ["--execution-level", "admin"], 1,
         "not asInvoker, highestAvailable or requireAdministrator"),
        ("a manifest that is not well-formed", ["--manifest", put("bad.manifest", b"<assembly><a></assembly>")],
         1, "not well-formed XML"),
        ("a manifest that is not UTF-8", ["--manifest", put("latin1.manifest", b"<assembly>\xe9</assembly>")],
         1, "the manifest is not valid UTF-8"),
        ("a manifest without an assembly root", ["--manifest", put("other.manifest", b"<other/>")], 1,
         "not <assembly>"),
        ("a manifest and an execution level", ["--manifest", put("good.manifest", b"<assembly/>"),
                                               "--execution-level", "asInvoker"], 1, "cannot be given with"),
        ("an option given twice", ["--company", "A", "--company", "B"], 1, "given more than once"),
        ("an option in the identity file and on the command line",
         ["--identity", put("id.ini", "company = A\n"), "--company", "B"], 1,
         "given more than once (id.ini line 1, the command line)"),
        ("an unknown key in the identity file", ["--identity", put("typo.ini", "compnay = A\n")], 1,
         "\"compnay\" is not an identity option"),
        ("a version string without a value's equals sign", ["--version-string", "Key"], 1,
         "is not KEY=VALUE"),
        ("a launcher with a certificate table",
         ["--company", "E"], 1, "sign the setup file after packing"),
    ]
    output = os.path.join(work, "bad.exe")
    for description, extra, code, words in rows:
        if os.path.exists(output):
            os.remove(output)
        launcher_name = put("signed.exe", signed) if "certificate" in description else "launcher.exe"
        args = ["pack", "--launcher", launcher_name, "-C", "tree"] + extra + ["-o", "bad.exe", "."]
        args = [x.encode("utf-8", "surrogateescape") if isinstance(x, str) else x for x in args]
        p = subprocess.run([tool.path.encode()] + args, cwd=work, capture_output=True, timeout=120)
        err = p.stderr.decode("utf-8", "replace")
        check(p.returncode == code, "%s: exit %d %r" % (description, p.returncode, err))
        check(words in err and err.startswith("kzsetup: ") and err.count("\n") == 1,
              "%s: %r lacks %r on one line" % (description, err, words))
        check(not os.path.exists(output) and
              not [n for n in os.listdir(work) if n.startswith(".") or n.startswith("bad.exe")],
              "%s: an output file was written" % description)


if __name__ == "__main__":
    sys.exit(main())
