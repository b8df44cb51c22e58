#!/usr/bin/python3
"""Makes docs/screen.png from a real session: starts `minibbs serve` on a free
port with a fresh data directory, logs two callers on with Debian's telnet,
lets them talk in the teleconference with colour typed in (Tab), and renders
one caller's terminal screen (a pyte emulator) with DejaVu Sans Mono.

Usage: scripts/screenshot.py [--bin build/release/minibbs/minibbs] [--out docs/screen.png]
Needs python3-pexpect, python3-pyte, python3-pil and fonts-dejavu-core
(scripts/install-deps.sh screenshot installs them); run it with the system python3.
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from PIL import Image, ImageDraw, ImageFont  # noqa: E402

FONT_DIR = "/usr/share/fonts/truetype/dejavu"

# The sixteen colours of a VGA-style terminal: normal, then bold (bright).
PALETTE = {
    "black": ((0, 0, 0), (85, 85, 85)),
    "red": ((170, 0, 0), (255, 85, 85)),
    "green": ((0, 170, 0), (85, 255, 85)),
    "brown": ((170, 85, 0), (255, 255, 85)),
    "yellow": ((170, 85, 0), (255, 255, 85)),
    "blue": ((0, 0, 170), (85, 85, 255)),
    "magenta": ((170, 0, 170), (255, 85, 255)),
    "cyan": ((0, 170, 170), (85, 255, 255)),
    "white": ((170, 170, 170), (255, 255, 255)),
}
DEFAULT_FG = (170, 170, 170)
DEFAULT_BG = (0, 0, 0)


def colour(name, bold, default):
    if name == "default":
        return PALETTE["white"][1] if bold and default == DEFAULT_FG else default
    if name in PALETTE:
        return PALETTE[name][1 if bold else 0]
    try:  # pyte gives other colours as six hex digits
        return tuple(int(name[i:i + 2], 16) for i in (0, 2, 4))
    except ValueError:
        return default


def render(screen, path, size=16):
    regular = ImageFont.truetype(os.path.join(FONT_DIR, "DejaVuSansMono.ttf"), size)
    bold = ImageFont.truetype(os.path.join(FONT_DIR, "DejaVuSansMono-Bold.ttf"), size)
    cell_w = int(round(regular.getlength("M")))
    cell_h = int(size * 1.3)
    margin = 12
    img = Image.new("RGB", (screen.columns * cell_w + 2 * margin, screen.lines * cell_h + 2 * margin),
                    DEFAULT_BG)
    draw = ImageDraw.Draw(img)
    for y in range(screen.lines):
        row = screen.buffer[y]
        for x in range(screen.columns):
            ch = row[x]
            fg = colour(ch.fg, ch.bold, DEFAULT_FG)
            bg = colour(ch.bg, False, DEFAULT_BG)
            if ch.reverse:
                fg, bg = bg, fg
            left, top = margin + x * cell_w, margin + y * cell_h
            if (x, y) == (screen.cursor.x, screen.cursor.y):
                bg, fg = DEFAULT_FG, DEFAULT_BG
            if bg != DEFAULT_BG:
                draw.rectangle([left, top, left + cell_w - 1, top + cell_h - 1], fill=bg)
            if ch.data.strip():
                draw.text((left, top), ch.data, font=bold if ch.bold else regular, fill=fg)
    img.save(path)


def session(out):
    from bbs import Caller, Server

    server = Server(users=[("Sysop", "sysop-pass", "SYSOP,NORMAL", True),
                           ("Alice", "alice-pass", "NORMAL", True)])
    callers = []
    try:
        sysop = Caller(server)
        callers.append(sysop)
        sysop.logon("Sysop", "sysop-pass")
        alice = Caller(server)
        callers.append(alice)
        alice.logon("Alice", "alice-pass")
        for c in (sysop, alice):
            c.line("/ZAPON")
            c.expect("Zapcodes are on for this line.")
        sysop.line("/GO TELE")
        sysop.expect("Teleconference")
        sysop.line("/ZAPCODES")
        sysop.expect("Ctrl-Z shows this list")
        alice.line("/GO TELE")
        alice.expect("Teleconference")
        sysop.expect("Alice has joined")
        # Alice types in colour: each Tab moves the foreground colour on by one
        # (green, yellow, light blue, pink ...), Ctrl-B the background; each
        # choice goes into the line before the next character.
        alice.send("Hi! " + "\t" * 11 + "Colour " + "\t" * 4 + "while " + "\t" * 11
                   + "you " + "\t" * 4 + "type!\r")
        sysop.expect("type!")
        alice.send("\t" * 13 + "Tab" + "\t" * 11 + ", Ctrl-F and the grave accent pick it, "
                   + "\x02" * 2 + "\t" * 8 + "Ctrl-B" + "\x02" * 7 + "\t" * 8 + " the background.\r")
        sysop.expect("background")
        # The operator answers and is half-way through a coloured line.
        sysop.send("\t" * 3 + "Nice! " + "\t" * 12 + "It works ")
        sysop.send("\t" * 6)  # a preview of the next colour at the cursor
        sysop.settle(0.5)
        render(sysop.screen, out)
    finally:
        for c in callers:
            c.close()
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "minibbs", "minibbs"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "screen.png"))
    args = parser.parse_args()
    if not os.path.exists(args.bin):
        sys.exit("screenshot.py: %s is not built (cmake --build --preset release)" % args.bin)
    os.environ["MINIBBS_BIN"] = args.bin
    session(args.out)
    print("wrote " + args.out)


if __name__ == "__main__":
    main()
