#!/usr/bin/env bash
# The long kill -9 run (not part of CI): kills korvane at COUNT seeded points of a caps-add
# batch, a caps-remove batch, a bundle member add or removal, the restart's replay, a policy edit, a rate-only
# policy edit, an access-list change and a port speed change, restarts it, lets the interface
# manager replay, audits the line card against the agent's store, checkpoints and configuration,
# and detaches everything. Each failing kill point prints its seed and findings, and its runtime
# directory is kept under $TMPDIR for a look.
#
#   scripts/kill_soak.sh [COUNT [FIRST_SEED]]     (defaults: 200 from seed 1000)
#
# KORV_KILL_SCENARIO picks the line card and batch: "demo" (the default: the demo card with
# extra VLAN sub-interfaces and a fourth bundle port), "subscriber-icl" (also a subscriber line
# and the satellite sub-interface over the redundant ICL), "icl-satellites" (also the satellite
# main and sub-interface over the redundant ICL), "bundle-line" (a subscriber line under a
# policy-less sub-interface of the bundle) or "bundle-pair" (a classification-plus-queuing pair
# on the bundle, egress). A seed names another kill point on each.
# KORV_KILL_PHASE draws among one phase only, named as the output names it ("restart replay").
#
# Needs the tree built in build-test/ (the e2e tests and korvane). A seed names one kill point:
# run it again alone with `scripts/kill_soak.sh 1 SEED` (and the same KORV_KILL_SCENARIO).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
count="${1:-200}"
first="${2:-1000}"
bin="$here/build-test/tests/e2e/e2e_kill_restart_test"
if [[ ! -x "$bin" ]]; then
    echo "kill_soak: $bin is not built; build the tree in build-test/ first" >&2
    exit 2
fi
echo "kill_soak: $count kill points from seed $first (scenario ${KORV_KILL_SCENARIO:-demo})"
KORV_KILL_SEEDS="$count" KORV_KILL_FIRST_SEED="$first" \
    "$bin" --gtest_also_run_disabled_tests --gtest_filter='KillRestart.DISABLED_Soak'
