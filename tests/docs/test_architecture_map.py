"""docs/architecture.md's map ("Where things are") against the source tree:
every .h and .cpp file under minibbs/ must be named in it, and every source
file it names must exist.

The map has one "###" part per room; the room's folder is the first
backticked name in its heading (`minibbs/net/`). In each table row the last
cell names files: a bare name is in the room's folder, a name with a '/' is
from the top of the tree."""

import os
import re
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MAP = os.path.join("docs", "architecture.md")
SOURCE = re.compile(r"\.(h|cpp)$")


def named_files(text):
    """The source files the map names, as paths from the top of the tree."""
    section = re.search(r"^## Where things are\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        raise AssertionError(MAP + ' has no "## Where things are" section')
    named, room = set(), ""
    for line in section.group(1).splitlines():
        if line.startswith("### "):
            folders = re.findall(r"`([^`]+/)`", line)
            room = folders[0] if folders else ""
        elif line.startswith("|") and not re.match(r"^\|[-| ]+\|$", line):
            cells = line.strip().strip("|").split("|")
            for name in re.findall(r"`([^`]+)`", cells[-1]):
                if SOURCE.search(name):
                    named.add(name if "/" in name else room + name)
    return named


def sources_under(root, folder="minibbs"):
    found = set()
    for directory, _, files in os.walk(os.path.join(root, folder)):
        for f in files:
            if SOURCE.search(f):
                found.add(os.path.relpath(os.path.join(directory, f), root))
    return found


def map_problems(root):
    with open(os.path.join(root, MAP), encoding="utf-8") as f:
        named = named_files(f.read())
    problems = [p + " is not on the map in " + MAP for p in sorted(sources_under(root) - named)]
    problems += [MAP + " names " + p + ", which does not exist"
                 for p in sorted(n for n in named if not os.path.isfile(os.path.join(root, n)))]
    return problems


class ArchitectureMap(unittest.TestCase):
    def test_every_source_file_under_minibbs_is_on_the_map(self):
        problems = map_problems(ROOT)
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def test_a_missing_file_and_a_stale_name_are_both_reported_by_name(self):
        # A small tree: the check must see through rooms, bare and full names.
        with tempfile.TemporaryDirectory() as root:
            for path in ("minibbs/host.cpp", "minibbs/net/server.cpp", "minibbs/net/server.h",
                         "minibbs/net/new_part.cpp"):
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                open(os.path.join(root, path), "w").close()
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, MAP), "w", encoding="utf-8") as f:
                f.write("# A\n\n## Where things are\n\n### Host: `minibbs/`\n\n| Part | Files |\n|---|---|\n"
                        "| Host, `not_a_file.cpp` in the text | `host.cpp` |\n\n"
                        "### Loop: `minibbs/net/`\n\n| Part | Files |\n|---|---|\n"
                        "| Loop | `server.cpp`, `minibbs/net/server.h`, `gone.cpp` |\n\n## Next\n")
            self.assertEqual(map_problems(root), [
                "minibbs/net/new_part.cpp is not on the map in docs/architecture.md",
                "docs/architecture.md names minibbs/net/gone.cpp, which does not exist",
            ])


if __name__ == "__main__":
    unittest.main()
