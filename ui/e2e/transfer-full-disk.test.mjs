// An upload onto a server whose disk fills up, as a person meets it: the card says the server's
// disk is full (not a bare "Failure") and counts what reached the server, not nothing. The
// server's disk is a small file system of sshd's own. Real back end, real sshd.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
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
let disk;

before(async () => {
  home = freshHome('full-disk');
  disk = join(home, 'disk');
  ({ server, userKey } = await serverWithUserKey(home, { smallDisk: { path: disk, bytes: 8 << 20 } }));
  mkdirSync(join(home, 'outbox'));
  writeFileSync(join(home, 'outbox', 'big.bin'), randomBytes(12 << 20));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

const treeRow = (name) => `[data-test=project-tree] .row:has(> .row__name:text-is("${name}"))`;
const card = '[data-test=transfer-card]';

test('an upload onto a full server disk says so and counts what was written', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: process.env.USER || 'root', port: server.port, keyPath: userKey.path, startFolder: disk });
  await page.waitForSelector(treeRow('disk'), { timeout: 60_000 });
  await page.locator(treeRow('disk')).click({ button: 'right' });
  await page.click('[data-test=context-menu] >> text=Upload files…');
  await page.waitForSelector('.picker__title >> text=Files to upload');
  await page.waitForFunction(() => document.querySelector('[data-test=picker-path]')?.value);
  await page.fill('[data-test=picker-path]', join(home, 'outbox'));
  await page.press('[data-test=picker-path]', 'Enter');
  await page.click('[data-test=picker-list] >> text=big.bin');
  await page.click('[data-test=picker-choose]');
  const failed = page.locator(`${card}[data-state=failed]`);
  await failed.waitFor({ timeout: 60_000 });
  const status = await failed.locator('[data-test=transfer-error]').innerText();
  assert.match(status, /the server's disk is full: 0 B free of 8\.0 MiB/);
  const counts = await failed.locator('[data-test=transfer-counts]').innerText();
  assert.doesNotMatch(counts, /· 0 B of/, counts);
  await page.close();
});
