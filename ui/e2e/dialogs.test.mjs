// The dialogs and tool windows as a user meets them, in Debian's Chromium against the real back
// end: a file's local history browsed, compared, opened in a new tab and restored; an image opened from the tree; the
// structure and find tools; a tool whose part is not built saying so.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, removeHome, startBackend, runAction } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

// A 3 by 2 pixel PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8DAAMFwFgA72AX73hA3ZQAAAABJRU5ErkJggg==',
  'base64',
);

before(async () => {
  home = freshHome('dialogs');
  project = join(home, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  writeFileSync(join(project, 'notes.txt'), 'alpha\n');
  writeFileSync(join(project, 'logo.png'), PNG);
  writeFileSync(
    join(project, 'src', 'shapes.js'),
    'export const answer = 42;\n\nexport function area(r) {\n  return answer * r;\n}\n\nexport class Circle {\n  grow() {\n    return area(2);\n  }\n}\n',
  );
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
const menuEntry = (label) => `.menu__item:has(> .menu__label:text-is("${label}"))`;
const shots = fileURLToPath(new URL('../../build/artifacts/dialogs', import.meta.url));

async function openPage() {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await openProject(page, project, 'src/');
  await page.waitForSelector(row(join(project, 'notes.txt')));
  return { page, errors };
}


async function chooseTheme(page, name) {
  await page.click('.titlebar__menu .tb-button');
  await page.hover(`.titlebar__dropdown > ${menuEntry('View')}`);
  await page.hover(`.menu--sub ${menuEntry('Theme')}`);
  await page.click(`.menu--sub .menu--sub ${menuEntry(name)}`);
  await page.waitForTimeout(200);
}

// Waits for an element whose whole text is `text` (line ends included).
const waitText = (page, selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text]);

const editorText = (page) => page.locator('.pane__editor .cm-content').first().innerText();

async function typeAndSave(page, text) {
  await page.click('.pane__editor .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`);
  await page.keyboard.press('Control+s');
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`, { state: 'detached' });
}

test('a file\'s local history is listed, shown, compared with the current text and restored', async () => {
  const { page, errors } = await openPage();
  const file = join(project, 'notes.txt');
  await page.dblclick(row(file));
  await page.waitForSelector('.cm-content >> text=alpha');
  // Every save keeps a version.
  await typeAndSave(page, 'beta');
  await typeAndSave(page, ' gamma');
  assert.equal(readFileSync(file, 'utf8'), 'alpha\nbeta gamma');

  await runAction(page, 'local history', 'Local history…');
  const dialog = page.locator('[data-test=local-history]');
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-test=history-list] [role=option]').length === 2);
  // The newest version is selected first and shown; the arrow keys walk the list.
  await waitText(page, '[data-test=history-text]', 'alpha\nbeta gamma');
  await page.keyboard.press('ArrowDown');
  await waitText(page, '[data-test=history-text]', 'alpha\nbeta');
  assert.match(await dialog.locator('[aria-selected=true]').innerText(), /On save/);

  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'history-dark.png') });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  // Compared: a comparison tab beside the file, the kept version on the left.
  await runAction(page, 'local history', 'Local history…');
  await waitText(page, '[data-test=history-text]', 'alpha\nbeta gamma');
  await page.keyboard.press('ArrowDown');
  await waitText(page, '[data-test=history-text]', 'alpha\nbeta');
  await page.click('[data-test=history-compare]');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForSelector('.tab--active .tab__title:text-matches("^notes\\.txt \\(.*\\) ↔ notes\\.txt$")');
  await page.waitForSelector('.cmp .cm-content >> text=beta gamma');
  await page.click(`${tabNamed('notes.txt')}`);

  // Restored: the older text is back in the tab, unsaved; the file keeps the newest.
  await runAction(page, 'local history', 'Local history…');
  await waitText(page, '[data-test=history-text]', 'alpha\nbeta gamma');
  await page.keyboard.press('ArrowDown');
  await waitText(page, '[data-test=history-text]', 'alpha\nbeta');
  await page.click('[data-test=history-restore]');
  await dialog.waitFor({ state: 'detached' });
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`);
  assert.equal(await editorText(page), 'alpha\nbeta');
  assert.equal(readFileSync(file, 'utf8'), 'alpha\nbeta gamma');
  await page.waitForSelector('.toast >> text=/is back in notes.txt, not saved yet/');
  await page.screenshot({ path: join(shots, 'toast-dark.png') });
  // Undo takes the restore back.
  await page.click('.pane__editor .cm-content');
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.querySelector('.pane__editor .cm-content')?.innerText === 'alpha\nbeta gamma');

  // The same dialog and a toast in the light theme.
  await chooseTheme(page, 'Uvo Papel');
  await runAction(page, 'local history', 'Local history…');
  await page.waitForSelector('[data-test=history-text]');
  await page.screenshot({ path: join(shots, 'history-light.png') });
  await page.keyboard.press('ArrowDown');
  await page.click('[data-test=history-restore]');
  await page.waitForSelector('.toast >> text=/is back in notes.txt/');
  await page.screenshot({ path: join(shots, 'toast-light.png') });
  await chooseTheme(page, 'Uvo Grafite');

  assert.deepEqual(errors, []);
  await page.close();
});

