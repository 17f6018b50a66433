// The project tree as a user meets it, in Chromium against the real back end: a folder of 20,000
// entries drawn a screenful at a time and End reaching its last entry; the context menu closed
// by Escape and by a click that then goes on to the row; Copy, Paste and Duplicate of files; the
// program's own temporary siblings left out, and those of a save cut short removed; a file changed by another program reloaded in the
// focused window, and asked about when it has unsaved changes; and a second project opened for
// consultation beside the first, read only and kept in the session, a folder or a project file
// whose folders the column then shows.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, menuEntry, openProject, pickFolder, removeHome, runAction, startBackend, windowRestored } from './support.mjs';

const MANY = 20_000;
const manyName = (n) => `entry-${String(n).padStart(5, '0')}.txt`;

let home;
let project;
let library;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('tree');
  project = join(home, 'project');
  library = join(home, 'library');
  mkdirSync(join(project, 'many'), { recursive: true });
  mkdirSync(join(project, 'sub'), { recursive: true });
  for (let n = 1; n <= MANY; n++) writeFileSync(join(project, 'many', manyName(n)), '');
  writeFileSync(join(project, 'a.txt'), 'alpha\n');
  writeFileSync(join(project, 'b.txt'), 'beta\n');
  writeFileSync(join(project, 'notes.txt'), 'first version\n');
  mkdirSync(library, { recursive: true });
  writeFileSync(join(library, 'helpers.php'), '<?php\nfunction helper() { return 1; }\n');
  mkdirSync(join(home, 'extra'), { recursive: true });
  writeFileSync(join(home, 'extra', 'readme.md'), '# extra\n');
  mkdirSync(join(home, 'sets'), { recursive: true });
  // A project file as the program writes one, its folders relative to it.
  writeFileSync(
    join(home, 'sets', 'work.uvo-code-project'),
    '// two folders\n{ "name": "Work set", "folders": [{ "path": "../library" }, { "path": "../extra" }] }\n',
  );
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
  // The consultation journey reads the stored session through the page's test handle.
  await context.addInitScript(() => {
    window.__UVO_E2E__ = true;
  });
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const row = (path) => `[data-test=project-tree] .row[data-path="${path}"]`;
const menu = '[data-test=context-menu]';

// The window comes back as the last page left it: the big folder is closed again, so that the
// rows after it are on screen.
async function openPage() {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'many/');
  const many = page.locator(row(join(project, 'many')));
  await many.waitFor();
  if ((await many.getAttribute('aria-expanded')) === 'true') await many.click();
  await page.waitForSelector(row(join(project, 'notes.txt')));
  return page;
}

test('a folder of 20,000 entries draws only the rows in view, and End reaches its last entry', async () => {
  const page = await openPage();
  await page.click(row(join(project, 'many')));
  await page.waitForSelector(row(join(project, 'many', manyName(1))));
  assert.ok((await page.locator('[data-test=project-tree] .row').count()) < 200, 'only the rows near the view are drawn');

  await page.keyboard.press('End');
  const last = page.locator(row(join(project, 'notes.txt')));
  await last.waitFor();
  assert.match((await last.getAttribute('class')) ?? '', /is-selected/);
  // On screen, inside the list's box.
  const list = await page.locator('.project__list').boundingBox();
  const box = await last.boundingBox();
  assert.ok(box.y >= list.y && box.y + box.height <= list.y + list.height + 1, 'the last row is in view');

  // The last entry of the big folder, reached with the arrow from below it.
  for (const _ of ['notes.txt', 'b.txt', 'a.txt', 'sub']) await page.keyboard.press('ArrowUp');
  await page.waitForSelector(`${row(join(project, 'many', manyName(MANY)))}.is-selected`);
  await page.keyboard.press('Home');
  await page.waitForSelector(`${row(project)}.is-selected`);
  await page.click(row(join(project, 'many')));
  await page.close();
});

test('the context menu closes on Escape, and a click beside it goes on to the row', async () => {
  const page = await openPage();
  await page.click(row(join(project, 'a.txt')), { button: 'right' });
  await page.waitForSelector(menu);
  await page.keyboard.press('Escape');
  await page.waitForSelector(menu, { state: 'detached' });

  // The menu opens below the pointer: the row above stays uncovered.
  await page.click(row(join(project, 'b.txt')), { button: 'right' });
  await page.waitForSelector(menu);
  await page.click(row(join(project, 'a.txt')));
  await page.waitForSelector(menu, { state: 'detached' });
  await page.waitForSelector(`${row(join(project, 'a.txt'))}.is-selected`);
  await page.waitForSelector('.cm-content >> text=alpha');
  await page.close();
});

