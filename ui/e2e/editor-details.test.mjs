// Details of the editor, the menus and the terminal as a user meets them with keys and clicks in
// Chromium against the real back end: Alt+Shift+click adds a cursor, select-all past the
// library's limit says so, an exact file name wins in Go to file, the browser's clipboard and
// full screen serve the page, plain text is named in English, the menus follow the keyboard, and
// a terminal starts in the project and copies and pastes through the browser's clipboard.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { editorShows, freshHome, launchBrowser, pageAnswers, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;
let page;

const files = {
  'rows.txt': 'alpha\nbeta\ngamma\ndelta\n',
  'many.txt': 'hit '.repeat(1500).trimEnd() + '\n',
  'messy.json': '{}\n',
  'messy.js': 'export {}\n',
  'paste.js': 'function f() {\n\n}\n',
  'notes.txt': 'plain\n',
};

before(async () => {
  home = freshHome('editor-details');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(project, name), text);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  // The DOM renderer, so that the test reads the terminal's text.
  writeFileSync(join(config, 'settings.json'), '{ "terminal_renderer": "dom" }\n');
  ({ child: backend, address } = await startBackend(home, [project], { SHELL: '/usr/bin/bash' }));
  context = await launchBrowser(home);
  page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.waitForSelector(`.row[data-path="${join(project, 'rows.txt')}"]`);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

async function openFile(name) {
  await page.dblclick(`.row[data-path="${join(project, name)}"]`);
  await page.waitForSelector(`.tab--active .tab__title:text-is("${name}")`);
  await page.waitForSelector('.pane--active .cm-content');
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+Home');
}

const toast = (text) => page.locator('[data-test=toast]', { hasText: text });
const line = (n) => page.locator('.pane--active .cm-content .cm-line').nth(n);

test('Alt+Shift+click adds a cursor, and the next key types at both', async () => {
  await openFile('rows.txt');
  await line(2).click({ modifiers: ['Alt', 'Shift'], position: { x: 1, y: 5 } });
  await editorShows(page, { cursors: 2 });
  await page.keyboard.type('X');
  await editorShows(page, { lines: ['Xalpha', 'beta', 'Xgamma', 'delta', ''] });
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Escape');
});

test('select all past the limit of 1,000 says so, from the command and from the find bar', async () => {
  await openFile('many.txt');
  await page.keyboard.press('Control+Alt+Shift+J');
  await toast('More than 1,000 matches').waitFor();
  await editorShows(page, { cursors: 1 });
  await page.locator('[data-test=toast] .toast__close').first().click();
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Control+f');
  await page.keyboard.type('hit');
  await page.click('.pane--active .find-bar__button[title^="Select all occurrences"]');
  await toast('narrow the search').waitFor();
  await editorShows(page, { cursors: 1 });
  await page.locator('[data-test=toast] .toast__close').first().click();
  await page.keyboard.press('Escape');
});

test('Go to file opens the file of exactly the typed name, not an open tab that starts with it', async () => {
  await openFile('messy.json');
  await page.keyboard.press('Control+Shift+N');
  await page.waitForSelector('.palette__input');
  // Enter at once, before the file index has answered: it waits for the answer.
  await page.keyboard.type('messy.js');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tab--active .tab__title:text-is("messy.js")');
});

test('Paste and indent reads the browser clipboard, and says so when the browser refuses', async () => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
  await page.evaluate(() => navigator.clipboard.writeText('return 1;'));
  await openFile('paste.js');
  await page.keyboard.press('ArrowDown');
  await runAction(page, 'paste and indent', 'Paste and indent');
  await page.waitForFunction(() => /^\s+return 1;$/.test(document.querySelectorAll('.pane--active .cm-line')[1]?.textContent ?? ''));
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');

  await context.clearPermissions();
  await page.click('.pane--active .cm-content');
  await runAction(page, 'paste and indent', 'Paste and indent');
  await toast('does not let this page read the clipboard').waitFor();
  await page.locator('[data-test=toast] .toast__close').first().click();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
});

test('Full screen asks the browser, and its key leaves it again', async () => {
  await page.click('.pane--active .cm-content');
  await page.keyboard.press('Alt+F11');
  await page.waitForFunction(() => document.fullscreenElement !== null);
  await page.keyboard.press('Alt+F11');
  await page.waitForFunction(() => document.fullscreenElement === null);
});

