"""Idle connections against a running server: callers (or scanning bots)
that connect and never type must not hold the lines. With a short
--idle-logon every line comes free on time and a regular caller then logs on."""

import sys
import time
import unittest

from rbbs import WAIT, Caller, DataDir, Server, add_user

LIMIT = 3  # --idle-logon, seconds
SLACK = 2.0  # the loop's own delay, the test's polling, a loaded machine


def report(text):
    print("[figures] " + text, file=sys.stderr)


class IdleLines(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        add_user(self.dir.data, "Ann", "ann-pass-1", "NORMAL")
        self.server = Server(self.dir.data, channels=4,
                             extra=["--idle-logon", str(LIMIT), "--idle", "600"]).start()
        self.callers = []

    def tearDown(self):
        for c in self.callers:
            c.close()
        if self.server.alive():
            self.server.stop()
        self.dir.cleanup()

    def test_connections_that_never_type_free_their_lines_on_time(self):
        lines = self.server.channels
        started = time.monotonic()
        silent = [Caller(self.server) for _ in range(2 * lines)]
        self.callers.extend(silent)
        admitted, busy = [], []
        for s in silent:
            got = s.expect_any(["User-ID: ", "All lines are busy"])
            (admitted if got == "User-ID: " else busy).append(s)
        self.assertEqual(len(admitted), lines)
        self.assertEqual(len(busy), lines)

        # Each admitted caller is warned with a bell, then told and cut off.
        closed_after = []
        for s in admitted:
            s.expect("\a")
            s.expect("closes in")
            s.expect("this line is closed", timeout=LIMIT + WAIT)
            s.expect_closed()
            closed_after.append(time.monotonic() - started)
        self.assertGreaterEqual(min(closed_after), LIMIT - 0.1, "cut before the limit")
        self.assertLessEqual(max(closed_after), LIMIT + SLACK, "lines came free late")
        self.server.wait_log("cut off")

        # The lines are free: a regular caller gets one and logs on.
        ann = Caller(self.server)
        self.callers.append(ann)
        ann.logon("Ann", "ann-pass-1")
        report("%d silent connections on %d lines with --idle-logon %d: %d busy at once, the "
               "admitted closed %.2f..%.2f s after connecting; then a logon went through"
               % (2 * lines, lines, LIMIT, len(busy), min(closed_after), max(closed_after)))

    def test_typing_keeps_a_caller_at_the_prompt_on(self):
        c = Caller(self.server)
        self.callers.append(c)
        c.expect("User-ID: ")
        deadline = time.monotonic() + 2 * LIMIT
        while time.monotonic() < deadline:
            c.send("a")  # a key every second, never a whole line
            c.settle(1.0)
        self.assertFalse(c.closed, "cut off while typing")
        c.send("\b")
        c.expect("this line is closed", timeout=LIMIT + WAIT)
        c.expect_closed()


if __name__ == "__main__":
    unittest.main()
