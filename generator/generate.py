#!/usr/bin/env python3
"""Generates the code of one deliverable from the package text.

    generate.py --package icd/m2Types.xml --emit dostin --out <dir>
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from m2gen import dostin, karvel, lists, package, server, tavrin  # noqa: E402

EMITTERS = {
    "dostin": dostin.emit,
    "karvel": karvel.emit,
    "lists": lists.emit,
    "server": server.emit,
    "tavrin": tavrin.emit,
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--package", required=True, type=Path, help="the package text (XML)")
    parser.add_argument("--emit", required=True, choices=sorted(EMITTERS), help="what to generate")
    parser.add_argument("--out", required=True, type=Path, help="output directory")
    args = parser.parse_args()
    EMITTERS[args.emit](package.load(args.package), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
