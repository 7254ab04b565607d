#!/usr/bin/env python3
"""Prints a gtest filter naming the tests of the given test sources that start
programs outside the test process (nginx, tinyproxy, opentracker, libtorrent,
Transmission, aria2, the headless program, Xvfb, network namespaces, a shell), so
that ctest can label them "interop". A test counts when its body, its fixture, or a
helper of its file that it uses (directly or through other helpers) names one of
those programs or the support types that start them.

Usage: interop_tests.py FILE... ; prints "" when none.
"""
import re
import sys

MARKERS = re.compile(
    r"NginxPeer|TinyproxyPeer|OpentrackerPeer|Libtorrent|Transmission|Aria2|SwarmChild|SwarmInNetns|"
    r"NetnsPair|headless_download|Xvfb|xdotool|xcompmgr|/usr/bin/convert|\bip (netns|link|addr)\b|"
    r"std::system\s*\(|\bpopen\s*\(|\bexecv|posix_spawn|python3")
TEST = re.compile(r"^\s*(TEST|TEST_F|TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")
INSTANTIATE = re.compile(r"INSTANTIATE_TEST_SUITE_P\s*\(\s*(\w+)\s*,\s*(\w+)")
TYPE_NAME = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+(\w+)")
FUNCTION_NAME = re.compile(r"(\w+)\s*\([^;]*$")
BASE_TYPE = re.compile(r"^\s*(?:class|struct)\s+\w+\s*(?:final\s*)?:\s*(?:public\s+)?([\w:]+)")


def blocks(text):
    """Top-level definitions: each runs to a closing brace at the start of a line."""
    lines = text.split("\n")
    start = 0
    for number, line in enumerate(lines):
        one_liner = line[:1] not in ("", " ", "\t", "/", "#") and line.rstrip().endswith("};")
        if line.startswith("}") or one_liner:
            yield "\n".join(lines[start:number + 1])
            start = number + 1


def signature(block):
    for line in block.split("\n"):
        stripped = line.strip()
        if stripped and not stripped.startswith(("//", "#", "namespace", "}", "/*", "*")):
            return line
    return ""


def interop_tests(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    prefixes = {}
    for prefix, suite in INSTANTIATE.findall(text):
        prefixes.setdefault(suite, []).append(prefix)
    helpers, tests = {}, []
    for block in blocks(text):
        head = signature(block)
        test = next((m for m in map(TEST.match, block.split("\n")) if m), None)
        if test:
            tests.append((test.groups(), block))
            continue
        name = TYPE_NAME.match(head) or FUNCTION_NAME.search(head)
        if name:
            helpers[name.group(1)] = block
    # Helpers that start programs, directly or through other helpers or their bases.
    tainted = {n for n, b in helpers.items() if MARKERS.search(b)}
    changed = True
    while changed:
        changed = False
        for name, block in helpers.items():
            if name in tainted:
                continue
            base = BASE_TYPE.match(signature(block))
            if (base and base.group(1) in tainted) or any(re.search(r"\b%s\b" % t, block) for t in tainted):
                tainted.add(name)
                changed = True
    names = []
    for (kind, suite, name), block in tests:
        uses = MARKERS.search(block) or suite in tainted or any(re.search(r"\b%s\b" % t, block) for t in tainted)
        if not uses:
            continue
        if kind == "TEST_P":
            names += [f"{p}/{suite}.{name}/*" for p in prefixes.get(suite, ["*"])]
        else:
            names.append(f"{suite}.{name}")
    return names


def main():
    names = []
    for path in sys.argv[1:]:
        names += interop_tests(path)
    sys.stdout.write(":".join(sorted(set(names))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
