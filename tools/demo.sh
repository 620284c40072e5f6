#!/usr/bin/env bash
# Starts the programs on the demo line card in a fresh runtime directory, drives them through
# their control sockets and shows what they did.
#
#   tools/demo.sh [--keep] [build dir]
#
# The runtime directory is removed at the end unless --keep is given or KORV_KEEP=1 is set; a
# failed run keeps it as evidence. The last line says which.
set -euo pipefail
keep=${KORV_KEEP:-0}
build_arg=build
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    -*) echo "usage: tools/demo.sh [--keep] [build dir]" >&2; exit 2 ;;
    *) build_arg=$arg ;;
  esac
done
build=$(cd "$build_arg" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
run=$(mktemp -d "${TMPDIR:-/tmp}/korv-demo-XXXXXX")
cp "$here/demo/card.json" "$run/card.json"
export KORV_RUNTIME_DIR=$run
echo "demo: runtime directory $run"

# On any exit: the program still running (if any) is killed, and the runtime directory goes
# unless it is to be kept.
running=
finish() {
  local rc=$?
  [ -n "$running" ] && kill "$running" 2>/dev/null || true
  if [ "$rc" -ne 0 ]; then
    echo "demo: failed (exit code $rc); the runtime directory $run is kept for a look" >&2
  elif [ "$keep" = 1 ]; then
    echo "demo: the runtime directory $run is kept (remove it with: rm -rf $run)"
  else
    rm -rf "$run"
    echo "demo: removed the runtime directory $run (KORV_KEEP=1 or --keep keeps it)"
  fi
  exit "$rc"
}
trap finish EXIT

ctl() { "$build/tools/korvctl" -d "$run" "$@"; }
show() { echo "\$ korvctl $*"; ctl "$@" | sed 's/^/  /'; }

# ---- pellum, the placeholder agent -----------------------------------------------------------
"$build/placeholder/pellum" >"$run/pellum.out" 2>&1 &
pellum=$!
running=$pellum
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
running=
echo "demo: pellum exited with code $rc"

# ---- korvane, the QoS execution agent --------------------------------------------------------
# The interface manager holds the demo's attachments (config.json): a two-level egress policy
# (a parent shaper over priority, bandwidth, police and WRED classes) and a flat ingress marking
# policy on a main interface, its sub-interfaces, a BVI and a satellite sub-interface. It replays
# them as one caps-add batch once the agent connects.
cp "$here/demo/config.json" "$run/config.json"
start_korvane() {
  "$build/agent/korvane" >>"$run/korvane.out" 2>&1 &
  korvane=$!
  running=$korvane
  for _ in $(seq 50); do # bounded: until its control socket answers
    ctl korvane '{"cmd": "ping"}' >/dev/null 2>&1 && break
    sleep 0.1
  done
}
start_korvane
ctl korvane '{"cmd": "debug_set", "item": "/debug/qos-ea/events", "on": true}' >/dev/null
text() { grep -o '"text":"[^"]*\(\\"[^"]*\)*"' | sed -e 's/^"text":"//' -e 's/"$//' -e 's/\\n/\n/g' -e 's/\\"/"/g'; }
echo "demo: the configured policies as the policy client library holds them"
for pm in port-parent mark-in; do
  ctl korvane "{\"cmd\": \"policy_map_show\", \"name\": \"$pm\"}" | text | sed 's/^/  /'
done
echo "demo: the hardware servers come up; korvane connects and the interface manager replays"
show korvane '{"cmd": "uidb_server", "state": "up"}'
show korvane '{"cmd": "prm_server", "state": "up"}'
for _ in $(seq 100); do # bounded: until the caps add of the replay was answered
  ctl korvane '{"cmd": "im_replies", "im_cmd": 26}' | grep -q '"cmd":26' && break
  sleep 0.1
done
answers() {
  echo "demo: the agent's answer to each attachment"
  ctl korvane '{"cmd": "im_replies"}' | python3 "$here/demo/show.py" answers "$run/card.json" \
    "$run/config.json" | sed 's/^/  /'
}
answers
# One screen per interface: its traffic-manager tree and its classification results, each class
# named as the configuration names it.
# The egress tree of one record (a bundle's trees are on its member records: ul_ifh the member).
tree() {
  # The egress record names the key its traffic-manager tree is filed under.
  key=$(ctl korvane "{\"cmd\": \"if_qos_get\", \"ifh\": \"$1\", \"ul_ifh\": \"$2\", \"dir\": 1}" |
    grep -o '"tm_key":[0-9]*' | cut -d: -f2 || true)
  if [ -n "$key" ]; then
    ctl korvane "{\"cmd\": \"hal_tm\", \"tm_key\": $key}" | text |
      grep -v 'default queues\|default-queue' | sed '/^$/d' |
      python3 "$here/demo/show.py" tree "$run/config.json" "$3"
  else
    echo "traffic manager: no egress policy"
  fi
}
interface() {
  echo "---- $2 ($1) ----"
  python3 "$here/demo/show.py" members "$run/card.json" "$1" >"$run/members.txt"
  if [ "$3" != "-" ] && [ -s "$run/members.txt" ]; then
    while read -r m mname; do
      echo "member $mname ($m):"
      tree "$1" "$m" "$3" | sed 's/^/  /'
    done <"$run/members.txt"
  else
    tree "$1" 0 "$3"
  fi
  echo "classification results:"
  ctl korvane '{"cmd": "km", "json": true}' |
    python3 "$here/demo/show.py" results "$1" "$run/config.json" | sed 's/^/  /'
}
python3 "$here/demo/show.py" interfaces "$run/card.json" "$run/config.json" >"$run/attached.txt"
while read -r ifh name egress; do interface "$ifh" "$name" "$egress"; done <"$run/attached.txt"

# Statistics as the interface manager reads them: 1000 packets of 100 bytes through the first
# class of the ingress policy of 0x1040 (where the line card counts traffic), then the agent's
# answer to a statistics item for that interface, class by class.
echo "demo: traffic through class 0 of the ingress policy of 0x1040; its per-class statistics"
ctl korvane '{"cmd": "traffic", "ifh": "0x1040", "dir": 0, "class": 0, "packets": 1000,
  "bytes": 100}' >/dev/null 2>&1 || echo "  (this line card counts no traffic)"
