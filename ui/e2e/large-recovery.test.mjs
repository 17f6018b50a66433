// A large file through a crash, in Debian's Chromium against the real back end: text typed at
// two places, the back end killed, started again on the same folders and the file reopened.
// The recovery offer appears; applied, the typed text is back; discarded, the file stays as it
// was. Then replace-all and the export of a line range from the palette, with the files they
// write checked on disk, and a switch to another tab and back.

import assert from 'node:assert/strict';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, utimesSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, backendTracker, crashBackend, windowRestored } from './support.mjs';

// Lines of mixed lengths, about 40 MB: over the size at which files open as large.
const LINES = 400_000;
const lineText = (n) => `entry ${n} ${'abcdefghij'.repeat(n % 17)}`;

let home;
let project;
let big;
let context;
const backends = backendTracker(() => home);

function journals(folder = join(home, 'config')) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...journals(path));
    else if (entry.name === 'journal.uvo') found.push(path);
  }
  return found;
}

before(async () => {
  home = freshHome('large-recovery');
  project = join(home, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  big = join(project, 'big.log');
  const fd = openSync(big, 'w');
  for (let n = 0; n < LINES; n += 10_000) {
    const chunk = [];
    for (let k = n; k < n + 10_000; k++) chunk.push(lineText(k) + '\n');
    writeSync(fd, chunk.join(''));
  }
  closeSync(fd);
  writeFileSync(join(project, 'notes.txt'), 'small notes\n');
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  await backends.crashAll();
  removeHome(home);
});

const lineRow = (n) => `[data-test=large-rows] .line[data-line="${n}"]`;
const button = (label) => `.dialog__buttons button:text-is("${label}")`;

// The page with the large file shown: by the restored session, else opened from the tree (in an
// empty window, after picking the folder). Once the session is restored, the window shows which.
async function showBig(address, errors) {
  const page = await context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await windowRestored(page);
  if (!(await page.locator('.tab:has(.tab__title:text-is("big.log"))').count())) {
    if (await page.locator('[data-test=open-folder]').count()) {
      await page.click('[data-test=open-folder]');
      await pickFolder(page, project, 'src/');
    }
    await page.dblclick(`.row[data-path="${big}"]`);
  }
  await page.waitForSelector(`${lineRow(0)} .text`, { timeout: 60_000 });
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 60_000 });
  return page;
}

// Types at the first line's end and on the last line, then kills the back end.
async function typeAndCrash(page, child, words) {
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('End');
  await page.keyboard.type(words[0]);
  await page.waitForSelector(`${lineRow(0)} .text:has-text("${words[0].trim()}")`);
  await page.keyboard.press('Control+End');
  await page.keyboard.type(words[1]);
  await page.waitForSelector(`${lineRow(LINES)} .text:has-text("${words[1]}")`);
  await crashBackend(child);
  await page.close();
  // The file looks changed to the next start: the journal no longer fits it by itself.
  const later = new Date(Date.now() + 60_000);
  utimesSync(big, later, later);
}

test('edits typed before a crash are offered again: applied once, discarded once', async () => {
  const errors = [];
  const original = readFileSync(big, 'latin1');
  const first = await backends.start();
  const words = [' FIRST', 'SECOND'];
  await typeAndCrash(await showBig(first.address, errors), first.child, words);

  const second = await backends.start();
  let page = await showBig(second.address, errors);
  await page.waitForSelector('.dialog__title:text-is("The file changed outside the editor")');
  await page.click(button('Apply anyway'));
  await page.waitForSelector('.dialog__title', { state: 'detached' });
  await page.waitForSelector(`${lineRow(0)} .text:has-text("FIRST")`);
  await page.waitForSelector('.tab [data-test=tab-dirty]');
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+s');
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached', timeout: 60_000 });
  const applied = `${lineText(0)}${words[0]}\n${original.slice(lineText(0).length + 1)}${words[1]}`;
  assert.equal(readFileSync(big, 'latin1'), applied, 'the file holds the recovered text');
  assert.deepEqual(journals(), [], 'the save leaves no journal behind');

  await typeAndCrash(page, second.child, [' THIRD', 'FOURTH']);
  const third = await backends.start();
  page = await showBig(third.address, errors);
  await page.waitForSelector('.dialog__title:text-is("The file changed outside the editor")');
  await page.click(button('Discard the edits'));
  await page.waitForSelector('.dialog__title', { state: 'detached' });
  assert.equal(readFileSync(big, 'latin1'), applied, 'discarding leaves the file as it was');
  await page.waitForSelector(`${lineRow(0)} .text:has-text("FIRST")`);
  assert.equal(await page.$(`${lineRow(0)} .text:has-text("THIRD")`), null, 'the view shows the file');
  const deadline = Date.now() + 60_000;
  while (journals().length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(journals(), [], 'the discarded folder is gone');
  await page.close();
  assert.deepEqual(errors, []);
  await crashBackend(third.child);
});

test('replace-all and the export of lines from the palette', async () => {
  const errors = [];
  const started = await backends.start();
  const page = await showBig(started.address, errors);
  const runCommand = async (title) => {
    await page.keyboard.press('Control+Shift+A');
    await page.waitForSelector('.palette__input');
    await page.keyboard.type(title);
    await page.waitForSelector(`.palette .item.is-selected .item__label >> text=${title}`);
    await page.keyboard.press('Enter');
  };

  // Replace every "entry 1" found by the search bar's query.
  await page.focus('[data-test=large-input]');
  await page.keyboard.press('Control+f');
  await page.waitForSelector('[data-test=large-search-input]');
  await page.keyboard.type('entry 1');
  await page.waitForSelector('[data-test=large-search-results]:text-matches("matches|of")');
  await runCommand('Replace all (large file)');
  await page.waitForSelector('.dialog__input');
  await page.fill('.dialog__input', 'ENTRY 1');
  await page.click(button('Replace all'));
  await page.waitForSelector('.toast >> text=replaced in big.log', { timeout: 60_000 });
  const text = readFileSync(big, 'latin1');
  assert.ok(!text.includes('entry 1'), 'every match was replaced');
  assert.ok(text.includes(`ENTRY 1 ${'abcdefghij'.repeat(1)}\n`));
  assert.ok(text.includes(`\n${lineText(2)}\n`), 'the rest stays');
  await page.waitForSelector(`${lineRow(1)} .text:has-text("ENTRY 1")`);

  // Lines 3 to 5 into a file of their own.
  await page.focus('[data-test=large-input]');
  await runCommand('Export lines to a file');
  await page.waitForSelector('.dialog__input');
  await page.fill('.dialog__input', '3-5');
  await page.click(button('Choose file…'));
  await page.waitForSelector('[data-test=picker-name]');
  await page.fill('[data-test=picker-name]', 'part.log');
  await page.click('[data-test=picker-choose]');
  await page.waitForSelector('.toast >> text=Selection saved to part.log.');
  const lines = readFileSync(big, 'latin1').split('\n');
  assert.equal(readFileSync(join(project, 'part.log'), 'latin1'), lines.slice(2, 5).join('\n') + '\n');
  assert.ok(existsSync(big));

  // Going from the large tab to another one leaves the page without errors.
  await page.dblclick(`.row[data-path="${join(project, 'notes.txt')}"]`);
  await page.waitForSelector('.pane__editor .cm-content >> text=small notes');
  await page.click('.tab__title:text-is("big.log")');
  await page.waitForSelector(`${lineRow(1)} .text:has-text("ENTRY 1")`);
  await page.close();
  assert.deepEqual(errors, []);
});
