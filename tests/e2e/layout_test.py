"""docs/layout.md, the map of the sources, held against the tree: it names
every source file under src/, and its table of twins holds every operation
of the seam and nothing else. The comments of the sources are held against
it too: every file and every operation of the seam that they name is
there."""

import fnmatch
import pathlib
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


# A comment, a string or a character in C++; the last two are skipped, so
# that what they hold is never taken for a comment.
CODE_TEXT = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\""
                       r"|'(?:\\.|[^'\\\n])+'", re.DOTALL)
# A source file's name, whole or as a pattern: os-posix.cpp, *-win32.cpp.
FILE_NAME = re.compile(r"(?<![\w./-])([\w*-]+\.(?:cpp|h|inc|in))\b")
# The first part of a name in a list that a pattern ends: the "names-" and
# "links-" of "names-, links- and errors-*.cpp".
LISTED_PREFIX = re.compile(r"(?<![\w-])([a-z_]+)-(?=,|\s+and\s)")
SEAM_OPERATION = re.compile(r"\bOs::(\w+)")


def source_files():
    return sorted(path for path in (SOURCE_DIR / "src").rglob("*")
                  if path.is_file())


def comments(path):
    """The comments of the source at `path`, each as one line of text."""
    found = []
    for match in CODE_TEXT.finditer(path.read_text()):
        text = match.group(0)
        if text.startswith("//") or text.startswith("/*"):
            found.append(re.sub(r"\s*\n\s*(?://+|\*)?\s*", " ", text))
    return found


def system_headers():
    """The headers that the sources include from the system."""
    return {pathlib.PurePosixPath(name).name
            for path in source_files()
            for name in re.findall(r"^#include <([^>]+)>", path.read_text(),
                                   re.MULTILINE)}


def names_in_comments():
    """Each file name or pattern, and each operation of the seam, that a
    comment of a source names, with the source."""
    files, operations = [], []
    for path in source_files():
        where = str(path.relative_to(SOURCE_DIR))
        for comment in comments(path):
            files += [(name, where) for name in FILE_NAME.findall(comment)]
            files += [(prefix + "-*", where)
                      for prefix in LISTED_PREFIX.findall(comment)]
            operations += [(name, where)
                           for name in SEAM_OPERATION.findall(comment)]
    return files, operations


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


class Comments(unittest.TestCase):

    def test_every_file_a_comment_names_exists(self):
        files, _ = names_in_comments()
        self.assertIn(("errors-posix.cpp", "src/runtime/os/posix.h"), files)
        existing = {path.name for path in source_files()} | system_headers()
        self.assertIn("unistd.h", existing)
        missing = sorted({(name, where) for name, where in files
                          if not fnmatch.filter(existing, name)})
        self.assertEqual(missing, [])

    def test_every_seam_operation_a_comment_names_exists(self):
        _, operations = names_in_comments()
        self.assertIn(("CreateNew", "src/runtime/files/replace.h"),
                      operations)
        declared = seam_operations()
        missing = sorted({(name, where) for name, where in operations
                          if name not in declared})
        self.assertEqual(missing, [])
