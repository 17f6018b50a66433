// Terminal output throughput as a user gets it: `cat` of a 200 MiB file in a local terminal of
// the real program, through the pty, the back end's flow control and the window's push stream
// into the page's emulator, every chunk acknowledged once the emulator has processed it. The time runs
// from the Enter that starts the command to the frame that shows the line printed after it.
// The peer is the same `cat` under `script -q /dev/null`, whose output is read to the end here.
// The terminal draws with the renderer the program chooses by itself (on Linux the DOM one, whose
// rows the page reads to see the line after the output). BENCH_TERMINAL_MIB sets another size.

import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, launchBrowser, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const SIZE = (Number(process.env.BENCH_TERMINAL_MIB) || 200) * 1024 * 1024;
const RUNS = 3;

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
  while (written < SIZE) {
    const piece = chunk.slice(0, Math.min(chunk.length, SIZE - written));
    writeSync(fd, piece);
    written += piece.length;
  }
  closeSync(fd);
}

function scriptMs(file) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn('script', ['-q', '/dev/null', '-c', `cat '${file}'`], { stdio: ['ignore', 'pipe', 'inherit'] });
    let bytes = 0;
    child.stdout.on('data', (chunk) => (bytes += chunk.length));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0 || bytes < SIZE) reject(new Error(`script ended with ${code} after ${bytes} bytes`));
      else resolve(Number(process.hrtime.bigint() - start) / 1e6);
    });
  });
}

const home = freshHome('bench-terminal');
let backend;
let context;
try {
  const file = join(home, 'big.txt');
  writeBigFile(file);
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
    const marker = `END-${run}-`;
    // The end: the first frame after the emulator shows the marker line (computed by the shell,
    // so the typed command line itself never matches).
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
    ours.push(end - start);
    peers.push(await scriptMs(file));
  }
  const ourMs = median(ours);
  const peerMs = median(peers);
  const mib = SIZE / (1024 * 1024);
  console.log(`bench: terminal_cat_${mib}mib_ms ${ourMs.toFixed(0)} ms (script: ${peerMs.toFixed(0)} ms, ${(mib / (ourMs / 1000)).toFixed(1)} MiB/s)`);
  console.log(`bench: terminal_throughput_vs_script ${(peerMs / ourMs).toFixed(3)} x (target >= 0.5)`);
} finally {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
}
