"""The settings file every command reads (--config FILE, $MINIBBS_CONFIG, the
system file), the command line over it, the refusal to make a data directory
by mistake, and the one version the program, its log and its package say."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from rbbs import WAIT, DataDir, Server, add_user, free_port, run  # noqa: E402

BUILD = os.environ.get("MINIBBS_BUILD_DIR", "")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def with_env(**env):
    """run()'s environment for one command: os.environ with `env` over it."""
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    return saved


def restore_env(saved):
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


class SettingsFile(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        self.data = self.dir.data
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            if s.alive():
                s.stop()
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_every_command_takes_the_file_and_the_command_line_wins(self):
        add_user(self.data, "Bob", "bob-pass-1")
        port = free_port()
        conf = self.write("minibbs.conf", "# the service's settings\n\n"
                          "data = %s\nport = %d\nssh-port = 0\nweb-port = 0\n"
                          "channels = 3\nidle-exempt-operators = yes\n" % (self.data, port))
        # --config, then the variable: users finds the data directory there.
        status, out, err = run(["users", "list", "--config", conf])
        self.assertEqual((status, out.split()), (0, ["Bob", "NORMAL"]), err)
        saved = with_env(MINIBBS_CONFIG=conf)
        try:
            status, out, err = run(["users", "list"])
            self.assertEqual((status, out.split()), (0, ["Bob", "NORMAL"]), err)
            # serve from the file alone: its port, its lines; then who reaches it.
            server = Server(self.data)
            server.proc = subprocess.Popen([os.environ["MINIBBS_BIN"], "serve"], stderr=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL)
            server.port = port
            self.servers.append(server)
            self.assertTrue(server._wait_listening(), server.log_text())
            self.assertIn("listening on telnet 127.0.0.1:%d with 3 lines" % port, server.log_text())
            status, out, err = run(["who"])
            self.assertEqual(status, 0, err)
            self.assertIn("(nobody is on)", out)
            self.assertEqual(server.stop(), 0)
            # The command line over the file: another directory, named as the one given.
            other = os.path.join(self.dir.root, "other")
            status, _, err = run(["users", "list", "--data", other])
            self.assertEqual(status, 1)
            self.assertIn(other + ": no such directory; --data names it", err)
        finally:
            restore_env(saved)
        # Set but empty, the variable means no file: the built-in ./var.
        saved = with_env(MINIBBS_CONFIG="")
        try:
            p = subprocess.run([os.environ["MINIBBS_BIN"], "users", "list"], cwd=self.dir.root,
                               capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout.split(), ["Bob", "NORMAL"])
        finally:
            restore_env(saved)

    def test_a_list_setting_is_replaced_by_the_command_line_not_added_to(self):
        add_user(self.data, "Bob", "bob-pass-1")
        conf = self.write("c.conf", "data = %s\nweb-origin = https://file.example\n" % self.data)
        server = Server(self.data, extra=["--config", conf, "--web-origin", "https://line.example"])
        self.servers.append(server)
        server.start_serving(server.extra, web=True)
        for origin, allowed in (("https://line.example", True), ("https://file.example", False)):
            with self.subTest(origin=origin):
                import socket
                with socket.create_connection(("127.0.0.1", server.web_port), timeout=WAIT) as s:
                    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: %s\r\n\r\n"
                               % origin).encode())
                    answer = s.recv(4096).decode("latin-1")
                self.assertEqual(answer.startswith("HTTP/1.1 101"), allowed, answer)

    def test_a_bad_file_is_refused_naming_the_file_and_line(self):
        cases = [
            ("unknown name", "data = x\nprot = 23\n", ':2: unknown setting "prot"'),
            ("a value out of range", "\n# c\nssh-port = 70000\n",
             ":3: ssh-port takes a port number from 1 to 65535, or 0 for none, not \"70000\""),
            ("no equals sign", "port 23\n", ":1: not a setting: write name = value"),
            ("a flag's value", "idle-exempt-operators = on\n",
             ':1: idle-exempt-operators takes yes or no, not "on"'),
            ("an option serve does not take", "keys = SYSOP\n", ':1: unknown setting "keys"'),
            ("an empty value", "bind =\n", ':1: bind needs an address, not ""'),
            ("a control character", "bind = 1.2.3.4\x1b[2J\n", ":1: the line holds a character"),
        ]
        for description, text, words in cases:
            with self.subTest(description):
                conf = self.write("bad.conf", text)
                for args in (["users", "list"], ["serve"], ["backup", "/nowhere"]):
                    status, _, err = run(args + ["--config", conf])
                    self.assertEqual(status, 2, err)
                    self.assertIn(conf + words, err)
                self.assertFalse(os.path.exists(self.data))
        status, _, err = run(["users", "list", "--config", os.path.join(self.dir.root, "none.conf")])
        self.assertEqual(status, 2)
        self.assertIn("none.conf: cannot read the settings file (No such file or directory)", err)
        # --help needs no settings: given even with a bad file.
        status, out, _ = run(["users", "--help", "--config", conf])
        self.assertEqual(status, 0)
        self.assertIn("usage: minibbs users", out)

    def test_adduser_and_deluser_make_no_data_directory_by_mistake(self):
        typo = os.path.join(self.dir.root, "vra")
        status, _, err = run(["adduser", "--data", typo, "Bob", "--password-stdin"], input_text="bob-pass-1\n")
        self.assertEqual(status, 1)
        self.assertIn(typo + ": no such directory; --data names it; --create makes a new one there", err)
        self.assertNotIn("created", err)
        os.makedirs(typo)
        status, _, err = run(["adduser", "--data", typo, "Bob", "--password-stdin"], input_text="bob-pass-1\n")
        self.assertEqual(status, 1)
        self.assertIn(typo + " holds no data directory (no accounts.db)", err)
        status, _, err = run(["deluser", "--data", typo, "Bob"])
        self.assertEqual(status, 1)
        self.assertIn("holds no data directory", err)
        self.assertEqual(os.listdir(typo), [])
        # Told to, it makes one, and the account is there to log on with.
        status, _, err = run(["adduser", "--create", "--data", typo, "Bob", "--password-stdin"],
                             input_text="bob-pass-1\n")
        self.assertEqual(status, 0, err)
        self.assertEqual(run(["users", "list", "--data", typo])[1].split(), ["Bob", "NORMAL"])

    def test_serve_checks_its_listeners_before_making_anything(self):
        port = free_port()
        cases = [(["--bind", "localhost"], 'cannot use bind address "localhost"'),
                 (["--bind", "0.0.0.0", "--ssh-port", str(port)],
                  "telnet and ssh are both given port %d: each needs a port of its own" % port),
                 (["--web-port", str(port), "--ssh-port", "0"],
                  "telnet and web are both given port %d" % port)]
        for args, words in cases:
            with self.subTest(args=args):
                status, _, err = run(["serve", "--data", self.data, "--port", str(port)] + args, timeout=WAIT)
                self.assertEqual(status, 1, err)
                self.assertIn(words, err)
                self.assertFalse(os.path.exists(self.data), "the data directory was made")


