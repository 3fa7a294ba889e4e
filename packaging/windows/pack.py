#!/usr/bin/env python3
"""Packs the Windows program the same way every time: the same files give the same bytes.

  pack.py zip OUTPUT FILE...
      a zip of the FILEs (by their base names, in the order given), every entry dated
      SOURCE_DATE_EPOCH, with fixed permissions and no extra fields;
  pack.py msi OUTPUT WXS VERSION PROGRAM README ICON [WIXL]
      the installer of packaging/windows/quenstral.wxs, made by wixl. Its product code is
      derived from VERSION (each version is a new product, which a newer one replaces), its
      package code from everything packed in it; the dates in its summary are
      SOURCE_DATE_EPOCH.

SOURCE_DATE_EPOCH comes from the environment, or else is the time of the last commit of the
checkout this script lies in.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile

try:
    import olefile
except ImportError:  # a Python of its own on PATH; Debian's python3-olefile lies here
    sys.path.append("/usr/lib/python3/dist-packages")
    import olefile

HERE = os.path.dirname(os.path.abspath(__file__))
# The namespace of the installer's derived codes; never change it.
NAMESPACE = uuid.UUID("3f1d6c0a-5b7e-4d92-a8c4-0e6b2f9d7a13")


def source_date_epoch():
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    found = subprocess.run(["git", "-C", HERE, "log", "-1", "--format=%ct"], capture_output=True,
                           text=True)
    if found.returncode != 0 or not found.stdout.strip():
        sys.exit("pack.py: no git history here: set SOURCE_DATE_EPOCH")
    return int(found.stdout)


def pack_zip(output, files, epoch):
    # A zip stores local times to two seconds and none before 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    partial = output + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as packed:
        for path in files:
            entry = zipfile.ZipInfo(os.path.basename(path), stamp)
            entry.create_system = 3  # the permissions below are Unix ones
            entry.external_attr = (0o100755 if path.endswith(".exe") else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                packed.writestr(entry, f.read())
    os.replace(partial, output)


def filetime(epoch):
    """A Windows FILETIME: 100 ns steps since 1601."""
    return (epoch + 11644473600) * 10_000_000


def patched_summary(stream, package_code, epoch):
    """The summary information property set with the package code (PID 9) and every date
    (the FILETIME properties) replaced; the sizes stay as they are."""
    data = bytearray(stream)
    section = struct.unpack_from("<I", data, 28 + 16)[0]
    count = struct.unpack_from("<I", data, section + 4)[0]
    found_code = False
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * i)
        at = section + offset
        kind = struct.unpack_from("<I", data, at)[0]
        if pid == 9 and kind == 30:  # a string: length with its NUL, then the bytes
            length = struct.unpack_from("<I", data, at + 4)[0]
            text = ("{%s}" % str(package_code).upper()).encode("ascii") + b"\0"
            if length != len(text):
                sys.exit("pack.py: the package code in the summary is %d bytes long" % length)
            data[at + 8:at + 8 + length] = text
            found_code = True
        elif kind == 64:
            struct.pack_into("<Q", data, at + 4, filetime(epoch))
    if not found_code:
        sys.exit("pack.py: the installer's summary has no package code")
    return bytes(data)


def rewrite_stream(path, name, content):
    """Writes CONTENT over the stream NAME of the compound file at PATH, in place; the stream
    keeps its size and its sectors."""
    with olefile.OleFileIO(path) as ole:
        entry = ole.direntries[ole._find(name)]
        if entry.size != len(content):
            sys.exit("pack.py: %s changes size" % name)
        if entry.size < ole.minisectorcutoff:
            # In the mini stream: its small sectors lie in the root entry's chain.
            root = ole.root
            big = [root.isectStart]
            while len(big) * ole.sectorsize < root.size:
                big.append(ole.fat[big[-1]])
            chain, size = [entry.isectStart], ole.minisectorsize
            ole.loadminifat()
            while len(chain) * size < entry.size:
                chain.append(ole.minifat[chain[-1]])
            offsets = []
            for small in chain:
                inside = small * size
                sector = big[inside // ole.sectorsize]
                offsets.append((sector + 1) * ole.sectorsize + inside % ole.sectorsize)
        else:
            chain, size = [entry.isectStart], ole.sectorsize
            while len(chain) * size < entry.size:
                chain.append(ole.fat[chain[-1]])
            offsets = [(sector + 1) * size for sector in chain]
    with open(path, "r+b") as f:
        for i, offset in enumerate(offsets):
            f.seek(offset)
            f.write(content[i * size:(i + 1) * size])
    with olefile.OleFileIO(path) as ole:
        if ole.openstream(name).read() != content:
            sys.exit("pack.py: rewriting %s failed" % name)


def pack_msi(output, wxs, version, program, readme, icon, wixl, epoch):
    digest = hashlib.sha256(version.encode())
    for path in (wxs, program, readme, icon):
        with open(path, "rb") as f:
            digest.update(f.read())
    digest.update(str(epoch).encode())
    product_code = uuid.uuid5(NAMESPACE, "product " + version)
    package_code = uuid.uuid5(NAMESPACE, "package " + digest.hexdigest())
    # wixl takes sources relative to where it runs: it runs in a folder of copies, all dated
    # SOURCE_DATE_EPOCH (the cabinet inside keeps the files' dates).
    with tempfile.TemporaryDirectory() as work:
        for path, name in ((wxs, "quenstral.wxs"), (program, "quenstral.exe"),
                           (readme, "README.txt"), (icon, "quenstral.ico")):
            shutil.copyfile(path, os.path.join(work, name))
            os.utime(os.path.join(work, name), (epoch, epoch))
        built = os.path.join(work, "out.msi")
        subprocess.run([wixl, "-a", "x64", "-D", "Version=" + version,
                        "-D", "ProductCode=" + str(product_code).upper(),
                        "-D", "ProgramFile=quenstral.exe", "-D", "ReadmeFile=README.txt",
                        "-D", "IconFile=quenstral.ico", "-o", built, "quenstral.wxs"],
                       cwd=work, check=True, env=dict(os.environ, TZ="UTC"))
        with olefile.OleFileIO(built) as ole:
            summary = ole.openstream("\x05SummaryInformation").read()
        rewrite_stream(built, "\x05SummaryInformation",
                       patched_summary(summary, package_code, epoch))
        shutil.move(built, output + ".part")
    os.replace(output + ".part", output)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "zip":
        pack_zip(sys.argv[2], sys.argv[3:], source_date_epoch())
    elif len(sys.argv) in (8, 9) and sys.argv[1] == "msi":
        wixl = sys.argv[8] if len(sys.argv) == 9 else "wixl"
        pack_msi(*sys.argv[2:8], wixl, source_date_epoch())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
