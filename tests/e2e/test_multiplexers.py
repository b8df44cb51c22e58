"""End-to-end through GNU screen and tmux: each runs on a pty of the test's
own, as in a window terminal, with Debian's telnet to the server inside it;
what the multiplexer passes on to that outer terminal is read on the pty's
master side. Run one with MINIBBS_BIN=path/to/minibbs python3 -m unittest
test_multiplexers.Multiplexers.test_NAME (CTest finds each test).
"""

import os
import re
import shutil
import signal
import time
import unittest

import pexpect

from bbs import WAIT, Server, environment

ALICE = ("Alice", "alice-pass", "NORMAL", True)
BOB = ("Bob", "bob-pass-1", "NORMAL", True)
# OSC 10 / 11 with a colour (not the "?" query tmux sends to learn the
# outer terminal's), OSC 110 / 111, and OSC 4 / 104 (the palette): what
# would change the outer terminal's own colours.
COLOUR_CHANGE = re.compile(rb"\x1b\](?:1[01];(?!\?)|11[01]|4;(?!\d+;\?)|104)")


class Outer:
    """A multiplexer on a pty of ours (80 x 24, TERM=xterm), a caller's
    telnet inside; `raw` is everything it sent to the outer terminal."""

    def __init__(self, test, argv):
        self.test = test
        self.child = pexpect.spawn(argv[0], argv[1:], dimensions=(24, 80), env=environment("xterm"))
        self.raw = bytearray()
        self.pos = 0

    def pump(self, timeout):
        try:
            self.raw += self.child.read_nonblocking(65536, timeout=timeout)
        except pexpect.TIMEOUT:
            pass
        except pexpect.EOF:
            time.sleep(timeout)

    def expect(self, text):
        needle = text.encode()
        deadline = time.monotonic() + WAIT
        while self.raw.find(needle, self.pos) < 0:
            if time.monotonic() >= deadline:
                self.test.fail("never saw %r; got %r" % (text, bytes(self.raw[self.pos:])[-800:]))
            self.pump(0.1)
        self.pos = self.raw.find(needle, self.pos) + len(needle)

    def settle(self):
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            self.pump(0.1)

    def line(self, text):
        self.child.send(text + "\r")

    def close(self):
        if self.child.isalive():
            self.child.close(force=True)


class Multiplexers(unittest.TestCase):
    def callers(self, server, n):
        socket = "minibbs-mux-%d-%d" % (os.getpid(), n)
        telnet = "telnet 127.0.0.1 %d" % server.port
        screen = Outer(self, ["screen", "-q", "-c", "/dev/null", "sh", "-c", telnet])
        tmux = Outer(self, ["tmux", "-L", socket, "-f", "/dev/null", "new-session", telnet])
        self.addCleanup(lambda: shutil.which("tmux") and os.system("tmux -L %s kill-server 2>/dev/null" % socket))
        self.addCleanup(screen.close)
        self.addCleanup(tmux.close)
        return {"screen": screen, "tmux": tmux}

    def test_the_outer_terminals_colours_are_left_alone_however_the_call_ends(self):
        for n, ending in enumerate(("log off", "shutdown", "kill -9")):
            with self.subTest(ending=ending):
                server = Server((ALICE, BOB))
                self.addCleanup(shutil.rmtree, server.dir, True)
                self.addCleanup(lambda s=server: s.proc.poll() is None and s.proc.kill())
                muxes = self.callers(server, n)
                for mux, user in zip(muxes.values(), (ALICE, BOB)):
                    mux.expect("User-ID: ")
                    mux.line(user[0])
                    mux.expect("Password: ")
                    mux.line(user[1])
                    mux.expect("Welcome")
                    mux.expect("Your choice")
                mux = muxes["screen"]  # names itself "screen" inside: no black screen to ask for
                mux.line("/COLOR DARK")
                mux.expect("No black screen")
                mux.expect("Your choice")
                server.wait_log("Bob: logged on")
                if ending == "log off":
                    for mux in muxes.values():
                        mux.line("/GO EXIT")
                        mux.expect("Log off now?")
                        mux.line("y")
                        mux.expect("Goodbye")
                elif ending == "shutdown":
                    self.assertEqual(server.terminate(), 0)
                    for mux in muxes.values():
                        mux.expect("shutting down")
                else:
                    server.proc.send_signal(signal.SIGKILL)
                    server.proc.wait(timeout=WAIT)
                for name, mux in muxes.items():
                    mux.settle()
                    changes = COLOUR_CHANGE.findall(bytes(mux.raw))
                    self.assertEqual(changes, [], "%s passed on %r" % (name, changes))
                    mux.close()


if __name__ == "__main__":
    unittest.main()
