#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test through CTest, then runs each fuzz target for a few seconds.
# Exits non-zero when any test or fuzz target fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export BUILD_DIR=${BUILD_DIR:-$(dirname "$here")/build-test}
BUILD_TYPE=Debug "$here/setup.sh" -DTALLYFORGE_SANITIZE=ON -DBUILD_TESTING=ON
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
"$here/fuzz.sh" "${FUZZ_SECONDS:-5}"
