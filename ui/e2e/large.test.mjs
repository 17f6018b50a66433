// A file of 1 GiB in the large-file view, in Debian's Chromium against the real back end: the
// first rows show at once while the lines are indexed; then the last line, a search stepped
// through, a typed line undone, a selection copied, typing at two carets, and word wrap.

import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, statSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend } from './support.mjs';

let home;
let project;
let big;
let backend;
let address;
let context;

// 13.1 million lines of 82 bytes: just over 1 GiB.
const LINES = 13_100_000;
const NEEDLES = [12, 6_550_000, LINES - 3];
const lineText = (n) => `line ${String(n + 1).padStart(8, '0')} ${NEEDLES.includes(n) ? 'needle' : 'filler'} ${'x'.repeat(60)}`;
const LINE_BYTES = 82;

// Numbered lines written in blocks of 8 MiB: one template block whose line numbers (and the odd
// needle) are patched in place before each write.
function writeBigFile(path) {
  const perBlock = 102_400;
  const block = Buffer.from((lineText(-1) + '\n').repeat(perBlock), 'latin1');
  const fd = openSync(path, 'w');
  for (let first = 0; first < LINES; first += perBlock) {
    const count = Math.min(perBlock, LINES - first);
    const patched = [];
    for (let i = 0; i < count; i++) {
      let n = first + i + 1;
      let at = i * LINE_BYTES + 12;
      for (let d = 0; d < 8; d++) {
        block[at--] = 48 + (n % 10);
        n = (n / 10) | 0;
      }
      if (NEEDLES.includes(first + i)) {
        block.write('needle', i * LINE_BYTES + 14, 'latin1');
        patched.push(i);
      }
    }
    // The file's last line has no line break.
    writeSync(fd, block, 0, count * LINE_BYTES - (first + count === LINES ? 1 : 0));
    for (const i of patched) block.write('filler', i * LINE_BYTES + 14, 'latin1');
  }
  closeSync(fd);
}

before(async () => {
  home = freshHome('large');
  project = join(home, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  big = join(project, 'big.log');
  writeBigFile(big);
  assert.ok(statSync(big).size >= 1 << 30);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
  // Copies go to the browser's clipboard in a browser tab.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
  await context.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

async function openFolder(page, folder) {
  await page.click('[data-test=open-folder]');
  await pickFolder(page, folder, 'src/');
}

const lineRow = (n) => `[data-test=large-rows] .line[data-line="${n}"]`;
const rowText = (page, n) => page.locator(`${lineRow(n)} .text`).textContent();

test('a 1 GiB file is shown, searched, edited and copied', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await openFolder(page, project);

  await page.dblclick(`.row[data-path="${big}"]`);
  // The rows come while the index is still being built.
  await page.waitForSelector(`${lineRow(0)} .text >> text=${lineText(0)}`, { timeout: 60_000 });
  await page.waitForSelector(`${lineRow(20)} .text >> text=${lineText(20)}`);

  // The end of the file once the index has reached it.
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 60_000 });
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+End');
  await page.waitForSelector(lineRow(LINES - 1));
  assert.equal(await rowText(page, LINES - 1), lineText(LINES - 1));

  // Search from the top: the first hit is selected, Enter steps to the next one.
  await page.keyboard.press('Control+Home');
  await page.waitForSelector(lineRow(0));
  await page.keyboard.press('Control+f');
  await page.fill('[data-test=large-search-input]', 'needle');
  await page.waitForSelector('[data-test=large-search-results] >> text="1 of 3"', { timeout: 60_000 });
  await page.waitForSelector(`${lineRow(NEEDLES[0])} .match.current`);
  await page.press('[data-test=large-search-input]', 'Enter');
  await page.waitForSelector('[data-test=large-search-results] >> text="2 of 3"');
  await page.waitForSelector(`${lineRow(NEEDLES[1])} .match.current`);
  await page.press('[data-test=large-search-input]', 'Escape');

  // A typed line, then undone: the tab is clean again.
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('typed here');
  await page.waitForSelector(`${lineRow(NEEDLES[1] + 1)} .text >> text="typed here"`);
  await page.waitForSelector('.tab [data-test=tab-dirty]');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached' });
  // The rows are asked for again after the undo; the line below is the file's own once more.
  await page.waitForSelector(`${lineRow(NEEDLES[1] + 1)} .text >> text="${lineText(NEEDLES[1] + 1)}"`);
  assert.equal(await rowText(page, NEEDLES[1] + 1), lineText(NEEDLES[1] + 1));

  // The caret's line selected and copied (the text comes from the back end).
  await page.keyboard.press('Home');
  await page.keyboard.press('Shift+End');
  await page.keyboard.press('Control+c');
  await page.waitForFunction(
    async (expected) => (await navigator.clipboard.readText()) === expected,
    lineText(NEEDLES[1]),
  );

  // A second caret by Alt+click two lines above: one keystroke types at both, one undo takes
  // both back.
  await page.keyboard.press('Home');
  const gutter = await page.locator(`${lineRow(NEEDLES[1] - 2)} .gutter`).boundingBox();
  await page.click(lineRow(NEEDLES[1] - 2), { modifiers: ['Alt'], position: { x: gutter.width + 2, y: gutter.height / 2 } });
  await page.waitForSelector('[data-test=large-other-caret]');
  await page.keyboard.type('#');
  await page.waitForSelector(`${lineRow(NEEDLES[1])} .text >> text="#${lineText(NEEDLES[1])}"`);
  await page.waitForSelector(`${lineRow(NEEDLES[1] - 2)} .text >> text="#${lineText(NEEDLES[1] - 2)}"`);
  await page.keyboard.press('Control+z');
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached' });
  await page.waitForSelector(`${lineRow(NEEDLES[1] - 2)} .text >> text="${lineText(NEEDLES[1] - 2)}"`);
  assert.equal(await rowText(page, NEEDLES[1]), lineText(NEEDLES[1]));

  // Word wrap in a narrow window: a line is cut into rows that together hold it all, and the
  // caret's line stays on screen.
  const above = NEEDLES[1] - 2;
  await page.setViewportSize({ width: 760, height: 800 });
  await page.keyboard.press('Alt+z');
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length > 1, lineRow(above));
  const wrapped = await page.locator(`${lineRow(above)} .text`).allTextContents();
  assert.equal(wrapped.join(''), lineText(above));
  await page.waitForSelector('[data-test=large-caret]');
  // The caret blinks by itself, with no endless animation making the engine compose every frame.
  const caretOpacity = (want) =>
    page.waitForFunction((value) => getComputedStyle(document.querySelector('[data-test=large-caret]')).opacity === value, want);
  await caretOpacity('0');
  await caretOpacity('1');
  assert.equal(await page.evaluate(() => document.getAnimations().filter((one) => one.effect?.target?.matches('[data-test$=caret]')).length), 0);
  await page.keyboard.press('Alt+z');
  await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, lineRow(above));
  assert.deepEqual(errors, []);
});
