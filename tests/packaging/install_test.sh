#!/usr/bin/env bash
# Installs the build tree into a scratch prefix under $TMPDIR (its path holds a space), checks
# that the programs, the library, its header and tallyra.pc are where GNUInstallDirs puts them,
# that the library is fit to ship (a versioned SONAME, only the public API exported, no debug
# information, only its own headers installed, plain paths in tallyra.pc), then builds a small
# program against the installed library with `pkg-config --cflags --libs tallyra` and runs it.
#
#   install_test.sh <cmake> <build dir> <c++ compiler> [compiler flags...]
#
# The scratch folder is removed after a pass and kept (named on standard error) after a failure.
set -euo pipefail
cmake=$1 build=$2 cxx=$3
shift 3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korv-install-XXXXXX")
trap 'rc=$?; if [ $rc -eq 0 ]; then rm -rf "$scratch"; else echo "kept $scratch" >&2; fi' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix="$scratch/pre fix"
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" || {
  cat "$scratch/install.log" >&2
  fail "cmake --install failed"
}
for prog in korvane pellum korvctl tallyra_host; do
  [ -x "$prefix/bin/$prog" ] || fail "bin/$prog is not installed"
done
pc=$(find "$prefix" -name tallyra.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "tallyra.pc is not installed"
libdir=$(dirname "$(dirname "$pc")")
lib=$libdir/libtallyra.so
[ -f "$lib" ] || fail "libtallyra.so is not beside pkgconfig/ in $libdir"
[ -f "$prefix/include/tallyra/statistics/tallyra.h" ] || fail "tallyra.h is not installed"

# A versioned SONAME, and the link name leads to the file it names.
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname =~ ^libtallyra\.so\.[0-9]+$ ]] || fail "SONAME is '$soname', not libtallyra.so.<major>"
[ -f "$libdir/$soname" ] || fail "$soname is not installed beside libtallyra.so"

