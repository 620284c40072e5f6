#!/usr/bin/env bash
# Starts the programs on the demo line card in a fresh runtime directory, drives them through
# their control sockets and shows what they did.
#
#   tools/demo.sh [build dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
run=$(mktemp -d "${TMPDIR:-/tmp}/korv-demo-XXXXXX")
cp "$here/demo/card.json" "$run/card.json"
export KORV_RUNTIME_DIR=$run
echo "demo: runtime directory $run"

ctl() { "$build/tools/korvctl" -d "$run" "$@"; }
show() { echo "\$ korvctl $*"; ctl "$@" | sed 's/^/  /'; }

# ---- pellum, the placeholder agent -----------------------------------------------------------
"$build/placeholder/pellum" >"$run/pellum.out" 2>&1 &
pellum=$!
trap 'kill $pellum 2>/dev/null || true' EXIT
for _ in $(seq 50); do # bounded: until its control socket answers
  ctl pellum '{"cmd": "ping"}' >/dev/null 2>&1 && break
  sleep 0.1
done
show pellum '{"cmd": "proc_state"}'
for _ in $(seq 50); do # bounded: until pellum has registered with the interface manager
  ctl pellum '{"cmd": "im_deliveries"}' | grep -q '"registered":true' && break
  sleep 0.1
done

echo "demo: the interface manager sends pellum one message of each kind"
send() { ctl pellum "{\"cmd\": \"im_send\", $1}" >/dev/null && echo "  sent $2"; }
send '"im_cmd": 26, "records": [{"ifh": "0x1000", "caps": 165, "repl_type": 1,
      "hdr": {"policy_name": "pmap-in", "qos_bw": 100000000}}]' "caps add (26)"
send '"im_cmd": 27, "records": [{"ifh": "0x1000", "caps": 165}]' "caps remove (27)"
send '"im_cmd": 28, "records": [{"ifh": "0x2000", "repl_type": 1, "affected": ["0x1040"]}]' \
  "underlying-interface add (28)"
send '"im_cmd": 29, "records": [{"ifh": "0x2000", "repl_type": 1, "affected": ["0x1040"]}]' \
  "underlying-interface remove (29)"
send '"im_cmd": 30, "records": [{"ifh": "0x1000", "dpc_type": 0, "dpc_params": "00000001"}]' \
  "request batch (30)"
send '"im_cmd": 31, "records": [{"ifh": "0x1000", "init_data_type": 3}]' "init-data update (31)"
send '"im_cmd": 9' "end of replay (9)"
send '"raw": "00000000"' "a malformed batch (raw bytes)"
for _ in $(seq 50); do # bounded: until the loop has delivered all eight
  ctl pellum '{"cmd": "im_deliveries"}' | grep -q '"pending":0' && break
  sleep 0.1
done

echo "demo: what pellum's callback answered, the replies it sent (none) and its logs (none)"
show pellum '{"cmd": "im_deliveries"}'
show pellum '{"cmd": "im_replies"}'
show pellum '{"cmd": "log_channels"}'

show pellum '{"cmd": "stop"}'
rc=0
wait $pellum || rc=$?
trap - EXIT
echo "demo: pellum exited with code $rc"

# ---- korvane, the QoS execution agent --------------------------------------------------------
# The interface manager holds one attachment; it replays it once the agent connects.
# Its configuration also holds the worked example of docs/policies.md, the policy attached.
cp "$here/demo/config.json" "$run/config.json"
"$build/agent/korvane" >"$run/korvane.out" 2>&1 &
korvane=$!
trap 'kill $korvane 2>/dev/null || true' EXIT
for _ in $(seq 50); do # bounded: until its control socket answers
  ctl korvane '{"cmd": "ping"}' >/dev/null 2>&1 && break
  sleep 0.1
done
ctl korvane '{"cmd": "debug_set", "item": "/debug/qos-ea/events", "on": true}' >/dev/null
echo "demo: the configured policy as the policy client library holds it"
ctl korvane '{"cmd": "policy_map_show", "name": "edge-parent"}' | grep -o '"text":"[^"]*\(\\"[^"]*\)*"' |
  sed -e 's/^"text":"//' -e 's/"$//' -e 's/\\n/\n/g' -e 's/\\"/"/g' | sed 's/^/  /'
echo "demo: the hardware servers come up; korvane connects and the interface manager replays"
show korvane '{"cmd": "uidb_server", "state": "up"}'
show korvane '{"cmd": "prm_server", "state": "up"}'
for _ in $(seq 50); do # bounded: until the caps add of the replay was answered
  ctl korvane '{"cmd": "im_replies"}' | grep -q '"cmd":26' && break
  sleep 0.1
done
echo "demo: the UIDB server restarts; korvane goes out of sync and back"
show korvane '{"cmd": "uidb_server", "state": "restart"}'
sleep 0.2
show korvane '{"cmd": "im_replies"}'
echo "demo: the simulated line card's hardware models (nothing is attached yet, so they hold nothing)"
for model in hal_tm prm_hash km uidb; do
  echo "\$ korvctl korvane $model"
  ctl korvane "$model" | grep -o '"text":"[^"]*"' | sed -e 's/^"text":"//' -e 's/"$//' -e 's/\\n/\n/g' |
    sed '/^$/d; s/^/  /'
done
echo "demo: korvane's state machine (debug channel, last lines)"
ctl korvane '{"cmd": "log_read", "channel": "debug"}' | tr ',' '\n' | grep -o 'Event [0-9] State [0-9]' | tail -6 |
  sed 's/^/  /'
show korvane '{"cmd": "stop"}'
rc=0
wait $korvane || rc=$?
trap - EXIT
echo "demo: korvane exited with code $rc"

# ---- the statistics library in its host --------------------------------------------------------
echo "demo: the host of libtallyra.so serves \"/dev/tallyra_ea\"; its counters and operational data"
"$build/statistics/host/tallyra_host" >"$run/tallyra.out" 2>&1 &
tallyra=$!
trap 'kill $tallyra 2>/dev/null || true' EXIT
for _ in $(seq 50); do # bounded: until its control socket answers
  ctl tallyra_host '{"cmd": "ping"}' >/dev/null 2>&1 && break
  sleep 0.1
done
show tallyra_host '{"cmd": "prm.stats.advance", "np": 0, "id": 4096, "pkts": 1000, "bytes": 64000}'
show tallyra_host '{"cmd": "prm.stats.get", "np": 0, "id": 4096}'
show tallyra_host '{"cmd": "edm.read", "path": "/oper/tallyra/allmaps"}'
show tallyra_host '{"cmd": "stop"}'
rc=0
wait $tallyra || rc=$?
trap - EXIT
echo "demo: tallyra_host exited with code $rc"
