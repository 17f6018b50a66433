// Where the keys go, in Debian's Chromium against the real back end: a clicked tab gives its editor
// the keys and the tabs are one stop of the keyboard's round; a tool's key focuses its open tool
// and hides it once it has the keys; Shift+Tab pressed as WebKitGTK sends it opens nothing; the
// interface's own words and language; the keyboard shortcuts dialog on first open; ligatures.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { freshHome, launchBrowser, menuEntry, openProject, readEditor, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

const shots = fileURLToPath(new URL('../../build/artifacts/focus-keys', import.meta.url));

let home;
let project;
let backend;
let address;
let context;

const NAMES = ['alpha.js', 'bravo.js', 'charlie.js', 'delta.js', 'echo.js', 'foxtrot.js', 'golf.js', 'hotel.js'];

before(async () => {
  home = freshHome('focus-keys');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  mkdirSync(shots, { recursive: true });
  for (const name of NAMES) writeFileSync(join(project, name), `const ${name.slice(0, -3)} = (a) => a !== 1;\n`);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const row = (name) => `[data-test=project-tree] .row[data-path="${join(project, name)}"]`;
const tab = (name) => `.tabbar .tab:has(.tab__title:text-is("${name}"))`;
const focusedTab = () => document.activeElement?.closest('.tab')?.querySelector('.tab__title')?.textContent ?? null;

async function openFiles(page, names) {
  await openProject(page, project);
  for (const name of names) {
    await page.dblclick(row(name));
    await page.waitForSelector(`${tab(name)}.tab--active`);
  }
}

test('a clicked tab gives its editor the keys; the tabs are one stop of the round, walked with the arrows', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openFiles(page, ['alpha.js', 'bravo.js', 'charlie.js']);

  // A click on a tab: typing goes into its text, and Ctrl+G (the editor's) opens "Go to line".
  await page.click(tab('alpha.js'));
  await page.keyboard.press('End');
  await page.keyboard.type('//a');
  await page.waitForFunction(() => document.querySelector('.pane--active .cm-line')?.textContent.endsWith('//a'));
  await page.keyboard.press('Control+G');
  await page.waitForSelector('.palette__input:focus');
  await page.keyboard.press('Escape');

  // From the tree (a press below its rows) the Tab key reaches the group's tabs, at the active one only.
  const list = await page.locator('[data-test=project-tree] .project__list').boundingBox();
  await page.mouse.click(list.x + 20, list.y + list.height - 10);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(focusedTab), 'alpha.js');
  // The round stops at the active tab only.
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.tabbar .tab')].filter((t) => t.tabIndex === 0).map((t) => t.classList.contains('tab--active'))),
    [true],
  );
  // The arrows show each tab in turn and keep the keys on the tabs; End, Home, and round.
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector(`${tab('bravo.js')}.tab--active`);
  assert.equal(await page.evaluate(focusedTab), 'bravo.js');
  await page.keyboard.press('End');
  await page.waitForSelector(`${tab('charlie.js')}.tab--active`);
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector(`${tab('alpha.js')}.tab--active`);
  await page.keyboard.press('ArrowLeft');
  await page.waitForSelector(`${tab('charlie.js')}.tab--active`);
  assert.equal(await page.evaluate(focusedTab), 'charlie.js');
  // Enter gives the chosen tab's editor the keys.
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('//c');
  await page.waitForFunction(() => [...document.querySelectorAll('.pane--active .cm-line')].some((l) => l.textContent === '//c'));
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.cm-editor') !== null), true);
  await page.close();
});

test('in a narrow group the active tab is scrolled into view', async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 900, height: 700 });
  await page.goto(address);
  await openFiles(page, NAMES);
  // Four columns: this group is narrow and its tabs overflow.
  await page.keyboard.press('Alt+Shift+4');
  await page.waitForFunction(() => document.querySelectorAll('.tabbar').length === 4);
  // The files' group is the first of the four.
  const strip = '.tabbar__strip';
  const visible = (name) =>
    page.evaluate(
      ([selector, title]) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        const t = [...document.querySelector(selector).querySelectorAll('.tab')].find((e) => e.querySelector('.tab__title').textContent === title);
        const at = t.getBoundingClientRect();
        return at.left >= box.left - 1 && at.right <= box.right + 1;
      },
      [strip, name],
    );
  for (const name of ['alpha.js', 'hotel.js', 'delta.js', 'alpha.js']) {
    await page.click(row(name));
    await page.keyboard.press('Enter');
    await page.waitForSelector(`.tabbar >> nth=0 >> .tab--active:has(.tab__title:text-is("${name}"))`);
    await page.waitForFunction(
      ([selector, title]) => {
        const el = document.querySelector(selector);
        const t = el.querySelector('.tab--active');
        const box = el.getBoundingClientRect();
        const at = t.getBoundingClientRect();
        return t.querySelector('.tab__title').textContent === title && at.left >= box.left - 1 && at.right <= box.right + 1;
      },
      [strip, name],
    );
    assert.equal(await visible(name), true, name);
  }
  await page.screenshot({ path: join(shots, 'narrow-group.png') });
  await page.keyboard.press('Alt+Shift+1');
  await page.close();
});