test('Duplicate, Copy and Paste make copies under free names, replacing only when asked', async () => {
  const page = await openPage();
  const a = join(project, 'a.txt');
  await page.click(row(a), { button: 'right' });
  await page.click(`${menu} ${menuEntry('Duplicate')}`);
  await page.waitForSelector(`${row(join(project, 'a copy.txt'))}.is-selected`);
  assert.equal(readFileSync(join(project, 'a copy.txt'), 'utf8'), 'alpha\n');

  // Ctrl+C on a file, Ctrl+V on a folder: the copy goes in with its own name.
  await page.click(row(a));
  await page.keyboard.press('Control+c');
  await page.click(row(join(project, 'sub')));
  await page.keyboard.press('Control+v');
  await page.waitForSelector(`${row(join(project, 'sub', 'a.txt'))}.is-selected`);
  assert.equal(readFileSync(join(project, 'sub', 'a.txt'), 'utf8'), 'alpha\n');

  // Pasted again: the name is taken; "Keep both" copies under a free name.
  writeFileSync(join(project, 'sub', 'a.txt'), 'changed in sub\n');
  await page.click(row(join(project, 'sub')), { button: 'right' });
  await page.click(`${menu} ${menuEntry('Paste')}`);
  const question = page.getByRole('alertdialog');
  await question.getByText('sub already holds an item named a.txt.').waitFor();
  await question.getByRole('button', { name: 'Keep both' }).click();
  await page.waitForSelector(row(join(project, 'sub', 'a copy.txt')));
  assert.equal(readFileSync(join(project, 'sub', 'a.txt'), 'utf8'), 'changed in sub\n');

  // And once more: "Replace" writes over the file there.
  await page.click(row(join(project, 'sub', 'a.txt')));
  await page.keyboard.press('Control+v');
  await question.getByRole('button', { name: 'Replace' }).click();
  await page.waitForFunction(() => !document.querySelector('[role=alertdialog]'));
  const deadline = Date.now() + 60_000;
  while (readFileSync(join(project, 'sub', 'a.txt'), 'utf8') !== 'alpha\n' && Date.now() < deadline) await page.waitForTimeout(50);
  assert.equal(readFileSync(join(project, 'sub', 'a.txt'), 'utf8'), 'alpha\n');
  await page.close();
});

test("the program's own temporary siblings stay out of the tree", async () => {
  const page = await openPage();
  writeFileSync(join(project, '.notes.txt.uvo-code-bak-0a1b2c3d'), 'old text');
  writeFileSync(join(project, '.env'), 'A=1\n');
  await page.click('[data-test=project-tree] .project__actions button[title="Read the folders again"]');
  await page.waitForSelector(row(join(project, '.env')));
  assert.equal(await page.locator(row(join(project, '.notes.txt.uvo-code-bak-0a1b2c3d'))).count(), 0);
  await page.close();
});

