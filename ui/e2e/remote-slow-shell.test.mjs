// A server whose login shell takes its time, as servers with a heavy ~/.bashrc do: sshd starts the
// external SFTP program (as distributions install it) and every command through that shell, two
// seconds each. The connection still opens its folder in the tree, a file opens, is edited and
// saved back, and a search over the server finds the saved text. A compare of the server folder
// with a local one says how far it got while the server's shell is still starting.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, menuEntry, removeHome, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, serverWithUserKey } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;
let local;

before(async () => {
  home = freshHome('remote-slow');
  ({ server, userKey } = await serverWithUserKey(home, { shell: 'slow', sftp: 'external' }));
  served = join(home, 'served');
  mkdirSync(served, { recursive: true });
  writeFileSync(join(served, 'notes.txt'), 'first line\n');
  local = join(home, 'local');
  mkdirSync(local, { recursive: true });
  for (const name of ['one.txt', 'two.txt', 'three.txt']) writeFileSync(join(local, name), `${name}\n`);
  ({ child: backend, address } = await startBackend(home, [local]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const treeRow = (name) => `[data-test=project-tree] .row:has(.row__name:text-is("${name}"))`;

async function waitForFile(path, expected) {
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    if (readFileSync(path, 'utf8') === expected) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(readFileSync(path, 'utf8'), expected);
}

test('a server with a slow login shell opens, edits, saves and searches its files', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: userInfo().username, port: server.port, keyPath: userKey.path, startFolder: served });
  await page.waitForSelector(treeRow('notes.txt'), { timeout: 60_000 });

  await page.locator(treeRow('notes.txt')).dblclick();
  await page.waitForSelector('.cm-content >> text=first line', { timeout: 60_000 });
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('second needle');
  await page.keyboard.press('Control+s');
  await waitForFile(join(served, 'notes.txt'), 'first line\nsecond needle');

  // Find in files over the server: one command started through the slow shell.
  await page.click(treeRow('served'));
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.fif', { timeout: 60_000 });
  await page.fill('[data-field=pattern]', 'needle');
  await page.waitForSelector('[data-test=fif-status] >> text=1 line in 1 file', { timeout: 60_000 });
  const rows = await page.locator('.hit').evaluateAll((els) => els.map((el) => `${el.dataset.path}:${el.dataset.line}`));
  assert.equal(rows.length, 1);
  assert.match(rows[0], new RegExp(`^ssh://[^/]+${served}/notes\\.txt:2$`));
  // The slow start-up file really ran for the server's programs (SFTP and the search at least).
  assert.ok(readFileSync(join(server.home, '.rc-runs'), 'utf8').split('\n').filter(Boolean).length >= 2);
});

test('a compare with the slow server shows how far it got while it runs', async () => {
  const page = context.pages().at(-1);
  // The search of the test before is closed first.
  await page.keyboard.press('Escape');
  await page.waitForSelector('.fif', { state: 'detached' });
  const serverRoot = '[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/served"]';
  await page.locator(serverRoot).click({ button: 'right' });
  await page.click(menuEntry('Select for compare'));
  await page.locator(`[data-test=project-tree] .row[data-path="${local}"]`).click({ button: 'right' });
  await page.click(menuEntry('Compare with served'));
  const view = page.locator('[data-test=folder-compare]');
  // The local folder's three files are counted while the server's command waits for its shell
  // (the server's one file comes later).
  await view.locator('[data-test=folder-status]:text-is("Listing folders… 3 entries")').waitFor({ timeout: 60_000 });
  await page.waitForSelector('[data-test=compare-status]:text-is("0 changed, 3 added, 1 removed")', { timeout: 60_000 });
  assert.equal((await view.locator('[data-test=folder-status]').textContent()).trim(), '');
});