test("a tool's key gives its open tool the keys, and hides it once it has them", async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openFiles(page, ['echo.js']);
  await page.click('.pane--active .cm-content');
  const inTree = () => page.evaluate(() => document.activeElement?.closest('[data-test=project-tree]') !== null);
  assert.equal(await inTree(), false);
  // The tree is open, the editor has the keys: Alt+1 gives them to the tree, which stays.
  await page.keyboard.press('Alt+1');
  await page.waitForFunction(() => document.activeElement?.closest('[data-test=project-tree]') !== null);
  assert.equal(await page.locator('[data-test=project-tree]').count(), 1);
  // The tree has them: Alt+1 hides it and the editor takes them back.
  await page.keyboard.press('Alt+1');
  await page.waitForSelector('[data-test=project-tree]', { state: 'detached' });
  await page.waitForFunction(() => document.activeElement?.closest('.cm-editor') !== null);
  // Hidden: Alt+1 shows it with the keys.
  await page.keyboard.press('Alt+1');
  await page.waitForFunction(() => document.activeElement?.closest('[data-test=project-tree]') !== null);
  // The strip's button only shows or hides, wherever the keys are.
  await page.click('.pane--active .cm-content');
  await page.click('.stripe__button[data-tool=project]');
  await page.waitForSelector('[data-test=project-tree]', { state: 'detached' });
  await page.click('.stripe__button[data-tool=project]');
  await page.waitForSelector('[data-test=project-tree]');
  await page.close();
});

test('Shift+Tab twice, as WebKitGTK sends it, opens nothing; two taps of Shift open Search everywhere', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openFiles(page, ['foxtrot.js']);
  await page.click('.pane--active .cm-content');
  // Every palette the page shows, in order.
  await page.evaluate(() => {
    window.__palettes = [];
    new MutationObserver(() => {
      const label = document.querySelector('.palette')?.getAttribute('aria-label');
      if (label && window.__palettes.at(-1) !== label) window.__palettes.push(label);
      if (!label && window.__palettes.length && window.__palettes.at(-1) !== null) window.__palettes.push(null);
    }).observe(document.body, { childList: true, subtree: true, attributes: true });
  });
  // WebKitGTK's Shift+Tab: its ISO_Left_Tab comes as the key "Unidentified" of the Tab place.
  const cdp = await context.newCDPSession(page);
  const key = (type, key, code, keyCode, modifiers) =>
    cdp.send('Input.dispatchKeyEvent', { type, key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode, modifiers });
  for (let i = 0; i < 2; i++) {
    await key('rawKeyDown', 'Shift', 'ShiftLeft', 16, 8);
    await key('rawKeyDown', 'Unidentified', 'Tab', 9, 8);
    await key('keyUp', 'Unidentified', 'Tab', 9, 8);
    await key('keyUp', 'Shift', 'ShiftLeft', 16, 0);
  }
  // And as Chromium sends it.
  for (let i = 0; i < 2; i++) await page.keyboard.press('Shift+Tab');
  // Two taps: the palette of Search everywhere, and it is the first palette seen.
  await page.keyboard.press('Shift');
  await page.keyboard.press('Shift');
  await page.waitForSelector('.palette__input');
  const seen = await page.evaluate(() => window.__palettes);
  assert.equal(seen.length, 1, JSON.stringify(seen));
  await page.keyboard.press('Escape');
  await page.close();
});

test('the interface speaks the browser’s language: the page says which, and the code menu reads Code', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry('Code')}`);
  await page.waitForSelector(`.menu--sub ${menuEntry('Go to definition')}`);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  // The settings dialog's section of the same name.
  await page.keyboard.press('Control+Alt+S');
  await page.waitForSelector('.settings >> text=Code');
  await page.keyboard.press('Escape');
  await page.close();

  const portuguese = await launchBrowser(join(home, 'pt'), { locale: 'pt-BR' });
  try {
    const pt = await portuguese.newPage();
    await pt.goto(address);
    await windowRestored(pt);
    assert.equal(await pt.evaluate(() => document.documentElement.lang), 'pt-BR');
    await pt.click('.titlebar__menu .tb-button');
    await pt.waitForSelector(`.titlebar__dropdown > ${menuEntry('Código')}`);
  } finally {
    await portuguese.close();
  }
});

test('the keyboard shortcuts dialog shows no default binding as a conflict', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await runAction(page, 'keyboard shortcuts', 'Keyboard shortcuts');
  await page.waitForSelector('[data-test=keybindings] [data-test=kb-row]');
  assert.ok(await page.locator('[data-test=keybindings] .kb__chip').count() > 100);
  assert.deepEqual(await page.$$eval('[data-test=keybindings] .kb__chip.is-conflict', (chips) => chips.map((c) => c.textContent)), []);
  await page.keyboard.press('Escape');
  await page.close();
});

test('with ligatures off no code is drawn with them: the editor, find results and the large-file view', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openFiles(page, ['golf.js']);
  const ligatures = (selector) => page.$eval(selector, (el) => getComputedStyle(el).fontVariantLigatures);
  assert.equal(await ligatures('.pane--active .cm-line'), 'none');
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif [data-field=pattern]:focus');
  await page.keyboard.type('!==');
  await page.waitForSelector('.fif .hit__text');
  assert.equal(await ligatures('.fif .hit__text'), 'none');
  await page.keyboard.press('Escape');
  await runAction(page, 'reopen in large', 'Reopen in large file mode');
  await page.waitForSelector('[data-test=large-view] >> text=golf');
  await page.waitForSelector('[data-test=large-rows] .line .text span');
  assert.equal(await ligatures('[data-test=large-rows] .line .text span'), 'none');
  await page.close();
});
