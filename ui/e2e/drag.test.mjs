// Dragging with the mouse in Chromium against the real back end: a tab to another place of its
// bar and to the other group's bar, and a file of the tree into a folder (moved on disk).

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('drag');
  project = join(home, 'project');
  mkdirSync(join(project, 'sub'), { recursive: true });
  for (const name of ['a.txt', 'b.txt', 'c.txt']) writeFileSync(join(project, name), `${name}\n`);
  writeFileSync(join(project, 'moveme.txt'), 'moving\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const row = (path) => `.row[data-path="${path}"]`;
const tabNamed = (name) => `.tab:has(.tab__title:text-is("${name}"))`;

async function box(page, selector) {
  const found = await page.locator(selector).boundingBox();
  assert.ok(found, `${selector} is on the page`);
  return found;
}

// Presses at the middle of `from`, moves in steps to the point `to` gives for the target's box,
// and checks what the ghost says on the way before releasing.
async function drag(page, from, target, to, expectHint) {
  const start = await box(page, from);
  const end = await box(page, target);
  const [x, y] = to(end);
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  await page.mouse.move(x, y, { steps: 12 });
  if (expectHint) await page.waitForSelector(`.drag-ghost .drag-ghost__hint:text-is("${expectHint}")`);
  await page.mouse.up();
  await page.waitForSelector('.drag-ghost', { state: 'detached' });
}

const tabOrder = (page, group) => page.locator(`.group >> nth=${group} >> .tab .tab__title`).allTextContents();

test('tabs move within their bar and to the other group, files into folders', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await page.click('[data-test=open-folder]');
  await pickFolder(page, project, 'sub/');
  for (const name of ['a.txt', 'b.txt', 'c.txt']) {
    await page.dblclick(row(join(project, name)));
    await page.waitForSelector(`${tabNamed(name)}:not(.tab--preview)`);
  }
  assert.deepEqual(await tabOrder(page, 0), ['a.txt', 'b.txt', 'c.txt']);

  // The third tab onto the first one's right half lands second; the bar marks the place.
  await drag(page, tabNamed('c.txt'), tabNamed('a.txt'), (b) => [b.x + b.width * 0.75, b.y + b.height / 2], 'Put the tab here');
  assert.deepEqual(await tabOrder(page, 0), ['a.txt', 'c.txt', 'b.txt']);
  assert.equal(await page.locator('.tab--drop-before, .tab--drop-after').count(), 0);
  assert.ok(await page.locator(tabNamed('c.txt')).evaluate((el) => el.classList.contains('tab--active')));

  // A press without movement stays a click: it activates the tab and moves nothing.
  await page.click(tabNamed('b.txt'));
  assert.ok(await page.locator(tabNamed('b.txt')).evaluate((el) => el.classList.contains('tab--active')));
  assert.deepEqual(await tabOrder(page, 0), ['a.txt', 'c.txt', 'b.txt']);

  // Onto the empty part of the second group's bar: the tab moves there, active in both places.
  await page.keyboard.press('Alt+Shift+2');
  await page.waitForSelector('.group >> nth=1');
  await drag(page, tabNamed('a.txt'), '.group >> nth=1 >> .tabbar', (b) => [b.x + b.width / 2, b.y + b.height / 2], 'Put the tab here');
  await page.waitForSelector(`.group >> nth=1 >> ${tabNamed('a.txt')}.tab--active`);
  assert.deepEqual(await tabOrder(page, 0), ['c.txt', 'b.txt']);
  assert.deepEqual(await tabOrder(page, 1), ['a.txt']);
  assert.ok(await page.locator('.group >> nth=1').evaluate((el) => el.classList.contains('group--active')));

  // A file of the tree onto a folder row is moved there on disk, and the tree follows.
  await drag(page, row(join(project, 'moveme.txt')), row(join(project, 'sub')), (b) => [b.x + 40, b.y + b.height / 2], 'Move to sub');
  await page.waitForSelector(row(join(project, 'moveme.txt')), { state: 'detached' });
  assert.ok(existsSync(join(project, 'sub', 'moveme.txt')));
  assert.ok(!existsSync(join(project, 'moveme.txt')));
  assert.equal(readFileSync(join(project, 'sub', 'moveme.txt'), 'utf8'), 'moving\n');
  // The release's click was the drag's: the folder row did not open or close.
  assert.equal(await page.locator(row(join(project, 'sub'))).getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator(tabNamed('moveme.txt')).count(), 0);

  assert.deepEqual(errors, []);
});
