#!/usr/bin/env python3
"""Checks that every repository path docs/ARCHITECTURE.md names exists.

The rule, kept simple so that later edits keep the guide honest:
  - a candidate is the text between a pair of single backticks on one line, outside fenced code blocks;
  - it counts as a path when it holds no blank and either contains "/" or ends in one of EXTENSIONS;
  - it is skipped when it starts with "/", "~", "$" or "build/" (HTTP routes, places that exist only at
    run time, build output) or contains "<" (a placeholder) or "://" (a URL);
  - a path is relative to the repository's root and must exist there (a file or a folder).

Usage: guide_paths.py [REPO_ROOT] [GUIDE]   (defaults: this script's repository, docs/ARCHITECTURE.md)
Prints each missing path with its line number and exits 1 when there is one.
"""
import os
import re
import sys

EXTENSIONS = (".cpp", ".hpp", ".h", ".md", ".txt", ".sh", ".py", ".mjs", ".js", ".html", ".css", ".json",
              ".cmake", ".supp")
SKIPPED_PREFIXES = ("/", "~", "$", "build/")
SPAN = re.compile(r"(?<!`)`([^`]+)`(?!`)")


def is_path(text):
    if any(c.isspace() for c in text) or not text:
        return False
    if text.startswith(SKIPPED_PREFIXES) or "<" in text or "://" in text:
        return False
    return "/" in text or text.endswith(EXTENSIONS)


def named_paths(lines):
    """(line number, path) for every path the guide names, in order."""
    fenced = False
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        for span in SPAN.findall(line):
            if is_path(span):
                yield number, span


def missing_paths(root, lines):
    return [(n, p) for n, p in named_paths(lines) if not os.path.exists(os.path.join(root, p))]


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    guide = argv[2] if len(argv) > 2 else os.path.join(root, "docs", "ARCHITECTURE.md")
    try:
        with open(guide, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        print(f"cannot read {guide}: {e.strerror}", file=sys.stderr)
        return 1
    missing = missing_paths(root, lines)
    for number, path in missing:
        print(f"{os.path.relpath(guide, root)}:{number}: no such path in the repository: {path}", file=sys.stderr)
    if missing:
        return 1
    count = sum(1 for _ in named_paths(lines))
    print(f"{count} paths named, all present")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
