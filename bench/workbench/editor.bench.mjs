// The editor as a user feels it, in Debian's Chromium against the real back end in browser mode:
// how long a keystroke takes to reach the screen in a 5 MB file, and how long a 30 MiB file takes
// from the click in the project tree to its first rows.
//
// Both are measured inside the page, on the page's own clock (an event's timeStamp and
// performance.now() share it), so the driver's round trips do not count:
// - typing: a keydown listener notes the key's timestamp; a MutationObserver on the editor's
//   content sees the editor's DOM update that follows; the next requestAnimationFrame after that
//   update (the frame that paints it) stamps the end.
// - opening: a click listener notes the click on the tree row; the observer waits for the file's
//   first line to stand in the editor's (or the large-file view's) rows; the next animation frame
//   stamps the end.

import { spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, writeSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend } from '../../ui/e2e/support.mjs';

const TYPING_SIZE = 5 * 1000 * 1000;
const OPEN_SIZE = 30 * 1024 * 1024;
const KEYSTROKES = 200;
const WARM_UP_KEYS = 10;
const OPEN_RUNS = 3;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function writeFileOf(path, size, lineOf) {
  const fd = openSync(path, 'w');
  let written = 0;
  let chunk = [];
  let chunkBytes = 0;
  for (let n = 0; written + chunkBytes < size; n++) {
    const line = lineOf(n);
    chunk.push(line);
    chunkBytes += line.length + 1;
    if (chunkBytes >= 1 << 20) {
      writeSync(fd, chunk.join('\n') + '\n');
      written += chunkBytes;
      chunk = [];
      chunkBytes = 0;
    }
  }
  if (chunk.length) writeSync(fd, chunk.join('\n') + '\n');
  closeSync(fd);
}

// Ordinary script code: one small function per four lines.
const scriptLine = (n) => {
  const f = n >> 2;
  switch (n & 3) {
    case 0: return `function handler${f}(request, response) {`;
    case 1: return `  const value = request.items[${f}] ?? defaults.value;`;
    case 2: return `  return response.send({ id: ${f}, value, label: 'entry ${f}' });`;
    default: return '}';
  }
};
const logLine = (n) =>
  `2026-12-16T00:${String((n >> 6) % 60).padStart(2, '0')}:00.000Z INFO request ${n} served in ${n % 97} ms by worker ${n % 8}`;

// The peer: reading the same file to /dev/null with cat.
function catMs(path) {
  const runs = [];
  for (let i = 0; i < OPEN_RUNS; i++) {
    const start = process.hrtime.bigint();
    const done = spawnSync('cat', [path], { stdio: ['ignore', 'ignore', 'inherit'] });
    if (done.status !== 0) throw new Error(`cat ${path} failed`);
    runs.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(runs);
}

const row = (path) => `.row[data-path="${path}"]`;

// Resolves, in the page, with the time from the next click on the row of `path` to the frame that
// shows `firstLine` in a row of the editor or of the large-file view.
function armOpen(page, path, firstLine) {
  return page.evaluate(
    ({ path, firstLine }) =>
      new Promise((resolve) => {
        let clicked = null;
        const onClick = (event) => {
          if (event.target instanceof Element && event.target.closest(`.row[data-path="${CSS.escape(path)}"]`)) clicked = event.timeStamp;
        };
        document.addEventListener('click', onClick, true);
        const shown = () =>
          document.querySelector('.pane .cm-content .cm-line')?.textContent === firstLine ||
          [...document.querySelectorAll('[data-test=large-rows] .line .text')].some((el) => el.textContent === firstLine);
        const observer = new MutationObserver(() => {
          if (clicked === null || !shown()) return;
          observer.disconnect();
          document.removeEventListener('click', onClick, true);
          requestAnimationFrame(() => resolve(performance.now() - clicked));
        });
        observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      }),
    { path, firstLine },
  );
}

async function measureOpen(page, path, firstLine) {
  const runs = [];
  for (let i = 0; i < OPEN_RUNS; i++) {
    const done = armOpen(page, path, firstLine);
    await page.click(row(path));
    runs.push(await done);
    await page.click('.tab--active [data-test=tab-close]');
    await page.waitForSelector('[data-test=pane-hints]');
  }
  return median(runs);
}

// Installs the keystroke probe on the editor's content; `window.__typing` collects latencies.
function armTyping(page, selector) {
  return page.evaluate((selector) => {
    const content = document.querySelector(selector);
    const latencies = [];
    let pressed = null;
    window.__typing = latencies;
    window.addEventListener('keydown', (event) => (pressed = event.timeStamp), true);
    new MutationObserver(() => {
      if (pressed === null) return;
      const start = pressed;
      pressed = null;
      requestAnimationFrame(() => latencies.push(performance.now() - start));
    }).observe(content, { childList: true, subtree: true, characterData: true });
  }, selector);
}

async function measureTyping(page, path) {
  await page.dblclick(row(path));
  await page.waitForFunction(
    (first) => document.querySelector('.pane--active .cm-content .cm-line')?.textContent === first,
    scriptLine(0),
  );
  // Where the file opens, on a fresh line of its own below the first one.
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await armTyping(page, '.pane--active .cm-content');
  return typeKeys(page);
}

// The same probe on a bare editable element of the same browser: the floor under any editor, so
// that a loaded machine shows as such.
async function measureTypingFloor(context) {
  const page = await context.newPage();
  await page.setContent('<div id="floor" contenteditable style="font: 15px monospace">first line</div>');
  await page.click('#floor');
  await page.keyboard.press('End');
  await armTyping(page, '#floor');
  const floor = await typeKeys(page);
  await page.close();
  return floor;
}

async function typeKeys(page) {
  const text = 'const answer = value plus another value ';
  for (let i = 0; i < WARM_UP_KEYS + KEYSTROKES; i++) {
    const key = text[i % text.length];
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    await page.waitForFunction((n) => window.__typing.length >= n, i + 1, { polling: 'raf' });
  }
  const latencies = await page.evaluate(() => window.__typing);
  return median(latencies.slice(WARM_UP_KEYS));
}

async function main() {
  const home = freshHome('bench-workbench');
  let backend;
  let context;
  try {
    const project = join(home, 'project');
    mkdirSync(project, { recursive: true });
    const script = join(project, 'handlers.js');
    const big = join(project, 'requests.log');
    writeFileOf(script, TYPING_SIZE, scriptLine);
    writeFileOf(big, OPEN_SIZE, logLine);

    let address;
    ({ child: backend, address } = await startBackend(home));
    context = await launchBrowser(home);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(address);
    await page.click('[data-test=open-folder]');
    await pickFolder(page, project);
    await page.waitForSelector(row(big));

    const cat = catMs(big);
    const open = await measureOpen(page, big, logLine(0));
    const typing = await measureTyping(page, script);
    const floor = await measureTypingFloor(context);
    if (errors.length) throw new Error(`the page failed: ${errors.join('; ')}`);

    console.log(`bench: typing_latency_ms ${typing.toFixed(1)} ms (target <= 16)`);
    console.log(`bench: open_30mib_ms ${Math.round(open)} ms (target <= 1000)`);
    // Reading the file is a small part of showing it (the page lays out, highlights and draws),
    // so a ratio to cat says little; its time is printed beside the figure for scale.
    console.log(`peer: cat of the 30 MiB file ${cat.toFixed(1)} ms`);
    console.log(`peer: keystroke to paint in a bare editable element ${floor.toFixed(1)} ms`);
  } finally {
    await context?.close();
    backend?.kill('SIGTERM');
    removeHome(home);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
