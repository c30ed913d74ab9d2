#!/usr/bin/env bash
# Sets up and builds the suite, then runs one of its programs.
#   scripts/run.sh [--program NAME] [ARGS...]
# NAME defaults to setupconsole; ARGS are passed to the program unchanged.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=setupconsole
if [[ "${1:-}" == "--program" ]]; then
  program=${2:?--program needs a name}
  shift 2
fi
"$here/setup.sh"
exec "${BUILD_DIR:-$(dirname "$here")/build}/bin/$program" "$@"
