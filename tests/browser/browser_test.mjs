// The web page in a real browser: Debian's Chromium (found on PATH) driven by
// playwright-core, against a running `minibbs serve` with the module. A caller
// in the page logs on (the page names its terminal type through the
// WebSocket's telnet stream), saves a personal shortcut in the module's form
// and plays it, sends a control key from the key bar, types colour with Tab
// and sees it in the own echo at once, sees a telnet caller's teleconference
// line in colour, and a smaller window reaches the host (a form that no longer
// fits ends). The screen is read from xterm.js's buffer; a screenshot is kept
// (SCREENSHOT, a PNG path).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.MINIBBS_BIN;
const WAIT = 15000;
const RED = 1;    // the palette index five Tabs give
const GREEN = 2;  // and three

function fail(what) {
  throw new Error(what);
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch { /* next */ }
  }
  fail(name + ' is not on PATH (scripts/install-deps.sh installs Debian\'s chromium)');
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, check, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > deadline) fail('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A telnet caller on a raw socket: the server's negotiation goes unanswered,
// which a telnet client may do; IAC sequences are left out of `text`.
class TelnetCaller {
  constructor(port) {
    this.raw = Buffer.alloc(0);
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.on('data', (d) => { this.raw = Buffer.concat([this.raw, d]); });
  }
  text() { return this.raw.toString('latin1'); }
  async expect(s) { await until('telnet caller to see ' + JSON.stringify(s), () => this.text().includes(s)); }
  send(s) { this.socket.write(Buffer.from(s, 'latin1')); }
  close() { this.socket.destroy(); }
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'minibbs-browser-'));
const data = path.join(dir, 'var');
for (const [name, password] of [['Sysop', 'sysop-pass'], ['Bob', 'bob-pass-1']]) {
  execFileSync(BIN, ['adduser', '--create', '--data', data, name, '--keys', 'SYSOP,NORMAL', '--password-stdin'],
               { input: password + '\n', stdio: ['pipe', 'ignore', 'pipe'] });
}
const telnetPort = await freePort();
const webPort = await freePort();
const server = spawn(BIN, ['serve', '--data', data, '--port', String(telnetPort), '--ssh-port', '0',
                           '--web-port', String(webPort), '--channels', '4'], { stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
server.stderr.on('data', (d) => { log += d.toString(); });
let browser = null;
let bob = null;
let status = 1;
try {
  await until('the server to listen', () => log.includes('listening on'));
  browser = await chromium.launch({
    executablePath: onPath('chromium'),
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-gpu', '--disable-quic',
           '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
           '--disable-features=AutofillServerCommunication'],
  });
  const page = await browser.newPage({ viewport: { width: 1000, height: 640 } });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(`http://127.0.0.1:${webPort}/`);

  const screen = () => page.evaluate(() => {
    const b = window.minibbs.term.buffer.active;
    const rows = [];
    for (let i = 0; i < b.length; ++i) rows.push(b.getLine(i).translateToString(true));
    return rows.join('\n');
  });
  const expect = async (s) => until('the page to show ' + JSON.stringify(s), async () => (await screen()).includes(s));
  // The colours of `count` cells from where `text` starts on the screen, by palette index (-1: default).
  const colours = (text, offset, count) => page.evaluate(([t, o, n]) => {
    const b = window.minibbs.term.buffer.active;
    for (let y = b.length - 1; y >= 0; --y) {
      const line = b.getLine(y);
      const x = line.translateToString(true).indexOf(t);
      if (x < 0) continue;
      const out = [];
      for (let i = 0; i < n; ++i) {
        const cell = line.getCell(x + o + i);
        out.push(cell.isFgPalette() ? cell.getFgColor() : -1);
      }
      return out;
    }
    return null;
  }, [text, offset, count]);
  const type = async (s) => {
    for (const ch of s) {
      if (ch === '\r') await page.keyboard.press('Enter');
      else if (ch === '\t') await page.keyboard.press('Tab');
      else await page.keyboard.type(ch);
    }
  };

  await until('the page to connect', () => page.evaluate(() => window.minibbs.connected));
  const state = await page.textContent('#state');
  if (!state.startsWith('Connected')) fail('state line says ' + state);
  await page.click('#terminal');
  await expect('User-ID: ');
  await type('Sysop\r');
  await expect('Password: ');
  await type('sysop-pass\r');
  await expect('Your choice');
  // The page's answer to TERMINAL-TYPE reached the host through the WebSocket.
  if (!log.includes('Sysop: logged on from 127.0.0.1 (web, terminal XTERM-256COLOR)'))
    fail('no web logon with the page\'s terminal type in the log:\n' + log);
  const size = await page.evaluate(() => [window.minibbs.term.cols, window.minibbs.term.rows]);
  if (size[0] < 80 || size[1] < 24) fail('the terminal is ' + size + ', not fitted to the window');

  // A key the browser keeps for itself, from the key bar: Ctrl-W is who's online.
  await type('/ZAPON\r');
  await expect('Zapcodes are on for this call.');
  await page.click('#keys button[data-ctrl="W"]');
  await expect('Where');

  // A personal shortcut saved in the module's form, then played.
  await type('/GO ZAPMOD\r');
  await expect('your choice');
  await type('P\r');
  await expect('Your personal shortcuts');
  await type('/#~');
  await type('\t'.repeat(10));
  await type('\r');
  await expect('Your changes have been saved.');
  await type('x\r');
  await expect('TOP MENU');
  const before = (await screen()).split('Where').length;
  await type('!');
  await until('the shortcut to play /#', async () => (await screen()).split('Where').length > before);

  // The teleconference with a telnet caller: colour both ways.
  await type('/GO TELE\r');
  await expect('Teleconference');
  bob = new TelnetCaller(telnetPort);
  await bob.expect('User-ID: ');
  bob.send('Bob\r\n');
  await bob.expect('Password: ');
  bob.send('bob-pass-1\r\n');
  await bob.expect('Your choice');
  // A client that names no terminal type is served plain until its caller names the kind.
  bob.send('/TERM XTERM\r\n');
  await bob.expect('served as xterm');
  bob.send('/GO TELE\r\n');
  await bob.expect('Teleconference');
  bob.send('/ZAPON\r\n');
  await bob.expect('Zapcodes are on');
  bob.send('\t'.repeat(5) + 'hello from telnet\r\n');
  await expect('From Bob: hello from telnet');
  const bobColours = await colours('From Bob: hello', 'From Bob: '.length, 5);
  if (JSON.stringify(bobColours) !== JSON.stringify(Array(5).fill(RED))) fail('Bob\'s line is not red: ' + bobColours);
  const plain = await colours('From Bob: hello', 0, 1);
  if (plain[0] !== -1) fail('"From Bob" is not in the default colour: ' + plain);

  // One's own typed colour in one's own echo, at once: three Tabs, then text.
  await type('\t'.repeat(3) + 'web says hi');
  await expect('web says hi');
  const echo = await colours('web says hi', 0, 11);
  if (JSON.stringify(echo) !== JSON.stringify(Array(11).fill(GREEN)))
    fail('the own echo of green text is not green: ' + echo);
  await type('\r');
  await bob.expect('web says hi');
  const fromWeb = bob.text().slice(bob.text().lastIndexOf('From Sysop: '));
  if (!/From Sysop: \x1b\[[0-9;]*32[0-9;]*mweb says hi/.test(fromWeb))
    fail('the telnet caller did not get the typed colour: ' + JSON.stringify(fromWeb.slice(0, 60)));

  const shot = process.env.SCREENSHOT || path.join(dir, 'web.png');
  await page.screenshot({ path: shot });
  const foreign = requests.filter((u) => !u.startsWith(`http://127.0.0.1:${webPort}/`) &&
                                         !u.startsWith(`ws://127.0.0.1:${webPort}/`));
  if (foreign.length) fail('the page asked for other hosts: ' + foreign);

  // The window's size goes with NAWS: a form open when the window shrinks
  // below its size ends, naming the size the page now has.
  await type('/GO ZAPMOD\r');
  await expect('your choice');
  await type('P\r');
  await expect('Your personal shortcuts');
  await page.setViewportSize({ width: 560, height: 320 });
  const small = await until('the page to fit the smaller window', async () => {
    const [cols, rows] = await page.evaluate(() => [window.minibbs.term.cols, window.minibbs.term.rows]);
    return cols < 80 && rows < 24 ? [cols, rows] : null;
  });
  await expect('your window is ' + small[0] + 'x' + small[1] + '.');

  await page.click('#connect');  // Disconnect
  await until('the state line to say disconnected', async () => (await page.textContent('#state')).startsWith('Disconnected'));
  await until('the server to see the close', () => log.includes('websocket closed by the client (1000)'));
  console.log('browser test: passed (screenshot ' + shot + ')');
  status = 0;
} catch (e) {
  console.error('browser test FAILED: ' + e.message + '\nserver log:\n' + log.slice(-3000));
} finally {
  if (bob) bob.close();
  if (browser) await browser.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(status);
