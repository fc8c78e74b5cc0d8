"""Checks of the built launcher .exe: PE headers, image shape, resources,
icon, version block, manifest and imports, read with pe_reader and, where
cheap, cross-checked with binutils' objdump and icoutils' wrestool.

Environment: KZ_LAUNCHER_EXE (the .exe), KZ_BUILD_EPOCH_RECORD (the
SOURCE_DATE_EPOCH the build recorded), KZ_OBJDUMP and KZ_WRESTOOL (tools for
the cross-checks).
"""

import datetime
import os
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ET

import pe_reader

RT_ICON, RT_STRING, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 6, 14, 16, 24
LANG_EN_US, LANG_ZH_CN = 1033, 2052

# The six images of icon group 101: (width and height, bits per pixel).
ICON_IMAGES = [(16, 4), (32, 8), (16, 8), (48, 32), (32, 32), (16, 32)]

EXPECTED_RESOURCES = sorted(
    [(RT_MANIFEST, 1, LANG_EN_US), (RT_GROUP_ICON, 101, LANG_ZH_CN),
     (RT_VERSION, 1, LANG_ZH_CN), (RT_STRING, 1, LANG_ZH_CN)]
    + [(RT_ICON, i, LANG_ZH_CN) for i in range(1, 7)])

# Every function the launcher imports, by DLL. The image says subsystem 5.1:
# each of these is on Windows XP (Microsoft's "Minimum supported client" is
# Windows XP or older for every Win32 function here; msvcrt.dll is XP's own C
# runtime, which mingw-w64's start-up code and the C library calls bind to).
# Whatever XP lacks is looked up at run time instead (GetProcAddress):
# SetFileInformationByHandle and GetFileInformationByHandleEx (Vista),
# SetDefaultDllDirectories and AddDllDirectory (Windows 8; Vista and 7 with
# KB2533623),
# SetDllDirectoryW (XP SP1), GetTempPath2W (Windows 11, and Windows 10 and
# Server 2022 with the updates of 2022), and ntdll's NtCreateFile, RtlNtStatusToDosError
# and NtSetInformationFile. A new import fails here until it is checked
# against that floor and listed.
EXPECTED_IMPORTS = {
    "advapi32.dll": {
        "AddAccessAllowedAceEx", "CreateWellKnownSid", "GetTokenInformation", "InitializeAcl",
        "InitializeSecurityDescriptor", "IsValidSecurityDescriptor", "IsValidSid",
        "OpenProcessToken", "SetSecurityDescriptorControl", "SetSecurityDescriptorDacl",
        # RtlGenRandom, for the scratch files' GUID names.
        "SystemFunction036",
    },
    "kernel32.dll": {
        "CloseHandle", "CreateDirectoryW", "CreateFileMappingW", "CreateFileW", "FindClose",
        "FindFirstFileW", "FindNextFileW", "FreeLibrary", "GetCommandLineW", "GetCurrentProcess",
        "GetFileAttributesW", "GetFileInformationByHandle", "GetFileSize", "GetLastError",
        "GetModuleFileNameW", "GetModuleHandleW", "GetProcAddress", "GetProcessHeap",
        "GetSystemDirectoryW", "GetTempPathW", "GetTickCount", "HeapAlloc", "HeapFree",
        "HeapReAlloc", "LoadLibraryExW", "MapViewOfFile", "MapViewOfFileEx", "MultiByteToWideChar", "RemoveDirectoryW", "SetEndOfFile",
        "SetFilePointer", "UnmapViewOfFile", "VirtualAlloc", "VirtualFree", "WriteFile",
        "lstrcpyW", "lstrlenW",
        # The entry point ends the process itself: there is no C runtime
        # start-up code (app/main.cpp).
        "ExitProcess",
    },
    "msvcrt.dll": {
        # zlib's default memory functions, its memmove, and the removal of
        # files by wide name; msvcrt.dll needs no start-up code of the
        # image to serve them.
        "_wremove", "free", "malloc", "memmove",
    },
}
# Only advapi32, kernel32 and msvcrt are imported: user32, shell32, shlwapi
# and ole32 each bring user32 and the graphics DLLs into every run at start.
# The notice's user32 functions (GetProcessWindowStation,
# GetUserObjectInformationW, LoadStringW, MessageBoxW) are looked up when
# the notice is due, from user32 loaded by its full path.


def load():
    with open(os.environ["KZ_LAUNCHER_EXE"], "rb") as f:
        return pe_reader.PeImage(f.read())


