// Hot exit in Debian's Chromium against the real back end: text typed without saving, and its
// undo history, come back after the back end is killed and started again on the same folders.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, backendTracker, crashBackend } from './support.mjs';

let home;
let context;
const backends = backendTracker(() => home);

// The page once its session is restored, or null when it does not restore one.
async function openRestored(address) {
  const page = await context.newPage();
  await page.goto(address);
  const ready = await page
    .waitForFunction(() => window.__uvo?.session?.sessionRestored(), null, { timeout: 60_000 })
    .then(() => true, () => false);
  return ready ? page : (await page.close(), null);
}

// The page with `folder` as its project and `file` open, `text` typed at its end and not saved.
async function typeAtTheEnd(address, folder, file, text) {
  const page = await openRestored(address);
  assert.ok(page, 'the page restores its session');
  await page.evaluate(async ({ folder, file }) => {
    await window.__uvo.model.openProjectHere(folder);
    await window.__uvo.model.openPath(file);
  }, { folder, file });
  await page.waitForFunction((name) => window.__uvo.model.currentTitle() === name, basename(file));
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
  await page.waitForFunction((typed) => window.__uvo.model.currentText().endsWith(typed), text);
  return page;
}

before(async () => {
  home = freshHome('session');
  mkdirSync(join(home, 'project'));
  writeFileSync(join(home, 'project', 'a.txt'), 'first line\nsecond line\n');
  context = await launchBrowser(home);
  await context.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
});

after(async () => {
  await context?.close();
  await backends.crashAll();
  removeHome(home);
});

test('unsaved text and its undo history survive a restart of the back end', async () => {
  const folder = join(home, 'project');
  const file = join(folder, 'a.txt');
  const first = await backends.start();
  const page = await typeAtTheEnd(first.address, folder, file, 'typed, not saved');
  // The session-save trigger writes it on its own a while after the typing stops.
  const kept = () =>
    page.evaluate(async () => {
      const session = await window.__uvo.backend.sessionRead('main');
      return !!session?.groups?.[0]?.tabs?.some((tab) => tab.buffer && tab.history);
    });
  const deadline = Date.now() + 60_000;
  while (!(await kept()) && Date.now() < deadline) await page.waitForTimeout(250);
  assert.ok(await kept(), 'the session names the kept text and history');
  await crashBackend(first.child);
  await page.close();

  const second = await backends.start();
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

// An end from outside (SIGTERM from a logout or a kill, Ctrl+C) lets the page write first: text
// typed a moment before, sooner than the session's own save would come, is there after the restart.
test('text typed just before SIGTERM is there after the restart', async () => {
  const folder = join(home, 'project');
  const file = join(folder, 'b.txt');
  writeFileSync(file, 'one\n');
  // The single instance: the back end of the journey before goes first.
  await backends.crashAll();
  const first = await backends.start();
  const page = await typeAtTheEnd(first.address, folder, file, 'typed just now');

  const ended = new Promise((resolve) => first.child.once('exit', (code, signal) => resolve({ code, signal })));
  first.child.kill('SIGTERM');
  assert.deepEqual(await ended, { code: 0, signal: null });
  await page.close();

  const second = await backends.start();
  const again = await openRestored(second.address);
  assert.ok(again, 'the restarted page restores its session');
  const restored = await again.evaluate(() => ({
    title: window.__uvo.model.currentTitle(),
    text: window.__uvo.model.currentText(),
  }));
  assert.deepEqual(restored, { title: 'b.txt', text: 'one\ntyped just now' });
  assert.equal(readFileSync(file, 'utf8'), 'one\n', 'the file itself is not written');
  await again.close();
});
