// The minibbs web terminal: xterm.js on a WebSocket to /ws that carries the
// telnet stream (subprotocol "telnet"), with the small telnet layer a caller's
// telnet program would have. The BBS writes CP437 bytes, as for a PC terminal.
import { Terminal } from '/xterm/xterm.mjs';
import { FitAddon } from '/xterm/addon-fit.mjs';

const IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
const ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;
const TERMINAL_TYPE = 'XTERM-256COLOR';

// CP437's upper half, 0x80-0xFF.
const CP437_HIGH =
  'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐' +
  '└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';
const FROM_UNICODE = new Map([...CP437_HIGH].map((ch, i) => [ch, 0x80 + i]));

function decodeCp437(bytes) {
  let s = '';
  for (const b of bytes) s += b < 0x80 ? String.fromCharCode(b) : CP437_HIGH[b - 0x80];
  return s;
}

// What the terminal types, as bytes: ASCII as it is, other characters as
// their CP437 byte (or nothing).
function encodeKeys(text) {
  const out = [];
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) out.push(c);
    else if (FROM_UNICODE.has(ch)) out.push(FROM_UNICODE.get(ch));
  }
  return out;
}

// The caller's side of telnet: answers the BBS's requests (we do SGA, NAWS
// and TTYPE; the BBS may echo and suppress go-ahead), sends the window size,
// escapes IAC and sends Enter as CR NUL.
class TelnetLayer {
  constructor(send, onData, size) {
    this.send = send;
    this.onData = onData;
    this.size = size;
    this.state = 'data';
    this.verb = 0;
    this.sub = [];
    this.mine = new Set();   // options on at our side
    this.theirs = new Set(); // options on at the BBS's side
  }

  receive(bytes) {
    const data = [];
    for (const b of bytes) {
      switch (this.state) {
        case 'data':
          if (b === IAC) this.state = 'iac';
          else data.push(b);
          break;
        case 'iac':
          if (b === IAC) { data.push(IAC); this.state = 'data'; }
          else if (b >= WILL && b <= DONT) { this.verb = b; this.state = 'option'; }
          else if (b === SB) { this.sub = []; this.state = 'sb'; }
          else this.state = 'data';  // NOP, GA and the like
          break;
        case 'option':
          this.negotiate(this.verb, b);
          this.state = 'data';
          break;
        case 'sb':
          if (b === IAC) this.state = 'sb-iac';
          else if (this.sub.length < 64) this.sub.push(b);
          break;
        case 'sb-iac':
          if (b === SE) { this.subnegotiation(this.sub); this.state = 'data'; }
          else { if (b === IAC && this.sub.length < 64) this.sub.push(IAC); this.state = 'sb'; }
          break;
      }
    }
    if (data.length) this.onData(data);
  }

  negotiate(verb, option) {
    if (verb === DO || verb === DONT) {
      const want = verb === DO && [SGA, NAWS, TTYPE].includes(option);
      if (want === this.mine.has(option)) return;  // already so: no answer (no loops)
      if (want) this.mine.add(option); else this.mine.delete(option);
      this.send([IAC, want ? WILL : WONT, option]);
      if (want && option === NAWS) this.sendWindowSize();
    } else {
      const want = verb === WILL && [ECHO, SGA].includes(option);
      if (want === this.theirs.has(option)) return;
      if (want) this.theirs.add(option); else this.theirs.delete(option);
      this.send([IAC, want ? DO : DONT, option]);
    }
  }

  subnegotiation(sub) {
    if (sub[0] === TTYPE && sub[1] === 1 && this.mine.has(TTYPE)) {  // SEND
      this.send([IAC, SB, TTYPE, 0, ...[...TERMINAL_TYPE].map((c) => c.charCodeAt(0)), IAC, SE]);
    }
  }

