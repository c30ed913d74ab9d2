#!/usr/bin/env bash
# Builds the suite and its benchmarks optimised and without sanitizers into
# ${BUILD_DIR:-build-bench} (installing missing packages like setup.sh), then
# measures every figure against its floor and prints one Markdown table.
# Arguments go to the benchmark driver, e.g. --only load,startup --repeats 15.
# Exit status 1 when a figure misses its target.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
export BUILD_DIR=${BUILD_DIR:-$root/build-bench}
export BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}

"$here/setup.sh" -DTALLYFORGE_BUILD_BENCHMARKS=ON -DTALLYFORGE_SANITIZE=OFF -DBUILD_TESTING=OFF

exec "$BUILD_DIR/bench/tallyforge_bench" --bin "$BUILD_DIR/bin" "$@"
