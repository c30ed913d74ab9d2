#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# each fuzz target for a few seconds, then every test through CTest (last, so
# its summary closes the output). Exits non-zero when anything fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export BUILD_DIR=${BUILD_DIR:-$(dirname "$here")/build-test}
BUILD_TYPE=Debug "$here/setup.sh" -DTALLYFORGE_SANITIZE=ON -DBUILD_TESTING=ON
"$here/fuzz.sh" "${FUZZ_SECONDS:-5}"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
