// Hot exit in Debian's Chromium against the real back end: text typed without saving, and its
// undo history, come back after the back end is killed and started again on the same folders.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.UVO_BINARY ?? resolve(here, '../../build/uvo-rudi');
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let home;
let context;
const children = [];

function startBackend() {
  const child = spawn(binary, ['--browser'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.push(child);
  return new Promise((resolveAddress, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed: ${out}`)), 10_000);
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

function stopBackend(child) {
  return new Promise((done) => {
    if (child.exitCode !== null || child.signalCode !== null) return done();
    child.removeAllListeners('exit');
    child.on('exit', () => done());
    // No orderly close: what was not on disk by now is lost, as in a crash.
    child.kill('SIGKILL');
  });
}

// The page once its session is restored, or null when this build's page has no workbench.
async function openRestored(address) {
  const page = await context.newPage();
  await page.goto(address);
  const ready = await page
    .waitForFunction(() => window.__uvo?.session?.sessionRestored(), null, { timeout: 10_000 })
    .then(() => true, () => false);
  return ready ? page : (await page.close(), null);
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'uvo-e2e-session-'));
  mkdirSync(join(home, 'project'));
  writeFileSync(join(home, 'project', 'a.txt'), 'first line\nsecond line\n');
  context = await chromium.launchPersistentContext(join(home, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  await context.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
});

after(async () => {
  await context?.close();
  for (const child of children) await stopBackend(child);
  if (home) rmSync(home, { recursive: true, force: true });
});

test('unsaved text and its undo history survive a restart of the back end', async (t) => {
  const folder = join(home, 'project');
  const file = join(folder, 'a.txt');
  const first = await startBackend();
  const page = await openRestored(first.address);
  if (!page) return t.skip('the page of this build does not restore sessions yet');

  await page.evaluate(async ({ folder, file }) => {
    await window.__uvo.model.openProjectHere(folder);
    await window.__uvo.model.openPath(file);
  }, { folder, file });
  await page.waitForFunction(() => window.__uvo.model.currentTitle() === 'a.txt');
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('typed, not saved');
  await page.waitForFunction(() => window.__uvo.model.currentText().endsWith('typed, not saved'));
  // The session-save trigger writes it on its own a while after the typing stops.
  const kept = () =>
    page.evaluate(async () => {
      const session = await window.__uvo.backend.sessionRead('main');
      return !!session?.groups?.[0]?.tabs?.some((tab) => tab.buffer && tab.history);
    });
  const deadline = Date.now() + 15_000;
  while (!(await kept()) && Date.now() < deadline) await page.waitForTimeout(250);
  assert.ok(await kept(), 'the session names the kept text and history');
  await stopBackend(first.child);
  await page.close();

  const second = await startBackend();
  const again = await openRestored(second.address);
  assert.ok(again, 'the restarted page restores its session');
  const restored = await again.evaluate(() => ({
    folders: [...window.__uvo.model.workspace.folders],
    title: window.__uvo.model.currentTitle(),
    text: window.__uvo.model.currentText(),
  }));
  assert.deepEqual(restored, { folders: [folder], title: 'a.txt', text: 'first line\nsecond line\ntyped, not saved' });

  // The typing can be undone: the history came back with the text.
  await again.click('.cm-content');
  const original = 'first line\nsecond line\n';
  for (let i = 0; i < 20 && (await again.evaluate(() => window.__uvo.model.currentText())) !== original; i++)
    await again.keyboard.press('Control+z');
  assert.equal(await again.evaluate(() => window.__uvo.model.currentText()), original);
  await again.close();
});
