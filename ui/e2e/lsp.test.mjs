// A language server as a user meets it, in Debian's Chromium against the real back end and the
// real clangd: a package that declares clangd is installed, a C file of the project opens, the
// server's diagnostic is marked, typing offers the server's completion, and Ctrl+B goes to the
// definition; go to symbol and go to class list the server's project symbols.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, openProject, removeHome, startBackend } from './support.mjs';

let home;
let project;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('lsp');
  project = join(home, 'project');
  mkdirSync(join(project, 'include'), { recursive: true });
  writeFileSync(
    join(project, 'main.c'),
    '#include "include/shape.h"\nint answer(int x) { return x * 2; }\nint main(void) {\n  int result = answer(21);\n  int bad = missing_var;\n  return 0;\n}\n',
  );
  // Declared only in a header no tab shows, so only the server can offer it.
  writeFileSync(join(project, 'include', 'shape.h'), 'int perimeter_of_square(int side);\nstruct shape_box { int side; };\n');
  writeFileSync(join(project, 'compile_flags.txt'), '-std=c11\n');
  // A C++ part of the project with flags of its own: its header is C++, which clang would not
  // take a ".h" file for.
  mkdirSync(join(project, 'cpp'), { recursive: true });
  writeFileSync(join(project, 'cpp', 'compile_flags.txt'), '-std=c++17\n');
  writeFileSync(join(project, 'cpp', 'app.cpp'), '#include "widget.h"\nint main() { return 0; }\n');
  writeFileSync(join(project, 'cpp', 'widget.h'), '#include <string>\nstd::string widget_name();\nint widget_bad = missing_in_header;\n');
  // An installed package whose manifest declares clangd for the C and C++ files.
  const pkg = join(home, 'data', 'com.quenlow.uvorudi', 'Packages', 'clangd');
  mkdirSync(pkg, { recursive: true });
  writeFileSync(join(pkg, '.uvo-package.json'), JSON.stringify({ id: 'clangd', version: '1', type: 'language' }));
  writeFileSync(
    join(pkg, 'package.json'),
    JSON.stringify({ name: 'clangd', servers: [{ id: 'clangd', languages: ['cpp'], command: ['clangd', '--log=error'] }] }),
  );
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const caret = (page, where) => page.waitForSelector(`[data-test=caret] >> text=${where}`, { timeout: 60_000 });

test('a C file gets the server diagnostics, completion, go to definition and the project symbols', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'include/');
  await page.dblclick(`.row[data-path="${join(project, 'main.c')}"]`);
  await page.waitForSelector('.pane__editor .cm-content >> text=missing_var');

  // The server's error is marked on the undeclared name.
  const mark = page.locator('.cm-lintRange-error');
  await mark.first().waitFor({ timeout: 60_000 });
  assert.equal(await mark.first().textContent(), 'missing_var');

  // A new line after the call: typing "perim" offers the header's function, which only the server
  // knows (the editor's own word completion reads the open tabs).
  await page.click('.pane__editor .cm-content');
  await page.keyboard.press('Control+Home');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('perim');
  const option = page.locator('.cm-tooltip-autocomplete li', { hasText: 'perimeter_of_square' });
  await option.first().waitFor({ timeout: 60_000 });
  await option.first().click();
  await page.waitForSelector('.pane__editor .cm-line >> text=/^\\s*perimeter_of_square/');
  await page.keyboard.press('Control+z');

  // The caret on "answer" in the fourth line; Ctrl+B goes to its definition on the second.
  await page.keyboard.press('Control+Home');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Home');
  for (let i = 0; i < 13; i += 1) await page.keyboard.press('ArrowRight');
  await caret(page, '4:16');
  await page.keyboard.press('Control+B');
  await caret(page, '2:5');

  const palette = page.locator('.palette');
  const labels = () => palette.locator('.item').evaluateAll((rows) => rows.map((row) => row.textContent.replace(/\s+/g, ' ').trim()));

  // Go to symbol (Ctrl+Alt+Shift+N) from the top of the file: the server's "answer", chosen,
  // puts the caret at its definition.
  await page.keyboard.press('Control+Home');
  await caret(page, '1:1');
  await page.keyboard.press('Control+Alt+Shift+N');
  await palette.waitFor();
  await page.keyboard.type('answer');
  await palette.locator('.item', { hasText: 'main.c' }).first().waitFor({ timeout: 60_000 });
  assert.match((await labels())[0], /answer.*main\.c$/);
  await page.keyboard.press('Enter');
  await palette.waitFor({ state: 'detached' });
  await caret(page, '2:5');

  // Go to class keeps the struct and leaves the functions out; choosing it opens the header.
  await page.keyboard.press('Control+Alt+N');
  await palette.waitFor();
  await page.keyboard.type('shape');
  await palette.locator('.item', { hasText: 'shape_box' }).waitFor({ timeout: 60_000 });
  assert.equal((await labels()).some((row) => row.includes('perimeter_of_square')), false);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.tab--active >> text=shape.h', { timeout: 60_000 });
  await caret(page, '2:8');
  await page.close();
});

const errorMarks = (page) => page.locator('.pane--active .cm-lintRange-error').allTextContents();
// The two journeys below share one page, and so one server.
let page;

test('a C++ header is C++ for clangd: only its real error is marked', async () => {
  page = await context.newPage();
  await page.goto(address);
  await openProject(page, project, 'include/');
  await page.click(`.row[data-path="${join(project, 'cpp')}"]`);
  await page.dblclick(`.row[data-path="${join(project, 'cpp', 'widget.h')}"]`);
  await page.waitForSelector('.pane__editor .cm-content >> text=missing_in_header');
  await page.locator('.pane--active .cm-lintRange-error').first().waitFor({ timeout: 120_000 });
  // Read as C, "#include <string>" and "std::string" would be marked too.
  assert.deepEqual(await errorMarks(page), ['missing_in_header']);
});

// The back end's clangd children, by process id.
function clangds() {
  const out = execFileSync('ps', ['-o', 'pid=,args=', '--ppid', String(backend.pid)], { encoding: 'utf8' });
  return out.split('\n').filter((line) => /\bclangd\b/.test(line)).map((line) => Number(line.trim().split(/\s+/)[0]));
}

test('a language server killed from outside starts again by itself and serves the file', async () => {
  const before = clangds();
  assert.ok(before.length, 'no clangd runs');
  for (const pid of before) process.kill(pid, 'SIGKILL');
  await page.locator('[data-test=toast]', { hasText: /The language server \S*clangd stopped \([^)]*\); it starts again in 1 s\./ }).waitFor({ timeout: 60_000 });
  const started = () => clangds().some((pid) => !before.includes(pid));
  for (let i = 0; i < 300 && !started(); i++) await new Promise((r) => setTimeout(r, 200));
  assert.ok(started(), 'clangd was not started again');
  // The new server reads the open header again and marks a new mistake in it.
  await page.click('.pane__editor .cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('int later = another_missing;\n');
  await page.waitForFunction(
    () => [...document.querySelectorAll('.pane--active .cm-lintRange-error')].some((mark) => mark.textContent === 'another_missing'),
    null,
    { timeout: 120_000 },
  );
  await page.keyboard.press('Control+z');
  await page.close();
});
