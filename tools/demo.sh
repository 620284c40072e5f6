#!/usr/bin/env bash
# Starts the programs on the demo line card in a fresh runtime directory and shows what they did.
set -euo pipefail
build=${1:-build}
echo "demo: built programs in $build:"
ls "$build" | sed 's/^/  /'
