#!/usr/bin/env bash
# Sets up and builds one of the suite's programs (and what it links, nothing
# else: no tests), then runs it.
#   scripts/run.sh [--program NAME] [ARGS...]
# NAME defaults to setupconsole; ARGS are passed to the program unchanged.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=setupconsole
if [[ "${1:-}" == "--program" ]]; then
  program=${2:?--program needs a name}
  shift 2
fi
# The skill editor opens the shipped skills next to bin/, so they come along.
BUILD_TARGETS="$program shipped_skills" "$here/setup.sh"
exec "${BUILD_DIR:-$(dirname "$here")/build}/bin/$program" "$@"
