#!/usr/bin/env python3
"""The main job's run on the built tree: the demo payload packed with the
demo module reaches its target byte for byte, where the module says it
went; TEMP is left clean; the same file cut short gives the notice; the
pictures of the boxes are the boxes the watcher saved."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402
import main_job  # noqa: E402
from e2e_common import EXTRACTION_DIR_NAME, run_cases  # noqa: E402
from checks import check  # noqa: E402


def png_pixels(path):
    """(width, height, RGB rows) of a PNG written by the rig: 8-bit RGB,
    filter 0 on every row."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: no PNG signature")
    pos, idat, size = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8: pos + 8 + length]
        check(zlib.crc32(kind + body) == struct.unpack_from(">I", data, pos + 8 + length)[0],
              f"{path}: bad CRC in {kind!r}")
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
            check(body[8:10] == b"\x08\x02", f"{path}: not 8-bit RGB")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    width, height = size
    rows = [raw[y * (width * 3 + 1): (y + 1) * (width * 3 + 1)] for y in range(height)]
    check(all(r[0] == 0 for r in rows), f"{path}: a row with a filter")
    return width, height, [r[1:] for r in rows]


def bmp_pixels(path):
    """The same from the watcher's bottom-up 24-bit BGR BMP."""
    with open(path, "rb") as f:
        data = f.read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        line = data[offset + y * stride: offset + y * stride + width * 3]
        rows.append(bytes(b for i in range(0, len(line), 3) for b in (line[i + 2], line[i + 1], line[i])))
    return width, height, rows


def case_main_job(ctx, desc, target):
    work = ctx.case_dir(desc)
    said = []
    target_windows = None
    if target is not None:
        target_windows = rig.win_path(os.path.join(work, target))
    summary = main_job.run_main_job(ctx.rig, ctx.bin_dir, ctx.tool, work, target=target_windows,
                                    pictures=os.path.join(work, "png"), out=said.append)
    log = "\n".join(said)
    result = summary["result"]
    check(result.exit_code == 0 and not result.timed_out, f"exit code {result.exit_code}\n{log}")
    check([b.caption for b in result.notices] == [main_job.DEMO_CAPTION], f"boxes seen:\n{log}")
    where = summary["target"]
    check(where is not None, f"the closing box named no target:\n{log}")
    if target_windows is not None:
        check(where == target_windows, f"installed into {where}, asked for {target_windows}")
        check(summary["target_unix"] == os.path.join(work, target), f"unix path {summary['target_unix']}")
    else:
        check(where.lower().endswith("\\appdata\\local\\nivrademo") and where[:3] == "C:\\", f"target {where}")
        check(summary["target_unix"].startswith(os.path.join(ctx.rig.prefix, "drive_c") + os.sep),
              f"unix path {summary['target_unix']} outside the prefix's drive C:")
    expected = main_job.installable(summary["payload"])
    installed = dict(summary["installed"])
    install_log = installed.pop("install.log", b"").decode("utf-8-sig")
    check(sorted(installed) == sorted(expected), f"installed {sorted(installed)}, payload {sorted(expected)}")
    for name, content in expected.items():
        check(installed[name] == content, f"{name} differs from the payload")
    check(f"finished  {len(expected)} files, {sum(map(len, expected.values()))} bytes copied, 0 failed"
          in install_log, f"install.log:\n{install_log}")
    extraction = summary["extraction_dir"]
    check(extraction is not None and EXTRACTION_DIR_NAME.match(extraction),
          f"extraction directory seen in TEMP: {extraction!r}")
    check(summary["module_written"], "the module was not seen written in the extraction directory")
    check(summary["left_in_temp"] == [], f"left in TEMP: {summary['left_in_temp']}")
    cut = summary["cut_result"]
    check(cut.exit_code == rig.INCOMPLETE_EXIT_CODE, f"cut file: exit code {cut.exit_code}")
    check([(n.caption, n.text) for n in cut.notices] == [(rig.NOTICE_CAPTION, rig.NOTICE_TEXT)],
          f"cut file: notices {[(n.caption, n.text) for n in cut.notices]}")
    check(summary["cut_left_in_temp"] == [], f"cut file: left in TEMP {summary['cut_left_in_temp']}")
    check(sorted(summary["pictures"]) == ["demo-done.png", "notice.png"], f"pictures {summary['pictures']}")
    for name, (bmp, png) in summary["pictures"].items():
        check_picture(name, bmp, png, 100, 60)


def check_picture(name, bmp, png, min_width, min_height):
    width, height, rows = png_pixels(png)
    check(width > min_width and height > min_height, f"{name}: {width}x{height}, too small")
    check((width, height, rows) == bmp_pixels(bmp), f"{name}: pixels differ from the watcher's picture")
    check(len(set(rows)) > 10, f"{name}: hardly any different rows: an empty picture")


def case_progress_picture(ctx, desc, _row):
    work = ctx.case_dir(desc)
    said = []
    # The window as it is destroyed, however quickly the copy went.
    taken = main_job.take_progress_picture(ctx.rig, ctx.bin_dir, ctx.tool, work, os.path.join(work, "png"),
                                           out=said.append, files=1500, after_ms=None)
    check(taken is not None, "\n".join(said))
    # The window is bigger than a box: a progress bar and three lines of text.
    check_picture("demo-module.png", taken[0], taken[1], 300, 120)


CASES = [
    ("the default target under the local application data folder", (case_main_job, None)),
    ("a /D= target with a blank, outside the prefix", (case_main_job, "Nivra Demo target")),
    ("the progress window saved while the module copies", (case_progress_picture, None)),
]


def run_case(ctx, desc, row):
    fn, arg = row
    fn(ctx, desc, arg)


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, run_case))
