#!/usr/bin/env python3
"""Reads a dump of libheapmap.so (heapmap.c) and tells what keeps the heap resident.

heapmap.py DUMP [--top N] [--skip FUNC ...]

Prints the resident pages of the heap mappings (the main heap and the other arenas: the
anonymous writable mappings that hold live blocks), how many of them hold no live block, and
per call site (the first frame outside the allocator and the standard library) the live bytes
and blocks it holds and the resident pages it keeps: each resident page is shared among the
blocks on it in proportion of their bytes, so a page kept by one small block counts whole for
that block's site. Run it before the program is rebuilt: the stacks are named from the
binaries as they are now.

"Resident" is what mincore answers, which also counts a page given back (madvise) and then
only read: it maps the shared zero page, which the resident set does not count. A large table
whose emptied pages were given back and are still searched shows whole here (the statistics
library's sub-interface hash: 128 pages at 4,000 attachments, none of them in RssAnon).
"""
import bisect
import collections
import subprocess
import sys

PAGE = 4096


def load(path):
    maps, res, blocks, stacks = [], [], [], {}
    with open(path) as f:
        for line in f:
            kind, rest = line[0], line[2:].rstrip("\n")
            if kind == "M":
                parts = rest.split(None, 5)
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                maps.append((lo, hi, parts[1], parts[5] if len(parts) > 5 else ""))
            elif kind == "R":
                lo, hi = rest.split()
                res.append((int(lo, 16), int(hi, 16)))
            elif kind == "B":
                a, s, st = rest.split()
                blocks.append((int(a, 16), int(s), int(st)))
            elif kind == "S":
                parts = rest.split()
                stacks[int(parts[0])] = [int(x, 16) for x in parts[1:]]
    blocks.sort()
    return maps, res, blocks, stacks


class Symbols:
    def __init__(self, maps):
        self.maps = [m for m in maps if m[3].startswith("/")]
        self.cache = {}

    def locate(self, pc):
        for lo, hi, perms, path in self.maps:
            if lo <= pc < hi:
                base = min(m[0] for m in self.maps if m[3] == path)
                return path, pc - base
        return None, pc

    def names(self, pcs):
        todo = collections.defaultdict(list)
        for pc in pcs:
            if pc not in self.cache:
                path, off = self.locate(pc)
                todo[path].append((pc, off))
        for path, items in todo.items():
            if path is None:
                for pc, _ in items:
                    self.cache[pc] = "?"
                continue
            # The return address points after the call: look one byte back.
            args = ["addr2line", "-f", "-C", "-i", "-a", "-e", path] + [hex(o - 1) for _, o in items]
            out = subprocess.run(args, capture_output=True, text=True).stdout.splitlines()
            # With -a and -i: an address line, then function/location pairs (inlined first).
            cur, i, k = None, 0, -1
            per = {}
            while i < len(out):
                if out[i].startswith("0x") and (i + 1 >= len(out) or not out[i + 1].startswith("0x")):
                    k += 1
                    per[k] = []
                    i += 1
                    continue
                fn, loc = out[i], out[i + 1] if i + 1 < len(out) else ""
                per.setdefault(k, []).append((fn, loc.rsplit("/", 1)[-1]))
                i += 2
            for j, (pc, _) in enumerate(items):
                self.cache[pc] = per.get(j, [("?", "")])
        return [self.cache[pc] for pc in pcs]


BORING = ("operator new", "malloc", "calloc", "realloc", "std::", "__gnu_cxx", "nlohmann::",
          "__libc", "strdup", "?", "void std", "_M_", "allocator")


def site(frames, skip):
    for fr in frames:
        if fr == "?":
            continue
        for fn, loc in fr:
            if fn.startswith(BORING) or any(s in fn for s in skip) or "heapmap" in loc:
                continue
            fn = fn.replace("(anonymous namespace)::", "")
            return f"{fn.split('(')[0]} ({loc})"
    return "?"


def main():
    args = sys.argv[1:]
    top = 25
    skip = []
    stacks_too = 0
    if "--stacks" in args:
        i = args.index("--stacks")
        stacks_too = int(args[i + 1])
        del args[i : i + 2]
    if "--top" in args:
        i = args.index("--top")
        top = int(args[i + 1])
        del args[i : i + 2]
    while "--skip" in args:
        i = args.index("--skip")
        skip.append(args[i + 1])
        del args[i : i + 2]
    maps, res, blocks, stacks = load(args[0])
    starts = [b[0] for b in blocks]
    # Heap mappings: the main heap and every anonymous mapping that holds a live block.
    heapmaps = []
    for lo, hi, perms, path in maps:
        if path == "[heap]" or (path == "" and perms.startswith("rw")):
            i = bisect.bisect_left(starts, lo)
            if path == "[heap]" or (i < len(starts) and starts[i] < hi):
                heapmaps.append((lo, hi, path))
    pages = []
    for lo, hi in res:
        if any(m[0] <= lo < m[1] for m in heapmaps):
            pages.extend(range(lo, hi, PAGE))
    sym = Symbols(maps)
    kept = collections.Counter()
    held = collections.Counter()
    count = collections.Counter()
    for a, s, st in blocks:
        held[st] += s
        count[st] += 1
    on_page = collections.defaultdict(list)
    for a, s, st in blocks:
        end = a + max(s, 1)
        for p in range(a - a % PAGE, end, PAGE):
            on_page[p].append((min(end, p + PAGE) - max(a, p), st))
    empty = 0
    live_on_pages = 0
    for p in pages:
        on = on_page.get(p)
        if not on:
            empty += 1
            continue
        total = sum(x for x, _ in on)
        live_on_pages += total
        for x, st in on:
            kept[st] += x / total
    # Fold stacks into sites.
    need = sorted({pc for st in set(held) | set(kept) for pc in stacks.get(st, [])})
    names = dict(zip(need, sym.names(need)))
    by_site_kept, by_site_held, by_site_n = collections.Counter(), collections.Counter(), collections.Counter()
    for st in set(held) | set(kept):
        s = site([names[pc] for pc in stacks.get(st, [])], skip)
        by_site_kept[s] += kept[st]
        by_site_held[s] += held[st]
        by_site_n[s] += count[st]
    heap_bytes = sum(m[1] - m[0] for m in heapmaps)
    print(f"heap mappings: {len(heapmaps)}, {heap_bytes / 1e6:.1f} MB mapped, "
          f"{len(pages) * PAGE / 1e6:.1f} MB resident ({len(pages)} pages), "
          f"of which {empty} pages hold no live block")
    print(f"live blocks: {len(blocks)}, {sum(b[1] for b in blocks) / 1e6:.1f} MB "
          f"(on resident heap pages: {live_on_pages / 1e6:.1f} MB)")
    print(f"{'pages kept':>10} {'MB held':>8} {'blocks':>8}  site")
    for s, k in sorted(by_site_kept.items(), key=lambda x: -x[1])[:top]:
        print(f"{k:10.0f} {by_site_held[s] / 1e6:8.2f} {by_site_n[s]:8d}  {s}")
    if stacks_too:
        print("\nstacks by pages kept:")
        for st, k in sorted(kept.items(), key=lambda x: -x[1])[:stacks_too]:
            print(f"{k:10.0f} pages, {held[st] / 1e6:.2f} MB in {count[st]} blocks")
            for pc in stacks.get(st, []):
                for fn, loc in (names[pc] if names[pc] != "?" else [("?", "")]):
                    print(f"      {fn[:110]} ({loc})")


if __name__ == "__main__":
    main()
