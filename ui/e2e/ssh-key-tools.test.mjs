// The SSH key tools as a person meets them, in Debian's Chromium against the real back end and
// real sshd: servers pasted into the bulk dialog are saved for password login, and the key
// assistant moves such a connection from its password to a new key; the hosts of ~/.ssh/config
// (Match blocks read, a byte of another encoding kept) become saved connections with their jump
// host; a key goes out for PuTTY from the keys window and PuTTY's own puttygen reads the file.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { knowHosts, makeKey, showConnections, startSshd } from './sshd.mjs';

const PASSWORD = 'a password with blanks';

let home;
let backend;
let address;
let context;
let passwordServer;
let keyServer;
let remote;
let configKey;

const user = () => process.env.USER || 'root';
const row = (name) => `.ssh-row:has(.ssh-row__name:text-is("${name}"))`;
const configDir = () => join(home, 'config', 'com.quenlow.uvorudi');
const saved = () => JSON.parse(readFileSync(join(configDir(), 'connections.json'), 'utf8')).connections;

before(async () => {
  home = freshHome('keytools');
  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  remote = join(home, 'remote');
  mkdirSync(remote);
  // One server that takes the password (and the keys installed in the remote home's
  // authorized_keys), one that takes only the key named in ~/.ssh/config.
  passwordServer = await startSshd(join(home, 'sshd-password'), { authorizedKeys: [], remoteHome: remote, password: PASSWORD });
  configKey = makeKey(join(home, 'config_key'), 'config');
  keyServer = await startSshd(join(home, 'sshd-key'), { authorizedKeys: [configKey.publicKey] });
  knowHosts(home, passwordServer, keyServer);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await passwordServer?.stop();
  await keyServer?.stop();
  removeHome(home);
});

async function openPage() {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);
  return page;
}

// A double click connects; connected, the server's home opens as the project folder.
async function connectRow(page, name) {
  await showConnections(page);
  await page.locator(row(name)).dblclick();
}

async function waitConnected(page, name) {
  await page.waitForFunction(() => document.querySelector('[data-tool=project]')?.getAttribute('aria-pressed') === 'true', null, {
    timeout: 60_000,
  });
  await showConnections(page);
  await page.waitForSelector(`${row(name)}[data-state=connected]`, { timeout: 60_000 });
}

test('servers pasted into the bulk dialog log in by password, and the key assistant switches one to a key', async () => {
  const page = await openPage();
  await page.getByRole('button', { name: /Several servers at once/ }).click();
  const bulk = page.locator('[data-test=ssh-bulk]');
  // The text area has the focus once the dialog shows: the person types the lines.
  await bulk.locator('textarea').waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA' && document.activeElement.closest('[data-test=ssh-bulk]'));
  await page.keyboard.type(`box ${user()}@127.0.0.1:${passwordServer.port}\nbroken 127.0.0.1:70000\nnoaddress`);
  await bulk.locator('li[data-problem=port]').waitFor();
  await bulk.locator('li[data-problem=server]').waitFor();
  await bulk.getByRole('button', { name: 'Add 1 server' }).click();
  await page.getByText('1 server added. Double click it in the Connections panel to connect; the password is asked once.').waitFor();
  assert.equal(await bulk.count(), 0);
  const [entry] = saved();
  assert.equal(saved().length, 1);
  assert.deepEqual([entry.name, entry.host, entry.port, entry.user, entry.auth], ['box', '127.0.0.1', passwordServer.port, user(), 'password']);

  // The first connection asks for the password.
  await connectRow(page, 'box');
  const prompt = page.locator('[data-test=ssh-prompt]');
  await prompt.waitFor({ timeout: 60_000 });
  assert.match(await prompt.innerText(), new RegExp(`Password of ${user()} on box`));
  await prompt.locator('input[type=password]').fill(PASSWORD);
  await page.keyboard.press('Enter');
  await waitConnected(page, 'box');

  // The assistant, from the tools: a new key without passphrase; the password connection is
  // chosen at first.
  await page.getByRole('button', { name: /Log in without a password/ }).click();
  const assistant = page.locator('[data-test=ssh-keys]');
  await assistant.getByRole('button', { name: 'Start' }).click();
  await assistant.getByRole('button', { name: 'Make the key and continue' }).click();
  const serverBox = assistant.locator(`[data-test=key-server-${entry.id}]`);
  await serverBox.waitFor();
  assert.match(await serverBox.textContent(), /password/);
  assert.equal(await serverBox.locator('input').isChecked(), true);
  await assistant.getByRole('button', { name: 'Install on 1 server' }).click();
  await page.waitForSelector(`[data-test=key-run-${entry.id}][data-state=done]`, { timeout: 60_000 });
  assert.match(await assistant.locator(`[data-test=key-run-${entry.id}]`).textContent(), /key installed and tested/);
  await assistant.getByText('1 connection now logs in with the key.').waitFor();
  await assistant.getByRole('button', { name: 'Finish' }).click();
  await page.getByText('1 server now logs in with your key.').waitFor();

  const keyPath = join(home, '.ssh', 'id_ed25519');
  assert.equal(readFileSync(join(remote, '.ssh', 'authorized_keys'), 'utf8'), readFileSync(keyPath + '.pub', 'utf8'));
  assert.equal(saved()[0].auth, 'key');
  assert.equal(saved()[0].keyPath, keyPath);

  // Disconnected and connected again: the key logs in, nothing is asked.
  await page.locator(row('box')).getByRole('button', { name: 'Disconnect' }).click();
  await page.waitForSelector(`${row('box')}:not([data-state=connected])`);
  await connectRow(page, 'box');
  await waitConnected(page, 'box');
  assert.equal(await prompt.count(), 0);
  await page.close();
});

