"""The install as an operator gets it: the Debian package CPack builds (its
contents, lintian, and the installed program finding its module), installed,
upgraded, removed and purged by dpkg in a throwaway root, its maintainer
scripts' service steps, and the systemd unit checked by systemd-analyze."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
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
    "etc/minibbs/minibbs.conf",
    "etc/logrotate.d/minibbs",
]


def build_type():
    """CMAKE_BUILD_TYPE of the build the package is made from."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_BUILD_TYPE:"):
                return line.split("=", 1)[1].strip()
    return ""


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
        self.assertIn("systemd-sysusers", sh(["dpkg-deb", "-I", self.deb, "postinst"]).stdout)

    def test_the_package_says_the_version_its_program_says(self):
        version = sh(["dpkg-deb", "-f", self.deb, "Version"]).stdout.strip()
        program = sh([os.path.join(self.tree, "usr/bin/minibbs"), "--version"]).stdout.split()
        self.assertEqual(program, ["minibbs", version])

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/install-deps.sh installs it)")
        p = sh(["lintian", "--no-tag-display-limit", self.deb])
        errors = [line for line in p.stdout.splitlines() if line.startswith("E:")]
        # The hardening tags are informational ones: asked for by name. A
        # build without optimisation (the sanitizer preset) cannot fortify.
        hardening = sh(["lintian", "--tag-display-limit", "0", "-I", self.deb]).stdout
        tags = [t for t in hardening.splitlines() if "hardening-" in t]
        if build_type() == "Debug":
            tags = [t for t in tags if "hardening-no-fortify-functions" not in t]
        self.assertEqual(tags, [], hardening)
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
        for args in ([], ["serve"], ["adduser"], ["deluser"], ["users"], ["backup"], ["restore"], ["who"],
                     ["notice"], ["hangup"]):
            with self.subTest(command=args):
                p = sh([binary] + args + ["--help"])
                self.assertEqual(p.returncode, 0, p.stderr)
                if args:
                    self.assertIn(p.stdout, plain)
                else:  # the synopsis: the usage's lines, without "usage:"
                    synopsis = plain.split(".SH SYNOPSIS\n.nf\n", 1)[1].split(".fi\n", 1)[0]
                    self.assertNotIn("usage:", synopsis)
                    self.assertEqual(synopsis.splitlines(), [l[7:] for l in p.stdout.splitlines()])
        self.assertIn(".SH FILES\n", page)
        for path in ("/etc/minibbs/minibbs.conf", "/var/lib/minibbs", "/var/log/minibbs/minibbs.log"):
            self.assertIn(".TP\n" + path + "\n", plain)
        # Each option once in a synopsis line, and no --data said to be serve's doing.
        for line in plain.splitlines():
            for option in set(w.strip("[]|,") for w in line.split() if w.startswith(("[--", "--"))):
                self.assertLessEqual(line.count(option + " ") + line.count(option + "]"), 1, line)
        self.assertNotIn("created by serve when missing", plain)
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
        lines = unit.splitlines()
        # The settings are the conffile's: the unit runs the plain command.
        self.assertIn("ExecStart=/usr/bin/minibbs serve", lines)
        for line in ("User=minibbs", "StateDirectory=minibbs", "Restart=on-failure", "LimitNOFILE=8192",
                     "ExecReload=/bin/kill -HUP $MAINPID", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                     "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "ReadWritePaths=-/var/log/minibbs"):
            self.assertIn(line, lines)
        # The data directory's mode is the one the server holds it to: it
        # would otherwise "tighten" what systemd made at every start.
        self.assertIn("StateDirectoryMode=0700", lines)
        # verify wants each command to exist: point it at the unpacked program.
        checked = os.path.join(self.root, "minibbs.service")
        with open(checked, "w") as f:
            f.write(unit.replace("/usr/bin/minibbs", os.path.join(self.tree, "usr/bin/minibbs")))
        # (verify runs `man` for the Documentation= page: the package's own)
        env = dict(os.environ, MANPATH=os.path.join(self.tree, "usr/share/man"))
        p = sh(["systemd-analyze", "verify", checked], env=env)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
        # and it does find faults: a misspelt setting.
        with open(checked, "a") as f:
            f.write("[Service]\nRestartt=always\n")
        p = sh(["systemd-analyze", "verify", checked], env=env)
        self.assertIn("Restartt", p.stdout + p.stderr)

    def test_the_configuration_is_a_conffile_binding_both_ip_versions_with_the_log_rotated(self):
        conffiles = sh(["dpkg-deb", "-I", self.deb, "conffiles"]).stdout.split()
        self.assertEqual(sorted(conffiles), ["/etc/logrotate.d/minibbs", "/etc/minibbs/minibbs.conf"])
        settings = {}
        with open(os.path.join(self.tree, "etc/minibbs/minibbs.conf")) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    name, _, value = line.partition("=")
                    settings[name.strip()] = value.strip()
        # Every name is one of serve's options, as --help lists them.
        serve_help = sh([os.path.join(self.tree, "usr/bin/minibbs"), "serve", "--help"]).stdout
        for name in settings:
            self.assertIn("--" + name + " ", serve_help, name)
        self.assertEqual(settings["data"], "/var/lib/minibbs")
        self.assertEqual(settings["bind"], "::")
        # The program reads the file as shipped, only its paths and ports moved
        # here: it listens on both IP versions and logs to the file, 0640.
        here = os.path.join(self.root, "conffile")
        os.makedirs(here)
        moved = {"data": os.path.join(here, "data"), "log": os.path.join(here, "minibbs.log"),
                 "port": str(minibbs_process.dual_stack_port()), "ssh-port": "0", "web-port": "0"}
        with open(os.path.join(self.tree, "etc/minibbs/minibbs.conf")) as f:
            text = f.read()
        for name, value in moved.items():
            text = re.sub(r"(?m)^%s = .*$" % re.escape(name), "%s = %s" % (name, value), text)
        conf = os.path.join(here, "minibbs.conf")
        with open(conf, "w") as f:
            f.write(text)
        proc = subprocess.Popen([os.path.join(self.tree, "usr/bin/minibbs"), "serve", "--config", conf],
                                stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            deadline, log = time.monotonic() + WAIT, ""
            while "listening on" not in log and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
                if os.path.exists(moved["log"]):
                    with open(moved["log"]) as f:
                        log = f.read()
            self.assertIn("listening on telnet [::]:%s with 64 lines" % moved["port"], log,
                          log + (proc.stderr.read().decode() if proc.poll() is not None else ""))
            self.assertEqual(os.stat(moved["log"]).st_mode & 0o777, 0o640)
        finally:
            proc.terminate()
            proc.wait(timeout=WAIT)
            proc.stderr.close()
        with open(os.path.join(self.tree, "etc/logrotate.d/minibbs")) as f:
            rotate = f.read()
        self.assertIn(os.path.dirname(settings["log"]) + "/*.log {", rotate)
        self.assertIn("create 0640 minibbs adm", rotate)
        self.assertIn("systemctl reload minibbs.service", rotate)
        if shutil.which("logrotate"):
            # logrotate -d parses it; the user must exist here, so root stands in.
            checked = os.path.join(self.root, "logrotate.conf")
            with open(checked, "w") as f:
                f.write(rotate.replace(" minibbs adm", " root adm"))
            p = sh(["logrotate", "-d", "-s", os.path.join(self.root, "logrotate.state"), checked])
            self.assertNotIn("error:", p.stdout + p.stderr)

    def test_dpkg_installs_upgrades_removes_and_purges_it_in_a_throwaway_root(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root")
        root = os.path.join(self.root, "target")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        with open(os.path.join(root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        with open(os.path.join(root, "etc/group"), "w") as f:
            f.write("root:x:0:\nadm:x:4:\n")

        def dpkg(*args):
            # The maintainer scripts run here, on the target root (DPKG_ROOT).
            p = sh(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                    "--log=/dev/null"] + list(args))
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

        def at(path):
            return os.path.join(root, path)

        wants = at("etc/systemd/system/multi-user.target.wants/minibbs.service")
        dpkg("-i", self.deb)
        with open(at("etc/passwd")) as f:
            user = [l.split(":") for l in f if l.startswith("minibbs:")]
        self.assertEqual(len(user), 1)
        uid = int(user[0][2])
        data, logs = os.stat(at("var/lib/minibbs")), os.stat(at("var/log/minibbs"))
        self.assertEqual((data.st_uid, data.st_mode & 0o7777), (uid, 0o700))
        # The log directory: adm's, and its files adm's too (set-group-id).
        self.assertEqual((logs.st_uid, logs.st_gid, logs.st_mode & 0o7777), (uid, 4, 0o2750))
        self.assertTrue(os.path.islink(wants), "not enabled on install")

        # The operator's edit survives an upgrade; so does the data.
        with open(at("etc/minibbs/minibbs.conf"), "a") as f:
            f.write("channels = 8\n")
        with open(at("var/lib/minibbs/accounts.db"), "w") as f:
            f.write("kept")
        newer = os.path.join(self.root, "newer")
        self.assertEqual(sh(["dpkg-deb", "-R", self.deb, newer]).returncode, 0)
        control = os.path.join(newer, "DEBIAN/control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"\nVersion: (\S+)", r"\nVersion: \1+newer", text))
        p = sh(["dpkg-deb", "--root-owner-group", "-b", newer, os.path.join(self.root, "newer.deb")])
        self.assertEqual(p.returncode, 0, p.stderr)
        dpkg("-i", os.path.join(self.root, "newer.deb"))
        with open(at("etc/minibbs/minibbs.conf")) as f:
            self.assertTrue(f.read().endswith("channels = 8\n"))
        self.assertTrue(os.path.islink(wants))

        dpkg("--purge", "minibbs")
        self.assertFalse(os.path.lexists(wants), "purge left the multi-user.target.wants link")
        self.assertFalse(os.path.exists(at("etc/minibbs/minibbs.conf")))
        self.assertFalse(os.path.exists(at("usr/lib/systemd/system/minibbs.service")))
        self.assertFalse(os.path.lexists(at("etc/systemd/system/minibbs.service")), "left masked")
        # The accounts stay: they are the operator's to remove.
        with open(at("var/lib/minibbs/accounts.db")) as f:
            self.assertEqual(f.read(), "kept")

    def test_maintainer_scripts_start_on_install_restart_on_upgrade_and_stop_on_removal(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private /run")
        scripts = os.path.join(self.root, "control")
        self.assertEqual(sh(["dpkg-deb", "-e", self.deb, scripts]).returncode, 0)
        # Each system tool the scripts call is a stand-in that notes its
        # arguments; /run/systemd/system exists (systemd runs) only inside a
        # private mount namespace.
        tools = os.path.join(self.root, "tools")
        calls = os.path.join(self.root, "calls")
        os.makedirs(tools)
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke", "systemd-sysusers", "install",
                     "adduser"):
            with open(os.path.join(tools, tool), "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> %s\n' % (tool, calls))
            os.chmod(os.path.join(tools, tool), 0o755)

        def run(script, *args):
            open(calls, "w").close()
            p = sh(["unshare", "-m", "sh", "-c",
                    'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"', "-",
                    os.path.join(scripts, script)] + list(args),
                   env=dict(os.environ, PATH=tools + ":" + os.environ["PATH"]))
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            with open(calls) as f:
                return [l.strip() for l in f if l.startswith(("deb-systemd-invoke", "systemctl"))]

        self.assertEqual(run("postinst", "configure"),
                         ["systemctl --system daemon-reload", "deb-systemd-invoke start minibbs.service"])
        self.assertEqual(run("postinst", "configure", "0.1"),
                         ["systemctl --system daemon-reload", "deb-systemd-invoke restart minibbs.service"])
        self.assertEqual(run("prerm", "upgrade", "0.2"), [])
        self.assertEqual(run("prerm", "remove"), ["deb-systemd-invoke stop minibbs.service"])


if __name__ == "__main__":
    unittest.main()
