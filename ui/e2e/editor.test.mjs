// The editor's own features as a user meets them, in Chromium against the real back end: several
// cursors typing at once, editor commands from their keys, the Edit menu and Find action, the
// git gutter on a changed file of a real repository, and the minimap and sticky scroll drawn
// (screenshots in build/artifacts/editor).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, removeHome, runAction, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

const shots = fileURLToPath(new URL('../../build/artifacts/editor', import.meta.url));
const git = (...args) => execFileSync('git', ['-C', project, ...args], { encoding: 'utf8' });

// A class with one long method: scrolled into its middle, both stay on top.
const longScript = [
  'export class Cart {',
  '  total = 0',
  '  addAll(items: number[]) {',
  ...Array.from({ length: 150 }, (_, i) => `    this.total += items[${i}] ?? 0`),
  '  }',
  '}',
  '',
].join('\n');

// A class too long to be parsed before the view jumps deep into it: its rows come with the parse.
// About 200 KB, twice what the editor parses ahead of the view, and parsed in about half a
// second: the editor parses in the background for 3 s of every 30, and 30,000 lines, 2 s on an
// idle machine, ran out of that time on a loaded one and waited past the journey's 30 s.
const hugeScript = [
  'export class Ledger {',
  '  post(entries: number[]) {',
  ...Array.from({ length: 6000 }, (_, i) => `    this.sum += entries[${i}] ?? 0`),
  '  }',
  '}',
  '',
].join('\n');

before(async () => {
  home = freshHome('editor');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  git('init', '-q', '-b', 'trunk');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.invalid');
  writeFileSync(join(project, 'tracked.js'), 'const a = 1\nconst b = 2\nconst c = 3\nconst d = 4\n');
  git('add', '-A');
  git('commit', '-q', '-m', 'first');
  // Changed on disk before it is opened: line 2 modified, a line added at the end.
  writeFileSync(join(project, 'tracked.js'), 'const a = 1\nconst b = 20\nconst c = 3\nconst d = 4\nconst e = 5\n');
  writeFileSync(join(project, 'fruit.txt'), 'apple one\napple two\napple three\n');
  writeFileSync(join(project, 'page.html'), '<div>\n  <p>text\n');
  writeFileSync(join(project, 'many.txt'), Array.from({ length: 400 }, (_, n) => `row ${n} end`).join('\n') + '\n');
  writeFileSync(join(project, 'cart.ts'), longScript);
  writeFileSync(join(project, 'ledger.ts'), hugeScript);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), '{\n  "minimap": true\n}\n');
  mkdirSync(shots, { recursive: true });
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const menuEntry = (label) => `.menu__item:has(> .menu__label:text-is("${label}"))`;
const lines = (page) => page.$$eval('.pane--active .cm-content .cm-line', (rows) => rows.map((row) => row.textContent));

async function openFile(page, name, firstLine) {
  await page.dblclick(`.row[data-path="${join(project, name)}"]`);
  await page.waitForFunction(
    (first) => document.querySelector('.pane--active .cm-content .cm-line')?.textContent === first,
    firstLine,
  );
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Home');
}

let page;
test('opens the project', async () => {
  page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await page.waitForSelector(`.row[data-path="${join(project, 'fruit.txt')}"]`);
});

test('several cursors type at once, and Escape leaves one', async () => {
  await openFile(page, 'fruit.txt', 'apple one');
  await page.keyboard.press('Control+Alt+Shift+J');
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-cursor').length === 3);
  await page.keyboard.type('pear');
  assert.deepEqual((await lines(page)).slice(0, 3), ['pear one', 'pear two', 'pear three']);
  // Each cursor is drawn where the text puts its position, after the typed word, once the frame
  // that redraws the cursors has run.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const drawn = await page.evaluate(() =>
    [...document.querySelectorAll('.pane--active .cm-cursor')].map((cursor) => {
      const box = cursor.getBoundingClientRect();
      return { left: Math.round(box.left), top: Math.round(box.top) };
    }),
  );
  const expected = await page.evaluate(() =>
    [...document.querySelectorAll('.pane--active .cm-line')].slice(0, 3).map((line) => {
      const range = document.createRange();
      range.setStart(line.firstChild.firstChild ?? line.firstChild, 4);
      const box = range.getClientRects()[0] ?? range.getBoundingClientRect();
      return { left: Math.round(box.left), top: Math.round(box.top) };
    }),
  );
  assert.equal(drawn.length, 3);
  for (const [k, want] of expected.entries()) {
    const got = drawn.find((d) => Math.abs(d.top - want.top) <= 4);
    assert.ok(got, `a cursor on line ${k + 1}: ${JSON.stringify({ drawn, expected })}`);
    assert.ok(Math.abs(got.left - want.left) <= 3, `the cursor of line ${k + 1} after the word: ${JSON.stringify({ drawn, expected })}`);
  }
  await page.screenshot({ path: join(shots, 'multi-cursor.png') });
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-cursor').length === 1);

  // Alt+J adds the next occurrence of the word one step at a time.
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('Alt+J');
  await page.keyboard.press('Alt+J');
  await page.keyboard.type('fig');
  assert.deepEqual((await lines(page)).slice(0, 3), ['fig one', 'fig two', 'pear three']);
});

