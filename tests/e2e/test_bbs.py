"""End-to-end tests: minibbs serve with the module, callers on Debian's telnet.

Run one with MINIBBS_BIN=path/to/minibbs python3 -m unittest test_bbs.E2E.test_NAME
(CTest does: each test method is one CTest test, found when ctest starts).
"""

import socket
import unittest

from bbs import WAIT, Caller, Server, ServerTest, run

SYSOP = ("Sysop", "sysop-pass", "SYSOP,NORMAL", True)
ALICE = ("Alice", "alice-pass", "NORMAL", True)
BOB = ("Bob", "bob-pass-1", "NORMAL", True)

UP, DOWN, RIGHT, LEFT = "\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"
SHIFT_TAB = "\x1b[Z"


class E2E(ServerTest):
    def start(self, users=(SYSOP,), channels=4):
        return self.serve(Server(users, channels))

    def caller(self, user=None, cols=80, rows=24):
        c = Caller(self.server, cols, rows)
        self.callers.append(c)
        if user:
            c.logon(user[0], user[1])
        return c

    # ---- logon ----

    def test_new_account_then_logon_with_it(self):
        self.start(users=())
        c = self.caller()
        c.expect("User-ID: ")
        c.line("NEW")
        c.expect("New user-id: ")
        c.line("Carol")
        # The terminal answered the cursor-position request: yes is the default.
        c.expect("ANSI colour (Y/n)? ")
        c.line("")
        c.expect("Choose a password")
        c.line("carol-secret")
        c.expect("Type it again: ")
        self.assertNotIn("carol-secret", c.since())  # typed masked
        c.line("carol-secret")
        c.expect("Welcome, Carol!")
        c.expect("TOP MENU")
        c.line("X")
        c.expect("Goodbye, Carol.")
        c.expect_closed()

        again = self.caller()
        again.logon("carol", "carol-secret", shown="Carol")  # the user-id in any case
        self.assertNotIn("carol-secret", self.server.log_text())

    def test_three_bad_passwords_end_the_call(self):
        self.start()
        c = self.caller()
        for attempt in range(3):
            c.expect("User-ID: ")
            c.line("Sysop")
            c.expect("Password: ")
            c.line("not-it-%d" % attempt)
            c.expect("Wrong user-id or password.")
        c.expect("That was the last attempt")
        c.expect_closed(timeout=30)
        self.server.wait_log("failed logon 3")
        self.assertNotIn("not-it-", self.server.log_text())

    def test_lines_busy(self):
        self.start(channels=1)
        first = self.caller()
        first.expect("User-ID: ")
        second = self.caller()
        second.expect("All lines are busy")
        second.expect_closed()
        first.line("Sysop")  # the first caller is not disturbed
        first.expect("Password: ")

    # ---- keys ----

    def test_ctrl_t_reaches_the_top_menu_once_the_sweep_has_attached(self):
        self.start()
        c = self.caller(SYSOP)
        c.line("W")  # somewhere other than the top menu's first screen
        c.expect("Where")
        c.skip()
        # The sweep attaches the keys within a few seconds of start-up; until
        # then Ctrl-T is a control character the line drops. Probe with Ctrl-R,
        # which only the attached keys answer (a retyped "q").
        for _ in range(40):
            c.send("q\x12")
            c.settle(0.25)
            if "\r\nq" in c.since():
                break
            c.send("\x7f")
            c.skip()
        else:
            self.fail("the keys were never attached")
        c.send("\x7f")
        c.skip()
        c.send("\x14")  # Ctrl-T
        c.expect("TOP MENU")
        c.expect("Your choice")

    def test_default_control_keys_do_what_their_descriptions_say(self):
        self.start()
        c = self.caller(SYSOP)
        c.zap_on()
        for key, shows in [("\x17", "Where"),               # Ctrl-W: who's online
                           ("\x03", "Teleconference"),      # Ctrl-C: chat
                           ("\x14", "TOP MENU"),            # Ctrl-T: top menu
                           ("\x18", "Log off now?"),        # Ctrl-X: exit the system, asked
                           ("\r", "Goodbye, Sysop.")]:      # Enter says yes
            c.send(key)
            c.expect(shows)
        c.expect_closed()

    def test_abort_notice_empties_the_line(self):
        self.start()
        c = self.caller(SYSOP)
        c.zap_on()
        c.send("abc\x01")  # Ctrl-A
        c.expect("Input Aborted!")
        c.line("W")  # the line holds only this
        c.expect("Where")
        self.assertNotIn("no such choice", c.since())

    def test_delete_and_arrow_keys_leave_nothing_in_the_line(self):
        self.start()
        c = self.caller()
        # At the logon prompt (the host's own line editing) ...
        c.expect("User-ID: ")
        c.send("xy\x7f\x7f" + UP + DOWN + RIGHT + LEFT + "Sysop\r")
        c.expect("Password: ")
        c.line("sysop-pass")
        c.expect("Welcome, Sysop!")
        c.expect("Your choice")
        # ... and on a line with the module's keys.
        c.zap_on()
        c.send("zz\x7f\x7f" + UP + LEFT + "w\x08\x7f" + RIGHT + DOWN + "W\r")
        c.expect("Where")
        self.assertNotIn("no such choice", c.since())

    def test_zapcodes_lists_the_control_keys(self):
        self.start()
        c = self.caller(SYSOP)
        c.line("/ZAPCODES")
        c.expect("Zapcodes: control keys")
        c.expect("TOP Menu")
        c.expect("Ctrl-X")
        c.expect("Exit the system")
        c.expect("Your choice")  # the prompt is given again

    # ---- teleconference ----

    def test_tab_colour_in_a_teleconference_line_reaches_another_caller(self):
        self.start(users=(ALICE, BOB))
        alice = self.caller(ALICE)
        bob = self.caller(BOB)
        bob.line("/GO TELE")
        bob.expect("Teleconference")
        alice.line("/GO TELE")
        alice.expect("Teleconference")
        bob.expect("Alice has joined")
        alice.zap_on()
        alice.send("\t" * 5)  # the fifth foreground colour: red
        alice.send("hello\r")
        bob.expect("hello")
        bob.settle()
        y, x = bob.row_with("From Alice: hello")
        start = x + len("From Alice: ")
        self.assertEqual(bob.colours(y, start, 5), [("red", False)] * 5, bob.text())
        self.assertEqual(bob.colours(y, x, 1), [("default", False)])

    # ---- personal shortcuts and forms ----

    def test_personal_shortcut_with_tilde_plays_two_lines(self):
        self.start()
        c = self.caller(SYSOP)
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        c.line("P")
        c.expect("Your personal shortcuts")
        c.settle()
        c.send("/#~/?~")  # Shift-1: who's online, then the help
        c.send("\t" * 10)
        c.settle()
        c.send("\r")  # DONE stands on SAVE
        c.expect("Your changes have been saved.")
        c.line("x")
        c.expect("TOP MENU")
        c.expect("Your choice")
        c.send("!")
        c.expect("Where")
        c.expect("Commands you can type on any line")

    def test_operator_saves_a_control_key_and_another_caller_uses_it_at_once(self):
        self.start(users=(SYSOP, BOB))
        bob = self.caller(BOB)
        bob.zap_on()
        op = self.caller(SYSOP)
        op.line("/GO ZAPMOD")
        op.expect("your choice")
        op.line("S")
        op.expect("Zapcodes control keys")
        op.settle()
        op.send("\t\t")  # from Ctrl-C's description to Ctrl-D's
        op.send("Help\t/?")
        op.send("\t" * 27)  # on to DONE
        op.settle()
        op.send("\r")
        op.expect("Your changes have been saved.")
        bob.send("\x04")  # Ctrl-D
        bob.expect("Commands you can type on any line")

    def test_hanging_up_in_a_form_leaves_nothing_saved_and_the_line_free(self):
        self.start(channels=1)
        c = self.caller(SYSOP)
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        c.line("S")
        c.expect("Zapcodes control keys")
        c.settle()
        c.send("\x7f" * 20 + "Hung up")  # Ctrl-C's description, not saved
        c.settle()
        c.hang_up()
        self.server.wait_log("closed (hung up)")
        again = self.caller(SYSOP)
        again.line("/ZAPCODES")
        again.expect("Chat/Teleconference")
        self.assertNotIn("Hung up", again.since())

    # ---- the caller's screen ----

    def test_forms_open_on_screens_big_enough_and_are_refused_on_smaller(self):
        self.start()
        for cols, rows, fits in [(80, 24, True), (132, 43, True), (60, 20, False)]:
            with self.subTest(window="%dx%d" % (cols, rows)):
                c = self.caller(SYSOP, cols, rows)
                c.line("/GO ZAPMOD")
                c.expect("your choice")
                c.line("P")
                if fits:
                    c.expect("Your personal shortcuts")
                    c.settle()
                    self.assertIn("Your personal shortcuts", c.screen.display[0])
                    y, _ = c.row_with("When done")
                    self.assertLess(y, rows - 1, "the status line stays free")
                    c.send("\x18")  # leave the form
                    c.expect("Nothing was changed.")
                else:
                    # NAWS told the host the window; the module's menu comes back.
                    c.expect("This form needs ")
                    c.expect("; your window is 60x20.")
                    c.expect("your choice")
                c.line("/GO EXIT")
                c.expect("Log off now?")
                c.line("y")
                c.expect_closed()

    def test_a_resize_mid_form_redraws_it_or_ends_it(self):
        self.start()
        c = self.caller(SYSOP)
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        c.line("P")
        c.expect("Your personal shortcuts")
        c.send("kept")
        c.settle()
        c.skip()
        c.resize(100, 30)
        c.expect("\x1b[2J")  # drawn again at the new size, the typing kept
        c.settle()
        self.assertIn("Your personal shortcuts", c.screen.display[0])
        self.assertIn("kept", c.text())
        c.resize(60, 20)
        c.expect("; your window is 60x20.")
        c.expect("your choice")
        self.assertEqual(self.server.log_text().count("logged on"), 1)

    def test_whos_online_longer_than_the_screen_pauses_and_q_stops_it(self):
        self.start(channels=30)
        c = self.caller(SYSOP)
        idle = []
        for _ in range(25):  # callers at the logon prompts: listed, not named
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
            idle.append(s)
            self.addCleanup(s.close)
        self.server.wait_log("INFO line 26: ")  # channel 25, numbered as screens number lines
        c.skip()
        c.line("/#")
        c.expect("-- More --")
        c.settle()
        shown = c.since()
        self.assertIn("Sysop", c.text())
        self.assertIn("telnet", c.text())
        self.assertNotIn("Your choice", shown, "the prompt waits behind the listing")
        self.assertNotIn("\n26 ", shown.replace("\r", ""))
        c.send("q")
        c.expect("Your choice")
        self.assertNotIn("\n26 ", c.since().replace("\r", ""), "Q dropped the rest")
        c.line("/GO EXIT")
        c.expect("Log off now?")
        c.line("y")
        c.expect_closed()

    # ---- the loop ----

    def test_a_caller_who_stops_reading_is_cut_off_and_others_go_on(self):
        server = self.start(users=(SYSOP, BOB))
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(WAIT)
        s.connect(("127.0.0.1", server.port))
        seen = b""
        for prompt, answer in [(b"User-ID: ", b"Bob\r"), (b"Password: ", b"bob-pass-1\r"),
                               (b"Your choice", b"")]:
            while prompt not in seen:
                seen += s.recv(4096)
            seen = b""
            s.sendall(answer)
        # From here on Bob reads nothing and asks for the help text again and again.
        try:
            for _ in range(100):
                s.sendall(b"/?\r" * 400)
                if "output over the bound" in server.log_text():
                    break
        except OSError:
            pass  # the server has closed the connection
        server.wait_log("stopped reading: output over the bound")
        s.close()
        other = self.caller(SYSOP)
        other.line("/#")
        other.expect("Where")
        self.assertNotIn("Bob", other.since())  # Bob's line was hung up

    # ---- the program ----

    def test_deluser_while_the_server_runs(self):
        server = self.start(users=(SYSOP, BOB))
        status, _, err = run(["deluser", "--yes", "--data", server.data, "bob"])
        self.assertEqual(status, 0, err)
        self.assertIn("deleted", err)
        c = self.caller()
        c.expect("User-ID: ")
        c.line("Bob")
        c.expect("Password: ")
        c.line("bob-pass-1")
        c.expect("Wrong user-id or password.")
        status, _, err = run(["deluser", "--yes", "--data", server.data, "Bob"])
        self.assertNotEqual(status, 0)
        self.assertIn("Bob", err)

    def test_shutdown_tells_callers(self):
        server = self.start()
        c = self.caller(SYSOP)
        self.assertEqual(server.stop(), 0)
        c.expect("The system is shutting down.")
        c.expect_closed()
        self.assertIn("shutting down", server.log_text())

    def test_bad_command_lines_exit_with_status_2(self):
        for args, message in [
            (["serve", "--port", "70000"], "--port takes a port number"),
            (["serve", "--bogus"], "unknown option \"--bogus\""),
            (["adduser"], "the user-id is missing"),
            (["frob"], "unknown command \"frob\""),
        ]:
            status, _, err = run(args)
            self.assertEqual(status, 2, args)
            self.assertIn(message, err)
        status, out, _ = run(["serve", "--help"])
        self.assertEqual(status, 0)
        self.assertIn("--channels", out)


if __name__ == "__main__":
    unittest.main()
