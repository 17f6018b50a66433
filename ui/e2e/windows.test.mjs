// A folder opened in a new window, in Debian's Chromium against the real back end: browser mode's
// new window is a browser tab on the back end's page for it, which opens the folder on its own.
// Chosen from Open folder's question, then again from the projects palette.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, pickFolder, removeHome, startBackend, runAction } from './support.mjs';

let home;
let first;
let second;
let backend;
let address;
let context;

before(async () => {
  home = freshHome('windows');
  first = join(home, 'first');
  second = join(home, 'second');
  mkdirSync(first, { recursive: true });
  mkdirSync(second, { recursive: true });
  writeFileSync(join(first, 'one.txt'), 'one\n');
  writeFileSync(join(second, 'two.txt'), 'two\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  removeHome(home);
});

const row = (path) => `.row[data-path="${path}"]`;


// Answers the question with "New window" and gives the page of the window it opened.
async function inNewWindow(page) {
  const question = page.getByRole('alertdialog');
  await question.getByText('Open the folder how?').waitFor();
  const opened = context.waitForEvent('page');
  await question.getByRole('button', { name: 'New window' }).click();
  const other = await opened;
  const errors = [];
  other.on('pageerror', (error) => errors.push(String(error)));
  await other.waitForSelector(row(join(second, 'two.txt')));
  await other.waitForFunction(() => document.title === 'second — Uvo Rudi');
  return { other, errors };
}

test('a folder chosen in a window with a project opens in a window of its own', async () => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(address);
  await page.click('[data-test=open-folder]');
  await pickFolder(page, first);
  await page.waitForSelector(row(join(first, 'one.txt')));

  await runAction(page, 'open folder', 'Open folder…');
  await pickFolder(page, second);
  const opened = await inNewWindow(page);
  // This window keeps its own folder.
  assert.equal(await page.locator(row(join(second, 'two.txt'))).count(), 0);
  await page.waitForSelector(row(join(first, 'one.txt')));
  assert.deepEqual(opened.errors, []);
  await opened.other.close();

  // The recent projects in the palette open the same way.
  await runAction(page, 'switch project', 'Switch project…');
  await page.waitForSelector('.palette .item__label >> text=second');
  await page.keyboard.type('second');
  await page.waitForSelector('.palette .item.is-selected .item__label >> text=second');
  await page.keyboard.press('Enter');
  const again = await inNewWindow(page);
  assert.deepEqual(again.errors, []);
  await again.other.close();

  assert.deepEqual(errors, []);
  await page.close();
});