test('an editor command acts from its key, from the Edit menu and from Find action', async () => {
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('Control+Shift+U');
  assert.equal((await lines(page))[0], 'FIG one');

  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry('Edit')}`);
  await page.click(`.menu--sub ${menuEntry('Toggle case')}`);
  await page.waitForFunction(() => document.querySelector('.pane--active .cm-line')?.textContent === 'fig one');

  await runAction(page, 'toggle case', 'Toggle case');
  await page.waitForFunction(() => document.querySelector('.pane--active .cm-line')?.textContent === 'FIG one');

  // Duplicate (Ctrl+D) and join lines (Ctrl+Shift+J) from their keys.
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('Control+D');
  assert.deepEqual((await lines(page)).slice(0, 2), ['FIG one', 'FIG one']);
  await page.keyboard.press('Control+Shift+J');
  assert.equal((await lines(page))[1], 'FIG one fig two');

  // A bookmark (F11) shows in its gutter; F11 again takes it away.
  await page.keyboard.press('F11');
  await page.waitForSelector('.pane--active .cm-bookmark');
  await page.keyboard.press('F11');
  await page.waitForFunction(() => !document.querySelector('.pane--active .cm-bookmark'));
});

// Past a few hundred cursors typing takes its own path: one change set for all of them.
test('four hundred cursors type, delete and undo once each', async () => {
  await openFile(page, 'many.txt', 'row 0 end');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+Shift+L');
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-cursor').length > 10);
  await page.keyboard.type('xyz');
  await page.keyboard.press('Backspace');
  // The view follows the main cursor, the last one; every row drawn got the keys once.
  const shown = (await lines(page)).filter((row) => row !== '');
  assert.ok(shown.includes('row 399 endxy'));
  assert.deepEqual(shown.filter((row) => !/^row \d+ endxy$/.test(row)), []);
  // Each key is one step of undo, and the view follows the cursors back.
  const drawn = (text) => page.waitForFunction((text) => [...document.querySelectorAll('.pane--active .cm-line')].some((l) => l.textContent === text), text);
  await page.keyboard.press('Control+Z');
  await drawn('row 399 endxyz');
  await page.keyboard.press('Control+Z');
  await drawn('row 399 endxy');
  await page.keyboard.press('Escape');
});

// Focus without a press (Tab, a script) leaves the browser's caret at the content's start; a long
// task before the browser tells that change must not make it the selection.
test('the cursors stay where they were when the editor takes the focus during a long task', async () => {
  // The tab of the test before, with its four hundred rows.
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+Shift+L');
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-cursor').length > 10);
  await page.evaluate(async () => {
    const content = document.querySelector('.pane--active .cm-content');
    // The focus and the page's selection in another field first.
    const field = document.body.appendChild(document.createElement('div'));
    field.contentEditable = 'true';
    field.textContent = 'elsewhere';
    field.focus();
    await new Promise((done) => requestAnimationFrame(() => done()));
    content.focus();
    for (const until = performance.now() + 400; performance.now() < until; );
    await new Promise((done) => requestAnimationFrame(() => done()));
    field.remove();
  });
  await page.keyboard.type('q');
  const shown = (await lines(page)).filter((row) => row !== '');
  assert.ok(shown.includes('row 399 endxyq'));
  assert.deepEqual(shown.filter((row) => !/^row \d+ endxyq$/.test(row)), []);
  await page.keyboard.press('Escape');
});

test('close tag writes the closing tag of the innermost open element', async () => {
  await openFile(page, 'page.html', '<div>');
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Alt+.');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Alt+.');
  const text = (await lines(page)).join('\n');
  assert.match(text, /<p>text\n\s*<\/p>\n\s*<\/div>/);
});

test('the git gutter marks the lines that differ from the last commit', async () => {
  await openFile(page, 'tracked.js', 'const a = 1');
  await page.waitForSelector('.pane--active .cm-git--modified');
  const marks = () =>
    page.$$eval('.pane--active .cm-git-gutter .cm-gutterElement', (cells) =>
      cells.flatMap((cell) => [...cell.querySelectorAll('.cm-git')].map((mark) => `${Math.round(cell.getBoundingClientRect().top)} ${mark.className}`)),
    );
  const rowTops = () =>
    page.$$eval('.pane--active .cm-lineNumbers .cm-gutterElement', (cells) =>
      Object.fromEntries(cells.filter((c) => /^\d+$/.test(c.textContent)).map((c) => [c.textContent, Math.round(c.getBoundingClientRect().top)])),
    );
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-git').length === 2);
  const tops = await rowTops();
  assert.deepEqual((await marks()).sort(), [`${tops[2]} cm-git cm-git--modified`, `${tops[5]} cm-git cm-git--added`].sort());

  // A line typed at the top is marked added after the pause in typing.
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('// new first line');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-git--added').length === 2);
  await page.screenshot({ path: join(shots, 'git-gutter.png') });
});

test('the minimap draws the text and sticky scroll keeps the class and method on top', async () => {
  await openFile(page, 'cart.ts', 'export class Cart {');
  await page.waitForSelector('.pane--active .cm-minimap canvas');
  // Something was drawn: the canvas holds pixels that are not transparent.
  await page.waitForFunction(() => {
    const canvas = document.querySelector('.pane--active .cm-minimap canvas');
    if (!canvas || !canvas.width || !canvas.height) return false;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, Math.min(canvas.height, 60)).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true;
    return false;
  });

  await page.evaluate(() => {
    document.querySelector('.pane--active .cm-scroller').scrollTop = 1200;
  });
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-sticky:not([hidden]) .cm-sticky__row').length === 2);
  const rows = await page.$$eval('.pane--active .cm-sticky__row', (all) =>
    all.map((row) => `${row.querySelector('.cm-sticky__num').textContent} ${row.querySelector('.cm-sticky__text').textContent}`),
  );
  assert.deepEqual(rows, ['1 export class Cart {', '3   addAll(items: number[]) {']);
  await page.screenshot({ path: join(shots, 'minimap-sticky.png') });

  // A press on a sticky row goes to its symbol; a press low on the minimap scrolls down there.
  await page.click('.pane--active .cm-sticky__row >> nth=1');
  await page.waitForFunction(() => document.querySelector('.pane--active .cm-scroller').scrollTop < 1200);
  const before = await page.evaluate(() => document.querySelector('.pane--active .cm-scroller').scrollTop);
  const box = await page.locator('.pane--active .cm-minimap').boundingBox();
  await page.mouse.click(box.x + 50, box.y + box.height - 40);
  await page.waitForFunction((start) => document.querySelector('.pane--active .cm-scroller').scrollTop > start + 500, before);
});

test('sticky scroll shows the rows of a long class once the text far down is parsed', async () => {
  await openFile(page, 'ledger.ts', 'export class Ledger {');
  await page.evaluate(() => {
    const scroller = document.querySelector('.pane--active .cm-scroller');
    scroller.scrollTop = scroller.scrollHeight - 2 * scroller.clientHeight;
  });
  await page.waitForFunction(() => document.querySelectorAll('.pane--active .cm-sticky:not([hidden]) .cm-sticky__row').length === 2);
  const rows = await page.$$eval('.pane--active .cm-sticky__row', (all) => all.map((row) => row.querySelector('.cm-sticky__text').textContent));
  assert.deepEqual(rows, ['export class Ledger {', '  post(entries: number[]) {']);
});

test('sticky scroll stays away from plain text', async () => {
  await openFile(page, 'fruit.txt', 'FIG one');
  await page.evaluate(() => {
    document.querySelector('.pane--active .cm-scroller').scrollTop = 40;
  });
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.pane--active .cm-sticky:not([hidden])').count(), 0);
});

test('the cursor of the focused editor blinks by itself, and a key pressed shows it at once', async () => {
  await openFile(page, 'fruit.txt', 'FIG one');
  const layer = '.pane--active .cm-scroller > .cm-cursorLayer';
  const opacityIs = (value) => page.waitForFunction(([at, want]) => getComputedStyle(document.querySelector(at)).opacity === want, [layer, value]);
  await opacityIs('0');
  await opacityIs('1');
  await opacityIs('0');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate((at) => getComputedStyle(document.querySelector(at)).opacity, layer), '1');
  // No endless animation runs for the blink: the engine would compose a frame at every refresh.
  const animated = await page.evaluate(() => document.getAnimations().filter((one) => one.effect?.target?.classList.contains('cm-cursorLayer')).length);
  assert.equal(animated, 0);
});
