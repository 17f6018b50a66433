// SSH keys as a person meets them, in Debian's Chromium against the real back end and a real sshd
// whose SFTP starts in a folder of the test: from the keys window the person opens the key
// assistant, makes a new key with a passphrase, installs it on a saved connection, and that
// connection logs in with the new key from then on, even once the old key is no longer let in.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { knowHosts, makeKey, showConnections, startSshd } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let server;
let oldKey;
let remote;

const user = () => process.env.USER || 'root';
const row = (name) => `.ssh-row:has(.ssh-row__name:text-is("${name}"))`;

before(async () => {
  home = freshHome('keys');
  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  // The key the connection logs in with at first lives outside the key folder.
  oldKey = makeKey(join(home, 'old_key'), 'old');
  remote = join(home, 'remote');
  mkdirSync(remote);
  server = await startSshd(join(home, 'sshd'), { authorizedKeys: [oldKey.publicKey], remoteHome: remote, sftp: 'internal' });
  knowHosts(home, server);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  const connection = { id: 'box', name: 'box', host: '127.0.0.1', port: server.port, user: user(), auth: 'key', keyPath: oldKey.path };
  writeFileSync(join(config, 'connections.json'), JSON.stringify({ connections: [connection] }));
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await server?.stop();
  removeHome(home);
});

test('a key made in the assistant is installed from the keys window and the connection switches to it', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);

  // The keys window is empty: nothing in ~/.ssh yet.
  await page.getByRole('button', { name: /My SSH keys/ }).click();
  const win = page.locator('[data-test=ssh-keys-window]');
  await win.getByText('No key pair in your key folder.').waitFor();
  await win.getByRole('button', { name: 'Log in without a password: make an SSH key…' }).click();
  assert.equal(await win.count(), 0);

  const assistant = page.locator('[data-test=ssh-keys]');
  await assistant.getByRole('button', { name: 'Start' }).click();
  // No key yet: "make a new key" is chosen with the name id_ed25519.
  assert.equal(await assistant.getByRole('radio', { name: /Use a key I already have/ }).isDisabled(), true);
  await assistant.getByLabel('Passphrase (optional)').fill('a long passphrase');
  await assistant.getByLabel('Repeat the passphrase').fill('a long passphrase');
  await assistant.getByRole('button', { name: 'Make the key and continue' }).click();

  // The connection logs in with another key, so it is not chosen at first: the person ticks it.
  await assistant.getByText('logs in with old_key').waitFor();
  await assistant.locator('[data-test=key-server-box] input').check();
  await assistant.getByRole('button', { name: 'Install on 1 server' }).click();
  const run = assistant.locator('[data-test=key-run-box]');
  await page.waitForSelector('[data-test=key-run-box][data-state=done]', { timeout: 60_000 });
  assert.match(await run.textContent(), /key installed and tested; the connection now uses the key/);
  await assistant.getByRole('button', { name: 'Finish' }).click();
  await page.getByText('1 server now logs in with your key.').waitFor();

  // On disk: the new key pair (0600 and 0644), its line on the server, the connection switched.
  const keyPath = join(home, '.ssh', 'id_ed25519');
  assert.equal(statSync(keyPath).mode & 0o777, 0o600);
  assert.equal(statSync(keyPath + '.pub').mode & 0o777, 0o644);
  const publicLine = readFileSync(keyPath + '.pub', 'utf8');
  assert.equal(readFileSync(join(remote, '.ssh', 'authorized_keys'), 'utf8'), publicLine);
  const saved = JSON.parse(readFileSync(join(home, 'config', 'com.quenlow.uvorudi', 'connections.json'), 'utf8'));
  assert.equal(saved.connections[0].auth, 'key');
  assert.equal(saved.connections[0].keyPath, keyPath);

  // The keys window lists the key with its passphrase and the server it is installed on.
  await page.getByRole('button', { name: /My SSH keys/ }).click();
  const block = win.locator('[data-test=key-id_ed25519]');
  await block.waitFor();
  assert.match(await block.textContent(), /with passphrase/);
  assert.match(await block.locator('[data-test=key-place]').textContent(), new RegExp(`box \\(${user()}@127\\.0\\.0\\.1\\)`));
  await block.getByRole('button', { name: 'Check connected servers' }).click();
  await page.getByText('Checked 1 connected servers: the key is on 1.').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await win.count(), 0);

  // The old key is let in no more: disconnected and connected again, the new key logs in with the
  // passphrase the assistant kept (in the system keyring, or for this session when none runs).
  writeFileSync(join(home, 'sshd', 'authorized_keys'), '\n');
  await showConnections(page);
  await page.locator(row('box')).getByRole('button', { name: 'Disconnect' }).click();
  await page.waitForSelector(`${row('box')}:not([data-state=connected])`);
  await page.locator(row('box')).dblclick();
  // Connected without a question, the server's home opens as the project folder.
  await page.waitForFunction(() => document.querySelector('[data-tool=project]')?.getAttribute('aria-pressed') === 'true', null, {
    timeout: 60_000,
  });
  await showConnections(page);
  await page.waitForSelector(`${row('box')}[data-state=connected]`);
  assert.equal(await page.locator('[data-test=ssh-prompt]').count(), 0);
  await page.close();
});
