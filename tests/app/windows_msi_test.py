#!/usr/bin/env python3
"""The Windows installer under Wine, as a user and an administrator meet it.

In a Wine prefix made new for each run: `msiexec /i MSI /qn` installs the program and its
read-me into Program Files, a Start menu shortcut with the program's icon and one entry in
the installed programs (name, version, publisher, icon). The installed quenstral.exe starts,
"開始" is clicked and a page from nginx is fetched through it. A second installer of a higher
version, built here by pack.py from the same .wxs with a changed read-me, replaces the first:
one entry afterwards, of the new version, and the new read-me in place. `msiexec /x` removes
it, and no file, shortcut or registry key of ours is left; nor is any line naming the product
in the prefix's registry files.

The installer is checked to be reproducible first: packing the same files twice gives the
same bytes, and so does the zip.

Usage: windows_msi_test.py MSI ZIP PACK_SCRIPT WXS VERSION STAGE_DIR ICON WIXL PROBE PREFIX
  STAGE_DIR holds the packed quenstral.exe and README.txt; PROBE is the Windows program that
  reads the windows from inside (tests/app/WindowProbe.cpp).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_support import NginxOrigin, close_window, fail, fetch, find_window, listening, wait_for
from wine_session import WineSession
from window_wine_e2e import BUTTON1, PROXY_PORT, click, listening_on_both, probe

NAME = "Quenstral"
PUBLISHER = "Quenstral developers"
UPGRADE_CODE = "7E3A1C52-2F0B-4C8E-9B1D-5A6F0C4E8D21"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
UNINSTALL_32 = r"HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall"
INSTALL_DIR = r"C:\Program Files\Quenstral"
PAGE = b"<html><body>through the installed program under Wine</body></html>\n"


class InstallerSession(WineSession):
    """The window session, without Wine's menu builder: the shortcuts the installer makes
    stay in the prefix instead of landing in this machine's own desktop menus."""

    OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"

    def run(self, args, timeout=120):
        self.env["WINEDLLOVERRIDES"] = self.OVERRIDES
        return super().run(args, timeout)

    def start(self, args, **popen_arguments):
        self.env["WINEDLLOVERRIDES"] = self.OVERRIDES
        return super().start(args, **popen_arguments)


def packed_guid(guid):
    """A GUID as the installer's registry keys name it."""
    hexits = guid.strip("{}").replace("-", "").upper()
    pairs = [hexits[i:i + 2][::-1] for i in range(16, 32, 2)]
    return hexits[7::-1] + hexits[11:7:-1] + hexits[15:11:-1] + "".join(pairs)


def linux_path(prefix, windows_path):
    drive, rest = windows_path.split(":", 1)
    if drive.upper() != "C":
        fail("not on drive C: " + windows_path)
    return os.path.join(prefix, "drive_c", *[p for p in rest.split("\\") if p])


def uninstall_entries(session):
    """{product code: {value name: data}} of the installed-programs entries named Quenstral,
    in the 64-bit and the 32-bit view."""
    entries = {}
    for root in (UNINSTALL, UNINSTALL_32):
        code, output = session.run(["reg", "query", root, "/s"])
        if code != 0:
            continue
        key = None
        for line in output.splitlines():
            line = line.rstrip("\r")
            if line.startswith("HKEY_"):
                key = line.rsplit("\\", 1)[-1]
                entries.setdefault(key, {})
            elif line.startswith("    ") and key:
                parts = line.strip().split("    ")
                if len(parts) == 3:
                    entries[key][parts[0]] = parts[2]
    return {k: v for k, v in entries.items() if v.get("DisplayName") == NAME}


def installer_value(session, key, name):
    code, output = session.run(["reg", "query", key, "/v", name])
    for line in output.splitlines():
        parts = line.strip().split("    ")
        if code == 0 and len(parts) == 3 and parts[0] == name:
            return parts[2]
    return ""


def shortcuts(prefix):
    found = []
    for top, _, files in os.walk(os.path.join(prefix, "drive_c")):
        found += [os.path.join(top, f) for f in files if f.lower() == "quenstral.lnk"]
    return found


