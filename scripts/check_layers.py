#!/usr/bin/env python3
"""Fails when the built libraries do not form the declared layers.

Usage: check_layers.py [--source DIR] BUILD_DIR

The layers, lowest first: common, the platform, the statistics library (tallyra_direct,
tallyra_msg, libtallyra.so), the agent's libraries in LAYERS, the agent program's own objects.

1. Each agent library (agent/*/CMakeLists.txt, korv_folder_library NAME LIBS ...) may list only
   libraries below it in LAYERS, so the declared graph has no cycle.
2. Every library of those layers and the program's objects are read with nm; each must be built
   (a missing build directory, archive or object is an error, never skipped). A symbol a unit
   uses must not be defined only by a unit it may not reach: an agent library reaches what it
   declares, directly or through those; any other unit reaches its own layer and those below
   (the three builds of the statistics library are alternatives and do not reach each other).
   A weak definition counts as a use, never as the definition that satisfies one: a weak
   fallback low down must not hide a call to the strong definition above it.
3. No source or header includes a header of a higher layer. Quoted and angle-bracket includes
   both count, as do paths relative to the including file. The files directly in agent/ (the
   program) may include any agent header.
4. common/CMakeLists.txt links no platform library.

Edges that exist today and are being removed are listed in ALLOWED_SYMBOLS and ALLOWED_INCLUDES,
each with its reason; any other upward edge fails. An entry no longer needed is reported as a
note, so that the list only shrinks.
"""
import argparse
import os
import re
import subprocess
import sys

# Lowest first; common, the platform and the statistics library are below all of them.
LAYERS = ["agent_core", "agent_stores", "agent_policy", "agent_hardware", "agent_statistics",
          "agent_changes", "agent_attach", "agent_process"]
RANK = {"common": 0, "platform": 1, "statistics": 2}
RANK.update({lib: 3 + i for i, lib in enumerate(LAYERS)})
PROGRAM = "korvane"
RANK[PROGRAM] = 3 + len(LAYERS)

# (user, definer, symbol as c++filt prints it, why the edge exists today)
ALLOWED_SYMBOLS = []

# (including file relative to the source root, included file relative to it, why)
ALLOWED_INCLUDES = []

STRONG = set("TDBRGSC")
WEAK = set("WVwvu")


class Unit:
    """One checked library or object set: its layer (group), and the files nm reads."""

    def __init__(self, name, group, rank, files, declares=None):
        self.name = name
        self.group = group  # the units of one group may use each other
        self.rank = rank
        self.files = files
        self.declares = declares  # agent libraries: the names listed after LIBS


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def cmake_calls(path, command):
    text = re.sub(r"#[^\n]*", "", read(path))
    for m in re.finditer(r"\b" + command + r"\(([^)]*)\)", text):
        yield m.group(1).split()


def libraries(source, build, top, group, errors):
    """The static and shared libraries that the CMakeLists.txt files under TOP declare."""
    units = []
    declared = False
    for dirpath, _, files in os.walk(os.path.join(source, top)):
        if "CMakeLists.txt" not in files:
            continue
        rel = os.path.relpath(dirpath, source)
        path = os.path.join(dirpath, "CMakeLists.txt")
        for command in ("add_library", "korv_folder_library", "korv_platform_library"):
            for words in cmake_calls(path, command):
                if not words or "INTERFACE" in words[1:2] or "IMPORTED" in words:
                    continue
                name = words[0]
                declared = True
                shared = "SHARED" in words[1:2]
                lib = os.path.join(build, rel, f"lib{name}.so" if shared else f"lib{name}.a")
                declares = None
                if command == "korv_folder_library" and group == "agent":
                    declares = words[words.index("LIBS") + 1:] if "LIBS" in words else []
                if not os.path.isfile(lib):
                    errors.append(f"{name} ({rel}/CMakeLists.txt): {lib} not found; build the "
                                  f"tree before checking its layers")
                    continue
                # The statistics library's three builds are alternatives, never linked together.
                own = group if group in ("common", "platform") else name
                rank = RANK[group] if group != "agent" else RANK.get(name, RANK[PROGRAM])
                units.append(Unit(name, own, rank, [lib], declares))
    if not declared:
        errors.append(f"no library declared under {os.path.join(source, top)}: wrong source tree?")
    return units


