"""Real ssh clients against the ssh port: Debian's OpenSSH client limited to
one algorithm at a time, the legacy option, ssh-audit's verdict set against
the manual's table of algorithms, and callers whose input ends early (a
pipe into `ssh -tt`, a telnet client that shuts its side) still getting
every last word.

Run one with MINIBBS_BIN=path/to/minibbs python3 -m unittest test_ssh_clients.Algorithms.test_NAME
"""

import os
import re
import socket
import stat
import subprocess
import time
import unittest

from bbs import WAIT, Server, ServerTest

ANN = ("Ann", "ann-pass-1", "NORMAL", True)
MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "operator.md")

# One 2048-bit safe prime with generator 2, as ssh-keygen -M writes moduli
# (made with openssl dhparam 2048).
MODULI_2048 = (
    "20270103000000 2 6 100 2047 2 "
    "F3FCCE7C0955A32733982A4905752579A39E5851360E82A64242C6CBD07F73548B727E355C7269565628F580B173EFEF"
    "10A2D9B9E7FB5AEA8D78F85D43A17AB1D2468321DC9DE9CC9C69BD82B01BF9E3C5CC22344B92E3ECFF5A0B9A3FCBA7F1"
    "542EB3CD6E6B15D4F3398BE7A93E0725A262EE8781AE56477C75AA4A3265180CD4C416A89761169F36F391A3397A8A78"
    "F637855B459C8FBD23BC96BE3C840A604026C68F2A78070731C94B909D2656B8F02B072FEA6590647FBD8E77DC0016E3"
    "07736D09CA3E586859F76D25F675E3AD26EC713CC9965FE61DC48FF3F3AAA4D6C1509574E8C501288B1F9772CC5A1B14"
    "B8676DAE296EE5DE0C73C6EB31413E5F"
)


def host_keys_pinned(server):
    """A known_hosts file with every host key of the server, as a client
    that has met each of them has it; the client then refuses any other."""
    path = os.path.join(server.dir, "known_hosts_all")
    with open(path, "w") as f:
        for kind in ("ed25519", "ecdsa", "rsa"):
            key_file = os.path.join(server.data, "ssh_host_%s_key" % kind)
            if not os.path.exists(key_file):
                continue  # a client refused that key type fails the tests that need it
            public = subprocess.run(["ssh-keygen", "-y", "-f", key_file],
                                    capture_output=True, text=True, check=True).stdout.strip()
            f.write("[127.0.0.1]:%d %s\n" % (server.ssh_port, public))
    return path


def openssh(server, options=(), typed=b"X\r", verbose=False):
    """Debian's OpenSSH client as a script runs it: `ssh -tt` with standard
    input from a pipe holding `typed`, which then ends; the password from an
    askpass helper. Returns (status, output, stderr)."""
    askpass = os.path.join(server.dir, "askpass")
    if not os.path.exists(askpass):
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\necho '%s'\n" % ANN[1])
        os.chmod(askpass, stat.S_IRWXU)
    env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    args = ["ssh", "-F", "/dev/null", "-tt", "-p", str(server.ssh_port),
            "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + server.known_hosts_all,
            "-o", "PubkeyAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
            "-o", "ConnectTimeout=10"] + (["-vv"] if verbose else [])
    for option in options:
        args += ["-o", option]
    p = subprocess.run(args + [ANN[0] + "@127.0.0.1"], input=typed, env=env, capture_output=True,
                       timeout=3 * WAIT)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def manual_algorithms():
    """The manual's table of ssh algorithms: {row: (default, with --ssh-legacy)},
    each a list of the names in backquotes; a row by its name before any
    remark in brackets."""
    with open(MANUAL) as f:
        text = f.read()
    table = text.split("<!-- ssh algorithms -->")[1].split("<!-- end of ssh algorithms -->")[0]
    rows = {}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and "`" in line:
            rows[cells[0].split(" (")[0]] = tuple(re.findall(r"`([^`]+)`", c) for c in cells[1:])
    return rows


