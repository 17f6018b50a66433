// A server connection that breaks under a person at work, in Debian's Chromium against the real
// back end and a real sshd (with the external SFTP program, as distributions install it) on a
// loopback port. First only the server's SFTP program ends while the SSH connection stays: a folder
// opened then says why it cannot be listed instead of looking empty, the page says the connection
// dropped and connects again on the same SSH connection, the folder lists, and an upload onto a
// name already there asks first. Then the whole sshd stops and starts again: the connection is
// reported lost, then connected again, and an upload onto a name already there still asks first.
// Last, the SFTP program ends right after a file was opened, while answers it read ahead may still
// be unread: the page notices as well, and the edit saves once it is back.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, serverWithUserKey, showConnections } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;
let page;

before(async () => {
  home = freshHome('ssh-lost');
  ({ server, userKey } = await serverWithUserKey(home, { sftp: 'external' }));
  served = join(home, 'served');
  for (const folder of ['first', 'second']) {
    mkdirSync(join(served, folder), { recursive: true });
    writeFileSync(join(served, folder, `in-${folder}.txt`), `${folder}\n`);
  }
  writeFileSync(join(served, 'there.txt'), "the server's own\n");
  // A file long enough that its opening reads ahead of its end.
  writeFileSync(join(served, 'long.txt'), Array.from({ length: 4000 }, (_, i) => `line ${i} of a longer file\n`).join(''));
  mkdirSync(join(home, 'outbox'));
  writeFileSync(join(home, 'outbox', 'there.txt'), 'from this computer\n');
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
const treeRow = (name) => `[data-test=project-tree] .row:has(> .row__name:text-is("${name}"))`;
const toast = (text) => `.toast:has-text(${JSON.stringify(text)})`;
const connectionRow = '.ssh-row:has(.ssh-row__name:text-is("box"))';

// Uploads outbox/there.txt into the server folder by the tree's menu: the name is taken there, so
// the page must ask; Cancel leaves the server's file as it was.
async function uploadAsksFirst() {
  await page.locator(treeRow('served')).click({ button: 'right' });
  await page.click('[data-test=context-menu] >> text=Upload files…');
  await page.waitForSelector('.picker__title >> text=Files to upload');
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', join(home, 'outbox'));
  await page.press('[data-test=picker-path]', 'Enter');
  await page.click('[data-test=picker-list] >> text=there.txt');
  await page.click('[data-test=picker-choose]');
  const question = page.getByRole('alertdialog', { name: 'Items already there' });
  await question.waitFor({ timeout: 60_000 });
  assert.match(await question.textContent(), /there\.txt already exists at the destination\./);
  await question.getByRole('button', { name: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' });
  await page.waitForTimeout(500);
  assert.equal(readFileSync(join(served, 'there.txt'), 'utf8'), "the server's own\n");
}

// The page says the connection dropped and that it tries again, then that it is back.
async function reportedLostThenBack() {
  await page.waitForSelector(toast('The connection to box dropped. Trying to connect again…'), { timeout: 60_000 });
  await page.waitForSelector(toast('Connected to box again.'), { timeout: 60_000 });
  await showConnections(page);
  await page.waitForSelector(`${connectionRow}[data-state=connected]`);
  // The project tool again, in place of the connections panel.
  await page.locator('.stripe__button[data-tool=project]').click();
  await page.waitForSelector('[data-test=project-tree]');
}

test('only the SFTP program ends: the folder says why, the page reconnects on the same connection, and an upload asks first', async () => {
  page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served });
  await page.waitForSelector(treeRow('there.txt'), { timeout: 60_000 });
  // The connection's own processes (a command's shell may come and go).
  const sessions = server.processes().filter(({ name }) => name === 'sshd');
  assert.ok(sessions.length > 0, 'the connection has its server processes');

  assert.ok(server.killSftp() > 0, 'an SFTP program served the connection');
  // Opened now, the folder cannot be listed: its row says so, it is not shown empty.
  await page.locator(treeRow('first')).click();
  const error = page.locator(`${treeRow('first')} [data-test=tree-error]`);
  await error.waitFor({ timeout: 60_000 });
  assert.ok((await error.textContent()).trim().length > 0);
  assert.equal(await page.locator(treeRow('in-first.txt')).count(), 0);

  await reportedLostThenBack();
  // Back, the folder lists, on the same SSH connection: its server processes lived through it.
  await page.waitForSelector(treeRow('in-first.txt'), { timeout: 60_000 });
  await error.waitFor({ state: 'detached' });
  const alive = new Set(server.processes().map(({ pid }) => pid));
  for (const { pid, name } of sessions) assert.ok(alive.has(pid), `${name} (${pid}) still serves the connection`);
  assert.ok(server.processes().some(({ name }) => name === 'sftp-server'), 'a new SFTP program serves it');

  await uploadAsksFirst();
});

test('the whole sshd restarts: the connection is reported lost, then connected again, and an upload asks first', async () => {
  assert.ok(page, 'the first journey connected the window');
  const before = new Set(server.processes().map(({ pid }) => pid));
  await server.restart();
  await reportedLostThenBack();
  // A new connection: none of the processes that served the old one is left.
  const now = server.processes();
  assert.ok(now.length > 0);
  for (const { pid } of now) assert.ok(!before.has(pid), 'the connection was made anew');

  await page.locator(treeRow('second')).click();
  await page.waitForSelector(treeRow('in-second.txt'), { timeout: 60_000 });
  await uploadAsksFirst();
});

test('the SFTP program ends right after a file opened: the page notices, and the edit saves once it is back', async () => {
  assert.ok(page, 'the first journey connected the window');
  await page.locator(treeRow('long.txt')).dblclick();
  await page.waitForSelector('.cm-content >> text=line 0 of a longer file', { timeout: 60_000 });
  assert.ok(server.killSftp() > 0, 'an SFTP program served the connection');
  await reportedLostThenBack();
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('saved after the drop ');
  await page.keyboard.press('Control+s');
  const file = join(served, 'long.txt');
  await eventually(() => readFileSync(file, 'utf8').startsWith('saved after the drop line 0'));
  assert.ok(readFileSync(file, 'utf8').startsWith('saved after the drop line 0 of a longer file\n'));
});
