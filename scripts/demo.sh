#!/usr/bin/env bash
# The main job: builds the programs, starts them on the demo line card in a fresh runtime
# directory, drives them through the control socket and prints what they did.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec tools/demo.sh build
