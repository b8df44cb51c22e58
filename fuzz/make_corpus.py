#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: a handful of inputs per
target that reach the interesting paths (colour keys and backspace, personal
shortcuts, control keys, logon and menus over telnet, the module's three
forms). Run again after changing it; libFuzzer grows its own corpus from these."""

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
MCV = os.path.join(HERE, "..", "messages", "ZAPMOD.MCV")


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- channel: (selector, byte) pairs; selector 0..2 picks the channel ----
def keys(channel, text):
    return b"".join(bytes([channel, b]) for b in text)


TAB, BS, DEL, CB, CF, CR = b"\t", b"\x08", b"\x7f", b"\x02", b"\x06", b"\r"
write("channel", "colour_then_backspace",
      keys(0, b"hi" + TAB + b"a" + CB + b"b" + BS + BS + BS + b"c" + CR))
write("channel", "lone_colour_and_one_character", keys(0, TAB + b"x" + BS + b"y" + DEL + CR))
write("channel", "thirty_colours", keys(1, (TAB + b"k" + CB + b"m") * 20 + BS * 80 + CR))
write("channel", "full_line_with_colour",
      keys(0, b"z" * 250 + TAB + b"q" * 10 + BS * 12 + CR))
write("channel", "shortcuts_on_every_line",
      keys(0, b"!") + keys(1, b"@") + keys(2, b"#") + keys(0, b"%") + keys(1, b"(") + keys(2, b")"))
write("channel", "control_keys_mid_colour",
      keys(0, b"ab" + TAB + b"c" + b"\x03" + b"d" + b"\x04" + b"\x0b" + b"\x19" + b"\x1a"))
write("channel", "escape_sequences_and_8bit",
      keys(1, b"x\x1b[A\x1b[1;5C\xc3\xa9" + TAB + b"\x1b" + b"y" + b"\x12" + b"\x0c" + CR))
write("channel", "keys_off_then_on_with_time",
      keys(0, b"a" + TAB + b"b\n") + bytes([0xF0, ord("c")]) + keys(0, b"/ZAPON\r" + TAB + b"d" + BS))
write("channel", "grave_and_retype", keys(2, b"`" * 20 + b"w" + b"\x12" + b"\x01" + b"v" + CR))


# ---- message_file ----
with open(MCV, "rb") as f:
    shipped = f.read()
write("message_file", "shipped", shipped)
write("message_file", "conversions", b"@1 a\n%s %-20c %255d %%\n@2\n\\e[1;31m\\x41\\s\\@\\;\n")
write("message_file", "bad_escape", b"@3 x\n\\q\n")
write("message_file", "crlf_and_comments", b"; c\r\n@0 z\r\ntext\r\n\r\n@32767 last\r\nend")


# ---- telnet: chunks with a header byte: bit 0 connection, the rest length - 1 ----
def chunks(channel, data):
    out = b""
    while data:
        part, data = data[:100], data[100:]
        out += bytes([((len(part) - 1) << 1) | channel]) + part
    return out


IAC = b"\xff"
naws = IAC + b"\xfa\x1f\x00\x50\x00\x18" + IAC + b"\xf0"
write("telnet", "logon_menu_tele",
      chunks(0, IAC + b"\xfd\x01" + IAC + b"\xfb\x1f" + naws + b"Guest\r\npw\r\n") +
      chunks(0, b"T\r\nhello" + TAB + b"there\r\nX\r\n/GO ZAPMOD\r\n"))
write("telnet", "operator_config_form",
      chunks(1, b"Op\r\npw\r\n/GO ZAPMOD\r\nconfig\r\n") +
      chunks(1, b"\tNEWKEY\t\t\t\t\t\t\t\t\r\x18"))
write("telnet", "personal_form_save",
      chunks(0, b"Guest\r\x00pw\r\x00Z\r\nP\r\n") + chunks(0, b"hi~there\t\t\t\t\t\t\t\t\t\t\r"))
write("telnet", "broken_iac_and_new",
      chunks(1, IAC + b"\xfa\x1f\x01" + IAC + b"\xfd\x18" + IAC + b"x" + IAC + IAC + b"NEW\r\n") +
      chunks(1, b"Someone\r\ny\r\nsecret1\r\nsecret1\r\n" + IAC + b"\xf4"))
# One chunk per line: a password's answer comes back between chunks.
write("telnet", "teleconference_hostile_lines",
      b"".join(chunks(ch, line) for ch, line in [
          (0, b"Guest\r\n"), (0, b"pw\r\n"), (0, b"T\r\n"), (1, b"Op\r\n"), (1, b"pw\r\n"),
          (1, b"/ZAPON\r\n"), (1, b"T\r\n"), (1, b"\x1b[2J wipe\r\n"),
          (1, b"\x9b2J c1 \x07\x08\xff\xff x\r\n"), (1, b"\tcol\x02our\r\n"),
          (0, b"/ZAPOFF\r\n"), (0, b"\x1b]0;t\x07 \x1bc \x0c words\r\n")]))
# Each caller names a terminal type (ANSI-BBS and xterm-family), a plain caller
# joins, and coloured typing meets teleconference lines and Ctrl-L.
ttype = lambda name: IAC + b"\xfb\x18" + IAC + b"\xfa\x18\x00" + name + IAC + b"\xf0"
write("telnet", "terminal_kinds_and_plain_caller",
      b"".join(chunks(ch, line) for ch, line in [
          (0, ttype(b"xterm-256color") + b"Guest\r\n"), (0, b"pw\r\n"), (0, b"T\r\n"),
          (1, ttype(b"syncterm") + b"Op\r\n"), (1, b"pw\r\n"), (1, b"T\r\n"),
          (0, b"\t\t\tgre\x02en\x08\x08x"), (1, b"\tfrom op\r\n"), (0, b"\x0c\x12\r\n"),
          (1, b"/TERM XTERM\r\n/GO ZAPMOD\r\n"), (1, b"\x1bOAab\x1bOP\x01H\r\n"),
          (0, b"/GO EXIT\r\n"), (0, b"n\r\n"), (0, b"/GO EXIT\r\n"), (0, b"\r\n"),
          (0, b"Plain\r\n"), (0, b"pw\r\n"), (0, b"Z\r\nH\r\nP\r\n/ZAPCODES\r\n")]))
write("telnet", "bad_passwords_two_lines",
      chunks(0, b"Guest\r\nno\r\nGuest\r\nno\r\n") + chunks(1, b"Op\r\npw\r\n/#\r\n/GO EXIT\r\n"))


# ---- forms: field list 0x01 template 0x01 answers 0x01 keys ----
text = shipped.decode("latin-1")
templates = {}
for m in re.finditer(r"^@(\d+) [^\n]*\n(.*?)(?=^@|\Z)", text, re.S | re.M):
    body = m.group(2).rstrip("\n")
    body = body.replace("\\e", "\x1b").replace("\\n", "\n").replace("\\s", " ")
    templates[int(m.group(1))] = body.encode("latin-1")
done = "DONE(ALT=SAVE ALT=QUIT ALT=EDIT MULTICHOICE)"
settings = ("LGN(ALT=NO ALT=YES MULTICHOICE) SYS(MIN=1) ZAP PKY CLR HLP(MIN=2) ENBL(MIN=2) "
            "DSBL(MIN=2) LST(MIN=2) " + done)
control = " ".join(l + k for l in "CDEGKNOPQTUVWXY" for k in "CD") + " " + done
personal = " ".join("%dC" % (i % 10) for i in range(1, 11)) + " " + done


def form(name, fields, template, answers, key_bytes):
    write("forms", name, fields.encode() + b"\x01" + template + b"\x01" + answers + b"\x01" + key_bytes)


form("settings", settings, templates[25],
     b"LGN=YES\x00SYS=SYSOP\x00ZAP=NORMAL\x00HLP=/ZAPCODES\x00\x00",
     b"\x1b[B!\t?\tab\x08\x08\x08\r\x1b[A\x1b[Z\x0c\t\t\t\t\t\t\t\t\t \r")
form("control_keys", control, templates[26], b"CC=Chat\x00CD=/GO TELE\x00cc=later\x00junk\x00\x00",
     b"x" * 40 + b"\t" * 30 + b"E\rS\r")
form("personal", personal, templates[27], b"1C=" + b"y" * 80 + b"\x00\x00",
     b"~hello~\t\x1bOB\x1b[1;2X\xff\x18")
form("small", "A(MIN=1) B(ALT=X ALT=YY MULTICHOICE) DONE(ALT=SAVE ALT=QUIT MULTICHOICE)",
     b"[_] [__]\n[____]", b"A=1\x00B=yy\x00", b"\t \x1b[C\x1b[D\tQ\r")
