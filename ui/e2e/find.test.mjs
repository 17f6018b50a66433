// Find and replace in files as a user meets it, in Debian's Chromium against the real back end:
// open a folder, search a word across its files, watch the list fill, open a match at its line
// and column, then replace in files and see the file on disk changed and the open tab edited.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('find');
  project = join(home, 'project');
  mkdirSync(join(project, 'sub'), { recursive: true });
  writeFileSync(join(project, 'a.txt'), 'alpha needle\nnothing here\n');
  writeFileSync(join(project, 'sub', 'b.js'), 'const needle = 1;\nneedle()\n');
  writeFileSync(join(project, 'sub', 'c.md'), 'no match in this one\n');
  // A line on which a runaway expression takes more steps than the engine's limit allows.
  writeFileSync(join(project, 'deep.txt'), `hit\n${'a'.repeat(40)}c\nhit\n`);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const tabNamed = (name) => `.tab:has(.tab__title:text-is("${name}"))`;

// Whether the marks under `selectors` show the theme's match colour (and not the browser's own
// colour of a mark): the answer says so, or lists what each shows.
function markColours(page, selectors) {
  return page.evaluate((selectors) => {
    const probe = document.createElement('span');
    probe.style.background = 'var(--editor-match)';
    document.body.append(probe);
    const theme = getComputedStyle(probe).backgroundColor;
    probe.remove();
    const shown = selectors.map((selector) => getComputedStyle(document.querySelector(selector)).backgroundColor);
    return theme !== 'rgba(0, 0, 0, 0)' && shown.every((colour) => colour === theme) ? 'the theme\'s match colour' : { theme, shown };
  }, selectors);
}

// A new page with the folder opened through the picker, once it lists the folder's `inside`.
async function openFolderPage(folder, inside = 'docs/') {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await openProject(page, folder, inside);
  return { page, errors };
}

test('a word is found across files, a match opens, and replace in files rewrites the files', async () => {
  const { page, errors } = await openFolderPage(project, 'sub/');
  await page.waitForSelector(`.row[data-path="${join(project, 'a.txt')}"]`);

  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif', { timeout: 60_000 });

  // The matches arrive and are listed by path, then line; the footer gives the counts.
  await page.fill('[data-field=pattern]', 'needle');
  await page.waitForSelector('.hit >> nth=2');
  await page.waitForSelector('[data-test=fif-status] >> text=3 lines in 2 files');
  const rows = await page.locator('.hit').evaluateAll((els) => els.map((el) => `${el.dataset.path}:${el.dataset.line}`));
  assert.deepEqual(rows, [`${join(project, 'a.txt')}:1`, `${join(project, 'sub', 'b.js')}:1`, `${join(project, 'sub', 'b.js')}:2`]);
  assert.equal(await page.locator('.hit >> nth=1 >> .hit__mark').textContent(), 'needle');

  // The keyboard picks the second row; Enter opens it at the match's line and column.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.fif', { state: 'detached' });
  await page.waitForSelector(tabNamed('b.js'));
  await page.waitForSelector('[data-test=caret] >> text=1:7');

  // F4 moves to the next result.
  await page.keyboard.press('F4');
  await page.waitForSelector('[data-test=caret] >> text=2:1');

  // Replace mode keeps the search; the open tab changes in its editor, the other file on disk.
  await page.keyboard.press('Control+Shift+R');
  await page.waitForSelector('.fif [data-field=replacement]');
  await page.waitForSelector('.hit >> nth=2');
  await page.fill('[data-field=replacement]', 'pin');
  await page.click('[data-action=replace]');
  await page.waitForSelector('.dialog__title >> text=Replace in files?');
  await page.click('.dialog__buttons button >> text=Replace all');
  await page.waitForSelector('.toast >> text=Replaced 3 occurrences in 2 files.');
  assert.equal(readFileSync(join(project, 'a.txt'), 'utf8'), 'alpha pin\nnothing here\n');
  assert.equal(readFileSync(join(project, 'sub', 'b.js'), 'utf8'), 'const needle = 1;\nneedle()\n');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.fif', { state: 'detached' });
  await page.waitForSelector('.cm-content >> text=const pin = 1;');
  await page.waitForSelector(`${tabNamed('b.js')} [data-test=tab-dirty]`);

  assert.deepEqual(errors, []);
  await page.close();
});

