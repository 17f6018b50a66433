// The keyboard shortcuts dialog in Debian's Chromium against the real back end: a shortcut
// recorded there works at once and lands in keybindings.json beside what the user wrote by hand,
// and a keybindings.json that does not parse is never rewritten.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, freshHome, launchBrowser, removeHome, startBackend } from './support.mjs';

const KEYBINDINGS = `// mine
// kept as the head
[
  { "keys": "ctrl+k ctrl+p", "command": "view.toolProblems", "global": true },
]
`;

let home;
let file;
let keybindings;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('keybindings');
  mkdirSync(join(home, 'project'));
  file = join(home, 'project', 'notes.txt');
  writeFileSync(file, 'hello\n');
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  keybindings = join(config, 'keybindings.json');
  writeFileSync(keybindings, KEYBINDINGS);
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
  await page.goto(address);
  await page.waitForSelector('[data-test=editor] .cm-content', { timeout: 60_000 });
  await page.waitForFunction(() => document.querySelector('[data-test=editor] .cm-content')?.textContent.includes('hello'));
  await page.click('[data-test=editor] .cm-content');
  return page;
}

async function openDialog(page, search) {
  await page.keyboard.press('Control+K');
  await page.keyboard.press('Control+S');
  await page.waitForSelector('[data-test=keybindings]');
  await page.keyboard.type(search);
  return page.locator('[data-test=kb-row][data-command="view.toolGit"]').first();
}

const waitForFile = async (page, test) => {
  await eventually(() => test(readFileSync(keybindings, 'utf8')));
  return readFileSync(keybindings, 'utf8');
};

test('a shortcut recorded in the dialog works at once and lands in keybindings.json', async () => {
  const page = await openEditor();
  const row = await openDialog(page, 'view.toolGit');
  await row.locator('[data-test=kb-add]').click();
  await page.waitForSelector('[data-test=kb-recorder]');
  await page.keyboard.press('Control+Alt+J');
  await page.waitForFunction(() => document.querySelector('[data-test=kb-recorded]')?.textContent === 'Ctrl+Alt+J');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-test=kb-recorder]', { state: 'detached' });
  const text = await waitForFile(page, (t) => t.includes('ctrl+alt+j'));
  assert.equal(
    text,
    '// mine\n// kept as the head\n[\n' +
      '  { "keys": "ctrl+k ctrl+p", "command": "view.toolProblems", "global": true },\n' +
      '  { "keys": "ctrl+alt+j", "command": "view.toolGit" }\n' +
      ']\n',
  );
  await row.locator('.kb__chip', { hasText: 'Ctrl+Alt+J' }).waitFor();

  // The first Escape clears the search, the second closes the dialog.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-test=keybindings]', { state: 'detached' });
  await page.click('[data-test=editor] .cm-content');
  await page.keyboard.press('Control+Alt+J');
  await page.waitForFunction(() => document.querySelector('[data-test=tool-bottom] .tool-window__title')?.textContent.trim() === 'Git');
  await page.close();
});

test('a keybindings.json that does not parse is left as it is, and a toast says why', async () => {
  const page = await openEditor();
  const broken = '// mine\n[\n  { "keys": "ctrl+alt+j", "command": "view.toolGit" }\n';
  writeFileSync(keybindings, broken);
  const row = await openDialog(page, 'view.toolGit');
  await row.locator('.kb__chip', { hasText: 'Ctrl+Alt+J' }).locator('.kb__chipremove').click();
  await page.locator('.toast', { hasText: 'keybindings.json has an error' }).waitFor();
  assert.equal(readFileSync(keybindings, 'utf8'), broken);
  await row.locator('.kb__chip', { hasText: 'Ctrl+Alt+J' }).waitFor();
  await page.close();
});

test('the Sublime import brings settings and shortcuts, reports what it left out, and keeps the comments', async () => {
  const sublime = join(home, 'config', 'sublime-text', 'Packages', 'User');
  mkdirSync(sublime, { recursive: true });
  writeFileSync(join(sublime, 'Preferences.sublime-settings'), '{\n  // mine\n  "font_size": 17,\n  "word_wrap": "auto",\n}\n');
  writeFileSync(
    join(sublime, 'Default (Linux).sublime-keymap'),
    '[\n  { "keys": ["ctrl+alt+m"], "command": "toggle_minimap" },\n  { "keys": ["ctrl+alt+n"], "command": "no_such_thing" },\n]\n',
  );
  writeFileSync(keybindings, '// mine\n[\n  { "keys": "ctrl+alt+j", "command": "view.toolGit" } // git\n]\n// a "]" here is no end\n');
  const page = await openEditor();
  await openDialog(page, 'minimap');
  await page.click('[data-test=keybindings] >> text=Import from Sublime');
  const report = page.getByRole('alertdialog');
  await report.getByText('Imported from Sublime Text').waitFor();
  const text = await report.textContent();
  assert.match(text, /1 setting brought to settings\.json\./);
  assert.match(text, /1 shortcut brought to keybindings\.json\./);
  assert.match(text, /Without a counterpart \(left out\): no_such_thing/);
  await report.getByRole('button', { name: 'OK' }).click();
  await page.locator('[data-test=kb-row][data-command="view.toggleMinimap"] .kb__chip', { hasText: 'Ctrl+Alt+M' }).waitFor();
  assert.equal(
    readFileSync(keybindings, 'utf8'),
    '// mine\n[\n  { "keys": "ctrl+alt+j", "command": "view.toolGit" }, // git\n' +
      '  {"keys":"ctrl+alt+m","command":"view.toggleMinimap"}\n]\n// a "]" here is no end\n',
  );
  const settings = readFileSync(join(home, 'config', 'com.quenlow.uvorudi', 'settings.json'), 'utf8');
  assert.match(settings, /"font_size": 17/);
  assert.doesNotMatch(settings, /word_wrap/);
  await page.close();
});
