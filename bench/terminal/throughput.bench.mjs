// Terminal output and echo as a user gets them, in Debian's Chromium against the real back end in
// browser mode.
//
// Output: `cat` of a 100 MiB file in a local terminal of the real program, through the pty, the
// back end's flow control and the window's push stream into the page's emulator, as the page
// takes a flood: plain text acknowledged as it arrives and, past what the scrollback keeps, dropped
// without being parsed (the screen it ends on is the one the whole text gives; a payload of plain
// text is that path's best case). The time runs from the Enter that starts the
// command to the frame that shows the line printed after it. The peer is the same `cat` under
// `script -q /dev/null`, whose output is read to the end here. BENCH_TERMINAL_MIB sets another size.
// A server terminal over the test's sshd runs the same `cat` as the page receives it, against
// `ssh -tt` running it on the same server over a connection opened before, its output read to the end.
// That client has no terminal of its own to copy, so its pty would start with every mode off and
// skip the line-end translation that a terminal's pty (ours, a user's `ssh -tt`) does on every
// line: it is set to a terminal's modes first, and each peer must read the file with a CR before
// every line feed, as our terminal does.
//
// Echo: a key typed at the shell's prompt, from its timestamp to the end of the frame that shows
// it, in our terminal and in a bare xterm.js page of the same version and renderer, fed by a plain
// WebSocket to a pty of its own (`script` running the same shell), in the same browser; keys go to
// the two in turns, each first every other key. The bare page keeps xterm.js's defaults where ours
// sets its own (font, theme, cursor blink, add-ons): those are part of what our terminal costs.
//
// The terminals draw with the renderer the program chooses by itself (on Linux the DOM one, whose
// rows the page reads).

import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { connectInPanel, makeKey, startSshd } from '../../ui/e2e/sshd.mjs';
import { freshHome, launchBrowser, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const uiRequire = createRequire(new URL('../../ui/package.json', import.meta.url));
const { WebSocketServer } = uiRequire('ws');

const SIZE = (Number(process.env.BENCH_TERMINAL_MIB) || 100) * 1024 * 1024;
const RUNS = 5;
const ECHO_WARM_UP = 5;
const ECHO_KEYS = 30;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function writeBigFile(path) {
  const line = 'terminal throughput line '.padEnd(99, 'x') + '\n';
  const chunk = line.repeat(Math.floor((1 << 20) / line.length));
  const fd = openSync(path, 'w');
  let written = 0;
  let lines = 0;
  while (written < SIZE) {
    const piece = chunk.slice(0, Math.min(chunk.length, SIZE - written));
    writeSync(fd, piece);
    written += piece.length;
    lines += piece.split('\n').length - 1;
  }
  closeSync(fd);
  return lines;
}

// What a terminal's pty gives for the file: a CR before each line feed.
let TERMINAL_BYTES = 0;

// A peer's run of the same cat: its output read to the end.
function peerCatMs(program, args) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    let bytes = 0;
    child.stdout.on('data', (chunk) => (bytes += chunk.length));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0 || bytes !== TERMINAL_BYTES) reject(new Error(`${program} ended with ${code} after ${bytes} bytes, not ${TERMINAL_BYTES}`));
      else resolve(Number(process.hrtime.bigint() - start) / 1e6);
    });
  });
}

// One cat in the page's active terminal: from the Enter that starts the command to the first
// frame after the emulator shows the marker line (computed by the shell, so the typed command
// line itself never matches).
async function pageCatMs(page, file, marker) {
  await page.evaluate((want) => {
    window.__benchDone = new Promise((resolve) => {
      const check = () => {
        const rows = document.querySelector('.terminal-host.is-active .xterm-rows');
        const text = rows?.textContent ?? '';
        if (text.includes(want)) requestAnimationFrame(() => resolve(performance.now()));
        else setTimeout(check, 5);
      };
      const started = (event) => {
        if (event.key !== 'Enter') return;
        window.__benchStart = event.timeStamp;
        document.removeEventListener('keydown', started, true);
      };
      document.addEventListener('keydown', started, true);
      check();
    });
  }, `${marker}42`);
  await page.keyboard.type(`clear; cat '${file}'; echo ${marker}$((40+2))`);
  await page.keyboard.press('Enter');
  const end = await page.evaluate(() => window.__benchDone);
  const start = await page.evaluate(() => window.__benchStart);
  return end - start;
}