test('the hosts of ~/.ssh/config become saved connections, the jump host linked, and connect', async () => {
  // A comment in Latin-1 (a byte that is not UTF-8) costs no host, and the address of the one
  // behind the jump host comes from a Match block, read as ssh reads it.
  const lines = [
    'Host gate',
    '  HostName 127.0.0.1',
    `  Port ${keyServer.port}`,
    `  User ${user()}`,
    `  IdentityFile ${configKey.path}`,
    'Match originalhost inner',
    '  HostName 127.0.0.1',
    `  Port ${keyServer.port}`,
    `  User ${user()}`,
    'Host inner',
    `  IdentityFile ${configKey.path}`,
    '  ProxyJump gate',
    // Never run: the import says so, and the block counts as not matching.
    'Match originalhost inner exec "test -e ~/.vpn-up"',
    '  User nobody-here',
    'Host *',
    '  ServerAliveInterval 30',
    '',
  ].join('\n');
  writeFileSync(join(home, '.ssh', 'config'), Buffer.concat([Buffer.from('# Serveur de caf'), Buffer.from([0xe9]), Buffer.from(`\n${lines}`)]));
  const page = await openPage();
  const before = saved().length;
  await page.getByRole('button', { name: 'Import from ~/.ssh/config' }).click();
  const question = page.getByRole('alertdialog');
  await question.getByText('Import 2 connections from ~/.ssh/config?').waitFor();
  await question.getByText('Match originalhost inner exec "test -e ~/.vpn-up" was not run; its block was read as not matching.').waitFor();
  await question.getByRole('button', { name: 'Import' }).click();
  await page.getByText('2 connections imported.').waitFor();
  await page.locator(row('gate')).waitFor();
  await page.locator(row('inner')).waitFor();
  const byName = Object.fromEntries(saved().map((c) => [c.name, c]));
  assert.equal(saved().length, before + 2);
  assert.equal(byName.gate.auth, 'key');
  assert.equal(byName.gate.keyPath, configKey.path);
  assert.equal(byName.inner.jump, byName.gate.id);
  assert.equal(byName.inner.port, keyServer.port);
  assert.equal(byName.inner.user, user());
  assert.equal(byName.gate.jump ?? null, null);

  // The one behind the jump host connects through it with the configured key.
  await connectRow(page, 'inner');
  await waitConnected(page, 'inner');

  // A second import finds nothing new.
  await page.getByRole('button', { name: 'Import from ~/.ssh/config' }).click();
  await page.getByText('The servers of ~/.ssh/config are already in the list.').waitFor();
  assert.equal(saved().length, before + 2);

  // Hosts added later whose ProxyJump names the aliases imported before link to those saved
  // connections, never to new ones whose host is the alias, and leave them as they were: where
  // a saved hop does not go through the hop before it, a copy going that way is made.
  const kept = saved().filter((c) => c.name === 'gate' || c.name === 'inner');
  const more = ['Host late', '  HostName localhost', '  ProxyJump gate,inner', 'Host odd', '  HostName localhost', '  ProxyJump inner,gate', ''];
  writeFileSync(join(home, '.ssh', 'config'), `${lines}${more.join('\n')}`);
  await page.getByRole('button', { name: 'Import from ~/.ssh/config' }).click();
  await question.getByText('Import 2 connections from ~/.ssh/config?').waitFor();
  await question.getByRole('button', { name: 'Import' }).click();
  await page.getByText('2 connections imported.').waitFor();
  await page.locator(row('odd')).waitFor();
  // The jump hosts are linked once the new connections are saved.
  const deadline = Date.now() + 60_000;
  while (!saved().some((c) => c.name === 'odd' && c.jump) && Date.now() < deadline) await page.waitForTimeout(100);
  const now = Object.fromEntries(saved().map((c) => [c.name, c]));
  assert.deepEqual(saved().filter((c) => c.name === 'gate' || c.name === 'inner'), kept);
  assert.deepEqual(saved().filter((c) => c.host === 'gate' || c.host === 'inner'), []);
  assert.equal(now.late.jump, now.inner.id);
  const copy = now['gate (through inner)'];
  assert.equal(now.odd.jump, copy.id);
  assert.deepEqual([copy.host, copy.port, copy.jump], ['127.0.0.1', keyServer.port, now.inner.id]);
  assert.equal(saved().length, before + 5);
  await page.close();
});