def audit(server):
    """ssh-audit's report: {kind: [names]} in the order offered, the names
    it fails, and its compression line."""
    p = subprocess.run(["ssh-audit", "-n", "-t", "2", "-p", str(server.ssh_port), "127.0.0.1"],
                       capture_output=True, text=True, timeout=120)
    offered, failed = {}, []
    for line in p.stdout.splitlines():
        m = re.match(r"\((kex|key|enc|mac)\) (\S+)", line)
        if m:
            offered.setdefault(m.group(1), []).append(m.group(2))
            if "[fail]" in line:
                failed.append(m.group(2))
    compression = re.search(r"\(gen\) compression: (.*)", p.stdout)
    return offered, failed, compression.group(1) if compression else p.stdout + p.stderr


class Algorithms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = {}
        for name, args in (("default", ()), ("legacy", ("--ssh-legacy",))):
            s = Server((ANN,), channels=8, args=args, ssh=True)
            s.known_hosts_all = host_keys_pinned(s)
            cls.servers[name] = s

    @classmethod
    def tearDownClass(cls):
        stopped = {name: s.stop() for name, s in cls.servers.items()}
        if any(stopped.values()):
            raise AssertionError("a server did not stop cleanly: %s" % stopped)

    def logs_on(self, server, options, what):
        status, out, err = openssh(server, options)
        self.assertEqual(status, 0, "%s: %s" % (what, err))
        self.assertIn("Goodbye, Ann.", out, what)

    def test_a_client_limited_to_any_one_default_algorithm_logs_on(self):
        rows = manual_algorithms()
        cases = ([("KexAlgorithms=" + a,) for a in rows["key exchange"][0]] +
                 [("HostKeyAlgorithms=" + a,) for a in rows["host key"][0]] +
                 [("Ciphers=" + a,) for a in rows["ciphers"][0]] +
                 # A MAC is used only with a cipher that has none of its own.
                 [("Ciphers=aes128-ctr", "MACs=" + a) for a in rows["MACs"][0]])
        self.assertEqual(len(cases), 9 + 4 + 6 + 4)  # the table read as written
        for options in cases:
            with self.subTest(options[-1]):
                self.logs_on(self.servers["default"], options, options[-1])
        # A default client still gets what it got before the lists grew (the
        # keystroke cost rests on it), with the legacy option too.
        for name, server in self.servers.items():
            status, out, err = openssh(server, verbose=True)
            self.assertEqual(status, 0, err)
            for words in ("kex: algorithm: curve25519-sha256", "kex: host key algorithm: ssh-ed25519",
                          "server->client cipher: chacha20-poly1305@openssh.com MAC: <implicit> compression: none"):
                self.assertIn(words, err, name)

    def test_algorithms_outside_the_default_set_are_refused(self):
        old_client = ("HostKeyAlgorithms=ssh-rsa", "KexAlgorithms=diffie-hellman-group14-sha1",
                      "Ciphers=aes128-cbc", "MACs=hmac-sha1")
        cases = [("KexAlgorithms=diffie-hellman-group14-sha1",), ("KexAlgorithms=diffie-hellman-group1-sha1",),
                 ("KexAlgorithms=diffie-hellman-group-exchange-sha1",), ("HostKeyAlgorithms=ssh-rsa",),
                 ("HostKeyAlgorithms=ssh-dss",), ("HostKeyAlgorithms=ecdsa-sha2-nistp384",),
                 ("Ciphers=aes128-cbc",), ("Ciphers=aes256-cbc",), ("Ciphers=3des-cbc",),
                 ("Ciphers=aes128-ctr", "MACs=hmac-sha1"), ("Ciphers=aes128-ctr", "MACs=hmac-md5"),
                 old_client]
        server = self.servers["default"]
        for options in cases:
            with self.subTest(" ".join(options)):
                failed = server.log_text().count("key exchange failed")
                status, out, err = openssh(server, options)
                self.assertNotEqual(status, 0)
                self.assertNotIn("Welcome", out)
                # Refused in the key exchange. The client says why ("Unable
                # to negotiate") unless the server's close reaches it first,
                # and libssh's reason in the log ("no match for method") is
                # sometimes overwritten by the socket's.
                wait_count(server, "key exchange failed", failed + 1)
        # The legacy option lets the old client in, each of its algorithms alone too.
        self.logs_on(self.servers["legacy"], old_client, "old client")
        for option in old_client:
            with self.subTest("legacy " + option):
                self.logs_on(self.servers["legacy"], ("Ciphers=aes128-ctr", option)
                             if option.startswith("MACs") else (option,), option)

    def test_a_rekey_during_the_call_gets_only_the_cheap_key_exchanges(self):
        # A re-key runs on the loop: the large groups are for the first key exchange only.
        server = self.servers["default"]
        typed = b"a" * 3000 + b"\rX\r"  # 3 kB typed: a re-key every kilobyte
        status, out, err = openssh(server, ("KexAlgorithms=diffie-hellman-group18-sha512,curve25519-sha256",
                                            "RekeyLimit=1K"), typed=typed, verbose=True)
        self.assertEqual(status, 0, err)
        self.assertIn("Goodbye, Ann.", out)
        kexes = re.findall(r"kex: algorithm: ([^\s(]\S*)", err)
        self.assertEqual(kexes[0], "diffie-hellman-group18-sha512")
        self.assertGreaterEqual(len(kexes), 2, err)
        self.assertEqual(set(kexes[1:]), {"curve25519-sha256"})
        # A client with nothing but a large group gets through the first key
        # exchange with it, and loses its connection at its first re-key (in
        # the logon or after: the client counts the logon's bytes too).
        status, out, err = openssh(server, ("KexAlgorithms=diffie-hellman-group18-sha512", "RekeyLimit=1K"),
                                   typed=typed, verbose=True)
        self.assertNotEqual(status, 0)
        self.assertNotIn("Goodbye", out)
        # (At the refused re-key the client may say "kex: algorithm: (no match)".)
        self.assertEqual(re.findall(r"kex: algorithm: ([^\s(]\S*)", err), ["diffie-hellman-group18-sha512"])
        self.assertGreaterEqual(err.count("SSH2_MSG_KEXINIT sent"), 2, err)  # the re-key began
        # Then the client is told the re-key's offer, which lacks its group, or sees the close first.
        offer = re.search(r"Unable to negotiate .* Their offer: (\S+)", err)
        self.assertTrue("closed by remote host" in err or (offer and "group18" not in offer.group(1)), err[-500:])

    def test_ssh_audit_finds_the_manuals_table_and_fails_only_the_nist_curves(self):
        rows = manual_algorithms()
        kinds = {"kex": "key exchange", "key": "host key", "enc": "ciphers", "mac": "MACs"}
        for name, server in self.servers.items():
            offered, failed, compression = audit(server)
            self.assertEqual(compression, "disabled", name)
            for kind, row in kinds.items():
                default, legacy = rows[row]
                want = default + (legacy if name == "legacy" else [])
                got = [a for a in offered.get(kind, []) if a != "kex-strict-s-v00@openssh.com"]
                self.assertEqual(sorted(got), sorted(want), "%s %s" % (name, row))
            self.assertIn("kex-strict-s-v00@openssh.com", offered["kex"])  # strict key exchange stays on
            nist = {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "ecdsa-sha2-nistp256"}
            legacy_fails = {"diffie-hellman-group14-sha1", "ssh-rsa", "hmac-sha1", "aes128-cbc", "aes192-cbc",
                            "aes256-cbc"}
            self.assertLessEqual(set(failed), nist | (legacy_fails if name == "legacy" else set()), name)
            self.assertTrue(nist <= set(failed), "ssh-audit changed its verdict: the manual explains it")


