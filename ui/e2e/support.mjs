// What the browser tests share: the real back end started in browser mode with its own home,
// and Debian's Chromium driving the page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { afterEach } from 'node:test';
import { requireCached } from './code-cache.mjs';

// Loaded as the CommonJS package it is: imported as an ES module, Node scanned its 3.6 MB bundle
// for the names it exports before running it, a few tenths of a second of processor time in each
// journey file's process. Its bundles come through V8's code cache (code-cache.mjs).
const { chromium } = requireCached(import.meta.url)('playwright-core');

const here = dirname(fileURLToPath(import.meta.url));
export const binary = process.env.UVO_BINARY ?? resolve(here, '../../build/uvo-rudi');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // The pages of a file share one renderer process: a page of its own per journey started a
  // process each time, about a tenth of the browser's processor time.
  '--renderer-process-limit=1',
];

// A TCP port on 127.0.0.1 that nothing listens on now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function freshHome(tag) {
  return mkdtempSync(join(tmpdir(), `uvo-e2e-${tag}-`));
}

// The engine's helper processes can still be writing the profile for a moment after the program
// exits, which fails a plain removal with ENOTEMPTY; the retries wait them out.
export function removeHome(home) {
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// Starts the back end with HOME and the XDG folders inside `home` (and `env` added); answers the
// child and the page address it prints. `launcher` is a command that execs the program in its
// place (prlimit with its arguments, say).
// The environment of a program run with HOME and the XDG folders inside `home`.
export function homeEnv(home, env = {}) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    ...env,
  };
}

export function startBackend(home, args = [], env = {}, launcher = []) {
  const [program, ...before] = [...launcher, binary];
  const child = spawn(program, [...before, '--browser', ...args], {
    env: homeEnv(home, env),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolveAddress, reject) => {
    let out = '';
    // Only a hang: a loaded machine starting it beside other journeys takes far less.
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 60_000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+/.exec(out);
      if (found) {
        clearTimeout(timer);
        resolveAddress({ child, address: found[0] });
      }
    });
    child.on('exit', (code) => reject(new Error(`the back end exited with ${code}: ${out}`)));
  });
}

// Every page of a browser started here is watched: a console error, an uncaught exception, or a
// command the bridge refused (one that does not exist, or called without its arguments; answered
// 400 with the bridge's text instead of a CommandError record) fails the test during which it
// happened. A test that provokes one on purpose names it in `expectedProblems` (regular expressions).
const problems = [];
const reading = new Set();
const expected = [];

function watchPage(page) {
  // Playwright polls a function on every animation frame unless told otherwise, which keeps the
  // renderer drawing sixty frames a second for as long as a journey waits. Every 50 ms is soon
  // enough for a journey and cost about a tenth less processor time.
  const waitForFunction = page.waitForFunction.bind(page);
  page.waitForFunction = (fn, arg, options) => waitForFunction(fn, arg, { polling: 50, ...options });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // Refused resources are judged by their response below: a CommandError is a normal answer.
    if (message.text().startsWith('Failed to load resource') && message.location().url?.includes('/__ipc/')) return;
    problems.push(`console: ${message.text()}`);
  });
  page.on('response', (response) => {
    const url = response.url();
    // A failure comes as a 400, or as a 200 marked x-uvo-failed where the page asks for that.
    const failed = response.status() === 400 || response.headers()['x-uvo-failed'] === '1';
    if (!url.includes('/__ipc/') || (response.status() === 200 && !failed)) return;
    const command = decodeURIComponent(url.slice(url.indexOf('/__ipc/') + 7));
    const check = response
      .text()
      .then((text) => {
        let answer = text;
        try {
          answer = JSON.parse(text);
        } catch {
          // Not JSON: the bridge's own plain text.
        }
        if (!failed || typeof answer === 'string') problems.push(`command ${command}: ${failed ? 'failed' : response.status()} ${text}`);
      })
      .catch(() => undefined)
      .finally(() => reading.delete(check));
    reading.add(check);
  });
}