def resource(image, type_id, name_id):
    found = [r for r in image.resources() if (r.type_id, r.name_id) == (type_id, name_id)]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} resources of type {type_id} id {name_id}")
    return found[0]


class Headers(unittest.TestCase):
    def test_header_fields(self):
        image = load()
        rows = [
            ("machine i386", image.machine, 0x14C),
            ("PE32 optional header", image.magic, 0x10B),
            ("GUI subsystem", image.subsystem, 2),
            ("subsystem version 5.1 (Windows XP)",
             (image.major_subsystem, image.minor_subsystem), (5, 1)),
            ("operating system version 5.1",
             (image.major_os, image.minor_os), (5, 1)),
            ("executable image", bool(image.characteristics & 0x0002), True),
            ("32-bit machine", bool(image.characteristics & 0x0100), True),
            ("not a DLL", bool(image.characteristics & 0x2000), False),
            ("relocations not stripped", bool(image.characteristics & 0x0001), False),
            ("dynamic base", bool(image.dll_characteristics & 0x0040), True),
            ("NX compatible", bool(image.dll_characteristics & 0x0100), True),
            ("terminal-server aware", bool(image.dll_characteristics & 0x8000), True),
            ("no symbol table", (image.pointer_to_symbol_table, image.number_of_symbols), (0, 0)),
            ("checksum matches the file", image.checksum, image.computed_checksum()),
        ]
        for description, actual, expected in rows:
            with self.subTest(description):
                self.assertEqual(actual, expected)

    def test_relocations_kept(self):
        image = load()
        rva, size = image.directory(5)
        self.assertGreater(size, 0, "no base relocation directory")
        section = image.section_of_rva(rva)
        self.assertIsNotNone(section)
        # The first block must describe real relocations: page RVA and a
        # block size covering at least one entry.
        offset = image.rva_to_offset(rva)
        page, block = struct.unpack_from("<II", image.data, offset)
        self.assertIsNotNone(image.section_of_rva(page), f"relocation page {page:#x}")
        self.assertGreaterEqual(block, 10)


class Shape(unittest.TestCase):
    def test_no_tls_directory(self):
        # Linked without start-up code, whose TLS support brings a TLS
        # directory and its callbacks: nothing of the launcher uses TLS.
        self.assertEqual(load().directory(9), (0, 0), "a TLS directory")

    def test_image_end_is_file_end_and_time_stamp(self):
        image = load()
        end = image.image_end_offset
        self.assertEqual(len(image.data), end, "file size differs from the image end offset")
        self.assertEqual(image.time_date_stamp, end, "TimeDateStamp differs from the image end")

    def test_section_table(self):
        image = load()
        last = image.sections[-1]
        for index, s in enumerate(image.sections):
            with self.subTest(index=index, section=s.name):
                self.assertGreater(s.raw_size, 0, "section without raw data")
                self.assertNotEqual(s.raw_offset, 0, "section without raw data")
                self.assertFalse(s.name.startswith("/"), "long name in a string table")
                self.assertNotEqual(s.name, ".bss")
                self.assertLessEqual(s.raw_end, last.raw_end,
                                     "a section ends behind the last section header")
                self.assertEqual(s.raw_offset % image.file_alignment, 0)
                if index:
                    self.assertGreaterEqual(s.raw_offset, image.sections[index - 1].raw_end,
                                            "raw data overlaps the previous section")


