#!/usr/bin/env python3
"""The source tree's include rules, checked over every file by where it lies:

- each layer includes only itself and the layers below it:
  platform <- runtime <- net <- base; runtime <- ui; base + ui <- client;
  the files at the top of the tree (winmain, unzipper) may include any layer;
- system headers that reach the operating system (POSIX, sockets, threads, the
  display) appear only under platform/; outside it a file may include the C and C++
  standard headers, compiler intrinsics and the libraries we link (libutp, zlib,
  minizip).

Usage: include_check.py SOURCE_DIR. Prints each breach and exits 1 when any.
"""
import os
import re
import sys

LAYERS = ["platform", "runtime", "net", "base", "ui", "client"]
BELOW = {
    "platform": {"platform"},
    "runtime": {"platform", "runtime"},
    "net": {"platform", "runtime", "net"},
    "base": {"platform", "runtime", "net", "base"},
    "ui": {"platform", "runtime", "ui"},
    "client": {"platform", "runtime", "net", "base", "ui", "client"},
}
TOP = "top"  # winmain.cpp, unzipper.* at the root of the tree

# Headers ending in .h that do not reach the operating system: the C library's
# standard headers, compiler intrinsics, and the libraries we link.
C_STANDARD = {
    "assert.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h", "limits.h",
    "locale.h", "math.h", "setjmp.h", "stdarg.h", "stdbool.h", "stddef.h", "stdint.h",
    "stdio.h", "stdlib.h", "string.h", "time.h", "uchar.h", "wchar.h", "wctype.h",
    "strings.h",  # strcasecmp and friends: string functions only
}
INTRINSICS = re.compile(r"^(cpuid\.h|[a-z0-9]*intrin\.h)$")
LIBRARIES = re.compile(r"^(utp\.h|zlib\.h|zconf\.h|unzip\.h|zip\.h|ioapi\.h|minizip/.*)$")

# Files outside platform/ allowed an operating-system header, each for a reason the
# file itself states. Keep this short.
EXCEPTIONS = {
    # libutp's callbacks hand addresses over as sockaddr structures.
    ("net/utpsocket.cpp", "sys/socket.h"),
    ("net/utpsocket.cpp", "netinet/in.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(relative):
    first = relative.split("/", 1)[0]
    if first in LAYERS:
        return first
    if "/" not in relative:
        return TOP
    return None  # tests, bench, tools, build folders: not checked


def allowed_system_header(name):
    if "." not in name.rsplit("/", 1)[-1]:
        return True  # C++ standard library: <vector>, <cstdio>, ...
    return name in C_STANDARD or INTRINSICS.match(name) or LIBRARIES.match(name)


def quoted_layer(name):
    first = name.split("/", 1)[0]
    if first in LAYERS:
        return first
    if "/" not in name:
        return TOP
    return None


def breaches(source):
    found = []
    for root, folders, files in os.walk(source):
        relative_root = os.path.relpath(root, source)
        if relative_root == ".":
            folders[:] = [f for f in folders if f in LAYERS]
        for file in sorted(files):
            if not file.endswith((".cpp", ".h")):
                continue
            relative = os.path.normpath(os.path.join(relative_root, file)).replace(os.sep, "/")
            layer = layer_of(relative)
            if layer is None:
                continue
            with open(os.path.join(root, file), encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    kind, name = match.groups()
                    where = f"{relative}:{number}: "
                    if kind == "<":
                        if layer != "platform" and not allowed_system_header(name) and \
                                (relative, name) not in EXCEPTIONS:
                            found.append(where + f"<{name}> reaches the operating system outside platform/")
                        continue
                    target = quoted_layer(name)
                    if target is None or layer == TOP:
                        continue
                    if target == TOP or target not in BELOW[layer]:
                        found.append(where + f'"{name}": {layer}/ may not include {target}')
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = breaches(sys.argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