test('replace in files tells paths apart by case: the tab of a.txt never takes the matches of A.txt', async () => {
  const folder = join(home, 'cases');
  mkdirSync(join(folder, 'docs'), { recursive: true });
  writeFileSync(join(folder, 'A.txt'), 'upper word\n');
  writeFileSync(join(folder, 'a.txt'), 'lower word word\n');
  const { page, errors } = await openFolderPage(folder);
  await page.dblclick(`.row[data-path="${join(folder, 'a.txt')}"]`);
  await page.waitForSelector(tabNamed('a.txt'));

  await page.keyboard.press('Control+Shift+R');
  await page.waitForSelector('.fif [data-field=replacement]');
  await page.fill('[data-field=pattern]', 'word');
  await page.waitForSelector('[data-test=fif-status] >> text=2 lines in 2 files');
  await page.fill('[data-field=replacement]', 'term');
  await page.click('[data-action=replace]');
  await page.click('.dialog__buttons button >> text=Replace all');
  await page.waitForSelector('.toast >> text=Replaced 3 occurrences in 2 files.');
  // A.txt is rewritten on disk; a.txt changes only in its tab, with both of its own matches.
  assert.equal(readFileSync(join(folder, 'A.txt'), 'utf8'), 'upper term\n');
  assert.equal(readFileSync(join(folder, 'a.txt'), 'utf8'), 'lower word word\n');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.cm-content >> text=lower term term');

  assert.deepEqual(errors, []);
  await page.close();
});

test('a search that runs into the expression limit says so for the file and in the summary', async () => {
  const { page, errors } = await openFolderPage(project, 'sub/');
  await page.waitForSelector(`.row[data-path="${join(project, 'deep.txt')}"]`);

  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif');
  if ((await page.getAttribute('[data-toggle=regex]', 'aria-pressed')) !== 'true') await page.keyboard.press('Alt+X');
  await page.waitForSelector('[data-toggle=regex][aria-pressed=true]');
  await page.fill('[data-field=pattern]', '(a+)+$|hit');
  await page.waitForSelector('[data-test=fif-limit] >> text=searched only up to the match limit');
  const notes = await page.locator('[data-test=fif-limit]').allTextContents();
  assert.deepEqual(notes, [
    'The expression ran into its match limit in 1 file: matches there may be missing.',
    'deep.txt: searched only up to the match limit',
  ]);
  // The line before the limit is still listed.
  const rows = await page.locator('.hit').evaluateAll((els) => els.map((el) => `${el.dataset.path}:${el.dataset.line}`));
  assert.deepEqual(rows, [`${join(project, 'deep.txt')}:1`]);

  assert.deepEqual(errors, []);
  await page.close();
});

test('replace in an open tab follows the back end engine: a Unicode word boundary and possessive syntax', async () => {
  const folder = join(home, 'engine');
  mkdirSync(join(folder, 'docs'), { recursive: true });
  // "é" is a letter here: café ends at a word boundary, cafés and écafé have none around it.
  // The browser's RegExp reads \b in ASCII (and would match cafés) and refuses "++".
  const text = 'café cafés écafé\nxxy\n';
  writeFileSync(join(folder, 'open.txt'), text);
  writeFileSync(join(folder, 'disk.txt'), text);
  const { page, errors } = await openFolderPage(folder);
  await page.dblclick(`.row[data-path="${join(folder, 'open.txt')}"]`);
  await page.waitForSelector(tabNamed('open.txt'));

  await page.keyboard.press('Control+Shift+R');
  await page.waitForSelector('.fif [data-field=replacement]');
  if ((await page.getAttribute('[data-toggle=regex]', 'aria-pressed')) !== 'true') await page.keyboard.press('Alt+X');
  await page.waitForSelector('[data-toggle=regex][aria-pressed=true]');
  await page.fill('[data-field=pattern]', '\\bcafé\\b|x++y');
  await page.waitForSelector('[data-test=fif-status] >> text=4 lines in 2 files');
  await page.fill('[data-field=replacement]', 'X');
  await page.click('[data-action=replace]');
  await page.click('.dialog__buttons button >> text=Replace all');
  await page.waitForSelector('.toast >> text=Replaced 4 occurrences in 2 files.');
  const replaced = 'X cafés écafé\nX\n';
  assert.equal(readFileSync(join(folder, 'disk.txt'), 'utf8'), replaced);
  assert.equal(readFileSync(join(folder, 'open.txt'), 'utf8'), text, 'the open file changes only in its tab');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.fif', { state: 'detached' });
  await page.waitForSelector('.cm-content >> text=X cafés écafé');
  const lines = await page.locator('.cm-line').allTextContents();
  assert.deepEqual(lines, replaced.split('\n'));

  assert.deepEqual(errors, []);
  await page.close();
});

