#!/usr/bin/env python3
"""A Wine session for programs that show windows: a virtual X server, a Wine prefix whose
desktop starts on it, and the prefix's settings for the window (fonts, frames).

A window needs the prefix's desktop to have been started on a display; a prefix shared with
the console suites, whose server starts with none, cannot give one. So window programs run in
a prefix of their own, which stays in the build tree between runs; its Wine server is ended
when the session ends. Wine is found through QUENSTRAL_WINE64 and QUENSTRAL_WINESERVER, or
in /usr/lib/wine.

Usage as a runner: wine_session.py PREFIX PROGRAM [ARGUMENTS...]
  runs PROGRAM in the session and exits with its exit code.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from e2e_support import fail, start_display

WINE = os.environ.get("QUENSTRAL_WINE64", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("QUENSTRAL_WINESERVER", "/usr/lib/wine/wineserver")

# What a Japanese Windows has and a fresh prefix lacks: its Japanese UI font, here mapped to
# the installed IPA fonts (Tahoma links to "MS UI Gothic" for the characters it lacks). With
# no window manager on the virtual X server, Wine draws the frame and caption itself.
PREFIX_SETTINGS = """REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]
"MS UI Gothic"="IPAGothic"
"MS Gothic"="IPAGothic"
"MS PGothic"="IPAPGothic"

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Decorated"="N"
"""

# The symbol font Wine draws the caption buttons with, from Wine's own fonts (fonts-wine), which
# Wine finds only in the prefix's font folder; without it the buttons show letters.
CAPTION_BUTTON_FONT = "/usr/share/wine/fonts/marlett.ttf"


class WineSession:
    """`env` runs Wine programs in the session; `display` is the X display's name."""

    def __init__(self, prefix):
        self.prefix = os.path.abspath(prefix)
        self.xvfb = None
        self.display = None
        self.env = None

    def run(self, args, timeout=120):
        """Runs a Windows program to its end; answers (exit code, output as text)."""
        done = subprocess.run([WINE] + args, env=self.env, capture_output=True, timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def start(self, args, **popen_arguments):
        return subprocess.Popen([WINE] + args, env=self.env, **popen_arguments)

    def __enter__(self):
        for tool in (WINE, WINESERVER):
            if not os.access(tool, os.X_OK):
                fail(tool + " is missing (the wine64 package installs it)")
        os.makedirs(self.prefix, exist_ok=True)
        self.xvfb, self.display = start_display()
        # A Japanese user locale, as on the machines the window is made for: Wine then falls
        # back to the Japanese UI font for the characters that Tahoma lacks.
        self.env = dict(os.environ, DISPLAY=self.display, WINEPREFIX=self.prefix,
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8")
        try:
            # A server left by an interrupted run would keep its desktop on a display now gone.
            self.end_server()
            if not os.path.exists(os.path.join(self.prefix, "system.reg")):
                self.run(["wineboot", "--init"], timeout=300)
            fonts = os.path.join(self.prefix, "drive_c", "windows", "Fonts")
            if os.path.exists(CAPTION_BUTTON_FONT) and os.path.isdir(fonts):
                shutil.copy(CAPTION_BUTTON_FONT, fonts)
            with tempfile.TemporaryDirectory() as work:
                settings = os.path.join(work, "settings.reg")
                with open(settings, "w", newline="\r\n") as f:
                    f.write(PREFIX_SETTINGS)
                code, output = self.run(["regedit", settings])
            if code != 0:
                fail("regedit: %d %r" % (code, output))
        except BaseException:
            self.__exit__()
            raise
        return self

    def end_server(self):
        """Ends every process of the prefix and its server."""
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.env, capture_output=True, timeout=60)

    def __exit__(self, *exception):
        self.end_server()
        self.xvfb.terminate()
        self.xvfb.wait()


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    with WineSession(sys.argv[1]) as session:
        program = session.start([os.path.abspath(sys.argv[2])] + sys.argv[3:])
        try:
            code = program.wait(timeout=540)
        except subprocess.TimeoutExpired:
            program.kill()
            fail("the program did not end within 9 minutes")
    sys.exit(code)


if __name__ == "__main__":
    main()
