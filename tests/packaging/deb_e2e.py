#!/usr/bin/env python3
"""End-to-end test of the Debian package, as root on the test machine.

Checks the package's control fields and its file list; runs lintian on it (any error or
warning fails); checks its manual page with man's warnings on; validates its desktop entry and
AppStream metadata as installed; installs it with apt-get (so its dependencies resolve),
starts /usr/bin/quenstral under a virtual X server, clicks "開始" and fetches a page from an
nginx origin through it, closes the window; then purges the package and checks that none of
its files and none of the directories it brought are left.

Usage: deb_e2e.py PACKAGE.deb
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app"))

from e2e_support import (NginxOrigin, close_window, fail, fetch, find_window, listening,  # noqa: E402
                         start_display, wait_for)
from window_e2e import BUTTON1, PROXY_PORT, click  # noqa: E402

PACKAGE = "quenstral"
APPSTREAM_ID = "org.quenstral.Quenstral"
PAGE = b"<html><body>through the installed proxy</body></html>\n"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
# Every file the package installs, and no other (no libraries, headers or tests).
EXPECTED_FILES = {
    "/usr/bin/quenstral",
    "/usr/share/man/man1/quenstral.1.gz",
    "/usr/share/doc/quenstral/copyright",
    "/usr/share/doc/quenstral/changelog.Debian.gz",
    "/usr/share/lintian/overrides/quenstral",
    "/usr/share/applications/quenstral.desktop",
    "/usr/share/metainfo/%s.metainfo.xml" % APPSTREAM_ID,
    "/usr/share/icons/hicolor/scalable/apps/quenstral.svg",
} | {"/usr/share/icons/hicolor/%dx%d/apps/quenstral.png" % (n, n) for n in ICON_SIZES}
# Dependencies the package must declare: the fonts the window draws with, the icon theme its
# icon is found in, and libraries the program links (found by dpkg-shlibdeps).
EXPECTED_DEPENDS = {"fonts-ipafont-gothic", "fonts-dejavu-core", "fonts-dejavu-extra",
                    "hicolor-icon-theme", "libc6", "libstdc++6", "libqt6core6", "libqt6gui6",
                    "libqt6widgets6"}


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def checked(*command, **options):
    result = run(*command, **options)
    if result.returncode != 0:
        fail("%s: rc %d\n%s%s" % (" ".join(command), result.returncode, result.stdout,
                                  result.stderr))
    return result.stdout


def project_version():
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
        found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        fail("no project(... VERSION ...) in CMakeLists.txt")
    return found.group(1)


def known_to_dpkg():
    """Installed, or left half-installed or with its configuration by an earlier run."""
    status = run("dpkg-query", "-W", "-f=${Status}", PACKAGE)
    return status.returncode == 0 and not status.stdout.endswith("not-installed")


def purge():
    checked("apt-get", "remove", "--purge", "-y", "-q", PACKAGE,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def check_control(deb, version, architecture):
    fields = {}
    for line in checked("dpkg-deb", "-f", deb).splitlines():
        if line and not line[0].isspace():
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    wanted = {"Package": PACKAGE, "Version": version, "Architecture": architecture,
              "Section": "net", "Priority": "optional"}
    for name, value in wanted.items():
        if fields.get(name) != value:
            fail("control field %s is %r, not %r" % (name, fields.get(name), value))
    if not re.fullmatch(r"Quenstral developers <[^<>@\s]+@[^<>@\s]+>", fields.get("Maintainer", "")):
        fail("control field Maintainer is %r" % fields.get("Maintainer"))
    # "a (>= 1) | b, c" -> {a, b, c}
    depends = {re.sub(r"\(.*?\)", "", choice).strip()
               for entry in fields.get("Depends", "").split(",") for choice in entry.split("|")}
    if EXPECTED_DEPENDS - depends:
        fail("Depends lacks %s: %s" % (sorted(EXPECTED_DEPENDS - depends), fields.get("Depends")))
    print("control: Depends:", fields["Depends"], flush=True)


def package_paths(deb):
    """The package's paths as installed: (files, directories)."""
    files, directories = set(), set()
    for line in checked("dpkg-deb", "-c", deb).splitlines():
        mode, path = line.split()[0], line.split()[-1]
        path = os.path.normpath(path.lstrip("."))
        if path == "/":
            continue
        (directories if mode.startswith("d") else files).add(path)
    return files, directories


def check_contents(deb, version, files):
    if files != EXPECTED_FILES:
        fail("the package's files differ: extra %s, missing %s" %
             (sorted(files - EXPECTED_FILES), sorted(EXPECTED_FILES - files)))
    root = tempfile.mkdtemp(prefix="quenstral-deb-")
    try:
        checked("dpkg-deb", "-x", deb, root)
        program = os.path.join(root, "usr/bin/quenstral")
        kind = checked("file", "-b", program)
        if "ELF" not in kind or "not stripped" in kind or "stripped" not in kind:
            fail("the program in the package is not a stripped ELF file: " + kind)
        # The metadata against the desktop entry and icons beside it; warnings fail too.
        checked("appstreamcli", "validate-tree", "--no-net", root)
        release = ElementTree.parse(
            os.path.join(root, "usr/share/metainfo/%s.metainfo.xml" % APPSTREAM_ID)).find(
                "releases/release")
        if release is None or release.get("version") != version:
            fail("the metadata's release is not version " + version)
        check_manual_page(os.path.join(root, "usr/share/man/man1/quenstral.1.gz"), version,
                          release.get("date"))
    finally:
        shutil.rmtree(root)
    print("contents: %d files, the program stripped, AppStream metadata valid" % len(files),
          flush=True)


