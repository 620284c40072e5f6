#!/usr/bin/env python3
"""Fails when the agent's libraries do not form the declared layers.

Usage: check_layers.py BUILD_DIR

1. Each agent library (agent/*/CMakeLists.txt, korv_folder_library NAME LIBS ...) may list only
   libraries below it in LAYERS, so the declared graph has no cycle.
2. Each symbol a library's objects use and another agent library defines must be defined by a
   library it declares, directly or through those (nm of the built static libraries).
3. No source or header includes a header of a higher layer (file level): a file of agent/FOLDER
   includes agent/ headers of its own folder or of folders below it only, the files directly in
   agent/ (the process's entry point) may include any, and common/ and platform/ include none.
4. common lies below the platform: no file of common/ includes a platform/ header,
   common/CMakeLists.txt links no platform library, and the common libraries use no symbol that
   a platform library defines.
"""
import os
import re
import subprocess
import sys

# Lowest first; common and the platform are below all of them.
LAYERS = ["agent_core", "agent_stores", "agent_policy", "agent_hardware", "agent_statistics",
          "agent_changes", "agent_attach", "agent_process"]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def declared():
    deps = {}
    for folder in sorted(os.listdir(os.path.join(ROOT, "agent"))):
        path = os.path.join(ROOT, "agent", folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        text = open(path).read()
        for m in re.finditer(r"korv_folder_library\(\s*(\w+)([^)]*)\)", text):
            words = m.group(2).split()
            libs = words[words.index("LIBS") + 1:] if "LIBS" in words else []
            deps[m.group(1)] = [w for w in libs if w.startswith("agent_")]
    return deps


INCLUDE = re.compile(r'^\s*#\s*include\s*"agent/(\w+)/', re.M)
PLATFORM_INCLUDE = re.compile(r'^\s*#\s*include\s*"platform/', re.M)


def upward_includes():
    """Errors: each include of a higher layer's header, and each agent folder outside LAYERS."""
    found = []
    rank = {lib[len("agent_"):]: i for i, lib in enumerate(LAYERS)}
    trees = [("agent", None), ("common", -1), ("platform", -1)]
    for top, fixed in trees:
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            rel = os.path.relpath(dirpath, ROOT).split(os.sep)
            if fixed is not None:
                own = fixed
            elif len(rel) == 1:
                continue  # agent/*.cpp: the entry point sits above every layer
            elif rel[1] in rank:
                own = rank[rel[1]]
            else:
                found.append(f"{os.path.join(*rel)}: not in the layer list of scripts/check_layers.py")
                continue
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".c")):
                    continue
                path = os.path.join(dirpath, name)
                text = open(path, errors="replace").read()
                for folder in INCLUDE.findall(text):
                    if folder not in rank or rank[folder] > own:
                        found.append(f"{os.path.relpath(path, ROOT)} includes a header of "
                                     f"agent/{folder}, a higher layer")
                if top == "common" and PLATFORM_INCLUDE.search(text):
                    found.append(f"{os.path.relpath(path, ROOT)} includes a header of "
                                 f"platform/, a higher layer")
    return found


def common_below_platform(build):
    """Errors: each platform library common links, and each platform symbol common uses."""
    found = []
    text = open(os.path.join(ROOT, "common", "CMakeLists.txt")).read()
    for m in re.finditer(r"target_link_libraries\(\s*(\w+)([^)]*)\)", text):
        for word in m.group(2).split():
            if word.startswith("platform"):
                found.append(f"{m.group(1)} links {word}, a higher layer")
    platform_defined = set()
    for dirpath, _, files in os.walk(os.path.join(build, "platform")):
        for name in files:
            if name.endswith(".a"):
                platform_defined |= symbols(os.path.join(dirpath, name))[0]
    for name in ("libcommon.a", "libcommon_result_text.a"):
        path = os.path.join(build, "common", name)
        if not os.path.isfile(path):
            continue
        missing = sorted(symbols(path)[1] & platform_defined)
        if missing:
            found.append(f"{name} uses {len(missing)} symbols of the platform, e.g. {missing[0]}")
    return found


def symbols(archive):
    out = subprocess.run(["nm", "-C", "--defined-only", archive], capture_output=True, text=True,
                         check=True).stdout
    defined = set()
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in "TDBRVW":
            defined.add(parts[2])
    out = subprocess.run(["nm", "-C", "--undefined-only", archive], capture_output=True,
                         text=True, check=True).stdout
    used = set()
    for line in out.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[0] == "U":
            used.add(parts[1])
    return defined, used - defined


def main():
    build = sys.argv[1]
    deps = declared()
    errors = []
    for lib, below in deps.items():
        if lib not in LAYERS:
            errors.append(f"{lib}: not in the layer list of scripts/check_layers.py")
            continue
        for dep in below:
            if dep not in LAYERS or LAYERS.index(dep) >= LAYERS.index(lib):
                errors.append(f"{lib} lists {dep}, which is not below it")
    closure = {}

    def reach(lib, seen=()):
        if lib not in closure:
            found = set()
            for dep in deps.get(lib, []):
                if dep not in seen:
                    found |= {dep} | reach(dep, seen + (lib,))
            closure[lib] = found
        return closure[lib]

    archives = {}
    for lib in deps:
        path = os.path.join(build, "agent", lib[len("agent_"):], f"lib{lib}.a")
        if os.path.isfile(path):
            archives[lib] = symbols(path)
    for lib, (_, used) in archives.items():
        allowed = reach(lib)
        for other, (defined, _) in archives.items():
            if other == lib or other in allowed:
                continue
            missing = sorted(used & defined)
            if missing:
                errors.append(f"{lib} uses {len(missing)} symbols of {other} without declaring it, "
                              f"e.g. {missing[0]}")
    errors += upward_includes()
    errors += common_below_platform(build)
    for e in errors:
        print("error: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
