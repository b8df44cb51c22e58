"""The web port at the protocol level, against a running `minibbs serve`:
Debian's python3-websockets (asyncio API) for well-behaved clients, raw
sockets for the ones that break the rules. A telnet caller logged on beside
them is the witness that nobody else is disturbed.
"""

import asyncio
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from minibbs_process import ServeProcess, run  # noqa: E402

WAIT = 15.0
KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def upgrade_request(port, extra=""):
    return ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (port, KEY, extra)).encode()


def frame(opcode, payload, fin=True, masked=True, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    m = 0x80 if masked else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([m | 127]) + n.to_bytes(8, "big")
    if not masked:
        return head + payload
    key = b"\x11\x22\x33\x44"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class Raw:
    """A raw socket to the web port; reads bounded by WAIT."""

    def __init__(self, port, source=None):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT,
                                          source_address=(source, 0) if source else None)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def read_until(self, marker):
        deadline = time.monotonic() + WAIT
        while marker not in self.buf:
            if time.monotonic() > deadline:
                raise AssertionError("never got %r; got %r" % (marker, self.buf[-300:]))
            chunk = self.s.recv(65536)
            if not chunk:
                raise AssertionError("closed before %r; got %r" % (marker, self.buf[-300:]))
            self.buf += chunk
        return self.buf

    def read_to_end(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                chunk = self.s.recv(65536)
            except ConnectionResetError:
                return self.buf
            if not chunk:
                return self.buf
            self.buf += chunk
        raise AssertionError("the server did not close; got %r" % self.buf[-300:])

    def frames(self):
        """The server frames after the 101 answer: [(opcode, payload)]."""
        data = self.buf[self.buf.index(b"\r\n\r\n") + 4:]
        out = []
        while len(data) >= 2:
            n, at = data[1] & 0x7F, 2
            if n == 126:
                n, at = int.from_bytes(data[2:4], "big"), 4
            elif n == 127:
                n, at = int.from_bytes(data[2:10], "big"), 10
            if len(data) < at + n:
                break
            out.append((data[0] & 0x0F, data[at:at + n]))
            data = data[at + n:]
        return out

    def close(self):
        self.s.close()


class Witness:
    """A telnet caller logged on at the top menu; `check` proves the line still answers."""

    def __init__(self, port):
        self.raw = Raw(port)
        self.raw.read_until(b"User-ID: ")
        self.raw.send(b"Sysop\r\n")
        self.raw.read_until(b"Password: ")
        self.raw.send(b"sysop-pass\r\n")
        self.raw.read_until(b"Your choice")

    def check(self):
        self.raw.buf = b""
        self.raw.send(b"W\r\n")
        self.raw.read_until(b"Where")


class WebPort(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="minibbs-web-")
        self.data = os.path.join(self.dir, "var")
        for name, password in [("Sysop", "sysop-pass"), ("Bob", "bob-pass-1")]:
            status, _, err = run(["adduser", "--create", "--data", self.data, name, "--keys", "SYSOP,NORMAL",
                                  "--password-stdin"], input_text=password + "\n")
            self.assertEqual(status, 0, err)

    def tearDown(self):
        if getattr(self, "server", None):
            status = self.server.terminate()
            self.assertEqual(status, 0, "the server did not stop cleanly:\n" + self.server.log_text())
        shutil.rmtree(self.dir, ignore_errors=True)

    def serve(self, *args):
        self.server = ServeProcess(WAIT)
        self.server.start_serving(["--data", self.data, "--channels", "4"] + list(args), web=True)
        self.url = "ws://127.0.0.1:%d/ws" % self.server.web_port
        return self.server

    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, WAIT * 2))

    async def read_until(self, ws, marker):
        got = b""
        while marker not in got:
            m = await asyncio.wait_for(ws.recv(), WAIT)
            got += m.encode("latin-1") if isinstance(m, str) else m
        return got

    def test_handshake_chooses_the_subprotocol_and_carries_the_telnet_stream(self):
        self.serve()

        async def session(protocols, expect):
            async with websockets.connect(self.url, subprotocols=protocols) as ws:
                self.assertEqual(ws.subprotocol, expect)
                first = await self.read_until(ws, b"User-ID: ")
                return first, ws

        # telnet: binary frames, the negotiation first
        first, _ = self.run_async(session(["telnet"], "telnet"))
        self.assertTrue(first.startswith(b"\xff\xfb\x01\xff\xfb\x03\xff\xfd\x1f"), first[:20])
        # plain: text frames, no telnet
        first, _ = self.run_async(session(["chat", "plain"], "plain"))
        self.assertNotIn(b"\xff", first)

        async def no_protocol():
            async with websockets.connect(self.url) as ws:
                self.assertIsNone(ws.subprotocol)  # binary, which the answer names not
                m = await asyncio.wait_for(ws.recv(), WAIT)
                self.assertIsInstance(m, bytes)
                self.assertTrue(m.startswith(b"\xff\xfb\x01"))
        self.run_async(no_protocol())

    def test_logon_over_plain_with_fragments_ping_and_a_clean_close(self):
        self.serve()

        async def session():
            async with websockets.connect(self.url, subprotocols=["plain"]) as ws:
                await self.read_until(ws, b"User-ID: ")
                await ws.send(iter(["Sy", "so", "p\r"]))  # one message in three fragments
                await self.read_until(ws, b"Password: ")
                await ws.send("sysop-pass\r")
                await self.read_until(ws, b"Your choice")
                pong = await ws.ping(b"are you there")
                await asyncio.wait_for(pong, WAIT)
            return ws.close_code

        self.assertEqual(self.run_async(session()), 1000)
        self.server.wait_log("Sysop: logged on from 127.0.0.1 (web, terminal xterm-256color)")
        self.server.wait_log("websocket closed by the client (1000)")

    def test_rule_breaking_clients_are_closed_with_their_code_and_others_go_on(self):
        self.serve()
        witness = Witness(self.server.port)
        port = self.server.web_port
        cases = [
            ("unmasked frame", frame(2, b"hi", masked=False), 1002),
            ("oversize frame", frame(2, b"", length=1 << 20), 1009),
            ("continuation alone", frame(0, b"x"), 1002),
            ("text not UTF-8", frame(1, b"\xc3\x28"), 1007),
        ]
        for name, data, code in cases:
            r = Raw(port)
            r.send(upgrade_request(port))
            r.read_until(b"\r\n\r\n")
            r.send(data)
            r.read_to_end()
            closes = [p for op, p in r.frames() if op == 8]
            self.assertEqual(len(closes), 1, name)
            self.assertEqual(int.from_bytes(closes[0][:2], "big"), code, name)
            r.close()
            witness.check()
        self.server.wait_log("unmasked frame from the client")
        self.assertTrue(self.server.alive())

    def test_a_message_kept_open_by_continuation_frames_is_closed(self):
        self.serve("--web-ping", "1")
        witness = Witness(self.server.port)
        port = self.server.web_port

        def opened(source):
            r = Raw(port, source)
            r.send(upgrade_request(port))
            r.read_until(b"\r\n\r\n")
            return r

        def close_code(r):
            closes = [p for op, p in r.frames() if op == 8]
            self.assertEqual(len(closes), 1, r.frames()[-3:])
            return int.from_bytes(closes[0][:2], "big")

        # A flood of empty continuation frames: cut off at the frame bound,
        # long before a megabyte of them.
        r = opened("127.0.0.5")
        empties = frame(0, b"", fin=False) * 1000
        sent = 0
        try:
            r.send(frame(2, b"x", fin=False))
            while sent < 200:
                r.send(empties)
                sent += 1
        except OSError:
            pass  # the server closed it
        r.read_to_end()
        self.assertEqual(close_code(r), 1009)
        self.server.wait_log("message of more than 1024 frames")
        r.close()
        witness.check()

        # A message trickled on a frame at a time: busy, so never silent,
        # and closed within two ping intervals.
        r = opened("127.0.0.6")
        r.send(frame(1, b"Sy", fin=False))
        r.s.settimeout(0.2)
        started = time.monotonic()
        while time.monotonic() - started < WAIT:
            try:
                r.send(frame(0, b"", fin=False))
                chunk = r.s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            r.buf += chunk
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(close_code(r), 1008)
        self.server.wait_log("message still open after a ping interval")
        r.close()
        witness.check()

    def test_http_refusals(self):
        self.serve()
        witness = Witness(self.server.port)
        port = self.server.web_port
        cases = [
            (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"426 Upgrade Required"),
            (upgrade_request(port, "Origin: http://evil.example\r\n"), b"403 Forbidden"),
            (upgrade_request(port, "X-Big: " + "b" * 10000 + "\r\n"), b"431 Request Header Fields Too Large"),
            (b"DELETE / HTTP/1.1\r\nHost: h\r\n\r\n", b"405 Method Not Allowed"),
            (b"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", b"404 Not Found"),
            (b"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", b"413 "),
            (b"\x16\x03\x01\x02\x00 not http\r\n\r\n", b"400 Bad Request"),
        ]
        for request, status in cases:
            r = Raw(port)
            r.send(request)
            answer = r.read_to_end()
            self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), (request[:40], answer[:80]))
            r.close()
        witness.check()
        # The page's own origin is let in.
        r = Raw(port)
        r.send(upgrade_request(port, "Origin: http://127.0.0.1:%d\r\n" % port))
        self.assertTrue(r.read_until(b"\r\n\r\n").startswith(b"HTTP/1.1 101 "))
        r.close()

    def test_the_page_and_its_files(self):
        self.serve()
        port = self.server.web_port
        for path, kind in [("/", b"text/html"), ("/minibbs.js", b"text/javascript"),
                           ("/xterm/xterm.mjs", b"text/javascript"), ("/xterm/xterm.css", b"text/css"),
                           ("/favicon.ico", b"image/x-icon")]:
            r = Raw(port)
            r.send(b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path.encode())
            answer = r.read_to_end()
            head, body = answer.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), path)
            self.assertIn(b"Content-Type: " + kind, head, path)
            self.assertIn(b"Content-Length: %d\r\n" % len(body), head + b"\r\n", path)
            r.close()

    def test_a_client_that_stops_reading_is_cut_off_alone(self):
        self.serve()
        witness = Witness(self.server.port)
        port = self.server.web_port
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(WAIT)
        s.connect(("127.0.0.1", port))
        s.sendall(upgrade_request(port, "Sec-WebSocket-Protocol: plain\r\n"))
        seen = b""
        for prompt, answer in [(b"User-ID: ", "Bob\r"), (b"Password: ", "bob-pass-1\r"), (b"Your choice", "")]:
            while prompt not in seen:
                seen += s.recv(4096)
            seen = b""
            if answer:
                s.sendall(frame(1, answer.encode()))
        # From here on it reads nothing and asks for the help text again and again.
        try:
            for _ in range(100):
                s.sendall(frame(1, b"/?\r" * 400))
                if "output over the bound" in self.server.log_text():
                    break
        except OSError:
            pass  # the server cut it off
        self.server.wait_log("stopped reading: output over the bound", timeout=60)
        s.close()
        witness.check()

    def test_a_silent_client_is_dropped_after_a_ping(self):
        self.serve("--web-ping", "1")
        r = Raw(self.server.web_port)
        r.send(upgrade_request(self.server.web_port))
        r.read_until(b"User-ID: ")
        self.server.wait_log("no answer to ping for 1 s", timeout=10)
        r.read_to_end()
        self.assertIn(9, [op for op, _ in r.frames()])
        r.close()

    def test_a_client_that_answers_the_pings_stays(self):
        # Nothing else happens on the line: the ping must leave by itself.
        self.serve("--web-ping", "1")
        r = Raw(self.server.web_port)
        r.send(upgrade_request(self.server.web_port))
        r.read_until(b"User-ID: ")
        r.s.settimeout(0.2)
        answered = 0
        deadline = time.monotonic() + 3.5
        while time.monotonic() < deadline:
            try:
                chunk = r.s.recv(65536)
            except socket.timeout:
                continue
            self.assertTrue(chunk, "closed while answering the pings")
            r.buf += chunk
            pings = [payload for op, payload in r.frames() if op == 9]
            for payload in pings[answered:]:
                r.send(frame(0xA, payload))
            answered = len(pings)
        self.assertGreaterEqual(answered, 2)
        self.assertNotIn("no answer to ping", self.server.log_text())
        r.close()

    def test_forwarded_address_counts_only_from_the_named_proxy(self):
        self.serve("--web-proxy", "127.0.0.1")
        port = self.server.web_port

        async def bad_logon(headers):
            async with websockets.connect(self.url, subprotocols=["plain"], extra_headers=headers) as ws:
                await self.read_until(ws, b"User-ID: ")
                await ws.send("Nobody\r")
                await self.read_until(ws, b"Password: ")
                await ws.send("wrong-password\r")
                await self.read_until(ws, b"Wrong user-id or password")

        self.run_async(bad_logon({"X-Forwarded-For": "198.51.100.1, 203.0.113.9"}))
        self.server.wait_log("failed logon 1 from 203.0.113.9 (an unknown user-id)")
        self.assertNotIn("198.51.100.1", self.server.log_text())
        self.server.terminate()
        # Not the named proxy: the header is not believed.
        self.serve("--web-proxy", "192.0.2.1")
        self.run_async(bad_logon({"X-Forwarded-For": "203.0.113.9"}))
        self.server.wait_log("failed logon 1 from 127.0.0.1 (an unknown user-id)")
        del port


if __name__ == "__main__":
    unittest.main()
