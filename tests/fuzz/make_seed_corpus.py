#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus into tests/fuzz/corpus/.

    make_seed_corpus.py --kzsetup BUILD/tools/kzsetup/kzsetup \
                        --launcher BUILD/win32/kzlauncher.exe

Seeds are small on purpose (the whole corpus stays within tens of KB):
- locate_package: setup files packed by kzsetup from a tiny tree, with the
  cross-built launcher and with a minimal PE32 image made here; crafted
  images with the package after a gap, a file ending at the image end,
  e_lfanew (also with NumberOfSections cut by the end of the file),
  NumberOfSections and the last section header out of range, a
  magic in upper case, EntryCount 0 and negative, a body cut short.
- extract: package bodies, the one kzsetup wrote and crafted ones: both
  signatures, stored and deflated entries, a wrong CRC-32, subdirectories,
  a trailing separator, an empty name, a NUL in a name, refused names, 30
  trailing bytes, a CompressedSize near 2^32, an entry staged in a scratch
  file (1 MiB + 1 bytes deflated).
- entry_name: names as Name bytes (UTF-8) behind a byte giving the length
  of the extraction directory.
- path_text: the path helpers' edge cases, as bytes and as UTF-16.
- signed_image: PE images signed by osslsigncode with a certificate made
  here (a PE32 image with a package behind it, a PE32+ DLL, a nested
  signature), one not signed, and security entries out of bounds.
- switches: command tails as UTF-16: /S and /D= with blanks, quotes and
  backslashes, asked and unknown switches, tabs and a quoted /D=.
- resources: a minimal PE32 image whose one section is the resource
  section of the launcher packed by kzsetup with an icon, a version block,
  a level and notice texts in two languages; an .ico file of two bitmaps;
  a manifest.
The corpus in the repository is this script's output; run it again when the
format of a target's input changes. Existing files of a target are replaced.
Its tool_launcher seed was packed with a 35,328-byte build of the launcher;
a later, larger launcher gives a larger seed that works the same but slows
the target (each input is copied whole), so keep that seed unless the
launcher's headers change in a way the seed should show.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import setup_format  # noqa: E402
from setup_format import MAGIC, package  # noqa: E402

SIG = setup_format.ENTRY_SIGNATURE
ZIP_SIG = setup_format.ZIP_SIGNATURE


def pe_image(sections=((0x200, 0x200),), lfanew=64, stamp=0, section_count=None):
    """A minimal PE32 image: DOS header, PE signature, file header, 224-byte
    optional header, section table, section data filled with 0xCC."""
    count = len(sections) if section_count is None else section_count
    b = bytearray(lfanew + 248 + 40 * len(sections))
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 60, lfanew)
    struct.pack_into("<IHHIIIHH", b, lfanew, 0x4550, 0x014C, count, stamp, 0, 0, 224, 0x0102)
    struct.pack_into("<HBB", b, lfanew + 24, 0x010B, 14, 0)
    struct.pack_into("<I", b, lfanew + 24 + 92, 16)  # NumberOfRvaAndSizes
    for i, (pointer, size) in enumerate(sections):
        at = lfanew + 248 + 40 * i
        b[at:at + 8] = (".s%d" % i).encode().ljust(8, b"\0")
        struct.pack_into("<IIII", b, at + 8, size, 0x1000 * (i + 1), size, pointer)
    end = max(p + s for p, s in sections) if sections else len(b)
    if len(b) < end:
        b.extend(b"\xCC" * (end - len(b)))
    return bytes(b)


def record(name, content, deflate=None, sig=SIG, crc=None, extra=b"", sizes=None):
    """One entry record; deflated when that is shorter unless told."""
    how = "auto" if deflate is None else ("deflate" if deflate else "store")
    compressed, uncompressed = sizes if sizes else (None, None)
    return setup_format.record(name, content, how=how, crc=crc, usize=uncompressed,
                               csize=compressed, signature=sig, extra=extra)


def setup_file(image, pkg, gap=b""):
    return image + gap + pkg


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def reset(target):
    shutil.rmtree(os.path.join(HERE, "corpus", target), ignore_errors=True)


