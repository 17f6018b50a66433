// A server folder as a person works in it, in Debian's Chromium against the real back end and a
// real sshd on a loopback port: the connection is added in the panel, its start folder shows in
// the project tree, a file opens from the tree, is edited and saved back over SFTP, and a save
// after the file changed on the server asks first: compare shows the server's text, cancel leaves
// the server's file as it was, overwrite writes the tab's text.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { makeKey, startSshd } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;

before(async () => {
  home = freshHome('remote');
  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  userKey = makeKey(join(ssh, 'id_ed25519'), 'e2e-user');
  server = await startSshd(join(home, 'sshd'), { authorizedKeys: [userKey.publicKey] });
  const [type, data] = server.hostKey.publicKey.split(' ');
  writeFileSync(join(ssh, 'known_hosts'), `[127.0.0.1]:${server.port} ${type} ${data}\n`, { mode: 0o600 });
  served = join(home, 'served');
  mkdirSync(join(served, 'docs'), { recursive: true });
  writeFileSync(join(served, 'notes.txt'), 'first line\n');
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const tabNamed = (name) => `.tab:has(.tab__title:text-is("${name}"))`;
const treeRow = (name) => `[data-test=project-tree] .row:has(.row__name:text-is("${name}"))`;

async function waitForFile(path, expected) {
  for (let i = 0; i < 100; i++) {
    if (readFileSync(path, 'utf8') === expected) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(readFileSync(path, 'utf8'), expected);
}

test('a server folder opens in the tree; a file edits and saves back, and a changed file is not overwritten', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await page.locator('.stripe__button[data-tool=connections]').click();
  await page.waitForSelector('[data-test=connections]');
  await page.getByRole('button', { name: 'New connection…' }).click();
  const form = page.locator('[data-test=ssh-form]');
  await form.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'ssh-form-host');
  await page.keyboard.type(`${user()}@127.0.0.1:${server.port}`);
  await page.keyboard.press('Tab');
  await form.getByLabel('Name in the list').fill('box');
  await form.getByLabel('Key file', { exact: true }).check();
  await form.getByLabel('Key file (OpenSSH or PuTTY .ppk)').fill(userKey.path);
  await form.getByLabel('Start folder').fill(served);
  await form.getByRole('button', { name: 'Save and connect' }).click();

  // The start folder is the tree's root, listed over SFTP: the folder first, then the file.
  await page.waitForSelector(treeRow('notes.txt'), { timeout: 20_000 });
  const names = await page.locator('[data-test=project-tree] .row__name').allTextContents();
  assert.deepEqual(names, ['served', 'docs', 'notes.txt']);
  const path = await page.locator(treeRow('notes.txt')).getAttribute('data-path');
  assert.match(path, new RegExp(`^ssh://[^/]+${served}/notes\\.txt$`));

  await page.locator(treeRow('notes.txt')).dblclick();
  await page.waitForSelector('.cm-content >> text=first line');
  await page.click('.cm-content');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('second line');
  await page.keyboard.press('Control+s');
  await waitForFile(join(served, 'notes.txt'), 'first line\nsecond line');

  // Another program changes the file on the server; the next save is refused.
  writeFileSync(join(served, 'notes.txt'), 'changed elsewhere\n');
  const later = new Date(Date.now() + 120_000);
  utimesSync(join(served, 'notes.txt'), later, later);
  await page.keyboard.type('!');
  await page.keyboard.press('Control+s');
  const question = page.getByRole('alertdialog', { name: 'Changed on the server' });
  await question.waitFor();
  assert.match(await question.textContent(), /notes\.txt changed on the server since it was opened/);
  assert.deepEqual(await question.getByRole('button').allTextContents(), ['Cancel', 'Compare', 'Overwrite']);

  // Compare: the server's text beside the tab's; nothing is written.
  await question.getByRole('button', { name: 'Compare' }).click();
  await page.waitForSelector('.tab--active .tab__title:text-is("notes.txt (on the server) ↔ notes.txt")');
  await page.waitForSelector('[data-test=text-compare] .cm-content >> text=changed elsewhere');
  await page.waitForSelector('[data-test=text-compare] .cm-content >> text=second line!');
  assert.equal(readFileSync(join(served, 'notes.txt'), 'utf8'), 'changed elsewhere\n');

  // Back in the file's tab: Cancel leaves the server's file; Overwrite writes the tab's text.
  await page.click(`${tabNamed('notes.txt')}`);
  await page.click('.cm-content');
  await page.keyboard.press('Control+s');
  await question.waitFor();
  await question.getByRole('button', { name: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' });
  assert.equal(readFileSync(join(served, 'notes.txt'), 'utf8'), 'changed elsewhere\n');
  await page.keyboard.press('Control+s');
  await question.getByRole('button', { name: 'Overwrite' }).click();
  await waitForFile(join(served, 'notes.txt'), 'first line\nsecond line!');
  await page.waitForSelector(`${tabNamed('notes.txt')} [data-test=tab-dirty]`, { state: 'detached' });

  // The stamp of that save is the next one's: a further edit saves without a question.
  await page.keyboard.type('?');
  await page.keyboard.press('Control+s');
  await waitForFile(join(served, 'notes.txt'), 'first line\nsecond line!?');
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  await page.close();
});