class OneVersion(unittest.TestCase):
    def cache(self, name):
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            m = re.search(r"(?m)^%s:\w+=(.*)$" % name, f.read())
        return m.group(1) if m else None

    def test_the_program_its_log_and_its_package_say_the_configured_version(self):
        self.assertTrue(BUILD, "MINIBBS_BUILD_DIR is not set")
        version = self.cache("MINIBBS_VERSION")
        self.assertTrue(version)
        status, out, _ = run(["--version"])
        self.assertEqual(out.strip(), "minibbs " + version)
        with open(os.path.join(BUILD, "CPackConfig.cmake")) as f:
            self.assertIn('set(CPACK_PACKAGE_VERSION "%s")' % version, f.read())
        with tempfile.TemporaryDirectory() as root:
            status, _, err = run(["serve", "--data", os.path.join(root, "var"), "--port", str(free_port()),
                                  "--bind", "no-such-address"], timeout=WAIT)
            # after the time: date, clock and zone
            self.assertEqual(err.splitlines()[0].split(" ", 3)[3],
                             "INFO: minibbs %s starting on the data directory %s/var" % (version, root))

    def test_a_package_version_given_apart_from_the_program_is_refused(self):
        self.assertTrue(BUILD, "MINIBBS_BUILD_DIR is not set")
        # cpack -R would relabel the built program's package.
        p = subprocess.run(["cpack", "-R", "9.9.9", "-G", "DEB", "--config", "CPackConfig.cmake"], cwd=BUILD,
                           capture_output=True, text=True, timeout=120)
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertIn("the package version 9.9.9 is not the version the program was built as",
                      " ".join((p.stdout + p.stderr).split()))
        self.assertFalse([f for f in os.listdir(BUILD) if "9.9.9" in f])
        # So would a CPACK_PACKAGE_VERSION of its own at configure time.
        with tempfile.TemporaryDirectory() as tree:
            p = subprocess.run(["cmake", "-S", SOURCE, "-B", tree, "-DCPACK_PACKAGE_VERSION=9.9.9"],
                               capture_output=True, text=True, timeout=120)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn("give -DMINIBBS_VERSION=9.9.9 instead", " ".join(p.stderr.split()))


if __name__ == "__main__":
    unittest.main()