test('the temporary file of a save cut short goes when its folder is shown, a file of the user alike stays', async () => {
  // What a save killed mid-way leaves: its new contents under the temporary name, written a while ago.
  mkdirSync(join(project, 'saves'), { recursive: true });
  const left = join(project, 'saves', '.big.log.uvo-code-tmp-0a1b2c3d');
  const users = join(project, 'saves', 'big.log.uvo-code-tmp-0a1b2c3d');
  for (const path of [left, users]) {
    writeFileSync(path, 'x'.repeat(1 << 20));
    const aWhileAgo = new Date(Date.now() - 10 * 60_000);
    utimesSync(path, aWhileAgo, aWhileAgo);
  }
  writeFileSync(join(project, 'saves', 'big.log'), 'the file as it was\n');
  const page = await openPage();
  await page.click(row(join(project, 'saves')));
  await page.waitForSelector(row(join(project, 'saves', 'big.log')));
  const deadline = Date.now() + 60_000;
  while (existsSync(left) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(existsSync(left), false, 'the left-over temporary file is removed');
  assert.equal(existsSync(users), true);
  assert.equal(readFileSync(join(project, 'saves', 'big.log'), 'utf8'), 'the file as it was\n');
  await page.close();
});

test('in the focused window a file changed by another program reloads, and one with unsaved changes asks', async () => {
  const page = await openPage();
  const notes = join(project, 'notes.txt');
  await page.dblclick(row(notes));
  await page.waitForSelector('.cm-content >> text=first version');
  await page.bringToFront();
  assert.equal(await page.evaluate(() => document.hasFocus()), true, 'the window has the focus');

  writeFileSync(notes, 'second version\n');
  await page.waitForSelector('.cm-content >> text=second version', { timeout: 60_000 });
  assert.equal(await page.locator('.tab [data-test=tab-dirty]').count(), 0);

  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('mine');
  await page.waitForSelector('.tab [data-test=tab-dirty]');
  writeFileSync(notes, 'third version\n');
  const question = page.getByRole('alertdialog');
  await question.getByText('notes.txt changed on disk').waitFor({ timeout: 60_000 });
  await question.getByRole('button', { name: 'Reload' }).click();
  await page.waitForSelector('.cm-content >> text=third version');
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached' });
  await page.close();
});

test('a project opened for consultation shows beside the project, opens its files read only and stays in the session', async () => {
  const page = await openPage();
  await runAction(page, 'consultation', 'Open a project for consultation…');
  await pickFolder(page, library);
  const column = page.locator('[data-test=consult-column]');
  await column.locator('.consult-column__name >> text=library').waitFor();
  await page.waitForSelector('[data-test=consult-divider]');
  // Both trees at once: the project's and the consulted one's.
  await page.waitForSelector(row(join(project, 'a.txt')));
  const helpers = column.locator(`.row[data-path="${join(library, 'helpers.php')}"]`);
  await helpers.dblclick();
  await page.waitForSelector('.tab .tab__consult >> text=Consult');
  await page.waitForSelector('.cm-content >> text=function helper()');
  await page.click('.cm-content');
  await page.keyboard.type('typed');
  assert.equal(await page.locator('.cm-content >> text=typed').count(), 0, 'the consulted file is read only');

  // The session keeps the column: another page of the window shows it again.
  const kept = () => page.evaluate(async () => (await window.__uvo.backend.sessionRead('main'))?.consult?.root ?? null);
  const deadline = Date.now() + 60_000;
  while ((await kept()) !== library && Date.now() < deadline) await page.waitForTimeout(200);
  assert.equal(await kept(), library);
  await page.close();

  const again = await context.newPage();
  await again.goto(address);
  await windowRestored(again);
  const restored = again.locator('[data-test=consult-column]');
  await restored.locator('.consult-column__name >> text=library').waitFor();
  await restored.locator(`.row[data-path="${join(library, 'helpers.php')}"]`).waitFor();
  await again.click('[data-test=consult-close]');
  await again.waitForSelector('[data-test=consult-column]', { state: 'detached' });
  assert.ok(existsSync(join(library, 'helpers.php')));
  await again.close();
});

test('a project file opened for consultation shows its folders beside the project, read only, and stays in the session', async () => {
  const page = await openPage();
  const file = join(home, 'sets', 'work.uvo-code-project');
  await runAction(page, 'project for consultation', 'Open a project for consultation…');
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', join(home, 'sets'));
  await page.press('[data-test=picker-path]', 'Enter');
  await page.click('[data-test=picker-list] >> text=work.uvo-code-project');
  await page.click('[data-test=picker-choose]');
  const column = page.locator('[data-test=consult-column]');
  await column.locator('.consult-column__name >> text=Work set').waitFor();
  assert.equal(await column.locator('.consult-column__name').getAttribute('title'), file);
  // Its two folders, not the file itself.
  await column.locator(`.row--root[data-path="${library}"]`).waitFor();
  await column.locator(`.row--root[data-path="${join(home, 'extra')}"]`).waitFor();
  const readme = column.locator(`.row[data-path="${join(home, 'extra', 'readme.md')}"]`);
  await readme.dblclick();
  await page.waitForSelector('.tab:has(.tab__title:text-is("readme.md")) .tab__consult >> text=Consult');
  await page.waitForSelector('.cm-content >> text=# extra');
  await page.click('.cm-content');
  await page.keyboard.type('typed');
  assert.equal(await page.locator('.cm-content >> text=typed').count(), 0, 'the consulted file is read only');

  const kept = () => page.evaluate(async () => (await window.__uvo.backend.sessionRead('main'))?.consult?.root ?? null);
  const deadline = Date.now() + 60_000;
  while ((await kept()) !== file && Date.now() < deadline) await page.waitForTimeout(200);
  assert.equal(await kept(), file);
  await page.close();

  const again = await context.newPage();
  await again.goto(address);
  await windowRestored(again);
  const restored = again.locator('[data-test=consult-column]');
  await restored.locator('.consult-column__name >> text=Work set').waitFor();
  await restored.locator(`.row--root[data-path="${join(home, 'extra')}"]`).waitFor();
  await again.click('[data-test=consult-close]');
  await again.waitForSelector('[data-test=consult-column]', { state: 'detached' });
  await again.close();
});

test('the projects tool lists the recent projects, keeps a favourite and opens one for consultation', async () => {
  const page = await openPage();
  await page.locator('.stripe__button[data-tool=projects]').click();
  const panel = page.locator('[data-test=projects-panel]');
  const entry = panel.locator(`[data-test=project-entry][data-path="${project}"]`);
  await entry.waitFor();
  await panel.getByText('Star a project to keep it here.').waitFor();
  await entry.locator('[data-test=project-favorite]').click();
  await panel.locator(`.projects__section:first-child [data-test=project-entry][data-path="${project}"].proj--favorite`).waitFor();
  // The list is written after the page shows the star: read it until the write is in.
  const favorite = () => {
    try {
      return JSON.parse(readFileSync(join(home, 'config', 'com.quenlow.uvorudi', 'projects.json'), 'utf8')).projects.find((p) => p.path === project)?.favorite;
    } catch {
      return undefined;
    }
  };
  for (let i = 0; i < 600 && favorite() !== true; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(favorite(), true);
  await entry.locator('[data-test=project-consult]').click();
  await page.locator('[data-test=consult-column] .consult-column__name >> text=project').waitFor();
  await page.click('[data-test=consult-close]');
  await page.close();
});