def install(session, msi):
    code, output = session.run(["msiexec", "/i", "Z:" + os.path.abspath(msi), "/qn"],
                               timeout=300)
    if code != 0:
        fail("msiexec /i %s: exit %d %r" % (os.path.basename(msi), code, output))


def check_installed(session, prefix, version, stage_files, icon):
    """The files, the shortcut and the one entry of VERSION; answers its product code."""
    for name, content in stage_files.items():
        path = linux_path(prefix, INSTALL_DIR + "\\" + name)
        if not os.path.exists(path):
            fail("%s is not installed in %s" % (name, INSTALL_DIR))
        with open(path, "rb") as f:
            if f.read() != content:
                fail("the installed %s differs from the packed one" % name)
    entries = uninstall_entries(session)
    if len(entries) != 1:
        fail("%d entries named %s in the installed programs: %r" % (len(entries), NAME, entries))
    (product, entry), = entries.items()
    for value, wanted in (("DisplayVersion", version), ("Publisher", PUBLISHER)):
        if entry.get(value) != wanted:
            fail("the entry's %s is %r, not %r" % (value, entry.get(value), wanted))
    # The icon of ARPPRODUCTICON: Windows names it in the entry, Wine only where it publishes
    # the product.
    icon_path = entry.get("DisplayIcon") or installer_value(
        session, "HKLM\\Software\\Classes\\Installer\\Products\\" + packed_guid(product),
        "ProductIcon")
    if not icon_path or not os.path.exists(linux_path(prefix, icon_path)):
        fail("the entry's icon %r is missing" % icon_path)
    with open(linux_path(prefix, icon_path), "rb") as f, open(icon, "rb") as g:
        if f.read() != g.read():
            fail("the entry's icon is not the program's icon")
    links = shortcuts(prefix)
    if len(links) != 1 or "Start Menu" not in links[0]:
        fail("the Start menu shortcut: %r" % links)
    with open(links[0], "rb") as f:
        raw = f.read()
    # A shortcut holds its paths in the ANSI code page, in UTF-16 or both.
    link = (raw.decode("latin-1") + raw.decode("utf-16-le", "replace") +
            raw[1:].decode("utf-16-le", "replace")).lower()
    if "quenstral.exe" not in link or icon_path.lower() not in link:
        fail("the shortcut does not start quenstral.exe with the program's icon")
    print("installed %s: files in %s, shortcut %s, entry %s (%s, %s, icon %s)" %
          (version, INSTALL_DIR, os.path.relpath(links[0], prefix), product, version, PUBLISHER,
           icon_path), flush=True)
    return product