class GroupExchange(ServerTest):
    def test_the_group_exchange_takes_the_data_directorys_moduli_when_there_are_some(self):
        server = self.serve(Server((ANN,), ssh=True))
        server.known_hosts_all = host_keys_pinned(server)
        gex = ("KexAlgorithms=diffie-hellman-group-exchange-sha256",)

        def group_bits():
            status, out, err = openssh(server, gex, verbose=True)
            self.assertEqual(status, 0, err)
            self.assertIn("Goodbye, Ann.", out)
            # The client's public value, as large as the group the server sent.
            return set(re.findall(r"bits set: \d+/(\d+)", err))

        self.assertEqual(group_bits(), {"8192"})  # no moduli: RFC 3526's largest group the client takes
        with open(os.path.join(server.data, "ssh_moduli"), "w") as f:
            f.write("# ssh-keygen -M screen output\n" + MODULI_2048 + "\n")
        self.assertEqual(group_bits(), {"2048"})


class LastWords(ServerTest):
    """A caller's end of input is no hang-up: what was typed is answered,
    then the line closes."""

    def setUp(self):
        self.serve(Server((ANN,), ssh=True))
        self.server.known_hosts_all = host_keys_pinned(self.server)

    def test_a_piped_ssh_call_gets_every_answer_then_the_line_closes(self):
        cases = [("X", b"X\r", ["Your choice", "Goodbye, Ann. Call again!"]),
                 ("a line of commands", b"W\r?\rX\r", ["Line  User-ID", "/ZAPCODES", "Goodbye, Ann."]),
                 ("no log-off", b"W\r", ["Line  User-ID", "Your choice"])]
        for what, typed, words in cases:
            with self.subTest(what):
                status, out, err = openssh(self.server, typed=typed)
                self.assertEqual(status, 0, err)
                at = 0
                for w in words:  # each in its turn
                    self.assertIn(w, out[at:], what)
                    at = out.index(w, at) + len(w)
        # The call without a log-off ended as a hang-up once it was answered.
        self.server.wait_log("Ann: hung up (the caller hung up)")
        self.server.wait_log("closed (hung up)")

    def test_a_telnet_caller_that_shuts_its_side_gets_every_answer(self):
        for what, typed, last in [("log-off", b"W\r\nX\r\n", b"Goodbye, Ann."), ("no log-off", b"W\r\n", b"Line")]:
            with self.subTest(what):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
                self.addCleanup(s.close)
                got = read_until(s, b"User-ID: ")
                s.sendall(b"Ann\r\n")
                got += read_until(s, b"Password: ")
                s.sendall(b"ann-pass-1\r\n")
                got += read_until(s, b"Your choice")
                s.sendall(typed)
                s.shutdown(socket.SHUT_WR)
                got += read_until(s, None)  # to the server's close
                self.assertIn(last, got.split(b"Your choice", 1)[1])


def wait_count(server, text, count):
    """Waits until the server's log holds `text` `count` times (the log is
    read on a thread of its own)."""
    deadline = time.monotonic() + WAIT
    while server.log_text().count(text) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    if server.log_text().count(text) != count:
        raise AssertionError("%r not %d times in the log:\n%s" % (text, count, server.log_text()[-2000:]))


def read_until(s, text):
    """What the socket brings until `text` (None: until the peer closes)."""
    got = b""
    deadline = time.monotonic() + WAIT
    while text is None or text not in got:
        if time.monotonic() > deadline:
            raise AssertionError("never saw %r; got %r" % (text, got[-300:]))
        chunk = s.recv(65536)
        if not chunk:
            if text is None:
                return got
            raise AssertionError("closed before %r; got %r" % (text, got[-300:]))
        got += chunk
    return got


if __name__ == "__main__":
    unittest.main()