// The bare page: xterm.js on a WebSocket whose other end is `script` running /bin/sh on a pty.
function startBareTerminal(home) {
  const xtermJs = readFileSync(uiRequire.resolve('@xterm/xterm/lib/xterm.js'));
  const xtermCss = readFileSync(uiRequire.resolve('@xterm/xterm/css/xterm.css'));
  const page = `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/xterm.css">
<style>html,body{margin:0;height:100%;background:#fff}#t{position:absolute;inset:0}</style></head>
<body><div id="t"></div><script src="/xterm.js"></script><script>
const term = new Terminal({ fontSize: 14, fontFamily: 'monospace', lineHeight: 1.2, scrollback: 10000 });
term.open(document.getElementById('t'));
const socket = new WebSocket('ws://' + location.host + '/pty');
socket.binaryType = 'arraybuffer';
socket.onmessage = (event) => term.write(new Uint8Array(event.data));
term.onData((data) => socket.send(data));
window.__term = term;
window.__open = new Promise((done) => (socket.onopen = done));
</script></body></html>`;
  const server = createServer((request, response) => {
    const body = { '/': page, '/xterm.js': xtermJs, '/xterm.css': xtermCss }[request.url];
    if (body === undefined) return void response.writeHead(404).end();
    const type = request.url.endsWith('.js') ? 'text/javascript' : request.url.endsWith('.css') ? 'text/css' : 'text/html';
    response.writeHead(200, { 'content-type': type }).end(body);
  });
  const sockets = new WebSocketServer({ server, path: '/pty' });
  const children = [];
  sockets.on('connection', (socket) => {
    const child = spawn('script', ['-q', '/dev/null', '-c', '/bin/sh'], { env: { ...process.env, HOME: home, PS1: '$ ' }, stdio: ['pipe', 'pipe', 'ignore'] });
    children.push(child);
    child.stdout.on('data', (chunk) => socket.send(chunk));
    socket.on('message', (data) => child.stdin.write(data));
    socket.on('close', () => child.kill('SIGHUP'));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        address: `http://127.0.0.1:${server.address().port}/`,
        close() {
          for (const child of children) child.kill('SIGKILL');
          sockets.close();
          server.close();
        },
      }),
    );
  });
}

// Arms the page for one echoed key: resolves with the milliseconds from the key's timestamp to
// the end of the first frame whose rows hold `want`. xterm changes its rows inside a frame's
// animation callbacks, and that frame shows them; its style, layout and paint end before the next
// task, which takes the time. (A callback asked for from there would run in the frame after.)
function armEcho(page, rowsSelector, want) {
  return page.evaluate(
    ({ rowsSelector, want }) => {
      window.__echo = new Promise((resolve) => {
        let start = null;
        const rows = () => document.querySelector(rowsSelector);
        const onKey = (event) => {
          start = event.timeStamp;
          document.removeEventListener('keydown', onKey, true);
        };
        document.addEventListener('keydown', onKey, true);
        const observer = new MutationObserver(() => {
          if (start === null || !rows()?.textContent.includes(want)) return;
          observer.disconnect();
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now() - start);
          channel.port2.postMessage(null);
        });
        observer.observe(rows(), { childList: true, subtree: true, characterData: true });
      });
    },
    { rowsSelector, want },
  );
}

async function echoMs(page, rowsSelector, prefix, key) {
  await armEcho(page, rowsSelector, prefix + key);
  await page.keyboard.press(key);
  return page.evaluate(() => window.__echo);
}

const OUR_ROWS = '.terminal-host.is-active .xterm-rows';
const BARE_ROWS = '#t .xterm-rows';