def packed_by_tool(kzsetup, launcher_bytes, work):
    """A setup file from kzsetup over a tiny tree: a module, a text that
    deflates, a subdirectory with a small file."""
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "data"))
    files = {
        "KZInstaller.dll": b"MZ" + bytes(range(64)),
        "readme.txt": b"setup notes\n" * 12,
        "data/config.ini": b"[main]\nkey=1\n",
    }
    for name, content in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(content)
    launcher = os.path.join(work, "launcher.exe")
    with open(launcher, "wb") as f:
        f.write(launcher_bytes)
    out = os.path.join(work, "setup.exe")
    subprocess.run([kzsetup, "pack", "--launcher", launcher, "-o", out, "-C", tree,
                    "KZInstaller.dll", "readme.txt", "data"], check=True)
    with open(out, "rb") as f:
        return f.read()


def body_of(setup):
    """The body of a setup file whose package follows the image directly."""
    at = setup.find(MAGIC)
    _, length, _ = struct.unpack_from("<iII", setup, at + 4)
    return setup[at + 16:at + 16 + length]


def locate_seeds(kzsetup, launcher_path, work):
    reset("locate_package")
    small = pe_image()
    body = record(b"KZInstaller.dll", b"MZ module") + record(b"a/b.txt", b"x" * 200)
    pkg = package(body, entry_count=2)
    tool_small = packed_by_tool(kzsetup, small, os.path.join(work, "small"))
    write("locate_package", "tool_minimal_pe", tool_small)
    if launcher_path:
        with open(launcher_path, "rb") as f:
            real = f.read()
        write("locate_package", "tool_launcher", packed_by_tool(kzsetup, real,
                                                                os.path.join(work, "real")))
    write("locate_package", "at_image_end", setup_file(small, pkg))
    gap_image = pe_image(stamp=len(small) + 64)
    write("locate_package", "after_gap_by_stamp", setup_file(gap_image, pkg, b"\0" * 64))
    inside = bytearray(pe_image(stamp=0x300))
    inside[0x300:0x304] = MAGIC
    write("locate_package", "ends_at_image_end", bytes(inside))
    write("locate_package", "upper_case_magic", setup_file(small, b"ZZD." + pkg[4:]))
    write("locate_package", "entry_count_zero", setup_file(small, package(body, 0)))
    write("locate_package", "entry_count_negative", setup_file(small, package(body, -1)))
    write("locate_package", "body_cut", setup_file(small, pkg[:-7]))
    write("locate_package", "body_crc_wrong", setup_file(small, package(body, 2, crc=1)))
    write("locate_package", "empty_body", setup_file(small, package(b"", 1, crc=0)))
    write("locate_package", "lfanew_outside", pe_image(lfanew=64)[:60] + b"\xF0\xFF\xFF\x7F")
    at_end = bytearray(small[:0x200])
    struct.pack_into("<I", at_end, 60, len(at_end) - 7)
    write("locate_package", "lfanew_at_end", bytes(at_end))
    write("locate_package", "no_sections", setup_file(pe_image(section_count=0), pkg))
    write("locate_package", "sections_past_end", setup_file(pe_image(section_count=0xFFFF), pkg))
    write("locate_package", "image_end_past_file", small[:0x200] + MAGIC)
    wraps = bytearray(setup_file(small, pkg))
    struct.pack_into("<I", wraps, 64 + 248 + 20, 0xFFFFFF00)
    write("locate_package", "image_end_wraps", bytes(wraps))
    two = pe_image(sections=((0x200, 0x100), (0x300, 0x100)))
    write("locate_package", "two_sections", setup_file(two, pkg))
    write("locate_package", "header_cut", setup_file(small, pkg[:9]))


