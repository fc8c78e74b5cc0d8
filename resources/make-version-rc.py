#!/usr/bin/env python3
"""Writes the launcher's version block with its build time.

Usage:
  make-version-rc.py record EPOCH_FILE
      Writes the value of SOURCE_DATE_EPOCH (or "unset") into EPOCH_FILE,
      touching the file only when the value differs, so that the build
      writes the version block again when that variable changes.
  make-version-rc.py write TEMPLATE OUTPUT
      Copies TEMPLATE to OUTPUT with @BUILD_TIME@ replaced by the build
      time in UTC as "YYYY-MM-DD HH:MM:SS": the time SOURCE_DATE_EPOCH
      gives when it is set (so that a build can be reproduced), the current
      time otherwise. OUTPUT is touched only when its text changes.

A SOURCE_DATE_EPOCH that is not a whole number of seconds is an error.
"""

import datetime
import os
import sys


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".new", "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(path + ".new", path)


def build_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        moment = datetime.datetime.now(datetime.timezone.utc)
    else:
        if not epoch.isdigit():
            sys.exit(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch!r}")
        moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "record":
        write_if_changed(args[1], os.environ.get("SOURCE_DATE_EPOCH", "unset") + "\n")
    elif len(args) == 3 and args[0] == "write":
        with open(args[1], encoding="utf-8") as f:
            template = f.read()
        if template.count("@BUILD_TIME@") != 1:
            sys.exit(f"{args[1]}: expected one @BUILD_TIME@")
        write_if_changed(args[2], template.replace("@BUILD_TIME@", build_time()))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
