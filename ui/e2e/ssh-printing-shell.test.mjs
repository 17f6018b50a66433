// A server whose login shell prints a greeting for every command, with the external SFTP program
// that sshd starts through that shell: the connection fails, and the window says that the login
// shell printed text, rather than a packet length. Real back end, real sshd.

import assert from 'node:assert/strict';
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

before(async () => {
  home = freshHome('printing-shell');
  ({ server, userKey } = await serverWithUserKey(home, { shell: 'printing', sftp: 'external' }));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

test('a login shell that prints is named as the reason SFTP could not start', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: process.env.USER || 'root', port: server.port, keyPath: userKey.path, startFolder: home });
  const reason = page.getByText(/login shell printed text \("Welcome to the box"\), so SFTP could not start/).first();
  await reason.waitFor({ timeout: 60_000 });
  assert.equal(await page.getByText(/Bad packet length/).count(), 0);
  await page.close();
});
