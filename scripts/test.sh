#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each fuzz target for a few seconds, then starts a throw-away PostgreSQL
# server and runs every test through CTest (last, so its summary closes the
# output). Exits non-zero when anything fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export BUILD_DIR=${BUILD_DIR:-$(dirname "$here")/build-test}
BUILD_TYPE=Debug "$here/setup.sh" -DTALLYFORGE_SANITIZE=ON -DBUILD_TESTING=ON
"$here/fuzz.sh" "${FUZZ_SECONDS:-5}"

# The store's tests run on SQLite and on a PostgreSQL server of their own,
# started here and stopped however the run ends.
pg_dir=$(mktemp -d /tmp/tallyforge-pg.XXXXXX)
chmod 755 "$pg_dir"
trap '"$here/pg-test-cluster.sh" stop "$pg_dir/cluster"; rmdir "$pg_dir" 2>/dev/null || true' EXIT
eval "$("$here/pg-test-cluster.sh" start "$pg_dir/cluster")"

cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