def check_program_serves(session, probe_program):
    program = INSTALL_DIR + r"\quenstral.exe"
    if listening(PROXY_PORT) or listening(PROXY_PORT, "::1"):
        fail("port %d is already in use" % PROXY_PORT)
    app = session.start([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="quenstral-msi-origin-")
    os.chmod(work, 0o755)  # nginx's workers reach their files through it
    try:
        window = find_window(session.env, seconds=90)
        client = [int(v) for v in probe(session, probe_program, "window")["client"].split()]
        click(session.env, (client[0], client[1]), BUTTON1)
        wait_for("the installed program to listen on 127.0.0.1 and ::1", listening_on_both, 30)
        with NginxOrigin(os.path.join(work, "origin"), {"page.html": PAGE}) as origin:
            fetch("http://127.0.0.1:%d" % PROXY_PORT, "http://127.0.0.1:%d/page.html" % origin.http_port, PAGE,
                  seconds=30)
        close_window(session.display, window)
        try:
            app.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the installed program did not end after its window closed")
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("started %s, fetched a page through it, closed it" % program, flush=True)


def check_reproducible(pack, wxs, version, stage, icon, wixl, work):
    """Packs the installer and the zip twice, at different times: the same bytes each time."""
    packed = []
    for turn in ("first", "second"):
        msi, zip_path = (os.path.join(work, turn + suffix) for suffix in (".msi", ".zip"))
        subprocess.run([sys.executable, pack, "msi", msi, wxs, version,
                        os.path.join(stage, "quenstral.exe"), os.path.join(stage, "README.txt"),
                        icon, wixl], check=True)
        subprocess.run([sys.executable, pack, "zip", zip_path,
                        os.path.join(stage, "quenstral.exe"), os.path.join(stage, "README.txt")],
                       check=True)
        packed.append([open(p, "rb").read() for p in (msi, zip_path)])
        time.sleep(1.1)  # a time stamp that leaks in differs by at least a second
    for name, first, second in zip(("installer", "zip"), *packed):
        if first != second:
            fail("packing the %s again gave other bytes" % name)
    print("packed the installer and the zip twice: the same bytes", flush=True)


def main():
    if len(sys.argv) != 11:
        fail(__doc__)
    msi, zip_path, pack, wxs, version, stage, icon, wixl, probe_program, prefix = sys.argv[1:]
    prefix = os.path.abspath(prefix)
    for tool in ("Xvfb", "xdotool", "curl", "nginx"):
        if not shutil.which(tool):
            fail(tool + " is not installed (./tools/test.sh installs it)")
    stage_files = {}
    for name in ("quenstral.exe", "README.txt"):
        with open(os.path.join(stage, name), "rb") as f:
            stage_files[name] = f.read()
    major, minor, *_ = version.split(".")
    newer = "%s.%d.0" % (major, int(minor) + 1)

    work = tempfile.mkdtemp(prefix="quenstral-msi-")
    try:
        check_reproducible(pack, wxs, version, stage, icon, wixl, work)
        newer_readme = os.path.join(work, "README.txt")
        newer_files = dict(stage_files,
                           **{"README.txt": stage_files["README.txt"] + b"Version %s.\r\n" %
                              newer.encode()})
        with open(newer_readme, "wb") as f:
            f.write(newer_files["README.txt"])
        newer_msi = os.path.join(work, "quenstral-%s-windows-x64.msi" % newer)
        subprocess.run([sys.executable, pack, "msi", newer_msi, wxs, newer,
                        os.path.join(stage, "quenstral.exe"), newer_readme, icon, wixl],
                       check=True)

        shutil.rmtree(prefix, ignore_errors=True)  # each run from a new prefix
        products = set()
        with InstallerSession(prefix) as session:
            install(session, msi)
            products.add(check_installed(session, prefix, version, stage_files, icon))
            check_program_serves(session, probe_program)

            install(session, newer_msi)
            products.add(check_installed(session, prefix, newer, newer_files, icon))
            if len(products) != 2:
                fail("the newer installer kept the product code %s" % products)
            print("upgraded to %s: one entry, the new read-me in place" % newer, flush=True)

            code, output = session.run(["msiexec", "/x", "Z:" + newer_msi, "/qn"], timeout=300)
            if code != 0:
                fail("msiexec /x: exit %d %r" % (code, output))
            if uninstall_entries(session):
                fail("an installed-programs entry is left: %r" % uninstall_entries(session))
            left = [p for p in (linux_path(prefix, INSTALL_DIR),) + tuple(shortcuts(prefix))
                    if os.path.lexists(p)]
            for product in products:
                left += [p for p in (linux_path(prefix, r"C:\windows\Installer\\" + product),)
                         if os.path.lexists(p)]
            if left:
                fail("left after removal: %r" % left)
        # The session's end has stopped the Wine server, which wrote the registry out.
        marks = {NAME.lower(), packed_guid(UPGRADE_CODE).lower()} | {
            packed_guid(p).lower() for p in products} | {p.strip("{}").lower() for p in products}
        for hive in ("system.reg", "user.reg", "userdef.reg"):
            with open(os.path.join(prefix, hive), encoding="utf-8", errors="replace") as f:
                lines = [line.strip() for line in f if any(m in line.lower() for m in marks)]
            if lines:
                fail("%s keeps lines of the removed product: %r" % (hive, lines[:10]))
        print("removed: no file, shortcut, entry or registry key of ours left", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed", flush=True)


if __name__ == "__main__":
    main()
