#!/usr/bin/env python3
"""Fails when a trace point cannot be told apart or read.

Usage: check_trace_points.py [--list] [--generator CMAKE_SCRIPT] ROOT

Reads the table of trace points that korvctl prints records with, generated from the sources
by ROOT/tools/trace_points.cmake (or the given generator; run here into a temporary folder that
is removed afterwards), and every place in the sources that writes a trace record, and fails
when:

1. two trace points share an id (korvctl could not name the record);
2. a trace point lacks its field names: its comment must start with the parenthesised list of
   the words it records, one plain name each ("(rc, ifh, dir)", "()" for none);
3. a record is written with an id that is no trace point of the table (a bare number, a
   constant the table does not hold, an expression the check cannot follow);
4. a record is written with another number of words than its trace point names;
5. a trace point of the table is written nowhere.

The writers are ltrace_write and qos_ea_trace (context, point, words...), the stores'
store_err_trace (point, words...), store_error (point, two words, format...) and
store_err_strace (point, three words), the statistics library's tallyra_trace (point, words...)
and _ltrace/_lstrace with LTRACE_ID(point, count, ...). A word that a writer must record but
that carries nothing (store_error's second word where there is none) is named "_" and must be a
literal 0 where it is written (korvctl leaves it out). A function that passes one of its own
parameters as the point of a writer is itself a writer (a helper such as
`err_trace(uint32_t number, A... words)`), followed as far as it goes. A point's name is looked
up in the writing file first, then in the headers it includes; a name only one file declares is
found anywhere.

--list prints every trace point with its fields and the places that write it.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# The folders the table is generated from (tools/CMakeLists.txt).
SOURCE_DIRS = ["agent", "statistics", "placeholder", "common", "platform"]

# Writer -> (index of the point among the arguments, words: an int, or "rest" for the
# arguments after the point).
WRITERS = {
    "ltrace_write": (1, "rest"),
    "qos_ea_trace": (1, "rest"),
    "tallyra_trace": (0, "rest"),
    "store_err_trace": (0, "rest"),
    "store_error": (0, 2),
    "store_err_strace": (0, 3),
    "_ltrace": (1, "ltrace_id"),
    "_lstrace": (1, "ltrace_id"),
}
KEYWORDS = {"return", "else", "do", "case", "throw", "co_return"}
FIELD = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


# ---- The table ---------------------------------------------------------------------------------

def generate_table(root, generator):
    """Runs the generator over ROOT's sources; answers the table's text."""
    with tempfile.TemporaryDirectory() as tmp:
        files = os.path.join(tmp, "sources.txt")
        out = os.path.join(tmp, "trace_points.inc")
        with open(files, "w") as f:
            for path in source_files(root):
                f.write(path + "\n")
        subprocess.run(["cmake", "-DROOT=" + root, "-DSOURCES_FILE=" + files, "-DOUT=" + out,
                        "-P", generator], check=True)
        with open(out) as f:
            return f.read()


ENTRY = re.compile(r'^\{0x([0-9a-f]{8})u, "([A-Za-z0-9_]+)", "([^"]*)", "((?:[^"\\]|\\.)*)"\},$')


def parse_table(text):
    entries = []
    for line in text.splitlines():
        m = ENTRY.match(line)
        if m:
            comment = re.sub(r"\\(.)", r"\1", m.group(4))
            entries.append({"id": int(m.group(1), 16), "name": m.group(2), "file": m.group(3),
                            "comment": comment, "writes": []})
    return entries


def fields_of(comment):
    """The words a comment names: its leading parenthesised list, or None without one."""
    if not comment.startswith("("):
        return None
    end = comment.find(")")
    if end < 0:
        return None
    inner = comment[1:end].strip()
    return [f.strip() for f in inner.split(",")] if inner else []


# ---- The sources -------------------------------------------------------------------------------

def source_files(root):
    out = []
    for d in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, d)):
            for n in sorted(names):
                if n.endswith((".h", ".cpp")):
                    out.append(os.path.join(dirpath, n))
    return sorted(out)


TOKENS = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def strip_comments(text):
    """The text with comments blanked (new lines kept), strings and characters left alone."""
    def blank(m):
        t = m.group(0)
        if t.startswith(("//", "/*")):
            return "".join(ch if ch == "\n" else " " for ch in t)
        return t
    return TOKENS.sub(blank, text)


def closing(text, i, open_ch, close_ch):
    """The index just past the bracket that closes the one at i (strings skipped)."""
    depth = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == open_ch:
            depth += 1
        elif c == close_ch:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return n


def split_args(s):
    """The top-level arguments of an argument list; angle brackets count only after a cast or
    a template name (a < b and x >> 1 are operators)."""
    out, depth, angles, cur, i = [], 0, 0, "", 0
    while i < len(s):
        c = s[i]
        if c in "\"'":
            j = i + 1
            while j < len(s) and s[j] != c:
                j += 2 if s[j] == "\\" else 1
            cur += s[i:j + 1]
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and re.search(r"(?:_cast|std::\w+|\b[A-Za-z_]\w*_t)\s*$", cur):
            angles += 1
        elif c == ">" and angles > 0 and not cur.endswith("-"):
            angles -= 1
        if c == "," and depth == 0 and angles == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += c
        i += 1
    if cur.strip():
        out.append(cur.strip())
    return out


FUNC = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")


def functions(text):
    """(name, parameter names, whether parameter k is a pack, body start, body end) of every
    function defined in the text."""
    out = []
    for m in FUNC.finditer(text):
        name = m.group(1)
        if name in KEYWORDS or name in ("if", "for", "while", "switch", "sizeof", "catch"):
            continue
        close = closing(text, m.end() - 1, "(", ")")
        after = re.match(r"\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>*& ]+)?\{", text[close:])
        if not after:
            continue
        if not declares(text, m.start()):
            continue
        params, packs = [], []
        for p in split_args(text[m.end():close - 1]):
            p = p.split("=")[0].strip()
            pm = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:\[[^\]]*\])?$", p)
            params.append(pm.group(1) if pm else "")
            packs.append("..." in p)
        body = close + after.end() - 1
        out.append((name, params, packs, body, closing(text, body, "{", "}")))
    return out


def declares(text, pos):
    """Whether the name at pos is declared or defined there rather than called."""
    before = text[max(0, pos - 200):pos].rstrip()
    before = re.sub(r"(?:[A-Za-z_][A-Za-z0-9_]*\s*::\s*)+$", "", before).rstrip()
    if not before or not (before[-1].isalnum() or before[-1] in "_*&>"):
        return False
    return not re.search(r"\b(?:" + "|".join(KEYWORDS) + r")$", before)


def conditional(expr):
    """The two branches of `cond ? a : b`, or None."""
    q = expr.find("?")
    if q < 0:
        return None
    depth = 0
    i = q + 1
    while i < len(expr):
        if expr[i] == "?":
            depth += 1
        elif expr[i] == ":" and expr[i - 1] != ":" and expr[i + 1:i + 2] != ":":
            if depth == 0:
                return expr[q + 1:i], expr[i + 1:]
            depth -= 1
        i += 1
    return None


def enclosing(funcs, pos):
    best = None
    for f in funcs:
        if f[3] <= pos < f[4] and (best is None or f[3] > best[3]):
            best = f
    return best


def includes(root, path, text, cache):
    """The files path includes, directly or not (quoted includes from the root)."""
    if path in cache:
        return cache[path]
    cache[path] = set()
    found = set()
    for inc in re.findall(r'#include\s+"([^"]+)"', text):
        full = os.path.join(root, inc)
        if os.path.exists(full):
            found.add(full)
            with open(full) as f:
                found |= includes(root, full, f.read(), cache)
    cache[path] = found
    return found


class Checker:
    def __init__(self, root, entries):
        self.root = root
        self.entries = entries
        self.by_name = {}
        for e in entries:
            self.by_name.setdefault(e["name"], []).append(e)
        self.errors = []
        self.include_cache = {}
        self.files = {}
        for path in source_files(root):
            with open(path) as f:
                raw = f.read()
            text = strip_comments(raw)
            self.files[path] = (text, functions(text))

    def where(self, path, text, pos):
        return "%s:%d" % (os.path.relpath(path, self.root), text.count("\n", 0, pos) + 1)

    def lookup(self, path, text, name):
        cands = self.by_name.get(name, [])
        if len(cands) <= 1:
            return cands[0] if cands else None
        rel = os.path.relpath(path, self.root)
        own = [e for e in cands if e["file"] == rel]
        if own:
            return own[0]
        inc = {os.path.relpath(p, self.root) for p in includes(self.root, path, text,
                                                                self.include_cache)}
        seen = [e for e in cands if e["file"] in inc]
        return seen[0] if len(seen) == 1 else None

    def points_of(self, expr):
        """The names an id expression may take, or None when it is not plain."""
        expr = expr.strip()
        while expr.startswith("(") and closing(expr, 0, "(", ")") == len(expr):
            expr = expr[1:-1].strip()
        m = re.match(r"^(?:u?int32_t|uint64_t|static_cast<u?int\d+_t>)\s*\((.*)\)$", expr)
        if m:
            return self.points_of(m.group(1))
        branches = conditional(expr)
        if branches:
            a, b = self.points_of(branches[0]), self.points_of(branches[1])
            return None if a is None or b is None else a + b
        if re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", expr):
            return [expr]
        return None

    def run(self):
        writers = {name: [(None, idx, words)] for name, (idx, words) in WRITERS.items()}
        done = set()
        while True:
            added = False
            calls = re.compile(r"(?<![A-Za-z0-9_.>:])(" + "|".join(map(re.escape, writers)) +
                               r")\s*\(")
            for path, (text, funcs) in self.files.items():
                for m in calls.finditer(text):
                    key = (path, m.start())
                    name = m.group(1)
                    if key in done:
                        continue
                    f = enclosing(funcs, m.start())
                    if (f and f[0] in WRITERS) or declares(text, m.start()):
                        continue  # a writer's own body, or a declaration
                    variant = self.variant(path, name, writers[name])
                    if variant is None:
                        continue
                    args = split_args(text[m.end():closing(text, m.end() - 1, "(", ")") - 1])
                    if self.write(path, text, m.start(), f, name, variant, args, writers):
                        added = True
                    done.add(key)
            if not added:
                break
        for e in self.entries:
            e["fields"] = fields_of(e["comment"])
        return writers

    def variant(self, path, name, variants):
        """The writer a call of `name` in `path` means: a helper is seen where it is defined
        and where a header that declares it (or defines it) is included."""
        for v in variants:
            if v[0] is None or v[0] == path:
                return v
        inc = includes(self.root, path, self.files[path][0], self.include_cache)
        call = re.compile(r"\b" + name + r"\s*\(")
        seen = [v for v in variants if v[0] in inc or any(
            h.endswith(".h") and h in self.files and os.path.dirname(h) ==
            os.path.dirname(v[0]) and call.search(self.files[h][0]) for h in inc)]
        return seen[0] if len(seen) == 1 else None

    def write(self, path, text, pos, func, name, variant, args, writers):
        """Records one write; answers whether it made a new writer of its function."""
        _, idx, words = variant
        where = self.where(path, text, pos)
        if idx >= len(args):
            self.errors.append("%s: %s with no trace point" % (where, name))
            return False
        expr = args[idx]
        count = None
        pack = None
        if words == "ltrace_id":
            m = re.match(r"^LTRACE_ID\s*\((.*)\)$", expr.strip())
            if not m:
                self.errors.append("%s: %s without LTRACE_ID(point, count)" % (where, name))
                return False
            parts = split_args(m.group(1))
            expr = parts[0]
            count = int(parts[1], 0) if len(parts) > 1 and re.match(r"^\d+$", parts[1]) else None
        elif words == "rest" or isinstance(words, tuple):
            rest = args[idx + 1:]
            fixed = [a for a in rest if not a.endswith("...")]
            packs = [a for a in rest if a.endswith("...")]
            if isinstance(words, tuple):
                count = words[0] + max(0, len(args) - words[1])
            elif packs:
                pack = len(fixed)
            else:
                count = len(rest)
        else:
            count = words
        names = self.points_of(expr)
        if names and func and all(n in func[1] for n in names) and len(names) == 1:
            # The point is the function's own parameter: its callers write the record.
            k = func[1].index(names[0])
            if pack is not None:
                packed = [i for i, p in enumerate(func[2]) if p]
                new_words = (pack, packed[0]) if packed else count
            else:
                new_words = count
            variant = (path, k, new_words)
            known = writers.setdefault(func[0], [])
            if variant not in known:
                known.append(variant)
                return True
            return False
        if names is None:
            self.errors.append("%s: %s writes a record whose point (%s) is no trace point"
                               % (where, name, expr))
            return False
        for n in names:
            e = self.lookup(path, text, n)
            if e is None:
                self.errors.append("%s: %s writes %s, which is no trace point of the table"
                                   % (where, name, n))
                continue
            # A writer's own arguments are the words in order; a helper's may not be.
            words_given = args[idx + 1:] if variant[0] is None else None
            e["writes"].append((where, count, words_given))
            e.setdefault("exprs", []).append((where, name, args[idx + 1:]))
        return False

    def check(self):
        self.run()
        by_id = {}
        for e in self.entries:
            by_id.setdefault(e["id"], []).append(e)
        for ident, es in sorted(by_id.items()):
            if len(es) > 1:
                self.errors.append("0x%08x is the id of %d trace points: %s" % (
                    ident, len(es), ", ".join("%s (%s)" % (e["name"], e["file"]) for e in es)))
        for e in self.entries:
            label = "%s (0x%08x, %s)" % (e["name"], e["id"], e["file"])
            fields = e["fields"]
            if fields is None:
                self.errors.append("%s has no field names: its comment must start with "
                                   "\"(field, ...)\"" % label)
            else:
                bad = [f for f in fields if not FIELD.match(f)]
                if bad:
                    self.errors.append("%s: field names must be plain names: %s"
                                       % (label, ", ".join(bad)))
            if not e["writes"]:
                self.errors.append("%s is written nowhere" % label)
            for where, count, words in e["writes"]:
                if fields is None:
                    continue
                if count is not None and count != len(fields):
                    self.errors.append("%s: %s records %d words, its fields are %d (%s)"
                                       % (where, e["name"], count, len(fields),
                                          ", ".join(fields)))
                for k, f in enumerate(fields):
                    if f == "_" and words is not None and k < len(words) and words[k] != "0":
                        self.errors.append("%s: %s records %s where its field %d is \"_\""
                                           % (where, e["name"], words[k], k + 1))
        return self.errors


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--list", action="store_true", help="print every trace point")
    ap.add_argument("--generator", help="the table's generator (ROOT/tools/trace_points.cmake)")
    ap.add_argument("root")
    a = ap.parse_args(argv)
    root = os.path.abspath(a.root)
    generator = a.generator or os.path.join(root, "tools", "trace_points.cmake")
    checker = Checker(root, parse_table(generate_table(root, generator)))
    errors = checker.check()
    if a.list:
        for e in checker.entries:
            print("0x%08x %s %s %s" % (e["id"], e["name"], e["file"], e["comment"]))
            for where, name, exprs in e.get("exprs", []):
                print("    %s %s(%s)" % (where, name, " | ".join(" ".join(x.split()) for x in exprs)))
    for err in errors:
        print("trace points: " + err, file=sys.stderr)
    if errors:
        print("trace points: %d faults" % len(errors), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
