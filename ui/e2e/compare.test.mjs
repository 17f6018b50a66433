// Comparisons in Chromium against the real back end: two folders given with "--diff" are
// compared at start, their differences stepped through from the keyboard, a changed pair opened
// as a file comparison whose block is copied across and saved; then a changed file of a real git
// repository is compared with its last commit, edited in place and saved from the comparison.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend } from './support.mjs';

let home;
let left;
let right;
let repo;
let backend;
let address;
let context;

function write(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

before(async () => {
  home = freshHome('compare');
  left = join(home, 'left');
  right = join(home, 'right');
  write(join(left, 'same.txt'), 'same\n');
  write(join(right, 'same.txt'), 'same\n');
  write(join(left, 'changed.txt'), 'one\ntwo\nthree\n');
  write(join(right, 'changed.txt'), 'one\nTWO\nthree\nfour\n');
  write(join(left, 'gone.txt'), 'only left\n');
  write(join(right, 'sub', 'new.txt'), 'only right\n');

  repo = join(home, 'repo');
  write(join(repo, 'file.txt'), 'alpha\nbeta\ngamma\n');
  const git = (...args) =>
    execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@127.0.0.1', ...args], { cwd: repo, stdio: 'ignore' });
  git('init', '-q');
  git('add', 'file.txt');
  git('commit', '-q', '-m', 'first');
  writeFileSync(join(repo, 'file.txt'), 'alpha\nBETA\ngamma\n');

  ({ child: backend, address } = await startBackend(home, ['--diff', left, right]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const status = '[data-test=compare-status]';

// The repository opened through the File menu, and its file.txt in a tab.
async function openRepositoryFile(page) {
  await page.click('.titlebar__menu .tb-button');
  await page.hover('.titlebar__dropdown > .menu__item:has(> .menu__label:text-is("File"))');
  await page.click('.menu--sub .menu__item:has(> .menu__label:text-is("Open folder…"))');
  await pickFolder(page, repo);
  await page.click(`.row[data-path="${join(repo, 'file.txt')}"]`);
}
const tabNamed = (name) => `.tab:has(.tab__title:text-is("${name}"))`;

test('folders and files compared, stepped, copied and saved', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);

  // "--diff" with two folders opens their comparison; same files are hidden at first.
  await page.waitForSelector('[data-test=folder-compare]');
  await page.waitForSelector(`${status}:text-is("1 changed, 1 added, 1 removed")`);
  const states = await page.$$eval('.fcmp__row', (rows) => rows.map((row) => `${row.dataset.rel}=${row.dataset.state}`));
  assert.deepEqual(states, ['changed.txt=changed', 'gone.txt=removed', 'sub=added']);

  // F8 and Shift+F8 step through the differences, wrapping around.
  await page.click('[data-test=folder-rows]');
  await page.keyboard.press('F8');
  await page.waitForSelector(`${status}:text-is("Difference 1 of 3")`);
  await page.keyboard.press('Shift+F8');
  await page.waitForSelector(`${status}:text-is("Difference 3 of 3")`);
  assert.equal(await page.getAttribute('.fcmp__row.is-selected', 'data-rel'), 'sub');
  await page.click('[data-test=chip-same]');
  await page.waitForSelector('.fcmp__row[data-rel="same.txt"]');

  // A changed pair opens as a file comparison with its blocks marked on both sides.
  await page.dblclick('.fcmp__row[data-rel="changed.txt"]');
  await page.waitForSelector('[data-test=text-compare] [data-test=compare-right] .cm-diff-changed');
  await page.waitForSelector(`${status}:text-is("2 differences")`);
  const marked = await page.$$eval('[data-test=text-compare] .cm-line', (lines) =>
    lines.filter((l) => /cm-diff-(changed|only)/.test(l.className)).map((l) => l.textContent),
  );
  assert.deepEqual(marked, ['two', 'TWO', 'four']);
  await page.waitForSelector('[data-test=compare-right] .cm-diff-word:text-is("TWO")');
  const ruler = await page.$$eval('[data-test=compare-right] .cm-diff-ruler__mark', (marks) => marks.map((m) => m.className));
  assert.deepEqual(ruler, ['cm-diff-ruler__mark cm-diff-ruler__mark--changed', 'cm-diff-ruler__mark cm-diff-ruler__mark--added']);

  // Stepping puts both carets on the block; copying to the right takes the left's lines.
  await page.click('[data-test=compare-left] .cm-content');
  await page.keyboard.press('F8');
  await page.waitForSelector(`${status}:text-is("Difference 1 of 2")`);
  await page.keyboard.press('Control+Alt+ArrowRight');
  await page.waitForSelector(`${status}:text-is("1 difference")`);
  await page.waitForSelector(`${tabNamed('changed.txt ↔ changed.txt')} .tab__dirty`);
  await page.keyboard.press('Control+S');
  await page.waitForFunction(() => !document.querySelector('.tab--active .tab__dirty'));
  assert.equal(readFileSync(join(right, 'changed.txt'), 'utf8'), 'one\ntwo\nthree\nfour\n');
  assert.equal(readFileSync(join(left, 'changed.txt'), 'utf8'), 'one\ntwo\nthree\n');

  // What is left of the differences goes out as a patch file.
  await page.click('[data-test=compare-patch]');
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', home);
  await page.press('[data-test=picker-path]', 'Enter');
  await page.waitForSelector('[data-test=picker-list] >> text=left/');
  await page.fill('[data-test=picker-name]', 'changes.diff');
  await page.click('[data-test=picker-choose]');
  await page.waitForSelector('.toast >> text=Patch saved');
  assert.equal(
    readFileSync(join(home, 'changes.diff'), 'utf8'),
    '--- changed.txt\n+++ changed.txt\n@@ -1,3 +1,4 @@\n one\n two\n three\n+four\n',
  );
  assert.deepEqual(errors, []);
  await page.close();
});

test('a changed file compared with its last commit, edited in place and saved', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await page.waitForSelector('[data-test=status-bar]');

  await openRepositoryFile(page);
  await page.waitForSelector('.pane__editor .cm-content >> text=BETA');

  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('compare with the last commit');
  await page.waitForSelector('.palette .item.is-selected .item__label >> text=Compare with the last commit');
  await page.keyboard.press('Enter');

  await page.waitForSelector('[data-test=compare-left-label]:text-is("file.txt (last commit)")');
  await page.waitForSelector(`${status}:text-is("1 difference")`);
  const sides = await page.$$eval('[data-test=text-compare] .cm-diff-changed', (lines) => lines.map((l) => l.textContent));
  assert.deepEqual(sides, ['beta', 'BETA']);

  // The right side is the open document: typing there changes its tab.
  await page.click('[data-test=compare-right] .cm-line >> text=alpha');
  await page.keyboard.press('Home');
  await page.keyboard.type('new');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${tabNamed('file.txt')} .tab__dirty`);
  await page.waitForSelector(`${status}:text-is("2 differences")`);
  assert.equal(readFileSync(join(repo, 'file.txt'), 'utf8'), 'alpha\nBETA\ngamma\n');

  // Ctrl+S in the comparison saves the document it edits; HEAD's side stays as it is.
  await page.keyboard.press('Control+S');
  await page.waitForFunction(() => !document.querySelector('.tab__dirty'));
  assert.equal(readFileSync(join(repo, 'file.txt'), 'utf8'), 'new\nalpha\nBETA\ngamma\n');
  await page.click(tabNamed('file.txt'));
  await page.waitForSelector('.pane__editor .cm-line:text-is("new")');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a comparison with the saved text follows the saves made from it', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForSelector('[data-test=status-bar]');
  await openRepositoryFile(page);
  await page.click('.pane__editor .cm-line >> text=gamma');
  await page.keyboard.press('End');
  await page.keyboard.type(' more');
  await page.waitForSelector(`${tabNamed('file.txt')} .tab__dirty`);

  await page.keyboard.press('Control+Shift+A');
  await page.waitForSelector('.palette__input');
  await page.keyboard.type('compare with saved');
  await page.waitForSelector('.palette .item.is-selected .item__label >> text=Compare with saved');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${status}:text-is("1 difference")`);

  // Saved from the comparison: the saved side is now the same text.
  await page.click('[data-test=compare-right] .cm-line >> text=gamma more');
  await page.keyboard.press('Control+S');
  await page.waitForFunction(() => !document.querySelector('.tab__dirty'));
  await page.waitForSelector(`${status}:text-is("No differences")`);
  assert.match(readFileSync(join(repo, 'file.txt'), 'utf8'), /gamma more\n$/);

  // A later edit is one difference again, against the text saved last.
  await page.keyboard.press('End');
  await page.keyboard.type('!');
  await page.waitForSelector(`${status}:text-is("1 difference")`);
  const changed = await page.$$eval('[data-test=text-compare] .cm-diff-changed', (lines) =>
    lines.filter((l) => l.checkVisibility()).map((l) => l.textContent),
  );
  assert.deepEqual(changed, ['gamma more', 'gamma more!']);
  await page.close();
});
