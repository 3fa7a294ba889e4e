#!/usr/bin/env python3
"""Checks that every layer includes only what lies below it.

Every library exports the checkout's root as its include path, so the compiler takes an
include that goes up a layer (core/ including proxy/) without a word. This check reads every
#include of the layers' sources and refuses:
  - a quoted include of a folder that the file's layer may not include (the order of
    docs/architecture.md: runtime <- system <- core/connection <- core/server <- core/command
    <- proxy <- app, with toolkit/ beside app/, on runtime/ alone);
  - a quoted include of a platform folder (system/posix/, system/windows/, toolkit/qt/,
    toolkit/win32/) from outside that folder: the build links one platform's units, and the
    shared units reach them only through the headers of their parent folder;
  - the system's socket headers outside system/, and Qt's headers outside toolkit/qt/.

Usage: tools/check-layers.py [root]   (root: the checkout, by default this script's parent's
parent). Prints one line per refused include, "file:line: ...", and exits 1 when there is any.
"""

import os
import re
import sys

# Each layer's folder and the folders it may include, its own among them.
LAYERS = {
    "runtime": ["runtime"],
    "system": ["runtime", "system"],
    "core/connection": ["runtime", "system", "core/connection"],
    "core/server": ["runtime", "system", "core/connection", "core/server"],
    "core/command": ["runtime", "system", "core/connection", "core/server", "core/command"],
    "proxy": ["runtime", "system", "core/connection", "core/server", "core/command", "proxy"],
    "toolkit": ["runtime", "toolkit"],
    "app": ["runtime", "system", "core/connection", "core/server", "core/command", "proxy",
            "toolkit", "app"],
}
# Folders of one platform's units; the build compiles one of each pair.
PLATFORM_FOLDERS = ["system/posix", "system/windows", "toolkit/qt", "toolkit/win32"]
# System headers that only some folders may include: a pattern of the header's name, the
# folders allowed, and what the headers are.
GUARDED_HEADERS = [
    (re.compile(r"(sys/socket|netinet/.*|arpa/inet|netdb|ifaddrs|poll|winsock2|ws2tcpip|"
                r"mswsock|iphlpapi)\.h"), ["system"], "the system's socket headers"),
    (re.compile(r"Q[A-Za-z0-9]*|Qt[A-Za-z]*/.*"), ["toolkit/qt"], "Qt's headers"),
]
SOURCE_ENDINGS = (".h", ".cpp", ".rc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(path, folders):
    """The longest of `folders` that holds `path` (a path relative to the root), or None."""
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check_file(root, path, layer):
    problems = []
    own_platform = folder_of(path, PLATFORM_FOLDERS)
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, name = match.groups()
            where = f"{path}:{number}: #include {quote}{name}{'>' if quote == '<' else quote}"
            if quote == "<":
                for pattern, allowed, what in GUARDED_HEADERS:
                    if pattern.fullmatch(name) and not folder_of(path, allowed):
                        problems.append(f"{where}: {what} belong in {', '.join(allowed)}/ only")
                continue
            target = folder_of(name, LAYERS)
            if target is None:
                continue  # a generated header of the build tree, not a layer's
            if target not in LAYERS[layer]:
                problems.append(
                    f"{where}: {layer}/ may not include {target}/, a layer above or beside it "
                    f"(it may include {', '.join(f + '/' for f in LAYERS[layer])})")
                continue
            platform = folder_of(name, PLATFORM_FOLDERS)
            if platform and platform != own_platform:
                problems.append(
                    f"{where}: {platform}/ is one platform's; only its own files include it")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    problems = []
    checked = 0
    for layer in LAYERS:
        top = os.path.join(root, layer)
        for folder, subfolders, files in os.walk(top):
            subfolders.sort()
            for file in sorted(files):
                path = os.path.relpath(os.path.join(folder, file), root).replace(os.sep, "/")
                # A nested layer (core/server inside core) is checked as itself.
                if not file.endswith(SOURCE_ENDINGS) or folder_of(path, LAYERS) != layer:
                    continue
                checked += 1
                problems += check_file(root, path, layer)
    if checked == 0:
        print(f"check-layers: no sources found under {root}", file=sys.stderr)
        return 1
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} include(s) against the layers "
              "(docs/architecture.md, \"Layers and libraries\")", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