  sendWindowSize() {
    if (!this.mine.has(NAWS)) return;
    const { cols, rows } = this.size();
    const body = [cols >> 8, cols & 255, rows >> 8, rows & 255].flatMap((b) => (b === IAC ? [IAC, IAC] : [b]));
    this.send([IAC, SB, NAWS, ...body, IAC, SE]);
  }

  type(bytes) {
    const out = [];
    for (const b of bytes) {
      if (b === IAC) out.push(IAC, IAC);
      else if (b === 13) out.push(13, 0);
      else out.push(b);
    }
    this.send(out);
  }
}

const stateLine = document.getElementById('state');
const connectButton = document.getElementById('connect');
const ctrlNext = document.getElementById('ctrl-next');

const term = new Terminal({
  cols: 80,
  rows: 24,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", monospace',
  fontSize: 16,
  cursorBlink: true,
  scrollback: 1000,
});
const fit = new FitAddon();
term.loadAddon(fit);
term.open(document.getElementById('terminal'));

let socket = null;
let telnet = null;

function setState(text, kind) {
  stateLine.textContent = text;
  stateLine.className = kind;
  connectButton.textContent = kind === 'connected' || kind === 'connecting' ? 'Disconnect' : 'Connect';
}

function connect() {
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
  setState('Connecting to ' + location.host + '…', 'connecting');
  const ws = new WebSocket(url, ['telnet']);
  ws.binaryType = 'arraybuffer';
  socket = ws;
  telnet = new TelnetLayer(
    (bytes) => { if (ws.readyState === WebSocket.OPEN) ws.send(new Uint8Array(bytes)); },
    (bytes) => term.write(decodeCp437(bytes)),
    () => ({ cols: term.cols, rows: term.rows }));
  ws.onopen = () => {
    setState('Connected to ' + location.host, 'connected');
    term.focus();
  };
  ws.onmessage = (event) => {
    if (socket !== ws) return;
    const bytes = typeof event.data === 'string'
      ? [...event.data].map((c) => c.charCodeAt(0) & 255)
      : new Uint8Array(event.data);
    telnet.receive(bytes);
  };
  ws.onclose = (event) => {
    if (socket !== ws) return;
    socket = null;
    const why = event.code === 1000 || event.code === 1001 ? '' : ' (code ' + event.code + ')';
    setState('Disconnected' + why + '. Connect calls again.', 'closed');
    term.write('\r\n\x1b[0m[disconnected]\r\n');
  };
}

function disconnect() {
  if (socket) socket.close(1000);
}

function typeBytes(bytes) {
  if (socket && socket.readyState === WebSocket.OPEN) telnet.type(bytes);
}

term.onData((text) => {
  let bytes = encodeKeys(text);
  if (ctrlNext.getAttribute('aria-pressed') === 'true' && bytes.length === 1) {
    const c = bytes[0] & 0x5f;  // the letter, upper case
    if (c >= 0x40 && c <= 0x5f) bytes = [c - 0x40];
    ctrlNext.setAttribute('aria-pressed', 'false');
  }
  typeBytes(bytes);
});
term.onResize(() => { if (telnet) telnet.sendWindowSize(); });

document.querySelectorAll('#keys button[data-ctrl]').forEach((button) => {
  button.addEventListener('click', () => {
    typeBytes([button.dataset.ctrl.charCodeAt(0) - 0x40]);
    term.focus();
  });
});
ctrlNext.addEventListener('click', () => {
  const on = ctrlNext.getAttribute('aria-pressed') !== 'true';
  ctrlNext.setAttribute('aria-pressed', String(on));
  term.focus();
});
connectButton.addEventListener('click', () => (socket ? disconnect() : connect()));

function fitWindow() {
  try { fit.fit(); } catch (e) { /* not laid out yet: stays 80x24 */ }
}
window.addEventListener('resize', fitWindow);
fitWindow();
connect();

// For tests and the curious: the terminal and its state.
window.minibbs = { term, connect, disconnect, get connected() { return !!socket && socket.readyState === WebSocket.OPEN; } };
