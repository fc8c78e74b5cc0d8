#!/usr/bin/env python3
"""Checks that a built file is no larger than its size budget.

Usage: file_size.py FILE BUDGET_BYTES

Exits 0 and prints the size and what is left of the budget when the file
fits; exits 1 with the measured size and the excess when it does not, or
when the file cannot be read.
"""

import os
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: file_size.py FILE BUDGET_BYTES")
    path, budget = sys.argv[1], int(sys.argv[2])
    name = os.path.basename(path)
    try:
        size = os.stat(path).st_size
    except OSError as e:
        sys.exit(f"{name}: cannot be measured: {e.strerror}")
    if size > budget:
        sys.exit(f"{name} is {size} bytes, over its budget of {budget} bytes "
                 f"by {size - budget}")
    print(f"{name} is {size} bytes, within its budget of {budget} bytes "
          f"({budget - size} to spare)")


if __name__ == "__main__":
    main()
