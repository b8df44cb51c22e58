"""The minibbs program as the Python tests run it: one-shot commands, and
`minibbs serve` on a free loopback port with its log (stderr) collected.

Every wait is bounded and fails with the log in the message; nothing is timed.
"""

import os
import random
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

BIN = os.environ.get("MINIBBS_BIN", "minibbs")
# A settings file installed on the machine (/etc/minibbs/minibbs.conf) must
# not reach the tests: set but empty, the variable means none is read.
os.environ.setdefault("MINIBBS_CONFIG", "")
RSA_HOST_KEY = "ssh_host_rsa_key"


def shared_rsa_host_key():
    """One RSA host key for the test servers of a build, made once beside
    the program: a server makes its own 3072-bit key in about half a second,
    which hundreds of fresh data directories would pay again and again."""
    where = os.path.dirname(shutil.which(BIN) or os.path.abspath(BIN))
    path = os.path.join(where, "test-" + RSA_HOST_KEY)
    if not os.path.exists(path):
        part = "%s.%d" % (path, os.getpid())
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", part], check=True)
        os.remove(part + ".pub")
        os.replace(part, path)  # whole or not at all, as other tests may take it meanwhile
    return path


def give_rsa_host_key(data_dir):
    """The shared RSA host key in `data_dir` when it has accounts (a key
    alone would make it an old directory's leftovers); an existing one is kept."""
    if (not os.path.exists(os.path.join(data_dir, "accounts.db"))
            or os.path.exists(os.path.join(data_dir, RSA_HOST_KEY))):
        return
    target = os.path.join(data_dir, RSA_HOST_KEY)
    shutil.copyfile(shared_rsa_host_key(), target)
    os.chmod(target, 0o600)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dual_stack_port():
    """A port free for "::" with IPv4 too, below the ephemeral range: a
    dual-stack bind clashes with every IPv4 socket on its port, and a busy
    machine's client sockets can fill the ephemeral range."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind(("::", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free dual-stack port")


def run(args, input_text=None, timeout=60, preexec=None):
    """Runs the minibbs program; returns (status, stdout, stderr)."""
    p = subprocess.run([BIN] + args, input=input_text, capture_output=True, text=True,
                       errors="replace", timeout=timeout, preexec_fn=preexec)
    return p.returncode, p.stdout, p.stderr


class ServeProcess:
    """`minibbs serve` on a free port; `wait` bounds every expected event."""

    # Every test caller comes from 127.0.0.1: without this the server's
    # per-address limit would turn most of them away. The hostile-caller
    # tests set it False to meet the limit a sysop gets.
    unlimited_addresses = True

    def __init__(self, wait):
        self.wait = wait
        self.log = []
        self._lock = threading.Lock()
        self.proc = None
        self.port = None
        self._partial = b""

    def start_serving(self, args, preexec=None, ssh=False, web=False, own_rsa_key=False):
        """Starts `minibbs serve --port P ARGS` and waits until it listens;
        with `ssh` or `web`, on a free ssh or web port too (self.ssh_port,
        self.web_port), else without them. With ssh the data directory gets
        the shared RSA host key unless `own_rsa_key` (the server makes its own)."""
        if ssh and not own_rsa_key and "--data" in args:
            give_rsa_host_key(args[args.index("--data") + 1])
        for _ in range(5):  # another program may take the free port first
            self.port = free_port()
            self.ssh_port = free_port() if ssh else 0
            self.web_port = free_port() if web else 0
            self.proc = subprocess.Popen([BIN, "serve", "--port", str(self.port),
                                          "--ssh-port", str(self.ssh_port),
                                          "--web-port", str(self.web_port)]
                                         + (["--max-per-address", "0"]
                                            if self.unlimited_addresses and "--max-per-address" not in args
                                            else [])
                                         + list(args),
                                         stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         preexec_fn=preexec)
            if self._wait_listening():
                threading.Thread(target=self._drain, daemon=True).start()
                return
            self.proc.wait(timeout=self.wait)
            if "cannot listen" not in self.log_text():
                break
        raise AssertionError("the server did not start:\n" + self.log_text())

    def _wait_listening(self):
        # Raw reads: a buffered readline could take two lines at once and
        # leave "listening on" in its buffer, where select never sees it.
        fd = self.proc.stderr.fileno()
        deadline = time.monotonic() + self.wait
        pending = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                return False
            pending += chunk
            *lines, pending = pending.split(b"\n")
            listening = False
            for raw in lines:
                line = raw.decode("utf-8", "replace")
                self._add(line)
                listening = listening or "listening on" in line
            if listening:
                self._partial = pending  # the start of the next line, if any
                return True
        return False

    def _add(self, line):
        with self._lock:
            self.log.append(line.rstrip("\n"))

    def _drain(self):
        partial, self._partial = self._partial, b""
        for raw in self.proc.stderr:
            self._add((partial + raw).decode("utf-8", "replace"))
            partial = b""
        if partial:
            self._add(partial.decode("utf-8", "replace"))

    def log_text(self):
        with self._lock:
            return "\n".join(self.log)

    def wait_log(self, text, timeout=None):
        deadline = time.monotonic() + (self.wait if timeout is None else timeout)
        while time.monotonic() < deadline:
            if text in self.log_text():
                return
            time.sleep(0.05)
        raise AssertionError("server log never said %r:\n%s" % (text, self.log_text()[-4000:]))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def terminate(self):
        """SIGTERM; returns the exit status, or "did not stop" (then killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=self.wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return "did not stop"