def check_lintian(deb):
    """lintian's verdict: no error and no warning; the informational tags are shown."""
    result = run("lintian", "--info", "--display-info", "--fail-on", "error,warning",
                 "--no-tag-display-limit", deb)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIXPO]: ", line)]
    for line in tags:
        print("lintian:", line, flush=True)
    bad = [line for line in tags if line[0] in "EW"]
    if result.returncode != 0 or bad:
        fail("lintian: rc %d, %d errors or warnings\n%s%s" %
             (result.returncode, len(bad), result.stdout, result.stderr))
    print("lintian: no error, no warning (%d other tags)" % len(tags), flush=True)


def check_manual_page(page, version, date):
    """The manual page as man formats it: no warning from the formatter, and the version and
    release date of the package on it."""
    with open(page, "rb") as f:
        raw = f.read()
    if raw[:2] != b"\x1f\x8b" or raw[4:8] != b"\0\0\0\0":
        fail("the manual page is not gzipped without a time stamp")
    formatted = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", page,
                    env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_STDERR="1"))
    if formatted.returncode != 0 or formatted.stderr:
        fail("man --warnings: rc %d\n%s" % (formatted.returncode, formatted.stderr))
    text = " ".join(re.sub(r".\x08", "", formatted.stdout).split())  # words, not lines
    for wanted in ("Quenstral " + version, date, "8080", "開始", "終了", "403 Forbidden"):
        if wanted not in text:
            fail("the manual page lacks %r" % wanted)
    print("manual page: formats without warnings, version %s of %s" % (version, date),
          flush=True)


def check_installed_program():
    """The installed program: its window carries the theme's icon and the desktop entry's
    class, and it serves a GET from an nginx origin."""
    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
               XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="quenstral-run-"))
    for name in ("WAYLAND_DISPLAY", "XDG_DATA_DIRS"):  # the system's icon folders only
        env.pop(name, None)
    work = tempfile.mkdtemp(prefix="quenstral-origin-")
    app = subprocess.Popen(["dbus-run-session", "--", "/usr/bin/quenstral"], env=env,
                           start_new_session=True)
    try:
        window = find_window(env)
        properties = run("xprop", "-id", window, "WM_CLASS", "_NET_WM_ICON", env=env).stdout
        if '"quenstral", "Quenstral"' not in properties or "Icon (" not in properties:
            fail("the window lacks the desktop entry's class or the icon:\n" + properties[:500])
        print("window: class of quenstral.desktop, icon from the installed theme", flush=True)

        click(env, window, BUTTON1)
        wait_for("the proxy to listen", lambda: listening(PROXY_PORT))
        with NginxOrigin(work, {"page.html": PAGE}) as origin:
            fetch("http://127.0.0.1:%d" % PROXY_PORT, "http://127.0.0.1:%d/page.html" % origin.http_port, PAGE,
                  seconds=20)

        close_window(display, window)
        try:
            code = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the installed program did not end after its window closed")
        if code != 0:
            fail("the installed program ended with %d" % code)
    finally:
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    deb = os.path.abspath(sys.argv[1])
    for tool in ("dpkg-deb", "apt-get", "file", "lintian", "man", "desktop-file-validate",
                 "appstreamcli", "Xvfb",
                 "xdotool", "xprop", "curl", "nginx", "openssl", "dbus-run-session"):
        if not shutil.which(tool):
            fail(tool + " is not installed (./tools/test.sh installs it)")
    if os.geteuid() != 0:
        fail("installing the package needs root")
    if listening(PROXY_PORT):
        fail("port %d is already in use" % PROXY_PORT)

    version = project_version()
    revision = version + "-1"  # the package's first revision of the project's version
    architecture = checked("dpkg", "--print-architecture").strip()
    if os.path.basename(deb) != "%s_%s_%s.deb" % (PACKAGE, revision, architecture):
        fail("the package file is named %s" % os.path.basename(deb))
    check_control(deb, revision, architecture)
    files, directories = package_paths(deb)
    check_contents(deb, version, files)
    check_lintian(deb)

    if known_to_dpkg():  # left by an earlier run that broke off
        purge()
        print("removed an earlier install of the package", flush=True)
    ours = {d for d in directories if not os.path.isdir(d)}
    checked("apt-get", "install", "-y", "-q", deb,
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    try:
        listed = set(checked("dpkg", "-L", PACKAGE).splitlines()) - {"/."}
        if listed != files | directories:
            fail("dpkg -L differs from the package's list: %s" %
                 sorted(listed ^ (files | directories)))
        checked("desktop-file-validate", "/usr/share/applications/quenstral.desktop")
        check_installed_program()
    finally:
        purge()
    if known_to_dpkg():
        fail("the package is still installed after its removal")
    left = sorted(p for p in files | ours if os.path.lexists(p))
    if left:
        fail("left behind after removal: %s" % left)
    print("removed: no file and none of the package's own %d directories left" % len(ours),
          flush=True)
    print("1 passed, 0 failed", flush=True)


if __name__ == "__main__":
    main()
