#!/usr/bin/env bash
# The main job: builds the programs, starts them on the demo line card in a fresh runtime
# directory, drives them through the control socket and prints what they did.
#
# Builds in build-demo/ (RelWithDebInfo), apart from the test builds, and only the programs the
# demo runs, so that the demo and scripts/test.sh never rebuild each other's trees.
#
#   scripts/demo.sh [--keep]    # --keep (or KORV_KEEP=1): leave the runtime directory in place
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TESTS=OFF \
  -DKORV_BENCH=OFF -DKORV_FUZZ=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target korvane pellum korvctl tallyra_host
exec tools/demo.sh "$@" build-demo
