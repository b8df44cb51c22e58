"""End-to-end in tmux: Debian's telnet runs in a tmux pane, and
`capture-pane -e` shows the colours on the screen as an xterm-family terminal
has them. Run one with MINIBBS_BIN=path/to/minibbs python3 -m unittest
test_terminal.Terminal.test_NAME (CTest finds each test).
"""

import os
import re
import shutil
import subprocess
import time
import unittest

from bbs import WAIT, Server

ALICE = ("Alice", "alice-pass", "NORMAL", True)
BOB = ("Bob", "bob-pass-1", "NORMAL", True)
TAB, BS, CTRL_A, CTRL_L = "09", "08", "01", "0c"
SGR = re.compile(r"\x1b\[([0-9;]*)m")


def cells(row):
    """(character, foreground) for each character of a captured row;
    foreground None is the terminal's default."""
    out, fg, at = [], None, 0
    for m in SGR.finditer(row + "\x1b[m"):
        out += [(ch, fg) for ch in row[at:m.start()]]
        at = m.end()
        params = [int(p) if p else 0 for p in m.group(1).split(";")] if m.group(1) else [0]
        i = 0
        while i < len(params):
            p = params[i]
            if p == 0 or p == 39:
                fg = None
            elif 30 <= p <= 37 or 90 <= p <= 97:
                fg = p
            elif p == 38 and i + 2 < len(params) and params[i + 1] == 5:
                fg = 30 + params[i + 2] if params[i + 2] < 8 else 82 + params[i + 2]
                i += 2
            i += 1
    return out


class Pane:
    """A tmux pane running telnet to the server, 80 x 24."""

    def __init__(self, test, name, term=None):
        self.test, self.name = test, name
        self.socket = "minibbs-e2e-%d" % os.getpid()
        env = "env TERM=%s " % term if term else ""
        self.tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", name,
                  "%stelnet 127.0.0.1 %d" % (env, test.server.port))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def rows(self):
        return self.tmux("capture-pane", "-p", "-e", "-t", self.name).split("\n")

    def text(self):
        return "\n".join(SGR.sub("", r) for r in self.rows())

    def wait(self, text):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            if text in self.text():
                return
            time.sleep(0.05)
        self.test.fail("never saw %r on the screen:\n%s" % (text, self.text()))

    def keys(self, text):
        self.tmux("send-keys", "-t", self.name, "-l", text)

    def hex(self, *codes):
        self.tmux("send-keys", "-t", self.name, "-H", *codes)

    def line(self, text):
        self.keys(text)
        self.hex("0d")

    def settle(self):
        """Waits until the screen stops changing."""
        last, same = None, 0
        deadline = time.time() + WAIT
        while same < 4 and time.time() < deadline:
            now = self.rows()
            same = same + 1 if now == last else 0
            last = now
            time.sleep(0.05)

    def logon(self, user):
        self.wait("User-ID:")
        self.line(user[0])
        self.wait("Password:")
        self.line(user[1])
        self.wait("Your choice")
        self.line("/ZAPON")
        self.wait("Zapcodes are on for this call.")

    def row_with(self, text):
        for y, row in enumerate(self.rows()):
            if text in SGR.sub("", row):
                return y, cells(row)
        self.test.fail("no row holds %r:\n%s" % (text, self.text()))

    def colour_of(self, text):
        """The foregrounds of the last occurrence of `text` on the screen."""
        for row in reversed(self.rows()):
            c = cells(row)
            s = "".join(ch for ch, _ in c)
            at = s.rfind(text)
            if at >= 0:
                return [fg for _, fg in c[at:at + len(text)]]
        self.test.fail("%r is not on the screen:\n%s" % (text, self.text()))


@unittest.skipUnless(shutil.which("tmux"), "tmux missing (scripts/install-deps.sh test)")
class Terminal(unittest.TestCase):
    def setUp(self):
        self.server = Server((ALICE, BOB))
        self.panes = []
        self.addCleanup(self._stop)

    def _stop(self):
        if self.panes:
            subprocess.run(["tmux", "-L", self.panes[0].socket, "kill-server"], capture_output=True)
        self.assertEqual(self.server.stop(), 0, self.server.log_text())

    def pane(self, user, term=None):
        p = Pane(self, "c%d" % len(self.panes), term)
        self.panes.append(p)
        p.logon(user)
        return p

    def test_three_tabs_then_green_shows_green_at_once(self):
        p = self.pane(ALICE)
        p.hex(TAB, TAB, TAB)
        p.wait("GREEN")
        p.keys("green")
        p.wait("green")
        p.settle()
        self.assertEqual(p.colour_of("green"), [32] * 5)

    def test_after_backspace_over_the_coloured_character_the_next_is_plain(self):
        p = self.pane(ALICE)
        p.keys("ab")
        p.hex(TAB, TAB, TAB)
        p.keys("c")
        p.settle()
        self.assertEqual(p.colour_of("abc"), [None, None, 32])
        p.hex(BS, BS)
        p.keys("d")
        p.wait("ad")
        p.settle()
        self.assertEqual(p.colour_of("ad"), [None, None])

    def test_ctrl_l_leaves_the_retyped_line_at_the_top_after_the_prompt(self):
        p = self.pane(ALICE)
        p.keys("hello")
        p.wait("hello")
        p.hex(CTRL_L)
        p.settle()
        y, row = p.row_with("hello")
        self.assertLessEqual(y, 1, p.text())
        self.assertIn("Your choice: hello", "".join(ch for ch, _ in row))
        self.assertNotIn("Zapcodes are on", p.text())  # the screen was cleared

    def test_a_teleconference_line_during_coloured_typing_is_drawn_plain(self):
        a, b = self.pane(ALICE), self.pane(BOB)
        for p in (a, b):
            p.line("T")
            p.wait("Teleconference:")
        a.hex(TAB, TAB, TAB)
        a.keys("gre")
        a.settle()
        b.line("plain words")
        a.wait("From Bob: plain words")
        a.settle()
        self.assertEqual(a.colour_of("From Bob: plain words"), [None] * 21)
        # The partial line is back after it, in its own colour.
        self.assertEqual(a.colour_of("gre"), [32] * 3)

    def test_the_prompt_comes_back_after_an_abort_and_after_zaplist_in_the_menu(self):
        p = self.pane(ALICE)
        p.line("/GO ZAPMOD")
        p.wait("X to exit):")
        p.keys("abc")
        p.hex(CTRL_A)
        p.wait("Input Aborted!")
        p.settle()
        rows = [r for r in p.text().split("\n") if r.strip()]
        self.assertTrue(rows[-1].endswith("X to exit):"), p.text())
        p.line("/ZAPLIST")
        p.wait("no personal shortcuts")
        p.settle()
        rows = [r for r in p.text().split("\n") if r.strip()]
        self.assertTrue(rows[-1].endswith("X to exit):"), p.text())

    def test_an_ansi_bbs_terminal_type_shows_the_echo_in_the_lines_colour(self):
        p = self.pane(ALICE, term="ansi")
        self.server.wait_log("terminal type ANSI, served as ansi-bbs")  # telnet sends it upper-cased
        p.hex(TAB, TAB, TAB)
        p.wait("GREEN")
        p.keys("green")
        p.wait("green")
        p.settle()
        # tmux restores the colour with the cursor at ESC[u, as an ANSI-BBS
        # terminal would not: the echo still shows the line's colour, which
        # it sets itself.
        self.assertEqual(p.colour_of("green"), [32] * 5)


if __name__ == "__main__":
    unittest.main()
