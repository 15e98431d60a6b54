"""The harness as CTest runs it: a class skipped whole is a skipped test, a
class stops at its first failure, and the programs a suite starts get the
signals that the suite itself was started ignoring."""

import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import SKIPPED

HERE = pathlib.Path(__file__).resolve().parent

# Test classes for the runner: their names say how their cases end.
CLASSES = textwrap.dedent("""\
    import unittest

    @unittest.skip("needs a tool that is not here")
    class SkippedWhole(unittest.TestCase):
        def test_one(self):
            pass

        def test_two(self):
            pass

    class SkippedInSetUpClass(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            raise unittest.SkipTest("needs root")

        def test_one(self):
            pass

    class SkippedInPart(unittest.TestCase):
        def test_skipped(self):
            self.skipTest("needs a tool that is not here")

        def test_run(self):
            pass

    class SubtestSkipped(unittest.TestCase):
        def test_one(self):
            for case in range(2):
                with self.subTest(case=case):
                    if case:
                        self.skipTest("this case needs root")

    class FailingTwice(unittest.TestCase):
        def test_a(self):
            self.fail("first")

        def test_b(self):
            self.fail("second")
    """)


class Runner(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="mw_harness_"))
        cls.addClassCleanup(subprocess.run, ["rm", "-rf", cls.dir])
        (cls.dir / "sample_classes.py").write_text(CLASSES)

    def run_class(self, name):
        return subprocess.run(
            [sys.executable, "-m", "harness", "sample_classes." + name],
            cwd=self.dir, capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONPATH=str(HERE),
                     PYTHONDONTWRITEBYTECODE="1"))

    def test_a_class_whose_every_case_skipped_is_skipped_with_why(self):
        for name, reason in (("SkippedWhole", "needs a tool that is not here"),
                             ("SkippedInSetUpClass", "needs root")):
            with self.subTest(name):
                result = self.run_class(name)
                self.assertEqual(result.returncode, SKIPPED, result.stderr)
                self.assertIn("Skipped: %s\n" % reason, result.stderr)

    def test_a_class_that_ran_a_case_passes(self):
        for name in ("SkippedInPart", "SubtestSkipped"):
            with self.subTest(name):
                result = self.run_class(name)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("Skipped:", result.stderr)

    def test_a_class_stops_at_its_first_failure(self):
        result = self.run_class("FailingTwice")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.count("\nFAIL: "), 1, result.stderr)
        self.assertIn("python3 -m unittest -v sample_classes.FailingTwice "
                      "runs every case", result.stderr)


@unittest.skipIf(sys.platform == "win32", "POSIX signals")
class InheritedSignals(unittest.TestCase):
    """Started ignoring a signal (under nohup, or in the background of a
    script), the harness still gives the programs it starts the default:
    each of them is ended by the signal it sends itself."""

    SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)

    # Imports the harness, then starts a shell that sends itself each
    # signal, and prints how each shell ended.
    CHILD = textwrap.dedent("""\
        import subprocess, sys
        import harness
        for number in sys.argv[1:]:
            print(subprocess.run(
                ["sh", "-c", "kill -%s $$; exit 3" % number]).returncode)
        """)

    def test_runs_end_by_the_signals_the_suite_was_started_ignoring(self):
        def ignore_and_block():
            for number in self.SIGNALS:
                signal.signal(number, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, self.SIGNALS)

        for name, start in (("ignored and blocked", ignore_and_block),
                            ("default", None)):
            with self.subTest(name):
                result = subprocess.run(
                    [sys.executable, "-c", self.CHILD,
                     *(str(int(number)) for number in self.SIGNALS)],
                    cwd=HERE, capture_output=True, text=True, timeout=60,
                    preexec_fn=start,
                    env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.stdout.split(),
                                 [str(-number) for number in self.SIGNALS])


if __name__ == "__main__":
    unittest.main()