afterEach(async () => {
  await Promise.race([Promise.all([...reading]), new Promise((resolve) => setTimeout(resolve, 2000))]);
  const seen = problems.splice(0).filter((problem) => !expected.some((pattern) => pattern.test(problem)));
  if (seen.length) throw new Error(`the page reported problems:\n${seen.join('\n')}`);
});

// Ends a back end at once, with no orderly close: what was not on disk by then is lost, as in a
// crash. Answers when it has gone.
export function crashBackend(child) {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    child.removeAllListeners('exit');
    child.on('exit', () => done());
    child.kill('SIGKILL');
  });
}

// Ends a back end in order (SIGTERM: its exit handling runs and writes what it keeps) and answers
// once it has gone, so that its home can be removed after its last write and not during it. One
// that has not gone after a minute is killed: that catches a hang, not a slow exit.
export function stopBackend(child) {
  return new Promise((done) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return done();
    const hang = setTimeout(() => child.kill('SIGKILL'), 60_000);
    child.removeAllListeners('exit');
    child.on('exit', () => {
      clearTimeout(hang);
      done();
    });
    child.kill('SIGTERM');
  });
}

// Back ends of one test file that restarts them: each started one is remembered, so that `crashAll`
// at the end ends every one, even one a failed test left running.
export function backendTracker(home) {
  const children = [];
  return {
    async start() {
      const started = await startBackend(home());
      children.push(started.child);
      return started;
    },
    async crashAll() {
      for (const child of children) await crashBackend(child);
    },
  };
}

export async function launchBrowser(home, options = {}) {
  const { expectedProblems = [], ...browserOptions } = options;
  expected.push(...expectedProblems);
  const context = await chromium.launchPersistentContext(join(home, 'chromium'), {
    // Debian's headless shell of the same Chromium: the page's engine without the browser's own
    // interface, about a third less processor time per journey. UVO_CHROMIUM picks another.
    executablePath: process.env.UVO_CHROMIUM ?? '/usr/bin/chromium-headless-shell',
    headless: true,
    args: CHROMIUM_ARGS,
    locale: 'en-US',
    viewport: { width: 1280, height: 800 },
    ...browserOptions,
  });
  // A wait only fails on a hang: what a loaded two-core machine needs (a key derivation, a page
  // rebuilt beside other journeys) can pass Playwright's default of 30 s.
  context.setDefaultTimeout(60_000);
  context.pages().forEach(watchPage);
  context.on('page', watchPage);
  return context;
}

// Start-up has restored the window's session (its project, tabs and tree), so what the page shows
// next is the user's to change and not the restore's.
export async function windowRestored(page) {
  await page.waitForFunction(() => performance.getEntriesByName('uvo:restored').length > 0);
}

// Shows `folder` as the window's project as a user would: through the empty window's "Open
// folder" button, or, when the window came back with another project, through "Open folder…"
// replacing it. Nothing when it already shows that folder.
export async function openProject(page, folder, expectEntry) {
  await windowRestored(page);
  // The window may come back with another tool where the project's tree goes (the last journey
  // left the structure there, and whether its window saved that before it closed depends on the
  // machine's speed): the tree is brought back as a user would, by its button on the stripe.
  if (!(await page.locator('[data-test=project-tree]').count())) await page.click('.stripe__button[data-tool=project]');
  // The tree shows its rows once the project is listed, or its button when there is none.
  await page.waitForSelector('[data-test=open-folder], .row');
  if (await page.locator('[data-test=open-folder]').count()) {
    await page.click('[data-test=open-folder]');
    await pickFolder(page, folder, expectEntry);
    await treeShows(page, folder);
    return;
  }
  const shown = await page.evaluate(
    (root) => [...document.querySelectorAll('.row')].some((row) => row.dataset.path?.startsWith(root + '/')),
    folder,
  );
  if (shown) return;
  await runAction(page, 'open folder', 'Open folder…');
  await pickFolder(page, folder, expectEntry);
  const question = page.getByRole('alertdialog');
  await question.getByText('Open the folder how?').waitFor();
  await question.getByRole('button', { name: 'Replace the project' }).click();
  // The replacement is done once the tree shows the new folder; a step taken before that (an
  // action starting from the project, say) would still meet the old one.
  await treeShows(page, folder);
}

