#!/bin/sh
# Runs one test program inside a fresh temporary directory that serves as its
# HOME and XDG base directories, and removes it afterwards.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/tallyforge-test.XXXXXX") || exit 1
trap 'chmod -R u+rwX "$root" 2>/dev/null; rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/state" "$root/runtime" "$root/work"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime" \
       TMPDIR="$root/work"
cd "$root/work" || exit 1
"$@"
rc=$?
exit $rc