ctl korvane '{"cmd": "stats_show", "ifh": "0x1040", "dir": 0}' >"$run/stats.json"
text <"$run/stats.json" | sed 's/^/  /' || sed 's/^/  /' "$run/stats.json"
echo "demo: 1000 packets through the policed and queued business class of the egress policy of"
echo "      0x1040 (100 exceed, 50 violate and are dropped by the policer, the queue drops 20)"
ctl korvane '{"cmd": "traffic", "ifh": "0x1040", "dir": 1, "class": 3, "packets": 1000,
  "bytes": 100, "exceed": 100, "violate": 50, "drops": 20}' >/dev/null 2>&1 ||
  echo "  (this line card counts no traffic)"
ctl korvane '{"cmd": "stats_show", "ifh": "0x1040", "dir": 1}' >"$run/stats-egress.json"
text <"$run/stats-egress.json" | sed 's/^/  /' || sed 's/^/  /' "$run/stats-egress.json"
python3 - "$run/stats-egress.json" <<'PY' || true
import json, sys
for c in json.load(open(sys.argv[1])).get("classes", []):
    p, q = c.get("police"), c.get("queue")
    if p and q:
        print(f"  {c['class']}: policer conform {p['conform_packets']}, exceed {p['exceed_packets']},"
              f" violate {p['violate_packets']} (dropped {p['drop_packets']});"
              f" queue {q['id']} transmit {q['transmit_packets']}, tail drops {q['tail_drop_packets']}")
PY
echo "demo: the operator's view of that interface: the programmed policy tree, each class's"
echo "      resolved rates, queue limit, police and WRED, and its counters since the last clear"
show korvane show interface HundredGigE0/0/0/1 output
show korvane show bundle Bundle-Ether1
echo "demo: every egress interface with its policer counters (added over its leaf classes), and"
echo "      the NP-virtual BVI1 on each network processor"
show korvane show summary police output
show korvane show summary queue input BVI1

# A restart keeps what was attached: the agent is killed, starts again on the same runtime
# directory, restores its records from the checkpoints and the interface manager replays the
# same attachments, which the line card still holds.
models() { for m in hal_tm km; do ctl korvane "{\"cmd\": \"$m\", \"json\": true}"; done; }
models >"$run/models.before"
echo "demo: korvane is killed and started again; the interface manager replays"
# (the shell's own notice of the killed job goes with the group's stderr)
{ kill -9 $korvane; wait $korvane; } 2>/dev/null || true
start_korvane
ctl korvane '{"cmd": "uidb_server", "state": "up"}' >/dev/null
ctl korvane '{"cmd": "prm_server", "state": "up"}' >/dev/null
for _ in $(seq 100); do # bounded: until the caps add of the replay was answered
  ctl korvane '{"cmd": "im_replies", "im_cmd": 26}' | grep -q '"cmd":26' && break
  sleep 0.1
done
answers
models >"$run/models.after"
if cmp -s "$run/models.before" "$run/models.after"; then
  echo "demo: the traffic manager and the key manager hold what they held before the restart"
else
  echo "demo: the traffic manager or the key manager changed over the restart"
fi

echo "demo: the interface manager detaches the egress policy of HundredGigE0/0/0/0.20"
ctl korvane '{"cmd": "im_send", "im_cmd": 27, "records": [{"ifh": "0x1110", "caps": 166}]}' >/dev/null
for _ in $(seq 50); do # bounded: until the caps remove was answered
  ctl korvane '{"cmd": "im_replies", "im_cmd": 27}' | grep -q '"cmd":27' && break
  sleep 0.1
done
answers | grep detach
interface 0x1110 HundredGigE0/0/0/0.20 -
show korvane '{"cmd": "stop"}'
rc=0
wait $korvane || rc=$?
running=
echo "demo: korvane exited with code $rc"

# ---- the statistics library in its host --------------------------------------------------------
echo "demo: the host of libtallyra.so serves \"/dev/tallyra_ea\"; its counters and operational data"
"$build/statistics/host/tallyra_host" >"$run/tallyra.out" 2>&1 &
tallyra=$!
running=$tallyra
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
running=
echo "demo: tallyra_host exited with code $rc"
