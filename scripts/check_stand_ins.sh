#!/usr/bin/env bash
# Fails on a function declared in two headers of agent/ (two declarations of one name drift
# apart into overloads, and a caller silently binds to the wrong one), and on a weak definition
# in agent/ whose name docs/stand-ins.md does not list. Reads the tracked sources only; needs no
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0

# A declaration: a line at the left margin (members and bodies are indented) that starts with a
# type and reaches the function's name and its opening parenthesis.
twice=$(git ls-files -z 'agent/*.h' | xargs -0 awk '
  /^(typedef|using|return|static_assert|struct|class|enum|union|namespace|template|extern "C"|#|\/\/)/ { next }
  match($0, /^[A-Za-z_][A-Za-z0-9_:<>*&, ]*[ *&][A-Za-z_][A-Za-z0-9_]*\(/) {
    n = split(substr($0, 1, RLENGTH - 1), part, /[ *&]+/)
    name = part[n]
    if (!((name, FILENAME) in seen)) {
      seen[name, FILENAME] = 1
      files[name] = files[name] " " FILENAME
      count[name]++
    }
  }
  END { for (name in count) if (count[name] > 1) print name ":" files[name] }' | sort)
if [ -n "$twice" ]; then
  echo "error: functions declared in two headers of agent/ (keep the one in the owner's header):" >&2
  echo "$twice" >&2
  status=1
fi

# (grep finds nothing, and answers 1, once every stand-in has been replaced.)
listed=$( (grep -o '^| `[A-Za-z_][A-Za-z0-9_]*`' docs/stand-ins.md || true) | tr -d '|` ' | sort -u)
unlisted=$(git ls-files -z 'agent/*.cpp' 'agent/*.h' | xargs -0 grep -n -w 'weak' |
  grep -Ev '^[^:]+:[0-9]+:[[:space:]]*//' |
  while IFS= read -r line; do
    code=${line#*:*:}
    found=0
    for name in $listed; do
      if [[ $code =~ (^|[^A-Za-z0-9_])$name([^A-Za-z0-9_]|$) ]]; then
        found=1
        break
      fi
    done
    [ $found -eq 1 ] || echo "$line"
  done || true)
if [ -n "$unlisted" ]; then
  echo "error: weak definitions in agent/ that docs/stand-ins.md does not list:" >&2
  echo "$unlisted" >&2
  status=1
fi
exit $status
