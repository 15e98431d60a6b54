"""docs/layout.md, the map of the sources, held against the tree: it names
every source file under src/, and its table of twins holds every operation
of the seam and nothing else."""

import re
import unittest

from harness import SOURCE_DIR

LAYOUT = SOURCE_DIR / "docs" / "layout.md"
SEAM = SOURCE_DIR / "src" / "runtime" / "os" / "os.h"


def names(page, path):
    """Whether `page` names the file at `path`: whole, or by its stem and
    ".*" for a header and its source."""
    whole = r"(?<![\w.-])%s(?![\w-])" % re.escape(path.name)
    pair = r"(?<![\w.-])%s\.\*" % re.escape(path.stem)
    return bool(re.search(whole, page) or re.search(pair, page))


def twin_table_operations(page):
    """The operations in the first column of the table of twins."""
    start = page.index("| `Os` operation |")
    rows = page[start:].split("\n\n", 1)[0].splitlines()[2:]
    return {name for row in rows
            for name in re.findall(r"`(\w+)`", row.split("|")[1])}


def seam_operations():
    """The name of every operation that the seam declares."""
    return set(re.findall(r"\bvirtual\b[^;{]*?(?<!~)\b([A-Z]\w*)\(",
                          SEAM.read_text()))


class Layout(unittest.TestCase):

    def test_every_source_file_is_named(self):
        page = LAYOUT.read_text()
        sources = sorted(path for path in (SOURCE_DIR / "src").rglob("*")
                         if path.is_file())
        self.assertGreater(len(sources), 50)
        unnamed = [str(path.relative_to(SOURCE_DIR)) for path in sources
                   if not names(page, path)]
        self.assertEqual(unnamed, [])

    def test_the_table_of_twins_holds_every_seam_operation(self):
        operations = seam_operations()
        self.assertIn("CheckStartup", operations)
        self.assertIn("RunInterpreter", operations)
        self.assertEqual(twin_table_operations(LAYOUT.read_text()),
                         operations)
