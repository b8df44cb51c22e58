"""End-to-end: what callers' screens show around the colour keys, host
events and sessions, over telnet and ssh, on pyte screens.
Run one with MINIBBS_BIN=path/to/minibbs python3 -m unittest test_screens.Screens.test_NAME
(CTest does, one test per entry).
"""

import os
import socket
import tty
import unittest

from bbs import AnsiBbsScreen, Caller, Server, ServerTest, SshCaller, run

ALICE = ("Alice", "alice-pass", "NORMAL", True)
BOB = ("Bob", "bob-pass-1", "NORMAL", True)
CAROL = ("Carol", "carol-pass", "NORMAL", False)  # answered N to colour
SYSOP = ("Sysop", "sysop-pass", "SYSOP,NORMAL", True)
DAVE = ("Dave", "dave-pass-1", "NORMAL", True)
TAB, CTRL_A, CTRL_B, CTRL_R, BS = "\t", "\x01", "\x02", "\x12", "\x08"


class Screens(ServerTest):
    def start(self, users=(ALICE, BOB), ssh=False, args=()):
        return self.serve(Server(users, ssh=ssh, args=args))

    def telnet(self, user=None, **kw):
        c = Caller(self.server, **kw)
        self.callers.append(c)
        if user:
            c.logon(user[0], user[1])
        return c

    def ssh(self, user, **kw):
        c = SshCaller(self.server, user[0], **kw)
        self.callers.append(c)
        c.password(user[1])
        c.expect("Your choice")
        return c

    def cells(self, c, text, last=True):
        """(fg, bg) of each cell of the last (or first) row holding `text`."""
        rows = list(enumerate(c.screen.display))
        for y, line in (reversed(rows) if last else rows):
            x = line.find(text)
            if x >= 0:
                row = c.screen.buffer[y]
                return [(row[x + i].fg, row[x + i].bg) for i in range(len(text))]
        c._fail("no screen row holds %r" % text)

    # ---- colour that leaks into the host's text ----

    def test_the_hosts_text_and_the_abort_notice_start_in_default_colours(self):
        self.start()
        c = self.telnet(ALICE)
        c.zap_on()
        # A blue background, two letters, Enter: the letters blue, the
        # preview's erase behind them and the host's answer not.
        c.send(CTRL_B + CTRL_B)
        c.expect("BLUE")
        c.send("ab\r")
        c.expect("There is no such choice.")
        c.settle()
        y, x = c.row_with("Your choice: ab")
        row = c.screen.buffer[y]
        x += len("Your choice: ")
        self.assertEqual([row[x + i].bg for i in range(8)],
                         ["blue", "blue"] + ["default"] * 6, c.text())
        self.assertEqual(set(self.cells(c, "There is no such choice.")), {("default", "default")})
        # Black, a letter, Ctrl-A: the notice is not black on black.
        c.send(TAB + "x" + CTRL_A)
        c.expect("Input Aborted!")
        c.settle()
        self.assertEqual(self.cells(c, "Your choice: x")[-1][0], "black")
        self.assertEqual(set(self.cells(c, "Input Aborted!")), {("default", "default")})

    def test_ctrl_r_retypes_the_line_in_exactly_its_colours_over_ssh(self):
        self.start(ssh=True)
        c = self.ssh(ALICE)
        c.zap_on()
        c.send("plain " + TAB + TAB)
        c.expect("BLUE")
        c.send("blue")
        c.expect("blue")
        c.send(CTRL_R)
        c.settle()
        retyped = self.cells(c, "plain blue")
        self.assertEqual([fg for fg, _ in retyped], ["default"] * 6 + ["blue"] * 4, c.text())
        c.line("")
        c.expect("There is no such choice.")
        c.settle()
        self.assertEqual(set(self.cells(c, "There is no such choice.")), {("default", "default")})

    def test_an_ansi_bbs_terminal_echoes_in_the_lines_colour(self):
        self.start()
        c = self.telnet(ALICE, term="ansi", screen=AnsiBbsScreen)
        self.server.wait_log("served as ansi-bbs")
        c.zap_on()
        # One Tab is black: its label is gray, the echo is black.
        c.send(TAB)
        c.expect("BLACK")
        c.send("k\r")
        c.expect("There is no such choice.")
        c.settle()
        self.assertEqual(self.cells(c, "Your choice: k")[-1][0], "black", c.text())
        # A colour backspaced away: the next echo is plain again.
        c.send(TAB + TAB + "g" + BS + "p")
        c.settle()
        self.assertEqual(self.cells(c, "Your choice: p")[-1][0], "default", c.text())
    # ---- a session and a setting one can get back ----

    def test_logging_on_again_from_ssh_can_end_the_telnet_session(self):
        self.start(ssh=True)
        old = self.telnet(ALICE)
        new = SshCaller(self.server, ALICE[0])
        self.callers.append(new)
        new.password(ALICE[1])
        new.expect("Alice is already on line 1.")
        new.expect("End that session and log on here (y/N)? ")
        new.line("n")  # no: the other session stays, the logon starts again
        new.expect("User-ID: ")
        new.line("alice")
        new.expect("Password: ")
        new.line(ALICE[1])
        new.expect("(y/N)? ")
        new.line("y")
        old.expect("Alice has logged on again on line 2: this session is ended.")
        old.expect_closed()
        new.expect("Welcome, Alice!")
        new.expect("Your choice")
        self.server.wait_log("took over the session of line 1")
        self.assertIn("session ended: Alice logged on again on line 2", self.server.log_text())

    def test_colour_declined_at_new_comes_back_by_the_caller_and_by_the_operator(self):
        self.start(users=(ALICE, CAROL))
        c = self.telnet(CAROL)
        c.line("/TERM")
        c.expect("served as plain")
        c.line("/COLOR ON")
        c.expect("Colour is on")
        c.expect("Your choice")
        c.settle()
        self.assertEqual(self.cells(c, "Your choice")[0][0], "blue", c.text())
        c.line("/COLOR OFF")
        c.expect("Colour is off")
        self.server.wait_log("colour switched off by the caller")
        # The operator switches it on for the caller who is on.
        status, _, err = run(["users", "set", "--data", self.server.data, "carol", "--ansi", "yes"])
        self.assertEqual(status, 0, err)
        self.server.wait_log("colour switched on by the operator's command")
        c.skip()
        c.line("/TERM")
        c.expect("served as xterm")
        # A set with nothing to set is refused with the usage.
        status, _, err = run(["users", "set", "--data", self.server.data, "carol"])
        self.assertEqual(status, 2)
        self.assertIn("--ansi yes|no", err)

    # ---- the screen after a host event ----

    def test_a_notice_mid_line_gives_back_the_prompt_and_the_line(self):
        self.start(users=(ALICE, SYSOP))
        alice, sysop = self.telnet(ALICE), self.telnet(SYSOP)
        alice.send("hel")
        alice.expect("hel")
        sysop.line("/NOTICE tea is ready")
        alice.expect("*** Notice from Sysop: tea is ready")
        alice.settle()
        y, _ = alice.row_with("*** Notice from Sysop: tea is ready")
        self.assertEqual(alice.screen.display[y + 1].rstrip(), "Your choice: hel", alice.text())
        alice.send("lo\r")  # the line goes on where it was
        alice.expect("There is no such choice.")
        alice.settle()
        alice.row_with("Your choice: hello")

    def open_personal_form(self, c):
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        c.line("P")
        c.expect("Your personal shortcuts")
        c.settle()

    def assert_nothing_after(self, c, goodbye):
        c.expect(goodbye)
        c.expect_closed()
        after = c.since()
        for text in ("Nothing was changed", "your choice", "X to exit"):
            self.assertNotIn(text, after)
        attrs = c.screen.cursor.attrs
        self.assertEqual((attrs.fg, attrs.bg, attrs.reverse, attrs.bold),
                         ("default", "default", False, False), repr(after))
        y, _ = c.row_with(goodbye)
        self.assertGreater(c.screen.cursor.y, y - 1, "the cursor is left inside the form")

    def test_a_form_ended_by_a_lock_shows_nothing_after_the_goodbye(self):
        self.start()
        c = self.telnet(ALICE)
        self.open_personal_form(c)
        # A notice meanwhile goes on the form's status line, not over the form.
        c.skip()
        self.notice(b"tea is ready")
        c.expect("*** Notice from the operator: tea is ready")
        c.settle()
        self.assertNotIn("your choice", c.since())
        c.row_with("Your personal shortcuts")
        status, _, err = run(["users", "lock", "--data", self.server.data, "Alice"])
        self.assertEqual(status, 0, err)
        self.assert_nothing_after(c, "Your account has been locked.")

    def test_a_form_ended_by_the_shutdown_shows_nothing_after_the_goodbye_over_ssh(self):
        self.start(ssh=True)
        c = self.ssh(ALICE)
        self.open_personal_form(c)
        self.assertEqual(self.server.terminate(), 0)
        self.assert_nothing_after(c, "The system is shutting down. Goodbye.")

    # ---- light terminals ----

    BLACK, OWN = b"\x1b]11;#000000\x07\x1b]10;#aaaaaa\x07", b"\x1b]111\x07\x1b]110\x07"

    def log_off(self, c):
        c.line("/GO EXIT")
        c.expect("Log off now?")
        c.line("y")
        c.expect_closed()

    def test_the_terminals_own_colours_change_only_at_the_callers_asking(self):
        self.start(users=(ALICE, BOB, CAROL))
        # Nobody's colours are touched unasked.
        plain_call = self.telnet(ALICE)
        self.log_off(plain_call)
        self.assertNotIn(b"\x1b]", bytes(plain_call.raw))
        # Asked for, the black screen comes, and goes before the last words.
        dark = self.telnet(ALICE)
        dark.line("/COLOR DARK")
        dark.expect("Your screen is black for this call")
        self.log_off(dark)
        raw = bytes(dark.raw)
        self.assertLess(raw.find(b"Welcome, Alice!"), raw.find(self.BLACK))
        self.assertLess(raw.find(self.BLACK), raw.find(self.OWN))
        self.assertEqual(raw.count(self.OWN), 1)
        # Refused where it could not be put back, or is not the terminal's.
        for user, term, why in ((BOB, "screen", "cannot be given its own colours back"),
                                (BOB, "rxvt-unicode", "cannot be given its own colours back"),
                                (BOB, "ansi", "ANSI-BBS terminal's screen is black already"),
                                (CAROL, "xterm", "you are served plain text")):
            c = self.telnet(user, term=term)
            c.line("/COLOR DARK")
            c.expect("No black screen: ")
            c.expect(why)
            self.log_off(c)
            self.assertNotIn(b"\x1b]1", bytes(c.raw), term)
        # The shutdown gives the colours back before its goodbye.
        dark = self.telnet(BOB)
        dark.line("/COLOR DARK")
        dark.expect("Your screen is black")
        self.assertEqual(self.server.terminate(), 0)
        dark.expect("The system is shutting down. Goodbye.")
        raw = bytes(dark.raw)
        self.assertLess(raw.find(self.BLACK), raw.find(self.OWN))
        self.assertLess(raw.find(self.OWN), raw.find(b"The system is shutting down"))

    def raw_telnet_logon(self, user):
        """A telnet client that refuses every option, the terminal type
        included, logs on; returns its socket and the data it got."""
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=15)
        data = bytearray()

        def until(text):
            while text not in data:
                chunk = s.recv(4096)
                if not chunk:
                    self.fail("closed before %r: %r" % (text, bytes(data)))
                i = 0
                while i < len(chunk):  # WILL/DO get DONT/WONT; other commands are skipped
                    if chunk[i] == 255 and i + 2 < len(chunk) and chunk[i + 1] in (251, 253):
                        s.sendall(bytes([255, 254 if chunk[i + 1] == 251 else 252, chunk[i + 2]]))
                        i += 3
                    elif chunk[i] == 255 and i + 1 < len(chunk):
                        i += 3 if chunk[i + 1] in (252, 254) else 2
                    else:
                        data.append(chunk[i])
                        i += 1
        until(b"User-ID: ")
        s.sendall(user[0].encode() + b"\r\n")
        until(b"Password: ")
        s.sendall(user[1].encode() + b"\r\n")
        until(b"Your choice")
        return s, data, until

    def test_callers_whose_terminal_names_no_type_or_dumb_get_no_escape_byte(self):
        self.serve(Server((ALICE, BOB, CAROL, SYSOP, DAVE), ssh=True, channels=5))
        sysop = self.telnet(SYSOP)
        # Through the greeting, the menu, help, a notice, the goodbye: colour
        # accounts on terminals of no type or a dumb one, and an account
        # with colour off on xterm.
        callers = [("telnet without TERM", self.telnet(ALICE, term=None)),
                   ("ssh TERM=dumb", self.ssh(BOB, term="dumb")),
                   ("colour off", self.telnet(CAROL))]
        s, data, until = self.raw_telnet_logon(DAVE)
        for _, c in callers:
            c.line("/?")
            c.expect("this help")
        s.sendall(b"/TERM\r\n")
        until(b"served as plain")
        sysop.line("/NOTICE tea is ready")
        for _, c in callers:
            c.expect("tea is ready")
            self.log_off(c)
        until(b"tea is ready")
        s.sendall(b"/GO EXIT\r\ny\r\n")
        until(b"Goodbye")
        s.close()
        for what, c in callers + [("telnet refusing TERMINAL-TYPE", None)]:
            raw = bytes(c.raw) if c else bytes(data)
            self.assertNotIn(b"\x1b", raw, what)
        # Without a pty an ssh client names no terminal either.
        c = SshCaller(self.server, ALICE[0], pty=False)
        self.callers.append(c)
        c.password(ALICE[1])
        c.expect("Your choice")
        tty.setraw(c.child.child_fd)  # Enter reaches ssh as CR, as in a pty of the server's
        c.line("/GO EXIT")
        c.line("y")
        c.expect_closed()
        self.assertNotIn(b"\x1b", bytes(c.raw[c.raw.find(b"Welcome"):]))

    # ---- two screen faults ----

    def test_backspace_over_a_background_colour_leaves_no_coloured_cell(self):
        self.start()
        c = self.telnet(ALICE)
        c.zap_on()
        c.send("ab" + CTRL_B + CTRL_B)
        c.expect("BLUE")
        c.send("cdef")
        c.expect("f")
        c.send(BS * 4)
        c.settle()
        y, x = c.row_with("Your choice: ab")
        row = c.screen.buffer[y]
        self.assertEqual([row[i].bg for i in range(80)], ["default"] * 80, c.text())
        c.send("g")  # the line's colour is still the line's
        c.settle()
        self.assertEqual(c.screen.buffer[y][x + len("Your choice: ab")].bg, "blue", c.text())

    def test_a_notice_over_a_wrapped_line_clears_every_row_of_it(self):
        self.start(users=(ALICE, SYSOP))
        alice, sysop = self.telnet(ALICE, cols=40), self.telnet(SYSOP)
        # "Your choice: " and 70 letters take three rows; with 67 the line
        # fills two rows exactly and the cursor waits in the last column.
        for n, length in enumerate((70, 67)):
            with self.subTest(length=length):
                typed = "".join(chr(ord("a") + i % 26) for i in range(length))
                alice.send(typed)
                alice.expect(typed[-5:])
                alice.settle()
                before = alice.screen.display
                top = max(y for y, r in enumerate(before) if r.startswith("Your choice: abc"))
                sysop.line("/NOTICE tea %d" % n)
                alice.expect("tea %d" % n)
                alice.settle()
                rows = alice.screen.display
                y, _ = alice.row_with("*** Notice from Sysop: tea %d" % n)
                # Right above the notice is what was above the line: nothing
                # of the line is left there; below it, the line once.
                self.assertEqual(rows[y - 1], before[top - 1], alice.text())
                self.assertEqual("".join(r.rstrip() for r in rows[y + 1:]), "Your choice: " + typed, alice.text())
                alice.send("\r")
                alice.expect("There is no such choice.")
                alice.expect("Your choice")
                alice.settle()

    # ---- CP437 on UTF-8 terminals ----

    def notice(self, text):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(15)
            s.connect(os.path.join(self.server.data, "minibbs.sock"))
            s.sendall(b"notice " + text + b"\n")
            while s.recv(4096):
                pass

    def test_cp437_art_reaches_xterm_as_unicode_and_ansi_bbs_as_bytes(self):
        self.start(ssh=True)
        art = b"\xc9\xcd\xbb \xb0\xb1\xb2\xdb caf\x82"
        drawn = art.decode("cp437")
        xterm = self.ssh(ALICE)  # OpenSSH in a pty: TERM is xterm-family
        ansi = self.telnet(BOB, term="ansi", screen=AnsiBbsScreen)
        self.notice(art)
        xterm.expect(drawn.encode("utf-8"))
        xterm.settle()
        xterm.row_with(drawn)
        ansi.expect(art)
        # The caller asks for the bytes for this call, and gets them.
        xterm.line("/TERM CP437")
        xterm.expect("Characters: cp437")
        xterm.skip()
        self.notice(art)
        xterm.expect(art)
        self.assertNotIn(drawn.encode("utf-8"), bytes(xterm.raw[xterm.pos - len(art) - 60:]))


if __name__ == "__main__":
    unittest.main()
