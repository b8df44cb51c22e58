"""The ssh port at protocol level, with Debian's paramiko: what a client may
not do (exec, sftp, forwarding, a second session, weak algorithms, logons
that must fail), and bad clients that must not disturb the callers on."""

import os
import random
import socket
import subprocess
import time
import unittest

import paramiko

from rbbs import WAIT, Caller, DataDir, Server, add_user, run


def connect(server, source="127.0.0.1", **options):
    """A started paramiko client transport to the ssh port (no logon yet).
    `options`: security option lists to restrict (ciphers, digests, kex,
    key_types)."""
    sock = socket.create_connection(("127.0.0.1", server.ssh_port), timeout=WAIT,
                                    source_address=(source, 0))
    t = paramiko.Transport(sock)
    sec = t.get_security_options()
    for name, value in options.items():
        setattr(sec, name, value)
    t.start_client(timeout=WAIT)
    return t


def shell(t):
    """The session channel with a pty and a shell; waits for the top menu."""
    ch = t.open_session(timeout=WAIT)
    ch.get_pty("xterm", 80, 24)
    ch.invoke_shell()
    read_until(ch, b"Your choice")
    return ch


def read_until(ch, text, timeout=WAIT):
    got = b""
    deadline = time.monotonic() + timeout
    ch.settimeout(0.2)
    while text not in got:
        if time.monotonic() > deadline:
            raise AssertionError("never saw %r; got %r" % (text, got[-500:]))
        try:
            chunk = ch.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            raise AssertionError("closed before %r; got %r" % (text, got[-500:]))
        got += chunk
    return got


