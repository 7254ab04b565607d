#!/usr/bin/env python3
"""The include check against a small tree of its own: each breach it must find, and
the forms it must let pass."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_check  # noqa: E402

CASES = [
    # (file, line, breach expected)
    ("runtime/a.cpp", '#include "base/base.h"', True),
    ("net/a.cpp", '#include "ui/skin.h"', True),
    ("ui/a.cpp", '#include "net/webget.h"', True),
    ("ui/a.cpp", '#include "base/base.h"', True),
    ("platform/a.cpp", '#include "runtime/log.h"', True),
    ("client/a.cpp", '#include "unzipper.h"', True),
    ("base/a.h", "#include <unistd.h>", True),
    ("ui/a.cpp", "#include <X11/Xlib.h>", True),
    ("runtime/deep/a.cpp", "  #  include <pthread.h>", True),
    ("client/a.cpp", "#include <sys/socket.h>", True),
    ("net/other.cpp", "#include <netinet/in.h>", True),
    ("base/a.cpp", '#include "net/webget.h"', False),
    ("ui/a.cpp", '#include "platform/display.h"', False),
    ("client/a.cpp", '#include "base/base.h"', False),
    ("client/a.cpp", '#include "ui/skin.h"', False),
    ("winmain.cpp", '#include "client/skindl.h"', False),
    ("unzipper.cpp", "#include <minizip/unzip.h>", False),
    ("client/a.cpp", "#include <zlib.h>", False),
    ("platform/x11/window.cpp", "#include <X11/Xlib.h>", False),
    ("platform/a.cpp", "#include <unistd.h>", False),
    ("runtime/sha1.cpp", "#include <immintrin.h>", False),
    ("net/url.cpp", "#include <strings.h>", False),
    ("base/a.cpp", "#include <cstdio>", False),
    ("net/utpsocket.cpp", "#include <sys/socket.h>", False),
    ("tests/base/a_test.cpp", "#include <unistd.h>", False),
    ("bench/a.cpp", '#include "base/base.h"', False),
]


def main():
    failures = 0
    for file, line, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, file)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write("// fixture\n" + line + "\n")
            found = include_check.breaches(root)
            if bool(found) != expected:
                failures += 1
                print(f"FAIL {file}: {line!r}: expected {'a breach' if expected else 'none'}, got {found}")
            elif found and not found[0].startswith(file + ":2: "):
                failures += 1
                print(f"FAIL {file}: breach not named by file and line: {found}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