class Resources(unittest.TestCase):
    def test_every_resource_by_type_id_language(self):
        keys = sorted(r.key for r in load().resources())
        self.assertEqual(keys, EXPECTED_RESOURCES)

    def test_manifest(self):
        manifest = resource(load(), RT_MANIFEST, 1)
        text = manifest.data.decode("utf-8")
        self.assertTrue(text.startswith("<?xml"), "manifest does not start with its declaration")
        root = ET.fromstring(manifest.data)
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        self.assertEqual(root.tag, v1 + "assembly")
        self.assertEqual(root.attrib, {"manifestVersion": "1.0"})
        self.assertEqual([c.tag for c in root], [v3 + "trustInfo", v1 + "dependency"])
        level = root.findall(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/"
                             f"{v3}requestedExecutionLevel")
        self.assertEqual([e.attrib for e in level],
                         [{"level": "requireAdministrator", "uiAccess": "false"}])
        identities = root.findall(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
        self.assertEqual([e.attrib for e in identities], [{
            "type": "win32", "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0", "processorArchitecture": "x86",
            "publicKeyToken": "6595b64144ccf1df", "language": "*"}])


    def test_notice_strings(self):
        # The first string block: strings 0 to 15, each a 16-bit length and
        # its UTF-16 units; the notice's caption is string 1, its text 2.
        data = resource(load(), RT_STRING, 1).data
        strings, at = [], 0
        for _ in range(16):
            (length,) = struct.unpack_from("<H", data, at)
            strings.append(data[at + 2:at + 2 + 2 * length].decode("utf-16-le"))
            at += 2 + 2 * length
        self.assertEqual(at, len(data), "bytes behind the sixteenth string")
        self.assertEqual(strings[1], "Nivra\u6d4f\u89c8\u56688.0.2 \u5b89\u88c5")
        self.assertEqual(strings[2], "\u60a8\u4e0b\u8f7d\u7684\u5b89\u88c5\u5305\u4e0d\u5b8c"
                                     "\u6574\uff0c\u8bf7\u91cd\u65b0\u4e0b\u8f7d\u3002")
        self.assertEqual([s for i, s in enumerate(strings) if i not in (1, 2)], [""] * 14)


class Icon(unittest.TestCase):
    def test_group_entries_and_images(self):
        image = load()
        group = pe_reader.parse_icon_group(resource(image, RT_GROUP_ICON, 101).data)
        self.assertEqual(len(group), len(ICON_IMAGES), "images in the icon group")
        for index, (entry, (size, bits)) in enumerate(zip(group, ICON_IMAGES)):
            with self.subTest(index=index, size=size, bits=bits):
                self.assertEqual((entry.width, entry.height, entry.bit_count, entry.icon_id),
                                 (size, size, bits, index + 1))
                self.assertEqual(entry.planes, 1)
                self.assertEqual(entry.colour_count, 16 if bits == 4 else 0)
                icon = resource(image, RT_ICON, entry.icon_id)
                self.assertEqual(entry.size_bytes, len(icon.data))
                picture = pe_reader.IconImage(icon.data)
                # The 32-bit images are PNG files; the paletted ones stay
                # DIBs, which every Windows version reads (XP skips PNG ones).
                self.assertEqual(picture.format, "png" if bits == 32 else "dib")
                self.assertEqual((picture.width, picture.height, picture.bit_count, picture.planes),
                                 (size, size, bits, 1))
                mask = [t for row in picture.transparent for t in row]
                self.assertIn(True, mask, "no transparent pixel")
                self.assertIn(False, mask, "no opaque pixel")
                if bits == 32:
                    alpha = {a for row in picture.alpha for a in row}
                    self.assertIn(255, alpha, "no fully opaque pixel")
                    self.assertTrue(any(0 < a < 255 for a in alpha),
                                    "no partly covered pixel: the edges carry no coverage")


class Version(unittest.TestCase):
    def root(self):
        block = resource(load(), RT_VERSION, 1)
        root = pe_reader.parse_version_node(block.data)
        self.assertEqual(root.key, "VS_VERSION_INFO")
        self.assertEqual(root.value_type, 0)
        return root

    def test_fixed_part(self):
        fixed = pe_reader.parse_fixed_file_info(self.root().value)
        version_ms, version_ls = (8 << 16) | 0, (3197 << 16) | 400
        rows = [
            ("signature", 0xFEEF04BD), ("struct_version", 0x00010000),
            ("file_version_ms", version_ms), ("file_version_ls", version_ls),
            ("product_version_ms", version_ms), ("product_version_ls", version_ls),
            ("file_flags_mask", 0x17), ("file_flags", 0), ("file_os", 4),
            ("file_type", 1), ("file_subtype", 0), ("file_date_ms", 0), ("file_date_ls", 0),
        ]
        for field, expected in rows:
            with self.subTest(field):
                self.assertEqual(fixed[field], expected)

    def test_string_table(self):
        root = self.root()
        self.assertEqual([c.key for c in root.children], ["StringFileInfo", "VarFileInfo"])
        tables = root.child("StringFileInfo").children
        self.assertEqual([t.key for t in tables], ["080404b0"])
        strings = tables[0].children
        self.assertEqual([s.key for s in strings], [
            "Comments", "CompanyName", "FileDescription", "FileVersion", "InternalName",
            "LegalCopyright", "ProductName", "ProductVersion"])
        for s in strings:
            with self.subTest(key=s.key):
                self.assertEqual(s.value_type, 1, "not a text value")
                self.assertNotEqual(s.value.strip(), "", "empty text")
        values = {s.key: s.value for s in strings}
        rows = [
            ("FileDescription", "Nivra\u6d4f\u89c8\u5668\u5b89\u88c5\u7a0b\u5e8f"),
            ("FileVersion", "8.0.3197.400"),
            ("ProductVersion", "8, 0, 3197, 400"),
        ]
        for key, expected in rows:
            with self.subTest(key=key):
                self.assertEqual(values[key], expected)
        with self.subTest(key="Comments"):
            comments = values["Comments"]
            self.assertRegex(comments, r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")
            datetime.datetime.strptime(comments, "%Y-%m-%d %H:%M:%S")
            # The build records the SOURCE_DATE_EPOCH it saw; when it was
            # set, the text must be exactly that time.
            with open(os.environ["KZ_BUILD_EPOCH_RECORD"]) as f:
                epoch = f.read().strip()
            if epoch != "unset":
                expected = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
                self.assertEqual(comments, expected.strftime("%Y-%m-%d %H:%M:%S"))

    def test_translation(self):
        var = self.root().child("VarFileInfo")
        self.assertEqual([c.key for c in var.children], ["Translation"])
        translation = var.children[0]
        self.assertEqual(translation.value_type, 0)
        self.assertEqual(translation.value, (0x0804).to_bytes(2, "little") + (1200).to_bytes(2, "little"))


class Imports(unittest.TestCase):
    def test_exactly_the_listed_functions(self):
        imports = load().imports()
        dlls = [dll.lower() for dll, _ in imports]
        self.assertEqual(len(dlls), len(set(dlls)), f"a DLL listed twice: {dlls}")
        self.assertEqual(sorted(dlls), sorted(EXPECTED_IMPORTS))
        for dll, names in imports:
            with self.subTest(dll=dll):
                self.assertFalse([n for n in names if n.startswith("#")],
                                 "imports by ordinal")
                self.assertEqual(len(names), len(set(names)), f"a function listed twice: {names}")
                got = set(names)
                expected = EXPECTED_IMPORTS.get(dll.lower(), set())
                self.assertEqual(sorted(got - expected), [], "imported but not listed")
                self.assertEqual(sorted(expected - got), [], "listed but not imported")


class CrossCheck(unittest.TestCase):
    """The same facts as read by Debian's tools, against pe_reader."""

    def run_tool(self, *args):
        return subprocess.run(args, check=True, capture_output=True, text=True).stdout

    def test_objdump(self):
        image = load()
        out = self.run_tool(os.environ["KZ_OBJDUMP"], "-p", os.environ["KZ_LAUNCHER_EXE"])
        fields = dict(re.findall(r"^(\w+)\s+([0-9a-fA-F]+)\b", out, re.M))
        rows = [
            ("MajorSubsystemVersion", image.major_subsystem),
            ("MinorSubsystemVersion", image.minor_subsystem),
            ("DllCharacteristics", image.dll_characteristics),
            ("Subsystem", image.subsystem),
            ("CheckSum", image.checksum),
            ("SizeOfImage", image.size_of_image),
        ]
        for field, expected in rows:
            with self.subTest(field):
                self.assertEqual(int(fields[field], 16), expected)
        self.assertEqual(re.findall(r"DLL Name: (\S+)", out),
                         [dll for dll, _ in image.imports()])

    def test_wrestool(self):
        out = self.run_tool(os.environ["KZ_WRESTOOL"], "-l", os.environ["KZ_LAUNCHER_EXE"])
        keys = sorted((int(t), int(n), int(lang)) for t, n, lang in re.findall(
            r"--type=(\d+) --name=(\d+) --language=(\d+)", out))
        self.assertEqual(keys, EXPECTED_RESOURCES)
        with open(os.environ["KZ_LAUNCHER_EXE"], "rb") as f:
            data = f.read()
        image = pe_reader.PeImage(data)
        for r in image.resources():
            with self.subTest(resource=r.key):
                raw = subprocess.run(
                    [os.environ["KZ_WRESTOOL"], "-x", "--raw", f"--type={r.type_id}",
                     f"--name={r.name_id}", f"--language={r.language}",
                     os.environ["KZ_LAUNCHER_EXE"]], check=True, capture_output=True).stdout
                self.assertEqual(raw, r.data)


if __name__ == "__main__":
    unittest.main()
