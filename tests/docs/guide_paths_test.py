#!/usr/bin/env python3
"""The guide's path rule (guide_paths.py): which backticked texts count as paths, and that a guide naming
a missing path fails with that path and its line, while routes, run-time places and fenced blocks pass."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide_paths  # noqa: E402


class RuleTest(unittest.TestCase):
    def test_what_counts_as_a_path(self):
        cases = [
            ("core/gateway/gateway.cpp", True),
            ("core/", True),
            ("README.md", True),
            ("tests/fuzz/run.sh", True),
            ("make test", False),                 # a blank: a command, not a path
            ("ctest -L quic", False),
            ("taln::socket", False),              # no "/" and no extension
            ("Engine::open_stream", False),
            ("/manifest.json", False),            # an HTTP route
            ("~/.tolvane/desktop", False),        # a place at run time
            ("$TOLVANE_DESKTOP_DIR/runtime.json", False),
            ("build/bench/udp/bench_udp", False),  # build output
            ("tests/<folder>/", False),           # a placeholder
            ("https://example.org/a.json", False),
            ("tolvane.dev", False),               # a dot, but no file extension of the list
        ]
        for text, counted in cases:
            with self.subTest(text=text):
                self.assertEqual(guide_paths.is_path(text), counted)

    def test_a_missing_path_fails_with_its_line(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "core", "engine"))
            open(os.path.join(root, "core", "engine", "engine.cpp"), "w").close()
            guide = os.path.join(root, "guide.md")
            with open(guide, "w") as f:
                f.write("The engine is `core/engine/engine.cpp`; its pool lives in `core/engine/pool.cpp`.\n"
                        "Routes such as `/manifest.json` and `SPDLOG_LEVEL` are no paths.\n"
                        "```\n"
                        "`core/engine/diagram_only.cpp`\n"
                        "```\n"
                        "Also `core/gone/` and ``core/engine/engine.cpp``.\n")
            err = io.StringIO()
            with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                status = guide_paths.main(["guide_paths.py", root, guide])
            self.assertEqual(status, 1)
            self.assertEqual(err.getvalue().splitlines(), [
                "guide.md:1: no such path in the repository: core/engine/pool.cpp",
                "guide.md:6: no such path in the repository: core/gone/",
            ])

    def test_a_guide_whose_paths_all_exist_passes(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "quic", "conn"))
            open(os.path.join(root, "quic", "conn", "path.cpp"), "w").close()
            guide = os.path.join(root, "guide.md")
            with open(guide, "w") as f:
                f.write("Paths: `quic/conn/path.cpp`, `quic/`; at run time \"peers.db\".\n")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = guide_paths.main(["guide_paths.py", root, guide])
            self.assertEqual(status, 0)
            self.assertIn("2 paths named", out.getvalue())

    def test_an_unreadable_guide_fails(self):
        with tempfile.TemporaryDirectory() as root, contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(guide_paths.main(["guide_paths.py", root, os.path.join(root, "none.md")]), 1)


if __name__ == "__main__":
    unittest.main()
