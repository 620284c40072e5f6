#!/usr/bin/env python3
"""The layer check against a tiny source tree and the archives built from it.

Usage: check_layers_test.py CHECK_LAYERS_PY CXX

Each case plants one fault in an otherwise clean tree (common, one platform library, the
statistics library, agent_core, agent_attach and the program's main) and expects the check to
fail naming it; the clean tree must pass.
"""
import contextlib
import hashlib
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK, CXX = sys.argv[1], sys.argv[2]
_spec = importlib.util.spec_from_file_location("check_layers", CHECK)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

CLEAN = {
    "common/CMakeLists.txt": "add_library(common STATIC c.cpp)\n",
    "common/c.cpp": "int common_value() { return 1; }\n",
    "platform/p/CMakeLists.txt": "korv_platform_library(platform_p p.cpp)\n",
    "platform/p/p.cpp": "int common_value();\nint platform_value() { return common_value(); }\n",
    "statistics/CMakeLists.txt": "add_library(tallyra_direct STATIC s.cpp)\n",
    "statistics/s.cpp": "int platform_value();\nint stats_value() { return platform_value(); }\n",
    "agent/CMakeLists.txt": "add_executable(korvane main.cpp)\n",
    "agent/main.cpp": '#include "agent/attach/attach.h"\nint main() { return attach_value(); }\n',
    "agent/core/CMakeLists.txt": "korv_folder_library(agent_core LIBS common platform_all)\n",
    "agent/core/core.h": "int core_value();\n",
    "agent/core/core.cpp": "int platform_value();\nint core_flag = 1;\n"
                           "int core_value() { return platform_value() + core_flag; }\n",
    "agent/attach/CMakeLists.txt":
        "korv_folder_library(agent_attach LIBS agent_core common platform_all)\n",
    "agent/attach/attach.h": "int attach_value();\n",
    "agent/attach/attach.cpp": '#include <agent/core/core.h>\n'
                               "int attach_value() { return core_value(); }\n",
}

# Where each source's object goes in the build tree.
ARCHIVES = {
    "common": "common/libcommon.a",
    "platform/p": "platform/p/libplatform_p.a",
    "statistics": "statistics/libtallyra_direct.a",
    "agent/core": "agent/core/libagent_core.a",
    "agent/attach": "agent/attach/libagent_attach.a",
}

CORE = "agent/core/core.cpp"
CORE_TEXT = CLEAN[CORE]

# (case, files replaced in the clean tree, text the check's errors must hold)
UPWARD = [
    ("quoted include", {CORE: '#include "agent/attach/attach.h"\n' + CORE_TEXT},
     'agent/core/core.cpp includes "agent/attach/attach.h"'),
    ("angle include", {CORE: "#include <agent/attach/attach.h>\n" + CORE_TEXT},
     "agent/core/core.cpp includes <agent/attach/attach.h>"),
    ("relative include", {CORE: '#include "../attach/attach.h"\n' + CORE_TEXT},
     'agent/core/core.cpp includes "../attach/attach.h"'),
    ("upward call", {CORE: CORE_TEXT + "int attach_value();\nint up() { return attach_value(); }\n"},
     "agent_core uses attach_value() of agent_attach"),
    ("call hidden by a weak fallback",
     {CORE: CORE_TEXT + "__attribute__((weak)) int attach_value() { return 0; }\n"
                        "int up() { return attach_value(); }\n"},
     "agent_core uses attach_value() of agent_attach"),
    ("library below the agent's weak copy of an agent global",
     {"statistics/s.cpp": CLEAN["statistics/s.cpp"] + "__attribute__((weak)) int core_flag;\n"
                          "int flag() { return core_flag; }\n"},
     "tallyra_direct uses core_flag of agent_core"),
    ("platform calls the agent",
     {"platform/p/p.cpp": CLEAN["platform/p/p.cpp"] + "int core_value();\n"
                          "int up() { return core_value(); }\n"},
     "platform_p uses core_value() of agent_core"),
    ("common calls the platform",
     {"common/c.cpp": CLEAN["common/c.cpp"] + "int platform_value();\n"
                      "int up() { return platform_value(); }\n"},
     "common uses platform_value() of platform"),
    ("core calls the program",
     {CORE: CORE_TEXT + "int program_hook();\nint up() { return program_hook(); }\n",
      "agent/main.cpp": CLEAN["agent/main.cpp"] + "int program_hook() { return 0; }\n"},
     "agent_core uses program_hook() of korvane"),
    ("undeclared library", {"agent/attach/attach.cpp": CLEAN["agent/attach/attach.cpp"] +
                            "int stats_value();\nint side() { return stats_value(); }\n"},
     "agent_attach uses stats_value() of tallyra_direct"),
]


class LayerCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="layer_check.")
        cls.objects = {}  # source path and text -> its compiled object, shared by the cases

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def compile(self, source, rel, text):
        key = hashlib.sha1((rel + "\0" + text).encode()).hexdigest()
        if key not in self.objects:
            obj = os.path.join(self.scratch, key + ".o")
            subprocess.run([CXX, "-std=c++20", "-O1", "-c", os.path.join(source, rel), "-o", obj,
                            "-I", source], check=True)
            self.objects[key] = obj
        return self.objects[key]

    def archive(self, obj, rel):
        """An archive of one member named after its source, shared by the cases."""
        out = obj[:-2] + ".a"
        if not os.path.exists(out):
            member = os.path.join(os.path.dirname(obj), os.path.basename(rel) + ".o")
            shutil.copy(obj, member)
            subprocess.run(["ar", "rcs", out, member], check=True)
            os.remove(member)
        return out

    def tree(self, replaced=None, remove=()):
        """A source tree and its build tree; returns (source, build)."""
        root = tempfile.mkdtemp(dir=self.scratch)
        source, build = os.path.join(root, "src"), os.path.join(root, "build")
        files = dict(CLEAN, **(replaced or {}))
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(source, rel)), exist_ok=True)
            with open(os.path.join(source, rel), "w") as f:
                f.write(text)
        for rel, text in files.items():
            if not rel.endswith(".cpp"):
                continue
            folder = os.path.dirname(rel)
            if folder == "agent":
                out = os.path.join(build, "agent/CMakeFiles/korvane.dir",
                                   os.path.basename(rel) + ".o")
                os.makedirs(os.path.dirname(out), exist_ok=True)
                shutil.copy(self.compile(source, rel, text), out)
            else:
                out = os.path.join(build, ARCHIVES[folder])
                os.makedirs(os.path.dirname(out), exist_ok=True)
                shutil.copy(self.archive(self.compile(source, rel, text), rel), out)
        for rel in remove:
            os.remove(os.path.join(build, rel))
        return source, build

    def check(self, source, build):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = check_layers.main(["--source", source, build])
        return status, err.getvalue()

    def test_clean_tree_passes(self):
        status, err = self.check(*self.tree())
        self.assertEqual(status, 0, err)
        self.assertNotIn("error:", err)

    def test_upward_edge_fails(self):
        for case, replaced, message in UPWARD:
            with self.subTest(case):
                status, err = self.check(*self.tree(replaced))
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)

    def test_allowed_edge_passes_and_no_other(self):
        weak_copies = {"statistics/s.cpp": CLEAN["statistics/s.cpp"] +
                       "__attribute__((weak)) int core_flag;\n"
                       "int flag() { return core_flag; }\n"}
        tree = self.tree(weak_copies)
        saved = check_layers.ALLOWED_SYMBOLS
        try:
            check_layers.ALLOWED_SYMBOLS = [("tallyra_direct", "agent_core", "core_flag", "test")]
            self.assertEqual(self.check(*tree)[0], 0)
            check_layers.ALLOWED_SYMBOLS = [("tallyra_direct", "agent_core", "other", "test")]
            status, err = self.check(*tree)
            self.assertNotEqual(status, 0)
            self.assertIn("tallyra_direct uses core_flag of agent_core", err)
            self.assertIn("allowed edge no longer found, remove it", err)
        finally:
            check_layers.ALLOWED_SYMBOLS = saved

    def test_missing_build_fails(self):
        cases = [("archive", ARCHIVES["agent/attach"], "libagent_attach.a not found"),
                 ("program object", "agent/CMakeFiles/korvane.dir/main.cpp.o",
                  "main.cpp.o not found")]
        for case, rel, message in cases:
            with self.subTest(case):
                status, err = self.check(*self.tree(remove=[rel]))
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)
        source, build = self.tree()
        status, err = self.check(source, os.path.join(build, "missing"))
        self.assertNotEqual(status, 0)
        self.assertIn("not found", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
