// A file of about 60 MB in the large-file view, saved with Ctrl+S after a typed line: the file on
// disk holds the line, the tab is clean again, and no temporary file is left beside it;
// typing goes on in the document reopened over the written file.

import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { freshHome, launchBrowser, pickFolder, removeHome, startBackend } from './support.mjs';

const LINES = 800_000;
const lineText = (n) => `row ${String(n).padStart(8, '0')} ${'y'.repeat(60)}`;

let home;
let project;
let big;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('large-save');
  project = join(home, 'project');
  mkdirSync(join(project, 'src'), { recursive: true });
  big = join(project, 'big.log');
  const fd = openSync(big, 'w');
  for (let n = 0; n < LINES; n += 20_000) {
    const chunk = [];
    for (let k = n; k < n + 20_000; k++) chunk.push(lineText(k) + '\n');
    writeSync(fd, chunk.join(''));
  }
  closeSync(fd);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const lineRow = (n) => `[data-test=large-rows] .line[data-line="${n}"]`;

test('a typed line in a 60 MB file is saved with Ctrl+S', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await page.click('[data-test=open-folder]');
  await pickFolder(page, project, 'src/');
  await page.dblclick(`.row[data-path="${big}"]`);
  await page.waitForSelector(`${lineRow(0)} .text >> text=${lineText(0)}`, { timeout: 60_000 });
  await page.waitForSelector('[data-test=large-indexing]', { state: 'detached', timeout: 60_000 });

  await page.focus('[data-test=large-input]');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('typed and saved');
  await page.waitForSelector(`${lineRow(1)} .text >> text="typed and saved"`);
  await page.waitForSelector('.tab [data-test=tab-dirty]');
  await page.keyboard.press('Control+s');
  await page.waitForSelector('.tab [data-test=tab-dirty]', { state: 'detached', timeout: 60_000 });

  const text = readFileSync(big, 'latin1');
  assert.equal(text.length, LINES * (lineText(0).length + 1) + 'typed and saved\n'.length);
  assert.ok(text.startsWith(`${lineText(0)}\ntyped and saved\n${lineText(1)}\n`));
  assert.ok(text.endsWith(`${lineText(LINES - 1)}\n`));
  assert.deepEqual(readdirSync(project).filter((name) => name.includes('.uvo-code-tmp')), []);
  await page.keyboard.type('!');
  await page.waitForSelector(`${lineRow(1)} .text >> text="typed and saved!"`);
  assert.deepEqual(errors, []);
});
