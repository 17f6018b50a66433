// Navigation that a real language server (Debian's pylsp) answers, as a user meets it: a name
// defined in two branches offers both definitions in a list, Alt+F7 lists its usages, and the
// problems tool lists the diagnostics of every open file and goes to the one clicked.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, freshHome, launchBrowser, openProject, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

const MAIN = [
  'import sys',
  '',
  'if sys.argv:',
  '    def greet():',
  '        return 1',
  'else:',
  '    def greet():',
  '        return 2',
  // Far enough from the definitions that the history keeps the jump as two places.
  `# ${'-'.repeat(240)}`,
  'greet()',
  'print(undefined_name)',
  '',
].join('\n');

before(async () => {
  home = freshHome('lspnav');
  project = join(home, 'project');
  mkdirSync(project, { recursive: true });
  writeFileSync(join(project, 'main.py'), MAIN);
  writeFileSync(join(project, 'helper.py'), 'print(other_missing)\n');
  const pkg = join(home, 'data', 'com.quenlow.uvorudi', 'Packages', 'pylsp');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(join(pkg, '.uvo-package.json'), JSON.stringify({ id: 'pylsp', version: '1', type: 'language' }));
  writeFileSync(join(pkg, 'package.json'), JSON.stringify({ name: 'pylsp', servers: [{ id: 'pylsp', languages: ['python'], command: ['pylsp'] }] }));
  // jedi's cache of the standard library, made once here as a first session of the user would
  // leave it: pylsp's first answer otherwise waits on reading the library on a loaded machine.
  execFileSync('python3', ['-c', 'import jedi, sys; s = jedi.Script(path=sys.argv[1]); s.goto(10, 0, follow_imports=True); s.get_references(10, 0)', join(project, 'main.py')], {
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

const rows = (page) =>
  page.$$eval('[data-test=places] .places__row', (list) =>
    list.map((row) => `${row.querySelector('.places__name').textContent} ${row.querySelector('.places__text').textContent}`),
  );

test('definitions and usages are offered as a list, and problems go to their place', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project);
  await page.dblclick(`.row[data-path="${join(project, 'main.py')}"]`);
  await page.waitForSelector('.pane__editor .cm-content >> text=undefined_name');
  await page.locator('.cm-lintRange-error').first().waitFor({ timeout: 180_000 });
  // Into the first line, where the caret already is: a click lower down would move it far, and
  // the navigation history would keep that move as places of its own before the jump.
  await page.locator('.pane__editor .cm-line').first().click();

  // Ctrl+B on the call: both branches define it, so the list offers both.
  await caretTo(page, 10, 1);
  const popup = page.locator('[data-test=places]');
  // The server's first answer reads the standard library first; on a busy machine it can come
  // after the request has given up, and the user asks again.
  for (let attempt = 1; ; attempt += 1) {
    await page.keyboard.press('Control+B');
    try {
      await popup.waitFor({ timeout: 60_000 });
      break;
    } catch (error) {
      if (attempt === 4) throw error;
    }
  }
  assert.equal(await popup.getAttribute('aria-label'), 'Definitions');
  assert.deepEqual(await rows(page), ['main.py:4 def greet():', 'main.py:7 def greet():']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await caret(page, '7:9');
  assert.equal(await popup.count(), 0);
  // The jump's arrival is in the navigation history once the caret has rested there: back then
  // returns to the call. Until then the call is the history's only place and back has nowhere to
  // go, so back is pressed until it gets there.
  const caretText = () => page.textContent('[data-test=caret]');
  await eventually(async () => {
    await page.keyboard.press('Control+Alt+ArrowLeft');
    return (await caretText())?.trim() === '10:1';
  });
  await caret(page, '10:1');

  // Escape closes the list without moving.
  await page.keyboard.press('Control+B');
  await popup.waitFor();
  await page.keyboard.press('Escape');
  await popup.waitFor({ state: 'detached' });
  await caret(page, '10:1');

  // Alt+F7 lists the usages: both definitions and the call; a click goes to the one chosen.
  await page.keyboard.press('Alt+F7');
  await popup.waitFor({ timeout: 60_000 });
  assert.equal(await popup.getAttribute('aria-label'), 'Usages');
  assert.deepEqual(await rows(page), ['main.py:4 def greet():', 'main.py:7 def greet():', 'main.py:10 greet()']);
  await popup.locator('.places__row', { hasText: 'main.py:4' }).click();
  await caret(page, '4:9');

  // A second file with its own problem; the problems tool (Alt+6) lists both files.
  await page.dblclick(`.row[data-path="${join(project, 'helper.py')}"]`);
  await page.waitForSelector('.pane__editor .cm-content >> text=other_missing');
  await page.keyboard.press('Alt+6');
  const panel = page.locator('[data-test=problems]');
  await panel.locator('.problems__file', { hasText: 'helper.py' }).waitFor({ timeout: 60_000 });
  await panel.locator('.problems__file', { hasText: 'main.py' }).waitFor();
  const problem = panel.locator('[data-test=problem]', { hasText: "undefined name 'undefined_name'" });
  assert.equal(await problem.locator('.problems__place').textContent(), '11:7');
  await problem.click();
  await page.waitForSelector('.tab--active >> text=main.py');
  await caret(page, '11:7');
  await page.close();
});
