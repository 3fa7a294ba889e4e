#!/usr/bin/env python3
"""Checks the Windows zip as a user gets it, and unpacks it for the tests that run the program.

The zip must hold exactly quenstral.exe and README.txt, intact. The program must be the built
one for 64-bit Windows without its debugging sections and symbols: the same sections as the
built program less those named .debug*, and no symbol table. The read-me must be UTF-8 with a
byte-order mark and Windows line ends only, name the version on its first line and carry the
buttons' Japanese captions unharmed. The files are unpacked into UNPACK_DIR (emptied first).

Usage: windows_zip_test.py ZIP BUILT_PROGRAM VERSION UNPACK_DIR
"""

import os
import re
import shutil
import struct
import sys
import zipfile

from e2e_support import fail

FILES = ["README.txt", "quenstral.exe"]
AMD64 = 0x8664
BYTE_ORDER_MARK = b"\xef\xbb\xbf"


def pe_layout(image, what):
    """(machine, section names, symbol table offset, symbol count) of a PE image."""
    if image[:2] != b"MZ":
        fail(what + " is no Windows program")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        fail(what + " has no PE header")
    machine, count, _, symbols_at, symbol_count, optional_size, _ = struct.unpack_from(
        "<HHIIIHH", image, pe + 4)
    strings_at = symbols_at + 18 * symbol_count  # the string table follows the symbols
    table = pe + 24 + optional_size
    names = []
    for i in range(count):
        name = image[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("latin-1")
        # A longer name is "/offset" into the string table, which only an unstripped file has.
        if name.startswith("/") and symbols_at:
            start = strings_at + int(name[1:])
            name = image[start:image.index(b"\0", start)].decode("latin-1")
        names.append(name)
    return machine, names, symbols_at, symbol_count


def check_program(packed, built):
    machine, names, symbols_at, symbol_count = pe_layout(packed, "the packed quenstral.exe")
    _, built_names, _, _ = pe_layout(built, "the built quenstral.exe")
    if machine != AMD64:
        fail("the packed program is for machine 0x%04x, not x64" % machine)
    if symbols_at or symbol_count:
        fail("the packed program keeps a symbol table (%d symbols)" % symbol_count)
    kept = [n for n in built_names if not n.startswith(".debug")]
    if names != kept:
        fail("the packed program's sections %r, expected the built ones less debugging: %r" %
             (names, kept))
    print("quenstral.exe: x64, sections %s; no debugging sections, no symbols (%d bytes, "
          "built %d)" % (" ".join(names), len(packed), len(built)), flush=True)


def check_readme(raw, version):
    if not raw.startswith(BYTE_ORDER_MARK):
        fail("README.txt has no UTF-8 byte-order mark")
    try:
        text = raw[len(BYTE_ORDER_MARK):].decode("utf-8")
    except UnicodeDecodeError as error:
        fail("README.txt is not UTF-8: %s" % error)
    if not text.endswith("\r\n") or re.search(r"\r(?!\n)|(?<!\r)\n", text):
        fail("README.txt has line ends other than CR LF")
    lines = text.split("\r\n")
    if not lines[0].startswith("Quenstral %s," % version):
        fail("README.txt's first line does not name version %s: %r" % (version, lines[0]))
    left = re.findall(r"@\w+@", text)
    if left:
        fail("README.txt keeps placeholders %r" % left)
    for caption in ("開始", "終了"):
        if caption not in text:
            fail("README.txt lacks the caption %r" % caption)
    print("README.txt: UTF-8 with a byte-order mark, %d CR LF lines, version %s" %
          (len(lines) - 1, version), flush=True)


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    zip_path, built_path, version, unpack_dir = sys.argv[1:]
    if not os.path.exists(zip_path):
        fail("no zip at " + zip_path)
    with zipfile.ZipFile(zip_path) as packed:
        names = sorted(packed.namelist())
        if names != sorted(FILES):
            fail("the zip holds %r, not %r" % (names, FILES))
        damaged = packed.testzip()
        if damaged:
            fail("the zip's %s is damaged" % damaged)
        with open(built_path, "rb") as f:
            check_program(packed.read("quenstral.exe"), f.read())
        check_readme(packed.read("README.txt"), version)
        shutil.rmtree(unpack_dir, ignore_errors=True)
        packed.extractall(unpack_dir)
    print("unpacked %s into %s" % (os.path.basename(zip_path), unpack_dir), flush=True)
    print("1 passed, 0 failed", flush=True)


if __name__ == "__main__":
    main()
