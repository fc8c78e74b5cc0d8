"""The build steps that shape the launcher, run on crafted inputs:
launcher-finish.py (refuses a badly shaped image, stamps a good one),
launcher-parts.py (the table of the image's parts from the linker's map;
refuses what only start-up code would run) and make-version-rc.py (the
build time from SOURCE_DATE_EPOCH).

Environment: KZ_LAUNCHER_EXE (a finished launcher, used as the base image),
KZ_LAUNCHER_MAP (its linker map), KZ_FINISH_SCRIPT, KZ_PARTS_SCRIPT,
KZ_VERSION_SCRIPT.
"""

import datetime
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import pe_reader


def base_image():
    with open(os.environ["KZ_LAUNCHER_EXE"], "rb") as f:
        return bytearray(f.read())


def section_header(image, index):
    return image.optional_offset + image.size_of_optional_header + 40 * index


def append_string_table(data):
    # What the linker writes for a long section name: a COFF string table
    # (its 4-byte length, then the names) behind the last section.
    data += struct.pack("<I", 14) + b".eh_frame\0"


def point_to_symbols(data):
    image = pe_reader.PeImage(data)
    struct.pack_into("<II", data, image.coff_offset + 8, len(data), 1)


def bss_without_raw_data(data):
    # The first data section turned into one that occupies no file space.
    image = pe_reader.PeImage(data)
    header = section_header(image, 1)
    data[header:header + 8] = b".bss\0\0\0\0"
    struct.pack_into("<II", data, header + 16, 0, 0)


def long_name(data):
    image = pe_reader.PeImage(data)
    header = section_header(image, 2)
    data[header:header + 8] = b"/4\0\0\0\0\0\0"


def last_header_not_last(data):
    image = pe_reader.PeImage(data)
    n = image.number_of_sections
    a, b = section_header(image, n - 2), section_header(image, n - 1)
    data[a:a + 40], data[b:b + 40] = data[b:b + 40], data[a:a + 40]


def resources_not_last(data):
    # The resource directory pointed one page behind the last section's
    # start, as when another section follows the resources.
    image = pe_reader.PeImage(data)
    entry = image.optional_offset + 96 + 2 * 8
    struct.pack_into("<I", data, entry, struct.unpack_from("<I", data, entry)[0] - 0x1000)


def cut_short(data):
    del data[-512:]


class Finish(unittest.TestCase):
    def run_finish(self, data):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "kzlauncher.exe")
            with open(path, "wb") as f:
                f.write(data)
            result = subprocess.run([sys.executable, os.environ["KZ_FINISH_SCRIPT"], path],
                                    capture_output=True, text=True)
            out = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    out = f.read()
            leftovers = sorted(os.listdir(d))
            return result, out, leftovers

    def test_refused_shapes(self):
        rows = [
            ("string table behind the last section", append_string_table, "image ends at"),
            ("COFF symbol table referenced", point_to_symbols, "symbol table"),
            (".bss without raw data", bss_without_raw_data, "has no raw data"),
            ("long section name", long_name, "long name"),
            ("last header does not end the image", last_header_not_last,
             "does not end the image"),
            ("resource directory not at the last section's start", resources_not_last,
             "is not .rsrc"),
            ("file shorter than its image", cut_short, "image ends at"),
        ]
        for description, mutate, message in rows:
            with self.subTest(description):
                data = base_image()
                mutate(data)
                result, out, leftovers = self.run_finish(bytes(data))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertIsNone(out, "a refused image must not be left behind")
                self.assertEqual(leftovers, [])

    def test_stamps_time_date_stamp_and_checksum(self):
        data = base_image()
        image = pe_reader.PeImage(data)
        # Whatever the linker left in the two fields is replaced.
        struct.pack_into("<I", data, image.coff_offset + 4, 0x12345678)
        struct.pack_into("<I", data, image.optional_offset + 64, 0xDEADBEEF)
        result, out, leftovers = self.run_finish(bytes(data))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"kzlauncher.exe: {len(data)} bytes\n")
        self.assertEqual(leftovers, ["kzlauncher.exe"])
        stamped = pe_reader.PeImage(out)
        self.assertEqual(stamped.time_date_stamp, len(data))
        self.assertEqual(stamped.checksum, stamped.computed_checksum())
        changed = [i for i in range(len(data)) if data[i] != out[i]]
        fields = set(range(image.coff_offset + 4, image.coff_offset + 8)) | \
            set(range(image.optional_offset + 64, image.optional_offset + 68))
        self.assertTrue(set(changed) <= fields, "bytes outside the two fields changed")


def map_text():
    with open(os.environ["KZ_LAUNCHER_MAP"], encoding="utf-8", errors="replace") as f:
        return f.read()


