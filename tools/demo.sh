#!/usr/bin/env bash
# Runs the program's main job. The download engine is not built yet: for now this
# builds the tree and says so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build" -j "$(nproc)"
echo "demo: the download engine is not built yet; nothing to download."