def extract_seeds(kzsetup, work):
    reset("extract")
    tool = packed_by_tool(kzsetup, pe_image(), os.path.join(work, "body"))
    write("extract", "tool_body", body_of(tool))
    text = b"line of text\n" * 40
    write("extract", "stored_and_deflated",
          record(b"KZInstaller.dll", b"MZ\x90\x00", deflate=False) + record(b"notes.txt", text))
    write("extract", "mixed_signatures",
          record(b"one", b"1", sig=ZIP_SIG) + record(b"two", b"2") + record(b"three", b"3",
                                                                           sig=0x12345678))
    write("extract", "subdirectories",
          record(b"sub/dir\\file.txt", text) + record(b"sub/", b"") + record(b"", b""))
    write("extract", "deflated_crc_wrong",
          record(b"bad.txt", text, crc=0) + record(b"stored_crc_wrong", b"abc", crc=7))
    write("extract", "nul_and_utf8",
          record(b"cut\0tail", b"n") + record("名字.txt".encode(), b"u") + record(b"\xff\xfe", b"m"))
    write("extract", "refused_names",
          record(b"../up", b"u") + record(b"a\\..\\b", b"u") + record(b"c:x", b"c") +
          record(b"CON.txt", b"d") + record(b"dot.", b"t") + record(b"tab\tname", b"t") +
          record(b"n" * 300, b"l"))
    write("extract", "trailing_30", record(b"f", b"f") + b"\0" * 30)
    write("extract", "size_near_4g",
          record(b"f", b"f") + record(b"g", b"g", sizes=(0xFFFFFFF0, 1)))
    write("extract", "extra_field", record(b"x.bin", b"xyz", extra=b"\x01\x00\x02\x00ab"))
    write("extract", "scratch_entry", record(b"big.bin", b"\0" * (1024 * 1024 + 1)))
    write("extract", "duplicates", record(b"same", b"first") + record(b"same", b"second"))


def entry_name_seeds():
    reset("entry_name")
    names = [b"KZInstaller.dll", b"sub/dir\\file.txt", b"./a/./b", b"/lead", b"trail/", b"",
             b"..", b"a/../b", b"..\\x", b"c:file", b"\\\\?\\c:\\x", b"con", b"Com1.txt",
             b"lpt9.a.b", b"nul .txt", b"x. ", b"ok\x01", "名字/文件.txt".encode(),
             b"\xc3\x28bad", b"cut\0..", b"n" * 250]
    for i, name in enumerate(names):
        write("entry_name", "name_%02d" % i, bytes([40]) + name)
    write("entry_name", "long_prefix", bytes([250]) + b"abcdefghij")