// The tree shows `folder` as one of its roots (a folder inside another root does not count).
function treeShows(page, folder) {
  return page.waitForFunction(
    (root) => [...document.querySelectorAll('[data-test=project-tree] .row--root')].some((row) => row.dataset.path === root),
    folder,
  );
}

// Browser mode picks folders with the page's own picker: type the path, then choose it.
export async function pickFolder(page, folder, expectEntry) {
  // The path field is empty until the start folder is listed.
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', folder);
  await page.press('[data-test=picker-path]', 'Enter');
  if (expectEntry) await page.waitForSelector(`[data-test=picker-list] >> text=${expectEntry}`);
  await page.click('[data-test=picker-choose]');
}

// Runs an action through "Find action" (Ctrl+Shift+A) as a user does: type, wait for it, Enter.
export async function runAction(page, words, label) {
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  const actions = await page.getAttribute('.palette', 'aria-label');
  await page.keyboard.type(words);
  await page.waitForSelector(`.palette .item.is-selected .item__label >> text=${label}`);
  await page.keyboard.press('Enter');
  // The action list goes; an action may open a palette of its own in its place.
  await page.waitForFunction((list) => document.querySelector('.palette')?.getAttribute('aria-label') !== list, actions);
}

// A menu entry by its label, and a click through the title bar's main menu to `label` under `top`.
export const menuEntry = (label) => `.menu__item:has(> .menu__label:text-is("${label}"))`;

export async function clickMenu(page, top, label) {
  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry(top)}`);
  await page.click(`.menu--sub ${menuEntry(label)}`);
}

// What the active editor shows, as a user reads it: its lines, the status bar's caret and
// selection, the main selection's text and the number of cursors drawn. Only the asked keys.
export async function readEditor(page, keys) {
  const all = await page.evaluate(() => ({
    lines: [...document.querySelectorAll('.pane--active .cm-content .cm-line')].map((row) => row.textContent),
    caret: document.querySelector('[data-test=caret]')?.textContent ?? '',
    selection: document.querySelector('[data-test=selection]')?.textContent ?? '',
    selected: document.getSelection()?.toString() ?? '',
    cursors: document.querySelectorAll('.pane--active .cm-cursor').length,
    folds: document.querySelectorAll('.pane--active .cm-foldPlaceholder').length,
  }));
  return Object.fromEntries(keys.map((key) => [key, all[key]]));
}

// Polls `check` here (files on disk, a tool's answer) every 100 ms until it answers true or the
// wait catches a hang; answers whether it did. The caller's assertion after it names what failed.
export async function eventually(check, timeout = 60_000) {
  for (const end = Date.now() + timeout; ; ) {
    if (await check()) return true;
    if (Date.now() >= end) return false;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Waits until `check`, run in the page and awaited there, answers true. Playwright's waitForFunction
// takes a pending promise as a true answer, so a check that must await (the clipboard, a back-end
// call) polls here instead.
export async function pageAnswers(page, check, arg, timeout = 60_000) {
  const deadline = Date.now() + timeout;
  while (!(await page.evaluate(check, arg))) {
    if (Date.now() >= deadline) assert.fail(`the page never answered true to ${check}`);
    await page.waitForTimeout(50);
  }
}

// Waits until the editor shows `expected` (a subset of readEditor's keys), else fails with the
// last reading.
export async function editorShows(page, expected, timeout = 60_000) {
  const keys = Object.keys(expected);
  const deadline = Date.now() + timeout;
  let seen = await readEditor(page, keys);
  while (!isDeepStrictEqual(seen, expected) && Date.now() < deadline) {
    await page.waitForTimeout(50);
    seen = await readEditor(page, keys);
  }
  assert.deepEqual(seen, expected);
}