# Exported: only what the public headers declare, under the API's own names. The version node
# (an absolute symbol) is not an entry point.
allowed='^(tallyra_|qos_stats_|qos_ea_stats_mutex$|qos_ea_datarate_timer_hdlr$|waiting_for_stats_mutex$|prm_fns$|queue_stats_ids_base$|stats_client_bound$)'
syms=$(nm -D --defined-only -C "$lib" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^ +/, ""); print }')
[ -n "$syms" ] || fail "libtallyra.so exports nothing"
bad=""
while IFS= read -r sym; do
  name=${sym%%(*}
  name=${name%%@*}
  if ! [[ $name =~ $allowed ]] || ! grep -rqw -- "$name" "$prefix/include/tallyra"; then
    bad+="  $sym"$'\n'
  fi
done <<<"$syms"
[ -z "$bad" ] || fail "libtallyra.so exports names outside its public API:"$'\n'"$bad"

# No debug information in the installed library.
sections=$(readelf -S -W "$lib")
! grep -qF .debug_info <<<"$sections" || fail "the installed libtallyra.so carries .debug_info"

# Only the library's own headers: nothing of the project's common/ or platform/ folders.
others=$(cd "$prefix/include/tallyra" && find . -type f ! -path './statistics/*')
[ -z "$others" ] || fail "headers other than the library's own are installed: $others"

# tallyra.pc names the install prefix itself (escaped where the path has a space), with no
# variables computed from where the file lies.
! grep -qF pcfiledir "$pc" || fail "tallyra.pc computes its paths from pcfiledir"
[ "$(sed -n 's/^prefix=//p' "$pc")" = "${prefix// /\\ }" ] ||
  fail "tallyra.pc names the prefix $(sed -n 's/^prefix=//p' "$pc"), not $prefix"

export PKG_CONFIG_PATH=$libdir/pkgconfig
flags_text=$(pkg-config --cflags --libs tallyra) || fail "pkg-config does not know tallyra"
# pkg-config escapes a space with a backslash, for a shell to read back.
eval "flags=($flags_text)"
eval "pc_libdir=$(pkg-config --variable=libdir tallyra)"
[ "$pc_libdir" -ef "$libdir" ] || fail "tallyra.pc names another libdir: $pc_libdir"

cat >"$scratch/use_tallyra.cpp" <<'CPP'
// Uses the installed library through its public header only.
#include <cstdio>

#include "statistics/tallyra.h"

static int read_hook(uint32_t, uint32_t, uint32_t *, uint64_t *pkts, uint64_t *bytes, uint32_t)
{
    *pkts = 7;
    *bytes = 448;
    return 0;
}

int main()
{
    prm_stats_fns fns{read_hook, nullptr};
    tallyra_add_stats_fn(&fns);
    uint64_t pkts = 0, bytes = 0;
    if (prm_fns.prm_stats_read != read_hook || prm_fns.prm_stats_read(1, 0, nullptr, &pkts, &bytes, 0) != 0 ||
        pkts != 7 || bytes != 448)
        return 1;
    if (tallyra_is_ready() != 0)
        return 2; // no request loop runs
    if (qos_stats_mutex_lock("install test") != 0 || qos_stats_mutex_unlock() != 0)
        return 3;
    std::puts("tallyra: linked and called");
    return 0;
}
CPP
"$cxx" -std=c++20 "$@" "$scratch/use_tallyra.cpp" "${flags[@]}" -Wl,-rpath,"$libdir" \
  -o "$scratch/use_tallyra" || fail "the program does not build against the installed library"
out=$(KORV_RUNTIME_DIR=$scratch/run "$scratch/use_tallyra") || fail "the program failed ($?)"
[ "$out" = "tallyra: linked and called" ] || fail "the program printed: $out"
# Read whole before matching: grep -q stops at the first match, and under pipefail the write ldd
# may still make then (SIGPIPE) would fail the check.
libs=$(ldd "$scratch/use_tallyra")
grep -qF "$libdir/libtallyra.so" <<<"$libs" || fail "the program did not load the installed library"

# The example service unit names the installed agent and stops it with SIGTERM; the agent started
# as the unit starts it (its ExecStart, its runtime directory from Environment=) ends with 0 on
# that signal, which a service manager takes as a clean stop.
unit=$prefix/share/doc/korvane/examples/korvane.service
[ -f "$unit" ] || fail "the example service unit is not installed"
exec_start=$(sed -n 's/^ExecStart="\(.*\)"$/\1/p' "$unit")
[ "$exec_start" = "$prefix/bin/korvane" ] || fail "the unit starts '$exec_start', not the installed korvane"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "the unit does not stop the agent with SIGTERM"
grep -q '^Environment=KORV_RUNTIME_DIR=/' "$unit" || fail "the unit names no runtime directory"
run=$scratch/agent-run
mkdir -p "$run"
cp "$(dirname "$0")/../../tools/demo/card.json" "$run/"
KORV_RUNTIME_DIR=$run "$exec_start" >"$scratch/agent.out" 2>&1 &
agent=$!
for _ in $(seq 100); do
  "$prefix/bin/korvctl" -d "$run" -t 1000 korvane ping >/dev/null 2>&1 && break
  kill -0 $agent 2>/dev/null || break
  sleep 0.1
done
"$prefix/bin/korvctl" -d "$run" korvane ping >/dev/null || fail "the agent did not come up: $(cat "$scratch/agent.out")"
kill -TERM $agent
rc=0
wait $agent || rc=$?
[ $rc -eq 0 ] || fail "the agent ended with $rc on SIGTERM"
grep -q 'QoS EA stopped (SIGTERM)' "$run/log/syslog.log" || fail "the agent did not log a clean stop"
echo "install_test: $prefix holds the programs, the library and the service unit; a program built with pkg-config runs; SIGTERM stops the agent with 0"
