// The workbench as a new user meets it, in Debian's Chromium against the real back end: open a
// folder, browse its tree, open, edit and save a file, split the editor, move a tab, close a
// changed tab, and see a file made outside appear in the tree.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, pickFolder, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('workbench');
  project = join(home, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  writeFileSync(join(project, 'notes.txt'), 'first line\nsecond line\n');
  writeFileSync(join(project, 'src', 'main.js'), 'export const answer = 42;\n');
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

// An empty window offers to open a folder; browser mode picks it with the page's own picker.
async function openFolder(page, folder) {
  await page.click('[data-test=open-folder]');
  await pickFolder(page, folder, 'src/');
}

async function answerDialog(page, label) {
  const button = page.locator('.dialog__buttons button', { hasText: label });
  await button.waitFor();
  await button.click();
}

test('a folder is opened, browsed, edited, saved, split and followed', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);

  await openFolder(page, project);

  // The tree shows the folder; a folder row expands on a click.
  await page.waitForSelector(row(join(project, 'notes.txt')));
  assert.equal(await page.locator(row(join(project, 'src', 'main.js'))).count(), 0);
  await page.click(row(join(project, 'src')));
  await page.waitForSelector(row(join(project, 'src', 'main.js')));
  assert.equal(await page.title(), 'project — Uvo Rudi');

  // One click opens a preview tab, a double click keeps it.
  await page.click(row(join(project, 'src', 'main.js')));
  await page.waitForSelector(`${tabNamed('main.js')}.tab--preview`);
  await page.click(row(join(project, 'notes.txt')));
  await page.waitForSelector(`${tabNamed('notes.txt')}.tab--preview`);
  assert.equal(await page.locator('.tab').count(), 1, 'the second preview replaced the first');
  await page.dblclick(row(join(project, 'notes.txt')));
  await page.waitForSelector(`${tabNamed('notes.txt')}:not(.tab--preview)`);
  await page.waitForSelector('.cm-content >> text=second line');

  // Typing marks the tab changed; saving writes the file and clears the mark.
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('typed here');
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`);
  await page.keyboard.press('Control+s');
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`, { state: 'detached' });
  assert.equal(readFileSync(join(project, 'notes.txt'), 'utf8'), 'first line\nsecond line\ntyped here');

  // Two columns from the layout key; the tab moves to the second through its menu.
  await page.keyboard.press('Alt+Shift+2');
  await page.waitForSelector('.group >> nth=1');
  assert.equal(await page.locator('.divider').count(), 1);
  await page.click(tabNamed('notes.txt'), { button: 'right' });
  await page.hover('[data-test=context-menu] >> text=Move to group');
  await page.click('.menu--sub >> text=Group 2');
  await page.waitForSelector(`.group >> nth=1 >> ${tabNamed('notes.txt')}`);
  assert.equal(await page.locator(`.group >> nth=0 >> .tab`).count(), 0);
  assert.ok(await page.locator('.group >> nth=1').evaluate((el) => el.classList.contains('group--active')));

  // A changed tab asks before it closes; "Don't save" closes it and leaves the file as it was.
  await page.click('.group >> nth=1 >> .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' and more');
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`);
  await page.click(`${tabNamed('notes.txt')} [data-test=tab-close]`);
  await page.waitForSelector('.dialog__title >> text=Save changes?');
  await answerDialog(page, 'Cancel');
  assert.equal(await page.locator(tabNamed('notes.txt')).count(), 1);
  await page.click(`${tabNamed('notes.txt')} [data-test=tab-close]`);
  await answerDialog(page, "Don't save");
  await page.waitForSelector(tabNamed('notes.txt'), { state: 'detached' });
  assert.equal(readFileSync(join(project, 'notes.txt'), 'utf8'), 'first line\nsecond line\ntyped here');
  await page.waitForSelector('[data-test=pane-hints]');

  // A file made outside the editor appears in the tree, in the folder it was made in.
  writeFileSync(join(project, 'src', 'made-outside.txt'), 'hello\n');
  await page.waitForSelector(row(join(project, 'src', 'made-outside.txt')), { timeout: 60_000 });
  rmSync(join(project, 'src', 'made-outside.txt'));
  await page.waitForSelector(row(join(project, 'src', 'made-outside.txt')), { state: 'detached', timeout: 60_000 });

  assert.deepEqual(errors, []);
  await page.close();
});

test('the tree makes, renames and deletes files, from its buttons and keys', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  // The window's session may have brought the folder back; else it is opened again.
  await openProject(page, project, 'src/');
  await page.waitForSelector(row(join(project, 'notes.txt')));

  await page.click(row(join(project, 'src')));
  await page.click('[data-test=tree-new-file]');
  await page.fill('.dialog__input', 'fresh.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector(row(join(project, 'src', 'fresh.txt')));
  await page.waitForSelector(tabNamed('fresh.txt'));
  assert.equal(readFileSync(join(project, 'src', 'fresh.txt'), 'utf8'), '');

  // F2 renames the selected row; the open tab follows the file.
  await page.click(row(join(project, 'src', 'fresh.txt')));
  await page.keyboard.press('F2');
  await page.fill('.dialog__input', 'renamed.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector(row(join(project, 'src', 'renamed.txt')));
  await page.waitForSelector(tabNamed('renamed.txt'));
  assert.equal(await page.locator(tabNamed('fresh.txt')).count(), 0);

  // The arrow keys move the selection; Delete asks, then moves to the trash.
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Delete');
  await page.waitForSelector('.dialog__title >> text=Move to the trash?');
  await answerDialog(page, 'Move to the trash');
  await page.waitForSelector(row(join(project, 'src', 'renamed.txt')), { state: 'detached' });
  assert.throws(() => readFileSync(join(project, 'src', 'renamed.txt')));

  assert.deepEqual(errors, []);
  await page.close();
});
