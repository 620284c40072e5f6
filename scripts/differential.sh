#!/usr/bin/env bash
# Runs the differential checker against a build: line cards and operation sequences drawn from
# seeds, each step of each judged against a fresh agent on a fresh card with the configuration
# the sequence has reached (docs/differential.md).
#
#   scripts/differential.sh BUILD [SEQUENCES] [FIRST_SEED]
#
# BUILD is a build folder holding agent/korvane (of this tree or of an older one). The checker
# itself is built from this checkout, in build-differential/, unless BUILD holds one
# (tests/differential/korv_differential). Prints a line per sequence and a summary; a sequence
# that differs is shrunk and written as a replayable file in the current folder
# (korv_differential --replay FILE). Exits 0 only when nothing differed.
# KORV_DIFFERENTIAL_ARGS adds arguments (e.g. "--steps 20 --no-shrink");
# KORV_DIFFERENTIAL_CHECKER names a built checker to use.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: scripts/differential.sh BUILD [SEQUENCES] [FIRST_SEED]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
sequences=${2:-20}
first_seed=${3:-1}
src=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$build/agent/korvane" ]; then
  echo "error: $build/agent/korvane is not there (build the agent first)" >&2
  exit 2
fi
checker=${KORV_DIFFERENTIAL_CHECKER:-$build/tests/differential/korv_differential}
if [ ! -x "$checker" ]; then
  cmake -S "$src" -B "$src/build-differential" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORV_UNIT_TESTS=OFF -DKORV_BENCH=OFF -DKORV_FUZZ=OFF >/dev/null
  cmake --build "$src/build-differential" --target korv_differential >/dev/null
  checker=$src/build-differential/tests/differential/korv_differential
fi
# shellcheck disable=SC2086
exec "$checker" --korvane "$build/agent/korvane" --sequences "$sequences" \
  --first-seed "$first_seed" ${KORV_DIFFERENTIAL_ARGS:-}