test('a kept version opens in a new unsaved tab and leaves the file and its tab alone', async () => {
  const { page, errors } = await openPage();
  const file = join(project, 'notes.txt');
  await page.dblclick(row(file));
  await page.waitForSelector(`${tabNamed('notes.txt')}.tab--active`);
  await typeAndSave(page, ' delta');
  const onDisk = readFileSync(file, 'utf8');
  const inTab = await editorText(page);
  const tabs = await page.locator('.tab').count();

  await runAction(page, 'local history', 'Local history…');
  const dialog = page.locator('[data-test=local-history]');
  await waitText(page, '[data-test=history-text]', onDisk);
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction((newest) => {
    const shown = document.querySelector('[data-test=history-text]')?.textContent;
    return shown !== undefined && shown !== newest;
  }, onDisk);
  const older = await page.locator('[data-test=history-text]').textContent();
  await page.click('[data-test=history-open]');
  await dialog.waitFor({ state: 'detached' });

  // A new tab beside the file holds the version, unsaved, titled by its first words.
  await page.waitForFunction((count) => document.querySelectorAll('.tab').length === count, tabs + 1);
  await page.waitForSelector('.tab--active .tab__title:text-is("alpha")');
  await page.waitForSelector('.tab--active [data-test=tab-dirty]');
  assert.equal(await editorText(page), older);
  // The version is the tab's first text: undo does not empty it.
  await page.click('.pane__editor .cm-content');
  await page.keyboard.press('Control+z');
  await page.waitForTimeout(100);
  assert.equal(await editorText(page), older);
  assert.equal(readFileSync(file, 'utf8'), onDisk);

  // The file's own tab still has its text.
  await page.click(tabNamed('notes.txt'));
  await page.waitForFunction((text) => document.querySelector('.pane__editor .cm-content')?.innerText === text, inTab);

  // Closing the new tab asks, as for any unsaved text.
  await page.click('.tab:has(.tab__title:text-is("alpha")) [data-test=tab-close]');
  await page.waitForSelector('.dialog__title >> text=Save changes?');
  await page.click(`.dialog__buttons button >> text="Don't save"`);
  await page.waitForFunction((count) => document.querySelectorAll('.tab').length === count, tabs);
  assert.deepEqual(errors, []);
  await page.close();
});

