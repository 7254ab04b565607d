#!/usr/bin/env bash
# Puts the npm tarball that carries the libutp source into the dependency cache,
# checked against the integrity string in cmake/libutp.lock, and prints its path.
# A cached tarball is checked again on every call; a bad one is fetched anew once.
# Cache: $QUENBRY_DEPS_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/quenbry-deps.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
lock="$top/cmake/libutp.lock"
package=$(sed -n 's/^package=//p' "$lock")
integrity=$(sed -n 's/^integrity=//p' "$lock")
case "$integrity" in
  sha512-*) ;;
  *) echo "fetch-libutp: $lock holds no sha512 integrity string" >&2; exit 1 ;;
esac

cache=${QUENBRY_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quenbry-deps}
mkdir -p "$cache"
# npm pack names the tarball <name>-<version>.tgz.
tarball="$cache/${package%@*}-${package##*@}.tgz"

# The integrity string is the base64 of the binary SHA-512; compare in hex.
want=$(printf '%s' "${integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
matches() {
  [ -f "$1" ] && [ "$(sha512sum "$1" | cut -d' ' -f1)" = "$want" ]
}

if ! matches "$tarball"; then
  command -v npm >/dev/null 2>&1 || { echo "fetch-libutp: npm is missing (run tools/setup.sh)" >&2; exit 1; }
  # Several builds may fetch at once: pack into a private folder, then rename.
  work=$(mktemp -d "$cache/.fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "fetch-libutp: fetching $package" >&2
  (cd "$work" && npm pack --silent "$package" >/dev/null)
  got=$(ls "$work"/*.tgz 2>/dev/null | head -n1)
  if [ -z "$got" ] || ! matches "$got"; then
    echo "fetch-libutp: the tarball of $package does not match the integrity string in $lock" >&2
    exit 1
  fi
  mv -f "$got" "$tarball"
fi
printf '%s\n' "$tarball"
