// A later start while the editor runs in browser mode: the file it names opens in the running
// editor's page, and the later start says so and prints that editor's address, as a start in
// browser mode prints its own.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { binary, freshHome, homeEnv, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';

let home;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('second-start');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

function startAgain(args) {
  const child = spawn(binary, args, {
    env: homeEnv(home),
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stderr.on('data', (chunk) => (err += chunk));
  return new Promise((done) => child.on('exit', (code) => done({ code, out, err })));
}

test('a later start in browser mode hands its file to the running editor and prints where it went', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  writeFileSync(join(home, 'later.txt'), 'from the later start\n');

  const later = await startAgain(['--browser', 'later.txt']);
  assert.equal(later.code, 0);
  assert.equal(later.out, `${address}\n`);
  assert.match(later.err, /already running in browser mode; the request went to it/);
  await page.waitForSelector('.tab__title:text-is("later.txt")');
  await page.waitForSelector('.pane__editor .cm-line:text-is("from the later start")');
  await page.close();
});

test('a later start that comes while the page is still starting opens its file once the page is up', async () => {
  const page = await context.newPage();
  // The page's start is held past its session's restore, until the later start handed its file
  // over: the file waits for the page instead of going nowhere.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let reached;
  const holding = new Promise((resolve) => (reached = resolve));
  await page.route('**/__ipc/core_version', async (route) => {
    reached();
    await held;
    await route.continue().catch(() => {});
  });
  await page.goto(address);
  await holding;
  writeFileSync(join(home, 'early.txt'), 'from a start during the start\n');
  const later = await startAgain(['--browser', 'early.txt']);
  assert.equal(later.code, 0);
  release();
  await page.waitForSelector('.tab__title:text-is("early.txt")');
  await page.waitForSelector('.pane__editor .cm-line:text-is("from a start during the start")');
  await page.close();
});
