#!/usr/bin/env bash
# Measures the differential checker's power by mutation (docs/differential.md, "Power by
# mutation"): each one-line fault of scripts/mutants.tsv is planted in a copy of this checkout's
# agent, built apart (Release, ccache), and judged by the checker with the same seeds. A seed
# counts as catching a mutant only when the unmutated agent passes it.
#
#   scripts/mutation.sh [SEQUENCES] [FIRST_SEED] [MUTANT...]
#
# SEQUENCES (default 150; 0 for none) and FIRST_SEED (default 900000) choose the seeds; MUTANT
# names limit the run to those rows of the table, taken in the order named. A row may also name written steps files (its
# sixth column, paths in this checkout or absolute): each is replayed against the mutant, and
# counts as catching it only when the unmutated agent passes it. Writes MUTATION_OUT/table.md
# (default build-mutation/), one row per mutant: caught (the sequence that first caught it, the
# sequences that differed / counted / run, first seed; written files that differed), missed, or
# does not build. A sequence is counted when the unmutated agent passes it. Each mutant's checker log
# and drawn steps files stay in logs/ and steps/, its agent in bin/NAME/korvane. Mutants never
# touch this checkout: they are planted in copies of it, MUTATION_OUT/src-*.
#
# Environment: MUTATION_WORKERS (default 2: checker processes at once; each takes the next mutant
# not taken when it is free), MUTATION_JOBS (compile jobs per worker, default 1),
# MUTATION_UNTIL_CAUGHT (1: a mutant's sequences stop at the first counted one that differs, so
# that the time goes to the mutants not caught; default 0, all SEQUENCES), MUTATION_TABLE (default scripts/mutants.tsv),
# KORV_DIFFERENTIAL_CHECKER (a built checker; default: built below), KORV_DIFFERENTIAL_ARGS
# (default --no-shrink).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
sequences=${1:-150}
first_seed=${2:-900000}
shift $(($# < 2 ? $# : 2))
only=("$@")
out=${MUTATION_OUT:-$src/build-mutation}
workers=${MUTATION_WORKERS:-2}
jobs=${MUTATION_JOBS:-1}
table=${MUTATION_TABLE:-$src/scripts/mutants.tsv}
args=${KORV_DIFFERENTIAL_ARGS:---no-shrink}
until_caught=${MUTATION_UNTIL_CAUGHT:-0}
mkdir -p "$out"/{logs,steps,results,bin}
out=$(cd "$out" && pwd)

configure() { # source build [extra cmake arguments]
  local s=$1 b=$2
  shift 2
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DKORV_BENCH=OFF -DKORV_FUZZ=OFF "$@" >/dev/null
}

# A copy of the checkout's sources, without builds or history.
copy_sources() { # dest
  mkdir -p "$1"
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar cf -) |
    (cd "$1" && tar xf -)
}

# The checker is built once, from this checkout, brought up to date in build-rel when there is
# one (else in build-differential/, as scripts/differential.sh does).
checker=${KORV_DIFFERENTIAL_CHECKER:-}
if [ -z "$checker" ]; then
  cbuild=$src/build-rel
  [ -f "$cbuild/build.ninja" ] || {
    cbuild=$src/build-differential
    configure "$src" "$cbuild" -DKORV_UNIT_TESTS=OFF
  }
  nice cmake --build "$cbuild" -j "$((jobs * workers))" --target korv_differential >/dev/null
  checker=$cbuild/tests/differential/korv_differential
fi
# Verdicts of the unmutated agent are kept for one run only: the tree may change between runs.
rm -rf "$out/baseline"
mkdir -p "$out/baseline"

# The unmutated agent, for the seeds a mutant differs on; and one copy per worker. Each copy
# builds in its own build-rel, as a checkout does, so that ccache (base_dir) finds the objects
# of the checkouts' builds.
rm -rf "$out/src-base"
copy_sources "$out/src-base"
configure "$out/src-base" "$out/src-base/build-rel" -DKORV_TESTS=OFF
nice cmake --build "$out/src-base/build-rel" -j "$((jobs * workers))" --target korvane >/dev/null
for w in $(seq 1 "$workers"); do
  rm -rf "$out/src-$w"
  copy_sources "$out/src-$w"
  configure "$out/src-$w" "$out/src-$w/build-rel" -DKORV_TESTS=OFF
done

# Replaces the one occurrence of a row's text in its file (\n and \t as written in the table).
plant() { # root file from to
  python3 - "$@" <<'EOF'
import sys
root, name, frm, to = sys.argv[1:]
un = lambda s: s.replace("\\n", "\n").replace("\\t", "\t")
frm, to = un(frm), un(to)
path = root + "/" + name
text = open(path).read()
if text.count(frm) != 1:
    sys.exit("%s: the text occurs %d times, not once" % (name, text.count(frm)))
open(path, "w").write(text.replace(frm, to))
EOF
}

# Whether the unmutated agent passes one seed (cached by seed and arguments).
baseline_passes() { # seed
  local f
  f="$out/baseline/$1-$(echo "$args" | tr -c 'a-z0-9\n' _)"
  if [ ! -f "$f" ]; then
    # shellcheck disable=SC2086
    if nice "$checker" --korvane "$out/src-base/build-rel/agent/korvane" --sequences 1 --first-seed "$1" \
      --out "$out/baseline" $args >"$f.log" 2>&1; then
      echo ok >"$f.tmp"
    else
      echo differs >"$f.tmp"
    fi
    mv "$f.tmp" "$f"
  fi
  [ "$(cat "$f")" = ok ]
}

# Whether the unmutated agent passes one steps file (cached by file).
baseline_replay_passes() { # steps file
  local f
  f="$out/baseline/replay-$(basename "$1" .steps)"
  if [ ! -f "$f" ]; then
    if nice "$checker" --korvane "$out/src-base/build-rel/agent/korvane" --replay "$1" \
      >"$f.log" 2>&1; then
      echo ok >"$f.tmp"
    else
      echo differs >"$f.tmp"
    fi
    mv "$f.tmp" "$f"
  fi
  [ "$(cat "$f")" = ok ]
}

run_mutant() { # worker name road file from to written
  local w=$1 name=$2 road=$3 file=$4 from=$5 to=$6 written=${7:-}
  local root=$out/src-$w build=$out/src-$w/build-rel log=$out/logs/$name.log
  cp "$out/src-base/$file" "$root/$file"
  if ! plant "$root" "$file" "$from" "$to" >"$out/logs/$name.build" 2>&1 ||
    ! nice cmake --build "$build" -j "$jobs" --target korvane >>"$out/logs/$name.build" 2>&1; then
    printf '%s\t%s\tdoes not build\t\t\t\t\t\t\t\t\n' "$name" "$road" >"$out/results/$name"
    cp "$out/src-base/$file" "$root/$file"
    return
  fi
  # Kept, for replaying written steps files against the mutant later (korv_differential --replay).
  mkdir -p "$out/steps/$name" "$out/bin/$name"
  cp "$build/agent/korvane" "$out/bin/$name/korvane"
  cp "$out/src-base/$file" "$root/$file"
  : >"$log"
  if [ "$until_caught" = 1 ]; then
    # One seed at a time (a seed draws the same sequence alone as in a run of many).
    local k s
    for ((k = 0; k < sequences; k++)); do
      s=$((first_seed + k))
      # shellcheck disable=SC2086
      nice "$checker" --korvane "$out/bin/$name/korvane" --sequences 1 --first-seed "$s" \
        --out "$out/steps/$name" $args >>"$log" 2>&1 || true
      if grep -q "^sequence [0-9]*/[0-9]* (seed $s): DIFFERS" "$log" && baseline_passes "$s"; then
        break
      fi
    done
  elif [ "$sequences" -gt 0 ]; then
    # shellcheck disable=SC2086
    nice "$checker" --korvane "$out/bin/$name/korvane" --sequences "$sequences" \
      --first-seed "$first_seed" --out "$out/steps/$name" $args >"$log" 2>&1 || true
  fi
  local held="" missed_by="" steps
  for steps in $written; do
    [ "${steps#/}" != "$steps" ] || steps=$src/$steps
    if nice "$checker" --korvane "$out/bin/$name/korvane" --replay "$steps" >>"$log" 2>&1; then
      missed_by="$missed_by $(basename "$steps" .steps)"
    elif baseline_replay_passes "$steps"; then
      held="$held $(basename "$steps" .steps)"
    else
      missed_by="$missed_by $(basename "$steps" .steps) (the unmutated agent differs too)"
    fi
  done
  local run caught=0 excluded=0 first="" seeds="" seed
  run=$(grep -c '^sequence .*: \(ok\|DIFFERS\)' "$log" || true)
  while read -r seed; do
    if baseline_passes "$seed"; then
      caught=$((caught + 1))
      [ -n "$first" ] || first=$seed
      seeds="$seeds $seed"
    else
      excluded=$((excluded + 1))
    fi
  done < <(sed -n 's/^sequence [0-9]*\/[0-9]* (seed \([0-9]*\)): DIFFERS.*/\1/p' "$log")
  local verdict=missed at=""
  [ "$caught" -eq 0 ] && [ -z "$held" ] || verdict=caught
  [ -z "$first" ] || at=$((first - first_seed + 1))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$road" "$verdict" "$at" \
    "$caught" "$((run - excluded))" "$run" "$first" "${seeds# }" "${held# }" "${missed_by# }" \
    >"$out/results/$name"
}

mapfile -t rows < <(grep -v '^#' "$table" | grep -v '^$')
row_name() { # row
  local name
  IFS=$'\t' read -r name _ <<<"$1"
  echo "$name"
}
# The rows run, in the order named (the table's order when none is named).
picked=()
if [ ${#only[@]} -eq 0 ]; then
  picked=("${rows[@]}")
else
  for n in "${only[@]}"; do
    for row in "${rows[@]}"; do [ "$(row_name "$row")" != "$n" ] || picked+=("$row"); done
  done
fi
names=()
for row in "${picked[@]}"; do
  name=$(row_name "$row")
  names+=("$name")
  rm -f "$out/results/$name"
done
rm -rf "$out/claims"
mkdir -p "$out/claims"

worker() { # w: takes the next row no worker has taken (mkdir is the claim)
  local w=$1 row name road file from to written
  for row in "${picked[@]}"; do
    # Tabs as a separator that does not collapse: a replacement may be empty.
    IFS=$'\x1f' read -r name road file from to written <<<"${row//$'\t'/$'\x1f'}"
    mkdir "$out/claims/$name" 2>/dev/null || continue
    echo "worker $w: $name" >&2
    run_mutant "$w" "$name" "$road" "$file" "$from" "$to" "$written"
    echo "worker $w: $(cut -f3-7 "$out/results/$name" | tr '\t' ' ')" >&2
  done
}

pids=()
for w in $(seq 1 "$workers"); do
  worker "$w" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

{
  echo "Seeds $first_seed to $((first_seed + sequences - 1)), checker arguments '$args'," \
    "$(date -u +%Y-%m-%d)."
  echo
  echo "| mutant | road | verdict | caught at sequence | sequences that differed / counted / run | first seed | written sequences that catch it | written sequences that miss it |"
  echo "|---|---|---|---|---|---|---|---|"
  for name in "${names[@]}"; do
    row=$(tr '\t' '\037' <"$out/results/$name")
    IFS=$'\x1f' read -r n road verdict at caught counted run first _ held missed_by <<<"$row"
    if [ "$verdict" = "does not build" ]; then
      echo "| $n | $road | does not build | | | | | |"
    else
      echo "| $n | $road | $verdict | $at | $caught / $counted / $run | $first | $held | $missed_by |"
    fi
  done
} >"$out/table.md"
cat "$out/table.md"
