// Keys in Debian's Chromium against the real back end in browser mode: a shortcut saves a typed
// file, a chord runs its command, a binding from the user's keybindings.json wins over the
// built-in one of the same keys, and the keys typed right after opening a chooser go into it.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, freshHome, launchBrowser, removeHome, startBackend } from './support.mjs';

// Ctrl+Shift+F12 is focus mode by default; the user's file gives it to the Git tool, and adds a
// chord for the problems tool.
const KEYBINDINGS = `// mine
[
  { "keys": "Shift+Ctrl+F12", "command": "view.toolGit" },
  { "keys": "ctrl+k ctrl+p", "command": "view.toolProblems" },
]
`;

let home;
let file;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('keys');
  mkdirSync(join(home, 'project'));
  file = join(home, 'project', 'notes.txt');
  writeFileSync(file, 'hello\n');
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'keybindings.json'), KEYBINDINGS);
  ({ child: backend, address } = await startBackend(home, [file]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

async function openEditor() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await page.waitForSelector('[data-test=editor] .cm-content', { timeout: 60_000 });
  await page.waitForFunction(() => document.querySelector('[data-test=editor] .cm-content')?.textContent.includes('hello'));
  await page.click('[data-test=editor] .cm-content');
  return { page, errors };
}

const bottomTitle = (page) =>
  page.$eval('[data-test=tool-bottom] .tool-window__title', (el) => el.textContent.trim()).catch(() => null);

test('Ctrl+S saves the typed text to the file', async () => {
  const { page, errors } = await openEditor();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('typed line');
  await page.keyboard.press('Control+S');
  await eventually(() => readFileSync(file, 'utf8').includes('typed line'));
  assert.equal(readFileSync(file, 'utf8'), 'hello\ntyped line');
  await page.waitForSelector('[data-test=tab-dirty]', { state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a chord runs its command and its keys never reach the editor', async () => {
  const { page } = await openEditor();
  const before = await page.textContent('[data-test=editor] .cm-content');
  await page.keyboard.press('Control+K');
  await page.keyboard.press('Control+P');
  await page.waitForSelector('[data-test=tool-bottom]');
  assert.equal(await bottomTitle(page), 'Problems');
  assert.equal(await page.textContent('[data-test=editor] .cm-content'), before);
  await page.close();
});

test('a binding of keybindings.json wins over the built-in one of the same keys', async () => {
  const { page } = await openEditor();
  await page.keyboard.press('Control+Shift+F12');
  await page.waitForFunction(() => document.querySelector('[data-test=tool-bottom] .tool-window__title')?.textContent.trim() === 'Git');
  // Focus mode (the built-in binding) would have hidden the tool windows.
  assert.ok(await page.$('[data-test=tool-left]'));
  await page.close();
});

// What is typed at once after the press lands in the field that opened, even in a window that has
// only just started.
test('the keys typed right after the press that opens a chooser go into it, not into the editor', async () => {
  const overlays = [
    { keys: 'Control+Shift+N', field: '.palette__input' },
    { keys: 'Control+Shift+F', field: '.fif [data-field=pattern]' },
  ];
  for (const { keys, field } of overlays) {
    const { page } = await openEditor();
    const before = await page.textContent('[data-test=editor] .cm-content');
    await page.keyboard.press(keys);
    await page.keyboard.type('notes');
    await page.waitForSelector(field);
    assert.equal(await page.inputValue(field), 'notes', keys);
    assert.equal(await page.textContent('[data-test=editor] .cm-content'), before, keys);
    await page.close();
  }
});
