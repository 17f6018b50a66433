// What a real language server (Debian's pylsp) tells about the caret's place, as a user meets
// it: Ctrl+Q shows the documentation of the name, Ctrl+P the parameters of the call with the
// current one marked, and Shift+F6 renames a function in the open file and in a file no tab
// shows (written on disk), with one undo in the editor taking the open file's change back.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

const MAIN = [
  'from helper import area',
  '',
  '',
  'def greet(name, greeting):',
  '    """Say hello to someone."""',
  '    return greeting + name',
  '',
  '',
  'greet("ann", "hi")',
  'print(area(2, 3))',
  '',
].join('\n');
const HELPER = 'def area(width, height):\n    return width * height\n';

before(async () => {
  home = freshHome('lspinfo');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, 'main.py'), MAIN);
  writeFileSync(join(project, 'helper.py'), HELPER);
  const pkg = join(home, 'data', 'com.quenlow.uvorudi', 'Packages', 'pylsp');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(join(pkg, '.uvo-package.json'), JSON.stringify({ id: 'pylsp', version: '1', type: 'language' }));
  writeFileSync(join(pkg, 'package.json'), JSON.stringify({ name: 'pylsp', servers: [{ id: 'pylsp', languages: ['python'], command: ['pylsp'] }] }));
  // jedi's cache of the standard library, as a first session of the user would leave it.
  execFileSync('python3', ['-c', 'import jedi, sys; jedi.Script(path=sys.argv[1]).infer(9, 1)', join(project, 'main.py')], {
    env: { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, 'cache') },
    stdio: 'ignore',
  });
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const caret = (page, where) => page.waitForSelector(`[data-test=caret] >> text=${where}`, { timeout: 60_000 });

async function caretTo(page, line, column) {
  await page.keyboard.press('Control+Home');
  for (let i = 1; i < line; i += 1) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Home');
  for (let i = 1; i < column; i += 1) await page.keyboard.press('ArrowRight');
  await caret(page, `${line}:${column}`);
}

// The server's first answer may come after it has read the libraries: the user asks again.
async function askUntilShown(page, keys, locator) {
  for (let attempt = 1; ; attempt += 1) {
    await page.keyboard.press(keys);
    try {
      await locator.waitFor({ timeout: 60_000 });
      return;
    } catch (error) {
      if (attempt === 4) throw error;
    }
  }
}

test('quick documentation, parameter info and rename come from the server', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await page.dblclick(`.row[data-path="${join(project, 'main.py')}"]`);
  await page.waitForSelector('.pane__editor .cm-content >> text=greeting');
  await page.click('.pane__editor .cm-content');

  // Ctrl+Q on the call shows the function's documentation; moving the caret takes it away.
  await caretTo(page, 9, 2);
  const doc = page.locator('[data-test=quick-doc]');
  await askUntilShown(page, 'Control+Q', doc);
  assert.match(await doc.textContent(), /greet\(name, greeting\)[\s\S]*Say hello to someone\./);
  await page.keyboard.press('ArrowRight');
  await doc.waitFor({ state: 'detached' });

  // Ctrl+P inside the call's second argument: its signature, the second parameter in bold.
  await caretTo(page, 9, 15);
  const params = page.locator('[data-test=parameter-info]');
  await askUntilShown(page, 'Control+P', params);
  assert.match(await params.textContent(), /greet\(name, greeting\)/);
  assert.equal(await params.locator('b').textContent(), 'greeting');
  await page.keyboard.press('Escape');
  await params.waitFor({ state: 'detached' });

  // Shift+F6 on "area": the dialog offers the current name; the new one goes everywhere.
  await caretTo(page, 10, 8);
  await page.keyboard.press('Shift+F6');
  const field = page.getByRole('alertdialog').locator('input');
  await field.waitFor();
  assert.equal(await field.inputValue(), 'area');
  await field.fill('surface');
  await field.press('Enter');
  await page.waitForSelector('.pane__editor .cm-content >> text=print(surface(2, 3))', { timeout: 60_000 });
  const toast = page.locator('[data-test=toast]', { hasText: 'Renamed:' });
  await toast.waitFor({ timeout: 60_000 });
  assert.deepEqual(await page.locator('[data-test=toast]').allTextContents(), ['Renamed: 3 changes in 2 files.']);
  const lines = await page.$$eval('.pane--active .cm-content .cm-line', (rows) => rows.map((row) => row.textContent));
  assert.equal(lines[0], 'from helper import surface');
  // The file no tab shows is written on disk.
  assert.equal(readFileSync(join(project, 'helper.py'), 'utf8'), HELPER.replace('def area', 'def surface'));
  assert.equal(readFileSync(join(project, 'main.py'), 'utf8'), MAIN);
  // The open file's change is one step of its undo history.
  await page.keyboard.press('Control+Z');
  await page.waitForSelector('.pane__editor .cm-content >> text=print(area(2, 3))');
  await page.waitForSelector('.pane__editor .cm-content >> text=from helper import area');
  await page.close();
});