const home = freshHome('bench-terminal');
let backend;
let context;
let bare;
let server;
let master;
const user = () => process.env.USER || 'root';
try {
  const file = join(home, 'big.txt');
  TERMINAL_BYTES = SIZE + writeBigFile(file);
  // The test's sshd, whose login user's key and host key the back end's home knows.
  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  const userKey = makeKey(join(ssh, 'id_ed25519'), 'bench-user');
  server = await startSshd(join(home, 'sshd'), { authorizedKeys: [userKey.publicKey] });
  const knownHosts = join(ssh, 'known_hosts');
  const [keyType, keyData] = server.hostKey.publicKey.split(' ');
  writeFileSync(knownHosts, `[127.0.0.1]:${server.port} ${keyType} ${keyData}\n`, { mode: 0o600 });
  mkdirSync(join(home, 'config', 'com.quenlow.uvorudi'), { recursive: true });
  writeFileSync(join(home, 'config', 'com.quenlow.uvorudi', 'settings.json'), '{ "terminal_shell_integration": false }\n');
  const started = await startBackend(home, [], { SHELL: '/bin/sh' });
  backend = started.child;
  context = await launchBrowser(home);
  const page = await context.newPage();
  await page.goto(started.address);
  await page.waitForFunction(() => performance.getEntriesByName('uvo:restored').length > 0);
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');

  const ours = [];
  const peers = [];
  for (let run = 0; run < RUNS; run++) {
    ours.push(await pageCatMs(page, file, `END-${run}-`));
    peers.push(await peerCatMs('script', ['-q', '/dev/null', '-c', `cat '${file}'`]));
  }
  const ourMs = median(ours);
  const peerMs = median(peers);
  const mib = SIZE / (1024 * 1024);
  console.log(`bench: terminal_cat_vs_script ${(ourMs / peerMs).toFixed(2)} x (target <= 1.5)`);
  console.log(`  cat of ${mib} MiB: ours ${ourMs.toFixed(0)} ms (${(mib / (ourMs / 1000)).toFixed(1)} MiB/s), script ${peerMs.toFixed(0)} ms (medians)`);

  // Echo, at a clean prompt of each terminal.
  await page.keyboard.type('clear');
  await page.keyboard.press('Enter');
  bare = await startBareTerminal(home);
  const barePage = await context.newPage();
  await barePage.goto(bare.address);
  await barePage.evaluate(() => window.__open);
  await barePage.click('#t');
  await barePage.waitForSelector('#t .xterm-helper-textarea:focus');
  const ourEcho = [];
  const bareEcho = [];
  const keys = 'abcdefghijklmnopqrstuvwxyz';
  let typed = '';
  for (let i = 0; i < ECHO_WARM_UP + ECHO_KEYS; i++) {
    // A fresh line now and then (Ctrl+U, the line discipline's kill), so rows stay short.
    if (typed.length === 20) {
      for (const p of [page, barePage]) await p.keyboard.press('Control+U');
      typed = '';
      // The kill's own echo settles before the next key is timed.
      await new Promise((done) => setTimeout(done, 50));
    }
    const key = keys[i % keys.length];
    // Each goes first every other key: a page's frame comes sooner just after the other's.
    let a;
    let b;
    if (i % 2 === 0) {
      a = await echoMs(page, OUR_ROWS, typed, key);
      b = await echoMs(barePage, BARE_ROWS, typed, key);
    } else {
      b = await echoMs(barePage, BARE_ROWS, typed, key);
      a = await echoMs(page, OUR_ROWS, typed, key);
    }
    typed += key;
    if (i >= ECHO_WARM_UP) {
      ourEcho.push(a);
      bareEcho.push(b);
    }
  }
  const ourP50 = median(ourEcho);
  const bareP50 = median(bareEcho);
  console.log(`bench: terminal_echo_p50_ms ${ourP50.toFixed(1)} ms (target <= 16)`);
  console.log(`bench: terminal_echo_vs_bare_xterm ${(ourP50 / bareP50).toFixed(2)} x (target <= 1.5)`);
  console.log(`  echo of one key: ours ${ourP50.toFixed(1)} ms, a bare xterm.js page on a WebSocket ${bareP50.toFixed(1)} ms (medians)`);

  // A server terminal: the same file cat on the test's sshd, against `ssh -tt` running it.
  const served = join(home, 'served');
  mkdirSync(served);
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served, name: 'box' });
  await page.waitForSelector('[data-test=project-tree] .row[data-path^="ssh://"]', { timeout: 30000 });
  if ((await page.locator('.stripe__button[data-tool=connections]').getAttribute('aria-pressed')) !== 'true')
    await page.locator('.stripe__button[data-tool=connections]').click();
  const row = '.ssh-row:has(.ssh-row__name:text-is("box"))';
  await page.waitForSelector(`${row}[data-state=connected]`);
  await page.click(row, { button: 'right' });
  await page.click('[data-test=context-menu] >> text=Open a terminal on the server');
  await page.waitForFunction(() => document.querySelectorAll('[data-test=terminal-tab]').length === 2);
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  // The server shell's prompt.
  await page.waitForFunction(() => /\S\s*$/.test(document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent ?? ''));
  // The peer runs over a master connection opened before it is timed, as our terminal's
  // connection is: neither side pays the handshake and the login in its figure.
  const login = [
    '-F', '/dev/null', '-i', userKey.path, '-p', String(server.port),
    '-o', 'BatchMode=yes', '-o', `UserKnownHostsFile=${knownHosts}`, '-o', 'StrictHostKeyChecking=yes',
    '-S', join(home, 'peer-master.sock'),
  ];
  master = spawn('ssh', [...login, '-M', '-N', `${user()}@127.0.0.1`], { stdio: 'ignore' });
  for (let tries = 0; ; tries++) {
    const up = await new Promise((resolve) => {
      const check = spawn('ssh', [...login, '-O', 'check', `${user()}@127.0.0.1`], { stdio: 'ignore' });
      check.on('close', (code) => resolve(code === 0));
      check.on('error', () => resolve(false));
    });
    if (up) break;
    if (tries > 200) throw new Error('the peer\'s master ssh connection did not come up');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const sshArgs = ['-tt', ...login, '-o', 'ControlMaster=no', `${user()}@127.0.0.1`, `stty sane; cat '${file}'`];
  const ourSsh = [];
  const peerSsh = [];
  for (let run = 0; run < RUNS; run++) {
    ourSsh.push(await pageCatMs(page, file, `SSH-END-${run}-`));
    peerSsh.push(await peerCatMs('ssh', sshArgs));
  }
  const ourSshMs = median(ourSsh);
  const peerSshMs = median(peerSsh);
  console.log(`bench: ssh_terminal_cat_vs_ssh ${(ourSshMs / peerSshMs).toFixed(2)} x (target <= 1.25)`);
  console.log(`  cat of ${mib} MiB on the server: ours ${ourSshMs.toFixed(0)} ms (${(mib / (ourSshMs / 1000)).toFixed(1)} MiB/s), ssh -tt ${peerSshMs.toFixed(0)} ms (medians)`);
} finally {
  master?.kill('SIGTERM');
  await context?.close();
  bare?.close();
  await server?.stop();
  backend?.kill('SIGTERM');
  removeHome(home);
}