def path_text_seeds():
    reset("path_text")
    texts = ["C:\\Temp\\12vo1a2b\\", "C:/Temp/dir/ ", "  a b  ", "C:\\", "\\", "/", "a\\\\",
             "   ", "", "\\\\server\\share\\", "dir\\\\name", "x:/", "a \\", "d/" * 140]
    for i, text in enumerate(texts):
        split = min(len(text) // 2, 255)
        write("path_text", "bytes_%02d" % i, bytes([0, split]) + text.encode("latin-1"))
        write("path_text", "wide_%02d" % i, bytes([1, split]) + text.encode("utf-16-le"))
    write("path_text", "wide_beyond_bmp", bytes([1, 3]) + "D:\\名前/\U0001F600 ".encode("utf-16-le"))


def installer_module_seeds():
    reset("installer_module")
    sys.path.insert(0, os.path.join(HERE, "..", "tool"))
    import setup_files  # noqa: E402
    write("installer_module", "runnable", setup_files.installer_module())
    write("installer_module", "other_export",
          setup_files.installer_module(export=b"OtherEntryPoint"))
    write("installer_module", "no_exports", setup_files.installer_module(export_directory=False))
    write("installer_module", "exe", setup_files.installer_module(characteristics=0x0102))
    write("installer_module", "not_pe", b"MZ not a PE file")


def signed_image_seeds():
    reset("signed_image")
    sys.path.insert(0, os.path.join(HERE, "..", "tool"))
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import certificates  # noqa: E402
    import setup_files  # noqa: E402
    import test_authenticode  # noqa: E402
    with tempfile.TemporaryDirectory() as work:
        key, cert = certificates.make_certificate(work)
        image = setup_files.crafted_launcher()
        launcher = image[:0x600] + b"zzd." + bytes(12) + bytes(range(40))
        seeds = {"pe32_with_package": launcher, "pe32_plus": test_authenticode.pe32_plus_dll(b"x" * 13)}
        for name, content in list(seeds.items()):
            plain = os.path.join(work, name)
            with open(plain, "wb") as f:
                f.write(content)
            signed = test_authenticode.sign(key, cert, plain, plain + ".signed", ("-h", "sha1"))
            with open(signed, "rb") as f:
                seeds[name + "_signed"] = f.read()
        nested = test_authenticode.sign(key, cert, os.path.join(work, "pe32_plus.signed"),
                                        os.path.join(work, "nested"), ("-nest",))
        with open(nested, "rb") as f:
            seeds["pe32_plus_nested"] = f.read()
    signed = bytearray(seeds["pe32_with_package_signed"])
    at, offset, size = test_authenticode.security_entry(bytes(signed))
    for name, entry in [("table_past_end", (offset + 100, size)), ("table_at_fffffff0", (0xFFFFFFF0, size)),
                        ("table_in_headers", (0x100, len(signed) - 0x100))]:
        b = bytearray(signed)
        struct.pack_into("<II", b, at, *entry)
        seeds[name] = bytes(b)
    for name, content in seeds.items():
        write("signed_image", name, content)


def switches_seeds():
    reset("switches")
    tails = {"silent_install_dir": "/S /D=C:\\Program Files\\App  ",
             "quotes_backslashes": '"a b" c\\"d "" x""y \\\\"z" """ "open',
             "named_and_unknown": '/LANG=de --quiet-reboot --x=1 /LOG="C:\\l og.txt" word /=x -- /',
             "tabs_quoted_dir": '\t/s\t"/D=C:\\My Apps"\t/d=',
             "beyond_ascii": "/D=C:\\\u4e2d\u6587 \U0001F600"}
    for name, tail in tails.items():
        write("switches", name, tail.encode("utf-16-le"))


def resources_seeds(kzsetup, launcher_path, work):
    reset("resources")
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    from icons import ICON_IMAGES, ico  # noqa: E402
    icon = ico(ICON_IMAGES[:2])
    write("resources", "icon_two_bitmaps", icon)
    write("resources", "manifest", b'<?xml version="1.0"?><assembly xmlns="urn:schemas-microsoft-com:asm.v1" '
          b'manifestVersion="1.0"><trustInfo><security><requestedPrivileges><requestedExecutionLevel '
          b'level="asInvoker" uiAccess="false"/></requestedPrivileges></security></trustInfo></assembly>')
    if not launcher_path:
        return
    with open(os.path.join(work, "seed.ico"), "wb") as f:
        f.write(icon)
    tree = os.path.join(work, "resources-tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "a.txt"), "wb") as f:
        f.write(b"a")
    out = os.path.join(work, "branded.exe")
    subprocess.run([kzsetup, "pack", "--allow-no-module", "--launcher", launcher_path, "-o", out, "-C", tree,
                    "--icon", os.path.join(work, "seed.ico"), "--product-name", "P", "--file-version", "1.2.3.4",
                    "--execution-level", "asInvoker", "--notice-caption", "C", "--notice-text", "de=T", "a.txt"],
                   check=True)
    with open(out, "rb") as f:
        branded = f.read()
    # The resource section, behind headers that name it as the one section
    # at its own RVA.
    lfanew = struct.unpack_from("<I", branded, 60)[0]
    count = struct.unpack_from("<H", branded, lfanew + 6)[0]
    last = lfanew + 248 + 40 * (count - 1)
    virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", branded, last + 8)
    section = branded[raw_at:raw_at + raw_size]
    image = bytearray(pe_image(sections=((0x200, raw_size),)))
    image[0x200:0x200 + raw_size] = section
    optional = 64 + 24
    struct.pack_into("<II", image, 64 + 248 + 8, virtual_size, rva)
    struct.pack_into("<II", image, optional + 32, 0x1000, 0x200)  # section and file alignment
    struct.pack_into("<II", image, optional + 112, rva, virtual_size)
    write("resources", "branded_resource_section", bytes(image[:0x200 + raw_size]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kzsetup", required=True)
    parser.add_argument("--launcher", help="the cross-built kzlauncher.exe")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        locate_seeds(args.kzsetup, args.launcher, work)
        extract_seeds(args.kzsetup, work)
        resources_seeds(args.kzsetup, args.launcher, work)
    entry_name_seeds()
    path_text_seeds()
    installer_module_seeds()
    signed_image_seeds()
    switches_seeds()
    total = 0
    for root, _, files in os.walk(os.path.join(HERE, "corpus")):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    print("seed corpus: %d bytes" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