def program(source, build, errors):
    """The agent program's own objects (its sources in agent/CMakeLists.txt)."""
    path = os.path.join(source, "agent", "CMakeLists.txt")
    objects, sources = [], []
    for words in cmake_calls(path, "add_executable"):
        if words and words[0] == PROGRAM:
            sources = words[1:]
            for src in sources:
                obj = os.path.join(build, "agent", "CMakeFiles", f"{PROGRAM}.dir", src + ".o")
                if os.path.isfile(obj):
                    objects.append(obj)
                else:
                    errors.append(f"{PROGRAM}: object {obj} not found; build the tree first")
    if not sources:
        errors.append(f"{path}: no add_executable({PROGRAM} ...) with sources")
    return [Unit(PROGRAM, PROGRAM, RANK[PROGRAM], objects)] if objects else []


def nm(units, errors):
    """For each unit: (strong definitions, uses), each mangled symbol mapped to the member
    naming it. One nm reads every file."""
    owner = {path: unit.name for unit in units for path in unit.files}
    table = {unit.name: ({}, {}) for unit in units}
    run = subprocess.run(["nm", "-A", "-P"] + list(owner), capture_output=True, text=True)
    if run.returncode != 0:
        errors.append(f"nm failed: {run.stderr.strip()}")
    for line in run.stdout.splitlines():
        # "lib.a[member.o]: symbol T value size", or "member.o: symbol U".
        where, _, rest = line.partition(": ")
        fields = rest.split()
        path, member = where, os.path.basename(where)
        if where.endswith("]") and "[" in where:
            path, member = where[:where.rindex("[")], where[where.rindex("[") + 1:-1]
        if len(fields) < 2 or path not in owner:
            continue
        strong, used = table[owner[path]]
        if fields[1] in STRONG:
            strong.setdefault(fields[0], member)
        elif fields[1] in WEAK or fields[1] == "U":
            used.setdefault(fields[0], member)
    for strong, used in table.values():
        for symbol in strong:
            used.pop(symbol, None)
    return table


def demangle(symbols):
    if not symbols:
        return {}
    run = subprocess.run(["c++filt"], input="\n".join(symbols) + "\n", capture_output=True,
                         text=True)
    names = run.stdout.splitlines() if run.returncode == 0 else []
    return dict(zip(symbols, names)) if len(names) == len(symbols) else {s: s for s in symbols}


def reachable(units):
    """For each agent library, the names it may use: what it declares, directly or through those."""
    by_name = {u.name: u for u in units}
    closure = {}

    def reach(name, seen):
        if name in closure:
            return closure[name]
        found = set()
        unit = by_name.get(name)
        for dep in (unit.declares or []) if unit else []:
            if dep not in seen:
                found |= {dep} | reach(dep, seen | {name})
        closure[name] = found
        return found

    return {u.name: reach(u.name, frozenset()) for u in units if u.declares is not None}


def may_use(user, definer, reach):
    if user.group == definer.group:
        return True
    if user.declares is not None:
        names = reach[user.name]
        return (definer.name in names or (definer.group == "common" and "common" in names)
                or (definer.group == "platform" and "platform_all" in names))
    return definer.rank < user.rank


def upward_symbols(units, errors):
    reach = reachable(units)
    table = nm(units, errors)
    definers = {}
    for unit in units:
        for symbol, member in table[unit.name][0].items():
            definers.setdefault(symbol, []).append((unit, member))
    found = []
    for user in units:
        for symbol, member in sorted(table[user.name][1].items()):
            owners = [(d, m) for d, m in definers.get(symbol, []) if d is not user]
            if not owners or any(may_use(user, d, reach) for d, _ in owners):
                continue
            definer, where = max(owners, key=lambda owner: owner[0].rank)
            found.append((user.name, definer.name, symbol, f"{member} -> {where}"))
    names = demangle(sorted({f[2] for f in found}))
    return [(u, d, names[s], w) for u, d, s, w in found]


def declared_order(units):
    errors = []
    for unit in units:
        if unit.declares is None:
            continue
        if unit.name not in LAYERS:
            errors.append(f"{unit.name}: not in the layer list of scripts/check_layers.py")
            continue
        for dep in unit.declares:
            if dep.startswith("agent_") and (dep not in LAYERS
                                             or LAYERS.index(dep) >= LAYERS.index(unit.name)):
                errors.append(f"{unit.name} lists {dep}, which is not below it")
    return errors


INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
TOPS = ("common", "platform", "statistics", "agent")


def file_layer(rel):
    """The layer of a file given relative to the source root: (name, rank); rank None when the
    folder is in no layer."""
    parts = rel.split(os.sep)
    if parts[0] in RANK:
        return parts[0], RANK[parts[0]]
    if len(parts) == 2:
        return PROGRAM, RANK[PROGRAM]
    lib = "agent_" + parts[1]
    return lib, RANK.get(lib)


def resolve(source, dirpath, quote, target):
    """The included file relative to the source root, or None when it is not the project's."""
    if quote == '"':
        local = os.path.normpath(os.path.join(dirpath, target))
        if os.path.isfile(local):
            rel = os.path.relpath(local, source)
            return None if rel.startswith("..") else rel
    rel = os.path.normpath(target)
    if os.path.isabs(rel) or rel.split(os.sep)[0] not in TOPS or os.sep not in rel:
        return None
    return rel


def upward_includes(source):
    """(including file, included file, include text) of each include of a higher layer's
    header, and the errors of folders that are in no layer."""
    found, errors = [], []
    for top in TOPS:
        for dirpath, _, files in os.walk(os.path.join(source, top)):
            rel_dir = os.path.relpath(dirpath, source)
            _, own_rank = file_layer(os.path.join(rel_dir, "x"))
            if own_rank is None:
                errors.append(f"{rel_dir}: not in the layer list of scripts/check_layers.py")
                continue
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".c", ".hpp", ".inc")):
                    continue
                path = os.path.join(dirpath, name)
                text = read(path)
                for quote, target in INCLUDE.findall(text):
                    rel = resolve(source, dirpath, quote, target)
                    if rel is None:
                        continue
                    _, rank = file_layer(rel)
                    if rank is None or rank > own_rank:
                        close = ">" if quote == "<" else quote
                        found.append((os.path.join(rel_dir, name), rel, quote + target + close))
    return found, errors


def common_links_platform(source):
    errors = []
    path = os.path.join(source, "common", "CMakeLists.txt")
    for words in cmake_calls(path, "target_link_libraries"):
        for word in words[1:]:
            if word.startswith("platform"):
                errors.append(f"{words[0]} links {word}, a higher layer")
    return errors


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), help="the source tree (default: this checkout)")
    parser.add_argument("build", help="the build tree to read the libraries from")
    args = parser.parse_args(argv)
    errors = []
    if not os.path.isdir(args.build):
        print(f"error: build directory {args.build} not found", file=sys.stderr)
        return 1
    units = []
    for top, group in (("common", "common"), ("platform", "platform"),
                       ("statistics", "statistics"), ("agent", "agent")):
        units += libraries(args.source, args.build, top, group, errors)
    units += program(args.source, args.build, errors)
    errors += declared_order(units)
    errors += common_links_platform(args.source)

    allowed = {(u, d, s) for u, d, s, _ in ALLOWED_SYMBOLS}
    seen = set()
    for user, definer, symbol, where in upward_symbols(units, errors):
        seen.add((user, definer, symbol))
        if (user, definer, symbol) not in allowed:
            errors.append(f"{user} uses {symbol} of {definer}, which it may not reach ({where})")
    includes, include_errors = upward_includes(args.source)
    errors += include_errors
    allowed_includes = {(f, t) for f, t, _ in ALLOWED_INCLUDES}
    for path, target, text in includes:
        seen.add((path, target))
        if (path, target) not in allowed_includes:
            errors.append(f"{path} includes {text}, a header of a higher layer")
    for entry in ALLOWED_SYMBOLS:
        if tuple(entry[:3]) not in seen:
            print(f"note: allowed edge no longer found, remove it: {entry[0]} -> {entry[1]}: "
                  f"{entry[2]}", file=sys.stderr)
    for entry in ALLOWED_INCLUDES:
        if tuple(entry[:2]) not in seen:
            print(f"note: allowed include no longer found, remove it: {entry[0]} -> {entry[1]}",
                  file=sys.stderr)
    for e in errors:
        print("error: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