test('the English status bar names plain text in English', async () => {
  await openFile('notes.txt');
  await page.waitForSelector('[data-test=status-bar] >> text="Plain text"');
  assert.equal(await page.locator('[data-test=status-bar] >> text="Texto"').count(), 0);
});

test('the main menu and a context menu follow the keys', async () => {
  const dropdown = page.locator('.titlebar__dropdown');
  const activeTop = () => page.locator('.titlebar__dropdown > .menu__item.is-active > .menu__label').textContent();
  const activeSub = () => page.locator('.titlebar__dropdown .menu--sub > .menu__item.is-active > .menu__label').textContent();
  await page.click('.titlebar__menu .tb-button');
  await dropdown.waitFor();
  await page.keyboard.press('ArrowDown');
  assert.equal(await activeTop(), 'File');
  await page.keyboard.press('ArrowDown');
  assert.equal(await activeTop(), 'Edit');
  // Into the submenu: its first entry; Escape closes the submenu, a second Escape the menu.
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('.titlebar__dropdown .menu--sub');
  assert.equal(await activeSub(), 'Undo');
  await page.keyboard.press('ArrowDown');
  assert.equal(await activeSub(), 'Redo');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.titlebar__dropdown .menu--sub', { state: 'detached' });
  assert.equal(await activeTop(), 'Edit');
  await page.keyboard.press('Escape');
  await dropdown.waitFor({ state: 'detached' });

  // Up from nothing wraps to the last menu; Enter opens it and chooses its first entry.
  await page.click('.titlebar__menu .tb-button');
  await page.keyboard.press('ArrowUp');
  assert.equal(await activeTop(), 'Help');
  await page.keyboard.press('Enter');
  assert.equal(await activeSub(), 'About Uvo Rudi');
  await page.keyboard.press('Enter');
  await dropdown.waitFor({ state: 'detached' });
  const about = page.getByRole('dialog');
  await about.waitFor();
  await page.keyboard.press('Escape');
  await about.waitFor({ state: 'detached' });

  // A tab's context menu: the arrows move, Escape closes it and the editor keeps its text.
  await page.click('.tab--active', { button: 'right' });
  const menu = page.locator('[data-test=context-menu]');
  await menu.waitFor();
  await page.keyboard.press('ArrowDown');
  await page.waitForSelector('[data-test=context-menu] > .menu__item.is-active');
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  await editorShows(page, { lines: ['plain', ''] });
});

const terminalHas = (text, timeout = 60_000) =>
  page.waitForFunction(
    (want) => document.querySelector('.terminal-host.is-active .xterm-rows')?.textContent?.includes(want),
    text,
    { timeout },
  );

test('a terminal starts in the project folder and copies and pastes through the browser clipboard', async () => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.terminal-host.is-active .xterm-helper-textarea:focus');
  await page.keyboard.type('pwd; echo tok$((40+2))tok');
  await page.keyboard.press('Enter');
  await terminalHas('tok42tok');
  const rows = await page.locator('.terminal-host.is-active .xterm-rows > div').allTextContents();
  assert.ok(rows.some((row) => row.trim() === project), rows.join('\n'));

  // A word of the output, double-clicked and copied with the terminal's key, is on the clipboard.
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  const output = await page.locator('.terminal-host.is-active .xterm-rows > div', { hasText: /^tok42tok/ }).boundingBox();
  await page.mouse.dblclick(output.x + 20, output.y + output.height / 2);
  await page.keyboard.press('Control+Shift+C');
  await pageAnswers(page, async () => (await navigator.clipboard.readText()) === 'tok42tok');

  // Ctrl+C with a selection copies it to the same clipboard instead of interrupting.
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  await page.mouse.dblclick(output.x + 20, output.y + output.height / 2);
  await page.keyboard.press('Control+c');
  await pageAnswers(page, async () => (await navigator.clipboard.readText()) === 'tok42tok');

  // What the browser's clipboard holds is pasted with the terminal's key.
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((6*7))'));
  await page.click('.terminal-host.is-active');
  await page.keyboard.press('Control+Shift+V');
  await terminalHas('echo pasted-$((6*7))');
  await page.keyboard.press('Enter');
  await terminalHas('pasted-42');
});