test('an image opened from the tree shows in the preview, not as a tab', async () => {
  const { page, errors } = await openPage();
  const tabs = await page.locator('.tab').count();
  await page.dblclick(row(join(project, 'logo.png')));
  const preview = page.locator('[data-test=image-preview]');
  await preview.waitFor();
  await page.waitForFunction(() => document.querySelector('.preview__image')?.naturalWidth === 3);
  await page.waitForSelector('.preview__info:text-matches("^3 × 2 · ")');
  assert.equal(await page.locator('.tab').count(), tabs);
  await page.keyboard.press('Escape');
  await preview.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the structure tool outlines the file, the find tool keeps the matches, the terminal tool opens a terminal', async () => {
  const { page, errors } = await openPage();
  await page.click(row(join(project, 'src')));
  await page.dblclick(row(join(project, 'src', 'shapes.js')));
  await page.waitForSelector('.cm-content >> text=export class Circle');

  // Structure: the symbols of the file; a click puts the caret on one.
  await page.keyboard.press('Alt+7');
  const structure = page.locator('[data-test=structure-tool]');
  await structure.waitFor();
  for (const name of ['answer', 'area', 'Circle', 'grow'])
    await structure.locator(`[data-test=structure-row]:has(.structure__name:text-is("${name}"))`).waitFor();
  await structure.locator('[data-test=structure-row]:has(.structure__name:text-is("grow"))').click();
  await page.waitForSelector('[data-test=caret] >> text=8:3');
  await page.waitForSelector('[data-test=structure-row].is-current:has(.structure__name:text-is("grow"))');
  // The filter keeps the matching names.
  await structure.locator('.structure__filter').fill('ar');
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-test=structure-row] .structure__name')].map((n) => n.textContent).join(',') === 'area',
  );

  // Find: the tool says how to fill it, then keeps the last search's matches.
  await page.keyboard.press('Alt+3');
  const find = page.locator('[data-test=find-panel]');
  await find.waitFor();
  await find.locator('.find-panel__empty').waitFor();
  await page.click('.pane__editor .cm-content');
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif [data-field=pattern]:focus');
  await page.keyboard.type('answer');
  await page.waitForSelector('[data-test=fif-status] >> text=2 lines in 1 file');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.fif', { state: 'detached' });
  await page.waitForFunction(() => document.querySelectorAll('[data-test=find-panel-hit]').length === 2);
  await find.locator('[data-test=find-panel-hit]').nth(1).click();
  await page.waitForSelector('[data-test=caret] >> text=4:10');

  // The terminal's tool opens with a terminal in it.
  await page.keyboard.press('Alt+F12');
  await page.waitForSelector('.tool-window--bottom [data-test=terminal-panel] .terminal-host .xterm');

  assert.deepEqual(errors, []);
  await page.close();
});

test('on fresh settings the AI model fields are empty, and a model typed there is saved', async () => {
  const { page, errors } = await openPage();
  await page.click('.titlebar__tools .tb-button[title="Settings…"]');
  await page.waitForSelector('.settings');
  await page.click('.settings .sections__item:text-is("AI agent")');
  const models = ['anthropic', 'openai', 'gemini', 'xai'];
  for (const provider of models) {
    const field = page.locator(`.settings [data-key=agent_api_model_${provider}] input`);
    assert.equal(await field.inputValue(), '', provider);
    assert.equal(await field.getAttribute('placeholder'), 'auto');
  }
  assert.doesNotMatch(await page.locator('.settings .group').innerText(), /\btrue\b/);

  await page.click('.settings [data-key=agent_api_model_openai] input');
  await page.keyboard.type('gpt-test');
  await page.click('.settings .btn--primary');
  await page.waitForSelector('.settings', { state: 'detached' });
  const saved = readFileSync(join(home, 'config', 'com.quenlow.uvorudi', 'settings.json'), 'utf8');
  assert.match(saved, /"agent_api_model_openai": "gpt-test"/);
  assert.doesNotMatch(saved, /agent_api_model_(anthropic|gemini|xai)/);
  assert.deepEqual(errors, []);
  await page.close();
});