test('a key exported for PuTTY from the keys window is read by puttygen as the same key', async () => {
  const page = await openPage();
  await page.getByRole('button', { name: /My SSH keys/ }).click();
  const win = page.locator('[data-test=ssh-keys-window]');
  const block = win.locator('[data-test=key-id_ed25519]');
  await block.waitFor();
  await block.getByRole('button', { name: 'Export .ppk' }).click();
  // The save picker proposes id_ed25519.ppk beside the key.
  await page.waitForSelector('[data-test=picker-name]');
  assert.equal(await page.inputValue('[data-test=picker-name]'), 'id_ed25519.ppk');
  await page.click('[data-test=picker-choose]');
  const target = join(home, '.ssh', 'id_ed25519.ppk');
  await page.getByText(`Key exported for PuTTY to ${target}. It has no passphrase: keep the file safe.`).waitFor();

  const ppk = readFileSync(target, 'utf8');
  assert.match(ppk, /^PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n/);
  const publicOut = join(home, 'from_putty.pub');
  execFileSync('puttygen', [target, '-O', 'public-openssh', '-o', publicOut]);
  const fromPutty = readFileSync(publicOut, 'utf8');
  const ours = readFileSync(join(home, '.ssh', 'id_ed25519.pub'), 'utf8');
  assert.equal(fromPutty.split(' ').slice(0, 2).join(' '), ours.split(' ').slice(0, 2).join(' '));
  // puttygen's own OpenSSH export of the private key is the same key again.
  const back = join(home, 'from_putty');
  execFileSync('puttygen', [target, '-O', 'private-openssh', '-o', back]);
  const again = execFileSync('ssh-keygen', ['-y', '-f', back], { encoding: 'utf8' });
  assert.equal(again.split(' ').slice(0, 2).join(' '), ours.split(' ').slice(0, 2).join(' '));

  // A key with a passphrase: asked for, and the file keeps it.
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', 'locked phrase', '-C', 'locked', '-f', join(home, '.ssh', 'locked')]);
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: /My SSH keys/ }).click();
  const locked = win.locator('[data-test=key-locked]');
  await locked.waitFor();
  await locked.getByRole('button', { name: 'Export .ppk' }).click();
  const question = page.getByRole('alertdialog');
  await question.getByText('The passphrase of locked; the exported file keeps it.').waitFor();
  await question.locator('input').fill('locked phrase');
  await question.getByRole('button', { name: 'Export .ppk' }).click();
  await page.waitForSelector('[data-test=picker-name]');
  assert.equal(await page.inputValue('[data-test=picker-name]'), 'locked.ppk');
  await page.click('[data-test=picker-choose]');
  const lockedTarget = join(home, '.ssh', 'locked.ppk');
  await page.getByText(`Key exported for PuTTY to ${lockedTarget}, protected by the same passphrase.`).waitFor();
  assert.match(readFileSync(lockedTarget, 'utf8'), /^PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\nComment: locked\n/);
  const phrase = join(home, 'phrase');
  writeFileSync(phrase, 'locked phrase\n');
  const lockedBack = join(home, 'locked_from_putty');
  execFileSync('puttygen', [lockedTarget, '--old-passphrase', phrase, '-O', 'private-openssh', '-o', lockedBack]);
  const lockedPublic = readFileSync(join(home, '.ssh', 'locked.pub'), 'utf8');
  const lockedAgain = execFileSync('ssh-keygen', ['-y', '-P', 'locked phrase', '-f', lockedBack], { encoding: 'utf8' });
  assert.equal(lockedAgain.split(' ').slice(0, 2).join(' '), lockedPublic.split(' ').slice(0, 2).join(' '));
  // A wrong passphrase does not open the PuTTY file.
  writeFileSync(phrase, 'not the phrase\n');
  assert.throws(() => execFileSync('puttygen', [lockedTarget, '--old-passphrase', phrase, '-O', 'private-openssh', '-o', join(home, 'wrong')], { stdio: 'ignore' }));
  await page.keyboard.press('Escape');
  await page.close();
});