class SshProtocol(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        add_user(self.dir.data, "Ann", "ann-pass-1")
        add_user(self.dir.data, "Op", "op-pass-1", "SYSOP,NORMAL")
        self.server = Server(self.dir.data, channels=32, ssh=True).start()
        self.transports = []

    def tearDown(self):
        for t in self.transports:
            t.close()
        if self.server.alive():
            self.assertEqual(self.server.stop(), 0)
        self.dir.cleanup()

    def client(self, **kw):
        t = connect(self.server, **kw)
        self.transports.append(t)
        return t

    def logged_on(self):
        t = self.client()
        t.auth_password("Ann", "ann-pass-1")
        return t

    def test_requests_other_than_one_shell_are_refused(self):
        # Each on a connection of its own, where it is the first request.
        # paramiko closes a session channel whose request failed, and the
        # server takes that as the caller's hang-up: the refusal may then
        # reach paramiko as the end of the connection (EOFError). Forwarding
        # needs no session channel, and the connection stays.
        cases = [
            ("exec", False, lambda t: t.open_session(timeout=WAIT).exec_command("id")),
            ("sftp", False, lambda t: paramiko.SFTPClient.from_transport(t)),
            ("x11", False, lambda t: t.open_session(timeout=WAIT).request_x11()),
            ("direct-tcpip forward", True, lambda t: t.open_channel(
                "direct-tcpip", ("127.0.0.1", self.server.port), ("127.0.0.1", 1), timeout=WAIT)),
            ("tcpip-forward (remote)", True, lambda t: t.request_port_forward("127.0.0.1", 0)),
        ]
        for name, stays, attempt in cases:
            with self.subTest(name):
                t = self.logged_on()
                with self.assertRaises(paramiko.SSHException if stays else (paramiko.SSHException, EOFError)):
                    attempt(t)
                if stays:
                    self.assertTrue(t.is_active(), "%s ended the connection" % name)
        # A forwarding refused, the same connection still gets its shell.
        t = self.logged_on()
        with self.assertRaises(paramiko.SSHException):
            t.request_port_forward("127.0.0.1", 0)
        ch = shell(t)
        ch.send(b"W\r")
        read_until(ch, b"Where")
        for words in ("exec request refused", "subsystem request refused (sftp)",
                      "a forwarding channel refused", "a global request (forwarding) refused",
                      "x11 request refused"):
            self.server.wait_log(words)

    def test_a_second_session_channel_is_refused(self):
        t = self.client()
        t.auth_password("Ann", "ann-pass-1")
        first = shell(t)
        with self.assertRaises(paramiko.ChannelException) as caught:
            t.open_session(timeout=WAIT)
        self.assertEqual(caught.exception.code, paramiko.common.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED)
        first.send(b"W\r")
        read_until(first, b"Where")

    def test_weak_algorithms_only_are_refused_during_key_exchange(self):
        cases = [("CBC ciphers", dict(ciphers=("aes128-cbc", "aes256-cbc", "3des-cbc"))),
                 ("SHA-1 MACs", dict(digests=("hmac-sha1", "hmac-sha1-96"))),
                 ("SHA-1 key exchange", dict(kex=("diffie-hellman-group14-sha1",
                                                  "diffie-hellman-group1-sha1"))),
                 ("DSA and SHA-1 RSA host keys", dict(key_types=("ssh-dss", "ssh-rsa")))]
        for name, options in cases:
            with self.subTest(name):
                with self.assertRaises((paramiko.SSHException, EOFError)):
                    self.client(**options)
        # The same client with its defaults gets through: the refusals were the algorithms'.
        t = self.client()
        self.assertTrue(t.is_active())
        self.assertEqual(t.host_key.get_name(), "ssh-ed25519")
        # Limited to one host key type, it gets that key, and logs on with it.
        for key_type in ("ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"):
            with self.subTest(key_type):
                t = self.client(key_types=(key_type,))
                self.assertEqual(t.host_key_type, key_type)
                t.auth_password("Ann", "ann-pass-1")
                shell(t).send(b"X\r")

    def test_logons_that_must_fail_fail_and_count(self):
        key = paramiko.Ed25519Key.from_private_key_file(self.make_key("stranger"))
        # A locked account, with its own key authorised.
        own = self.make_key("locky")
        status, _, err = run(["adduser", "--data", self.dir.data, "Locky", "--password-stdin",
                              "--ssh-key", own + ".pub"], input_text="locky-pass\n")
        self.assertEqual(status, 0, err)
        status, _, err = run(["users", "lock", "--data", self.dir.data, "Locky"])
        self.assertEqual(status, 0, err)
        own_key = paramiko.Ed25519Key.from_private_key_file(own)
        cases = [("locked account, right password", "127.0.0.8",
                  lambda t: t.auth_password("Locky", "locky-pass")),
                 ("locked account, its own key", "127.0.0.9", lambda t: t.auth_publickey("Locky", own_key)),("unknown user-id", "127.0.0.2", lambda t: t.auth_password("nobody", "ann-pass-1")),
                 ("wrong password", "127.0.0.3", lambda t: t.auth_password("Ann", "wrong-pass")),
                 ("empty password", "127.0.0.4", lambda t: t.auth_password("Ann", "")),
                 ("a key no account has", "127.0.0.5", lambda t: t.auth_publickey("Ann", key)),
                 ("a key for an unknown user", "127.0.0.6", lambda t: t.auth_publickey("nobody", key)),
                 ("no authentication", "127.0.0.7", lambda t: t.auth_none("Ann"))]
        for name, source, attempt in cases:
            with self.subTest(name):
                t = self.client(source=source)
                with self.assertRaises(paramiko.AuthenticationException):
                    attempt(t)
                self.assertFalse(t.is_authenticated())
                with self.assertRaises(paramiko.SSHException):
                    t.open_session(timeout=WAIT)
        log = self.server.log_text()
        self.assertIn("failed logon 1 from 127.0.0.2 (an unknown user-id)", log)
        self.assertIn("Ann: failed logon 1 from 127.0.0.3", log)
        self.assertNotIn("nobody", log)
        self.assertNotIn("wrong-pass", log)
        self.assertNotIn("logged on", log)
        self.assertIn('logon of "Locky" from 127.0.0.8 refused: the account is locked', log)

    def make_key(self, name):
        path = os.path.join(self.dir.root, name)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        return path

    def test_garbage_and_stalled_key_exchanges_do_not_disturb_the_callers_on(self):
        telnet_witness = Caller(self.server)
        telnet_witness.logon("Op", "op-pass-1")
        t = self.client()
        t.auth_password("Ann", "ann-pass-1")
        ssh_witness = shell(t)
        rng = random.Random(14)
        bad = []
        ports = []
        try:
            for i in range(8):  # garbage instead of a version line
                s = socket.create_connection(("127.0.0.1", self.server.ssh_port), timeout=WAIT)
                s.sendall(bytes(rng.randrange(256) for _ in range(2000)) + b"\r\n")
                bad.append(s)
            for i in range(8):  # a version line, then a packet cut short, then silence
                s = socket.create_connection(("127.0.0.1", self.server.ssh_port), timeout=WAIT)
                s.sendall(b"SSH-2.0-stall\r\n" + (1000).to_bytes(4, "big") + b"\x05\x14" + b"\0" * 40)
                bad.append(s)
            for i in range(8):  # a version line and a garbage packet of plausible length
                s = socket.create_connection(("127.0.0.1", self.server.ssh_port), timeout=WAIT)
                s.sendall(b"SSH-2.0-junk\r\n" + (64).to_bytes(4, "big") +
                          bytes(rng.randrange(256) for _ in range(64)))
                bad.append(s)
            ports = [s.getsockname()[1] for s in bad]
            for round_ in range(5):
                telnet_witness.echo_works()
                ssh_witness.send(b"q")
                read_until(ssh_witness, b"q")
                ssh_witness.send(b"\x7f")
            self.server.wait_log("key exchange failed")
        finally:
            for s in bad:
                s.close()
        # The witnesses are still logged on; every bad caller's line comes free.
        telnet_witness.skip()
        telnet_witness.line("/#")
        telnet_witness.expect("Ann")
        deadline = time.monotonic() + WAIT
        # (A bad caller's reset may end its line as a hang-up, not a failed exchange.)
        while any(f"127.0.0.1:{port} closed (" not in self.server.log_text() for port in ports):
            self.assertLess(time.monotonic(), deadline, self.server.log_text()[-3000:])
            time.sleep(0.1)
        self.assertTrue(self.server.alive())


if __name__ == "__main__":
    unittest.main()