def with_input_in_text(text, section, size):
    # One more input section of size bytes, listed at the start of .text
    # as the linker lists inputs (name, address, size, file).
    line = f" {section:<14} 0x00401000 {size:#10x} libkz_core.a(crafted.cpp.obj)\n"
    at = text.index("\n", text.index("\n.text ") + 1) + 1
    return text[:at] + line + text[at:]


class Parts(unittest.TestCase):
    def run_parts(self, map_contents):
        with tempfile.TemporaryDirectory() as d:
            map_path = os.path.join(d, "kzlauncher.map")
            table = os.path.join(d, "parts.md")
            with open(map_path, "w", encoding="utf-8") as f:
                f.write(map_contents)
            result = subprocess.run([sys.executable, os.environ["KZ_PARTS_SCRIPT"],
                                     os.environ["KZ_LAUNCHER_EXE"], map_path, table],
                                    capture_output=True, text=True)
            written = os.path.exists(table)
            rows = open(table, encoding="utf-8").read() if written else ""
        return result, rows

    def test_table_of_the_built_image(self):
        result, rows = self.run_parts(map_text())
        self.assertEqual(result.returncode, 0, result.stderr)
        sizes = {}
        for line in rows.splitlines()[2:]:
            part, size = [cell.strip().strip("*") for cell in line.strip("|").split("|")]
            sizes[part] = int(size.replace(",", ""))
        file_size = os.path.getsize(os.environ["KZ_LAUNCHER_EXE"])
        self.assertEqual(sizes.pop("the file"), file_size)
        self.assertEqual(sum(sizes.values()), file_size, rows)
        # The parts that the map must have found, each with real bytes.
        for part in ("zlib (Debian's source, -Os, crc32.c and inffast.c -O3)", "the launcher's own code and data",
                     "resources (icons, manifest, version, strings)", "import tables and call thunks"):
            self.assertGreater(sizes.get(part, 0), 1000, f"{part}: {rows}")

    def test_refuses_what_only_start_up_code_runs(self):
        cases = [
            ("a static constructor", ".ctors", 4),
            ("a prioritised constructor", ".ctors.65435", 4),
            ("a destructor", ".dtors", 4),
            ("an init array entry", ".init_array", 4),
            ("thread-local data", ".tls$", 8),
            ("a TLS callback", ".CRT$XLB", 4),
            ("a C initialiser", ".CRT$XCU", 4),
        ]
        for description, section, size in cases:
            with self.subTest(description):
                result, rows = self.run_parts(with_input_in_text(map_text(), section, size))
                self.assertEqual(result.returncode, 1)
                self.assertIn(section, result.stderr)
                self.assertEqual(rows, "", "a table was written")
        with self.subTest("an empty list is no entry"):
            result, _ = self.run_parts(with_input_in_text(map_text(), ".ctors", 0))
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_refuses_a_map_that_does_not_add_up(self):
        # More bytes in .text than its raw data holds.
        result, rows = self.run_parts(with_input_in_text(map_text(), ".text$big", 0x100000))
        self.assertEqual(result.returncode, 1)
        self.assertIn(".text", result.stderr)
        self.assertEqual(rows, "")


class BuildTime(unittest.TestCase):
    def run_version(self, epoch):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        with tempfile.TemporaryDirectory() as d:
            template = os.path.join(d, "in.rc")
            output = os.path.join(d, "out.rc")
            with open(template, "w", encoding="utf-8") as f:
                f.write('VALUE "Comments", "@BUILD_TIME@"\nVALUE "X", "浏览器"\n')
            result = subprocess.run(
                [sys.executable, os.environ["KZ_VERSION_SCRIPT"], "write", template, output],
                capture_output=True, text=True, env=env)
            text = None
            if os.path.exists(output):
                with open(output, encoding="utf-8") as f:
                    text = f.read()
            return result, text

    def test_source_date_epoch(self):
        rows = [
            ("epoch start", "0", "1970-01-01 00:00:00"),
            ("a 2023 time", "1700000000", "2023-11-14 22:13:20"),
            ("leap day", "1709208000", "2024-02-29 12:00:00"),
            ("last second of a year", "1735689599", "2024-12-31 23:59:59"),
        ]
        for description, epoch, expected in rows:
            with self.subTest(description):
                result, text = self.run_version(epoch)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(text, f'VALUE "Comments", "{expected}"\nVALUE "X", "浏览器"\n')

    def test_bad_source_date_epoch_is_an_error(self):
        for epoch in ["", "-1", "12.5", "1e9", "now"]:
            with self.subTest(epoch=epoch):
                result, text = self.run_version(epoch)
                self.assertNotEqual(result.returncode, 0)
                self.assertIsNone(text)

    def test_without_source_date_epoch_the_current_time(self):
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        result, text = self.run_version(None)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(result.returncode, 0, result.stderr)
        stamp = text.split('"')[3]
        moment = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before <= moment <= after, f"{stamp} not between {before} and {after}")


if __name__ == "__main__":
    unittest.main()
