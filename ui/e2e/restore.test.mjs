// A restart brings the window back as it was, in Debian's Chromium against the real back end: the
// active tab of the group (not the last one opened), the folders expanded in the tree, and a
// comparison tab that still compares the file's tab with its saved text.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, backendTracker, crashBackend } from './support.mjs';

let home;
let project;
let context;
const backends = backendTracker(() => home);

before(async () => {
  home = freshHome('restore');
  project = join(home, 'project');
  mkdirSync(join(project, 'src', 'deep'), { recursive: true });
  writeFileSync(join(project, 'a.txt'), 'first file\n');
  writeFileSync(join(project, 'b.txt'), 'second file\n');
  writeFileSync(join(project, 'src', 'deep', 'c.txt'), 'deep file\n');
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

const row = (path) => `.row[data-path="${path}"]`;
const tabNamed = (name) => `.tab:has(.tab__title:text-is("${name}"))`;

test('the active tab, the expanded folders and a comparison come back after a restart', async () => {
  const firstRun = await backends.start();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(firstRun.address);
  await page.click('[data-test=open-folder]');
  await pickFolder(page, project, 'src/');

  await page.click(row(join(project, 'src')));
  await page.click(row(join(project, 'src', 'deep')));
  await page.waitForSelector(row(join(project, 'src', 'deep', 'c.txt')));
  await page.dblclick(row(join(project, 'a.txt')));
  await page.waitForSelector('.cm-content >> text=first file');
  await page.click('.pane__editor .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('edited');
  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('compare with saved');
  await page.waitForSelector('.palette .item.is-selected .item__label >> text=Compare with saved');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.cmp .cm-content >> text=edited');
  await page.dblclick(row(join(project, 'b.txt')));
  await page.waitForSelector('.cm-content >> text=second file');
  // The tab shown is not the last one opened.
  await page.click(tabNamed('a.txt'));
  await page.waitForSelector('.tab.tab--active:has(.tab__title:text-is("a.txt"))');

  // The session-save trigger writes it on its own a while after the last change.
  const kept = () =>
    page.evaluate(() =>
      window.__uvo.backend.sessionRead('main').then((s) => {
        const group = s?.groups?.[0];
        const active = group?.tabs?.find((t) => t.id === group.active);
        return active?.title === 'a.txt' && !!group.tabs.some((t) => t.kind === 'compare') && s.expanded?.length === 2;
      }),
    );
  const deadline = Date.now() + 60_000;
  while (!(await kept())) {
    assert.ok(Date.now() < deadline, 'the session was not written');
    await page.waitForTimeout(250);
  }
  assert.deepEqual(errors, []);
  await page.close();
  await crashBackend(firstRun.child);

  const secondRun = await backends.start();
  const again = await context.newPage();
  again.on('pageerror', (error) => errors.push(String(error)));
  await again.goto(secondRun.address);
  await again.waitForSelector(row(join(project, 'src', 'deep', 'c.txt')));
  await again.waitForSelector(`.tab--active .tab__title:text-is("a.txt")`);
  await again.waitForSelector('.pane__editor .cm-content >> text=edited');
  assert.deepEqual(
    await again.locator('.tab__title').allInnerTexts(),
    ['a.txt', await again.locator('.tab__title').nth(1).innerText(), 'b.txt'],
  );
  await again.locator('.tab__title').nth(1).click();
  await again.waitForSelector('.cmp .cm-content >> text=edited');
  assert.equal(await again.locator('.cmp .cm-content').count(), 2);
  assert.deepEqual(errors, []);
  await again.close();
});
