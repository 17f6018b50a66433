// A server whose login shell is slower than the SFTP start limit (20 s) only says why it cannot
// connect; once the shell is quick again, a compare with a server whose sha256sum takes its time
// says how far its digests got while they run.

import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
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
  home = freshHome('remote-slow-sftp');
  ({ server, userKey } = await serverWithUserKey(home, { shell: 'bash', sftp: 'external' }));
  // While ~/stuck is there, the shell that starts the SFTP program takes longer than the limit.
  // The server's sha256sum digests the first file it is given, then waits before the rest.
  writeFileSync(
    join(server.home, '.bashrc'),
    '[ -e ~/stuck ] && case "$BASH_EXECUTION_STRING" in *sftp-server*) sleep 25;; esac\nPATH=~/bin:$PATH; export PATH\n',
  );
  writeFileSync(join(server.home, '.profile'), '[ -n "$BASH_VERSION" ] && [ -f ~/.bashrc ] && . ~/.bashrc\n');
  writeFileSync(join(server.home, 'stuck'), '');
  mkdirSync(join(server.home, 'bin'), { recursive: true });
  writeFileSync(
    join(server.home, 'bin', 'sha256sum'),
    '#!/bin/sh\n[ "$1" = -- ] && shift\n/usr/bin/sha256sum -- "$1"; shift\nsleep 3\n[ $# -gt 0 ] && exec /usr/bin/sha256sum -- "$@"\nexit 0\n',
  );
  chmodSync(join(server.home, 'bin', 'sha256sum'), 0o755);
  served = join(home, 'served');
  local = join(home, 'local');
  for (const dir of [served, local, join(home, 'stuck')]) mkdirSync(dir, { recursive: true });
  for (const name of ['a.txt', 'b.txt', 'c.txt']) {
    writeFileSync(join(served, name), 'same\n');
    writeFileSync(join(local, name), 'same\n');
  }
  ({ child: backend, address } = await startBackend(home, [local]));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

test('a server whose SFTP program does not start in time says its login shell may be slow', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await connectInPanel(page, { user: userInfo().username, port: server.port, keyPath: userKey.path, startFolder: join(home, 'stuck'), name: 'stuck' });
  await page.waitForSelector('.toast:has-text("did not start within 20 s; its login shell may be slow")', { timeout: 60_000 });
});

test('a compare shows how far the server digests got while they run', async () => {
  rmSync(join(server.home, 'stuck'));
  const page = context.pages().at(-1);
  await connectInPanel(page, { user: userInfo().username, port: server.port, keyPath: userKey.path, startFolder: served, name: 'quick' });
  const serverRoot = '[data-test=project-tree] .row[data-path^="ssh://"][data-path$="/served"]';
  await page.waitForSelector(serverRoot, { timeout: 60_000 });
  await page.locator(serverRoot).click({ button: 'right' });
  await page.click(menuEntry('Select for compare'));
  await page.locator(`[data-test=project-tree] .row[data-path="${local}"]`).click({ button: 'right' });
  await page.click(menuEntry('Compare with served'));
  const view = page.locator('[data-test=folder-compare]');
  // One of the three files is digested on the server while it waits over the others.
  await view.locator('[data-test=folder-status]:text-is("Comparing… 33%")').waitFor({ timeout: 60_000 });
  await page.waitForFunction(
    () => document.querySelector('[data-test=folder-compare] [data-test=folder-status]')?.textContent?.trim() === '',
    null,
    { timeout: 60_000 },
  );
});
