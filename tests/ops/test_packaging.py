"""The install as an operator gets it: the Debian package CPack builds (its
contents, lintian, and the installed program finding its module), and the
systemd unit checked by systemd-analyze."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import minibbs_process  # noqa: E402

BUILD = os.environ.get("MINIBBS_BUILD_DIR", "")
WAIT = 30.0

EXPECTED = [
    "usr/bin/minibbs",
    "usr/lib/minibbs/zapmod_server.so",
    "usr/lib/minibbs/zapmod_program.so",
    "usr/lib/minibbs/zapmod_program_old.so",
    "usr/lib/minibbs/ZAPMOD.MCV",
    "usr/lib/minibbs/ZapMod.MDF",
    "usr/lib/systemd/system/minibbs.service",
    "usr/lib/sysusers.d/minibbs.conf",
    "usr/share/doc/minibbs/operator.md",
    "usr/share/doc/minibbs/README.md",
    "usr/share/doc/minibbs/copyright",
    "usr/share/doc/minibbs/changelog.gz",
    "usr/share/man/man1/minibbs.1.gz",
    "usr/share/minibbs/web/index.html",
    "usr/share/minibbs/web/node_modules/@xterm/xterm/lib/xterm.mjs",
]


def sh(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


class Packaging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD:
            raise unittest.SkipTest("MINIBBS_BUILD_DIR is not set")
        cls.root = tempfile.mkdtemp(prefix="minibbs-pkg-")
        # A package of our own, beside the build's, so tests running at once never share one.
        p = sh(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                "-B", os.path.join(cls.root, "out")])
        if p.returncode != 0:
            raise AssertionError("cpack failed:\n" + p.stdout + p.stderr)
        debs = [f for f in os.listdir(os.path.join(cls.root, "out")) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.root, "out", debs[0])
        cls.tree = os.path.join(cls.root, "tree")
        p = sh(["dpkg-deb", "-x", cls.deb, cls.tree])
        assert p.returncode == 0, p.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_package_holds_the_program_the_modules_their_texts_the_unit_and_the_docs(self):
        p = sh(["dpkg-deb", "-c", self.deb])
        self.assertEqual(p.returncode, 0, p.stderr)
        listed = {line.split()[-1].lstrip("./") for line in p.stdout.splitlines() if line.strip()}
        for path in EXPECTED:
            self.assertIn(path, listed)
        self.assertFalse([f for f in listed if f.startswith("usr/local")], "files under /usr/local")
        info = sh(["dpkg-deb", "-f", self.deb, "Package", "Depends"]).stdout
        self.assertIn("Package: minibbs", info)
        for lib in ("libsqlite3", "libsodium"):
            self.assertIn(lib, info)
        self.assertIn("systemd-sysusers minibbs.conf", sh(["dpkg-deb", "-I", self.deb, "postinst"]).stdout)

    def test_the_package_says_the_version_its_program_says(self):
        version = sh(["dpkg-deb", "-f", self.deb, "Version"]).stdout.strip()
        program = sh([os.path.join(self.tree, "usr/bin/minibbs"), "--version"]).stdout.split()
        self.assertEqual(program, ["minibbs", version])

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/install-deps.sh installs it)")
        p = sh(["lintian", "--no-tag-display-limit", self.deb])
        errors = [line for line in p.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], p.stdout)
        warnings = [line for line in p.stdout.splitlines() if line.startswith("W:")]
        self.assertEqual(warnings, [], p.stdout)
        print("[figures] lintian: %d errors, %d warnings" %
              (len(errors), sum(line.startswith("W:") for line in p.stdout.splitlines())), file=sys.stderr)

    def test_the_manual_page_says_what_the_program_says(self):
        import gzip
        with gzip.open(os.path.join(self.tree, "usr/share/man/man1/minibbs.1.gz"), "rt") as f:
            page = f.read()
        self.assertTrue(page.startswith(".TH MINIBBS 1 "), page[:80])
        plain = page.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
        binary = os.path.join(self.tree, "usr/bin/minibbs")
        version = sh([binary, "--version"]).stdout.split()[-1]
        self.assertIn('"minibbs %s"' % version, page)
        for args in ([], ["serve"], ["adduser"], ["deluser"], ["users"], ["backup"], ["who"]):
            with self.subTest(command=args):
                p = sh([binary] + args + ["--help"])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(p.stdout, plain)
        if shutil.which("man"):
            p = sh(["man", "--warnings", "-l",
                    os.path.join(self.tree, "usr/share/man/man1/minibbs.1.gz")],
                   env=dict(os.environ, MANWIDTH="100"))
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stderr, "")
            self.assertIn("users ssh-key [--data DIR] [--config FILE] add|list|remove", p.stdout)

    def test_the_installed_program_finds_its_module_texts_and_web_page(self):
        data = os.path.join(self.root, "var")
        binary = os.path.join(self.tree, "usr/bin/minibbs")
        minibbs_process.BIN = binary
        server = minibbs_process.ServeProcess(WAIT)
        server.start_serving(["--data", data], web=True)
        try:
            server.wait_log("module %s loaded" % os.path.join(self.tree, "usr/lib/minibbs/zapmod_server.so"))
            # and the web page from share/minibbs/web
            with socket.create_connection(("127.0.0.1", server.web_port), timeout=WAIT) as s:
                s.sendall(b"GET /xterm/xterm.mjs HTTP/1.1\r\nHost: h\r\n\r\n")
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
        finally:
            self.assertEqual(server.terminate(), 0)

    def test_systemd_unit_passes_systemd_analyze_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is missing (the systemd package; scripts/install-deps.sh)")
        unit_path = os.path.join(self.tree, "usr/lib/systemd/system/minibbs.service")
        with open(unit_path) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/minibbs serve --data /var/lib/minibbs", unit)
        for line in ("User=minibbs", "StateDirectory=minibbs", "Restart=on-failure", "LimitNOFILE=",
                     "ExecReload=/bin/kill -HUP $MAINPID"):
            self.assertIn(line, unit)
        # verify wants each command to exist: point it at the unpacked program.
        checked = os.path.join(self.root, "minibbs.service")
        with open(checked, "w") as f:
            f.write(unit.replace("/usr/bin/minibbs", os.path.join(self.tree, "usr/bin/minibbs")))
        p = sh(["systemd-analyze", "verify", checked])
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
        # and it does find faults: a misspelt setting.
        with open(checked, "a") as f:
            f.write("[Service]\nRestartt=always\n")
        p = sh(["systemd-analyze", "verify", checked])
        self.assertIn("Restartt", p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
