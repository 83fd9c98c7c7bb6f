#!/usr/bin/env python3
"""The floor check passes on the real tree and names every include that reaches upwards."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check_layers.py")
SOURCE = os.path.join(HERE, "..", "..", "src")


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


class CheckLayers(unittest.TestCase):
    def test_the_tree_passes(self):
        result = run(SOURCE)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_downward_and_sideways_includes_pass(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "util/text.hpp", "#pragma once\n")
            write(root, "storage/settings.cpp", '#include "storage/settings.hpp"\n#include "util/text.hpp"\n#include <string>\n')
            write(root, "handlers/router.cpp", '#include "app/app_context.hpp"\n#include "views/page.hpp"\n')
            write(root, "main.cpp", '#include "handlers/router.hpp"\n')
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_upward_include_fails_naming_the_file_and_the_include(self):
        cases = [
            ("model/check.cpp", '#include "storage/settings.hpp"', "model/check.cpp:2: model includes \"storage/settings.hpp\" from the higher floor storage"),
            ("tunnels/relay.hpp", '  #  include "monitor/cycle.hpp"', "tunnels/relay.hpp:2: tunnels includes \"monitor/cycle.hpp\" from the higher floor monitor"),
            ("views/page.cpp", '#include "handlers/router.hpp"', "views/page.cpp:2: views includes \"handlers/router.hpp\" from the higher floor handlers"),
            ("backups/run.cpp", '#include "app/app_context.hpp"', "backups/run.cpp:2: backups includes \"app/app_context.hpp\" from the higher floor app"),
        ]
        for relative, include, expected in cases:
            with self.subTest(relative=relative), tempfile.TemporaryDirectory() as root:
                write(root, relative, "// first line\n" + include + "\n")
                result = run(root)
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stderr)
                self.assertIn("layer check failed: 1 include(s) reach upwards", result.stderr)

    def test_a_folder_without_a_floor_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "gadgets/thing.cpp", '#include "util/text.hpp"\n')
            write(root, "util/text.cpp", '#include "gadgets/thing.hpp"\n')
            result = run(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("gadgets/thing.cpp: folder 'gadgets' has no floor", result.stderr)
            self.assertIn("util/text.cpp:1: includes \"gadgets/thing.hpp\" from unknown folder 'gadgets'", result.stderr)


if __name__ == "__main__":
    unittest.main()