test('a long list is capped, keeps the chosen row in view as the keys move it, opens a row far down under the pointer, and marks its matches in the panel and the tool', async () => {
  const folder = join(home, 'long');
  mkdirSync(join(folder, 'docs'), { recursive: true });
  // More matching lines than the panel draws rows.
  const LINES = 2100;
  writeFileSync(join(folder, 'many.txt'), Array.from({ length: LINES }, (_, i) => `line ${i + 1} has a pin\n`).join(''));
  const { page, errors } = await openFolderPage(folder);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif');
  await page.fill('[data-field=pattern]', 'pin');
  await page.waitForSelector('[data-test=fif-status] >> text=2,100 lines in 1 file');
  await page.waitForSelector('[data-test=fif-status] >> text=The first 2000 rows are shown.');
  await page.waitForSelector('.hit[data-line="2000"]', { state: 'attached' });
  assert.equal(await page.locator('.hit').count(), 2000);

  // Ten rows a PageDown from before the first: the 250th row, scrolled into the list's view.
  for (let i = 0; i < 25; i++) await page.keyboard.press('PageDown');
  await page.waitForSelector('.hit.is-selected[data-line="250"]');
  await page.waitForFunction(() => {
    const list = document.querySelector('.fif__list').getBoundingClientRect();
    const row = document.querySelector('.hit.is-selected').getBoundingClientRect();
    return row.height > 0 && row.top >= list.top && row.bottom <= list.bottom;
  });
  assert.equal(await page.locator('.pv__path').textContent(), 'many.txt:250');
  assert.equal(await page.locator('.pv__line').textContent(), 'line 250 has a pin');
  assert.equal(await page.locator('.pv__mark').textContent(), 'pin');
  assert.equal(await page.locator('.hit[data-line="251"] .hit__text').textContent(), 'line 251 has a pin');
  assert.equal(await page.locator('.hit[data-line="251"] .hit__mark').textContent(), 'pin');
  assert.deepEqual(await markColours(page, ['.hit[data-line="251"] .hit__mark', '.pv__mark']), 'the theme\'s match colour');

  // The pointer picks the row under it, and a click opens that row's match.
  await page.hover('.hit[data-line="252"]');
  await page.waitForSelector('.hit.is-selected[data-line="252"]');
  assert.equal(await page.locator('.hit.is-selected').count(), 1);
  await page.click('.hit[data-line="253"]');
  await page.waitForSelector('.fif', { state: 'detached' });
  await page.waitForSelector(tabNamed('many.txt'));
  await page.waitForSelector('[data-test=caret] >> text=253:16');

  // The find tool lists the same rows, its matches marked alike.
  await page.keyboard.press('Alt+3');
  await page.waitForFunction(() => document.querySelectorAll('[data-test=find-panel-hit]').length === 2000);
  const toolHit = page.locator('[data-test=find-panel-hit]').nth(252);
  assert.equal(await toolHit.locator('.find-panel__text').textContent(), 'line 253 has a pin');
  assert.equal(await toolHit.locator('.find-panel__mark').textContent(), 'pin');
  assert.deepEqual(await markColours(page, ['[data-test=find-panel-hit] .find-panel__mark']), 'the theme\'s match colour');

  assert.deepEqual(errors, []);
  await page.close();
});
