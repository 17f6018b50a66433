// A connection marked read-only, as a person meets it in the project tree: the keys and menu
// entries that would rename, delete or create on the server say why they do nothing instead of
// opening their fields, and the server's folder stays as it was. Real back end, real sshd.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { connectInPanel, serverWithUserKey } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let userKey;
let served;

before(async () => {
  home = freshHome('read-only-server');
  ({ server, userKey } = await serverWithUserKey(home));
  served = join(home, 'served');
  mkdirSync(served, { recursive: true });
  writeFileSync(join(served, 'notes.txt'), 'keep me\n');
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
const treeRow = (name) => `[data-test=project-tree] .row:has(.row__name:text-is("${name}"))`;
const refusal = '.toast:has-text("the connection is read-only, so nothing is written on its server")';

test('on a read-only connection F2, Delete and the tree menu change nothing and say why', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: user(), port: server.port, keyPath: userKey.path, startFolder: served, name: 'guarded', readOnly: true });
  await page.waitForSelector(treeRow('notes.txt'), { timeout: 60_000 });

  // F2 opens no name field: the reason shows instead.
  await page.locator(treeRow('notes.txt')).click();
  await page.keyboard.press('F2');
  await page.waitForSelector(refusal);
  assert.equal(await page.locator('.dialog__input').count(), 0);
  await page.locator(refusal).first().waitFor({ state: 'detached', timeout: 60_000 });

  // Delete asks nothing and removes nothing.
  await page.locator(treeRow('notes.txt')).click();
  await page.keyboard.press('Delete');
  await page.waitForSelector(refusal);
  assert.equal(await page.locator('.dialog__buttons button', { hasText: 'Delete from the server' }).count(), 0);

  // The menu shows the entries, not to be used.
  await page.locator(treeRow('notes.txt')).click({ button: 'right' });
  for (const name of ['Rename', 'Delete', 'New file', 'New folder']) {
    const entry = page.locator('.menu [role=menuitem]', { has: page.getByText(name, { exact: true }) });
    assert.equal(await entry.count(), 1, name);
    assert.equal(await entry.getAttribute('aria-disabled'), 'true', name);
  }
  await page.keyboard.press('Escape');
  assert.deepEqual(readdirSync(served), ['notes.txt']);
  await page.close();
});
