// SSH connections as a user meets them, in Debian's Chromium against the real back end and two
// real sshd on loopback ports: a jump host and a server reached through it, both by key. The
// person adds both in the connections panel, connects the server, is asked about its unknown key
// once (the jump host's key is already in ~/.ssh/known_hosts), and the session stays up, also for a
// window opened anew; disconnected, it connects again without a question. A PuTTY key file logs in.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { knowHosts, makeKey, showConnections, startSshd } from './sshd.mjs';

let home;
let backend;
let address;
let context;
let jump;
let target;
let userKey;

before(async () => {
  home = freshHome('ssh');
  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  userKey = makeKey(join(ssh, 'id_ed25519'), 'e2e-user');
  jump = await startSshd(join(home, 'sshd-jump'), { authorizedKeys: [userKey.publicKey], logLevel: 'DEBUG1' });
  target = await startSshd(join(home, 'sshd-target'), { authorizedKeys: [userKey.publicKey] });
  // The jump host is known already; the server behind it is not.
  knowHosts(home, jump);
  ({ child: backend, address } = await startBackend(home));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  backend?.kill('SIGTERM');
  await jump?.stop();
  await target?.stop();
  removeHome(home);
});

const user = () => process.env.USER || 'root';
const row = (name) => `.ssh-row:has(.ssh-row__name:text-is("${name}"))`;

// A connected server opens as the window's project folder and the project tool shows.
async function projectShown(page) {
  await page.waitForFunction(() => document.querySelector('[data-tool=project]')?.getAttribute('aria-pressed') === 'true', null, {
    timeout: 60_000,
  });
}

// Fills the connection dialog as a person does: the server as user@host:port, then the rest.
async function fillConnection(page, { server, name, jumpName, keyPath = userKey.path }) {
  const form = page.locator('[data-test=ssh-form]');
  await form.waitFor();
  // The dialog opens with the focus in its server field.
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-test') === 'ssh-form-host');
  await page.keyboard.type(server);
  await page.keyboard.press('Tab');
  assert.equal(await form.getByLabel('User', { exact: true }).inputValue(), user());
  await form.getByLabel('Name in the list').fill(name);
  await form.getByLabel('Key file', { exact: true }).check();
  await form.getByLabel('Key file (OpenSSH or PuTTY .ppk)').fill(keyPath);
  if (jumpName) await form.getByLabel('Go through another server').selectOption({ label: jumpName });
  return form;
}

test('a server added in the panel connects through a jump host with a key, asks about its key once, and stays up', async () => {
  let page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);

  // The jump host, saved from the empty panel.
  await page.getByRole('button', { name: 'New connection…' }).click();
  let form = await fillConnection(page, { server: `${user()}@127.0.0.1:${jump.port}`, name: 'jump' });
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForSelector(row('jump'));

  // The server behind it: "Save and connect".
  await page.getByRole('button', { name: 'New', exact: true }).click();
  form = await fillConnection(page, { server: `${user()}@127.0.0.1:${target.port}`, name: 'target', jumpName: 'jump' });
  await form.getByRole('button', { name: 'Save and connect' }).click();

  const prompt = page.getByRole('dialog', { name: 'First connection to target' });
  await prompt.waitFor({ timeout: 60_000 });
  assert.match(await prompt.textContent(), new RegExp(`127\\.0\\.0\\.1, port ${target.port}`));
  assert.equal(await prompt.locator('[data-test=ssh-fingerprint]').textContent(), target.fingerprint);
  await prompt.getByRole('button', { name: 'Connect and remember' }).click();

  // Connected: the server's home folder is the window's project folder.
  await projectShown(page);
  await showConnections(page);
  await page.waitForSelector(`${row('target')}[data-state=connected]`);
  assert.match(jump.log(), new RegExp(`target 127\\.0\\.0\\.1 port ${target.port}`), 'the server was reached through the jump host');

  // Past the back end's liveness check the session is still up, with no question left.
  await page.waitForTimeout(4000);
  assert.equal(await page.locator(row('target')).getAttribute('data-state'), 'connected');
  assert.equal(await page.locator('[data-test=ssh-prompt]').count(), 0);

  // A window opened anew learns from the back end that the session still lives.
  await page.close();
  page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);
  await page.waitForSelector(`${row('target')}[data-state=connected]`);
  await page.close();
});

test('a server disconnected from the panel connects again without asking about its remembered key', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);
  await page.waitForSelector(`${row('target')}[data-state=connected]`);
  await page.locator(row('target')).hover();
  await page.locator(row('target')).getByRole('button', { name: 'Disconnect' }).click();
  await page.waitForSelector(`${row('target')}:not([data-state=connected])`);
  await page.locator(row('target')).dblclick();
  await projectShown(page);
  await showConnections(page);
  await page.waitForSelector(`${row('target')}[data-state=connected]`);
  assert.equal(await page.locator('[data-test=ssh-prompt]').count(), 0);
  await page.close();
});

test('a PuTTY key file offered by the form logs in', async () => {
  const ppk = join(home, 'putty.ppk');
  execFileSync('puttygen', [userKey.path, '-O', 'private', '-o', ppk]);
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);
  // With connections in the list, the bar's button is named by its title.
  await page.getByTitle('New connection…').click();
  const form = await fillConnection(page, { server: `${user()}@127.0.0.1:${jump.port}`, name: 'putty', keyPath: ppk });
  await form.getByRole('button', { name: 'Save and connect' }).click();
  // A connection that logged in opens the server's folder in the project tool; the panel is shown
  // again after that to read its row.
  await page.waitForFunction(() => document.querySelector('[data-tool=project]')?.getAttribute('aria-pressed') === 'true', null, { timeout: 60_000 });
  await showConnections(page);
  await page.waitForSelector(`${row('putty')}[data-state=connected]`, { timeout: 60_000 });
  await page.close();
});

test('a question whose connection attempt ended goes away by itself', async () => {
  const other = await startSshd(join(home, 'sshd-other'), { authorizedKeys: [userKey.publicKey] });
  try {
    const page = await context.newPage();
    await page.goto(address);
    await windowRestored(page);
    await showConnections(page);
    await page.getByRole('button', { name: 'New', exact: true }).click();
    const form = await fillConnection(page, { server: `${user()}@127.0.0.1:${other.port}`, name: 'other' });
    await form.getByRole('button', { name: 'Save and connect' }).click();
    const prompt = page.getByRole('dialog', { name: 'First connection to other' });
    await prompt.waitFor({ timeout: 60_000 });
    assert.ok(other.dropConnections() > 0, 'the server had a connection to drop');
    await prompt.waitFor({ state: 'detached', timeout: 60_000 });
    await page.waitForSelector(`${row('other')}:not([data-state=connecting])`);
    assert.notEqual(await page.locator(row('other')).getAttribute('data-state'), 'connected');
    await page.close();
  } finally {
    await other.stop();
  }
});

test('a server two jump hosts away connects through both in turn, and a loop of jump hosts connects nothing', async () => {
  const middle = await startSshd(join(home, 'sshd-middle'), { authorizedKeys: [userKey.publicKey], logLevel: 'DEBUG1' });
  const deep = await startSshd(join(home, 'sshd-deep'), { authorizedKeys: [userKey.publicKey] });
  try {
    knowHosts(home, jump, target, middle, deep);
    const page = await context.newPage();
    await page.goto(address);
    await windowRestored(page);
    await showConnections(page);
    await page.getByTitle('New connection…').click();
    let form = await fillConnection(page, { server: `${user()}@127.0.0.1:${middle.port}`, name: 'middle', jumpName: 'jump' });
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForSelector(row('middle'));
    await page.getByTitle('New connection…').click();
    form = await fillConnection(page, { server: `${user()}@127.0.0.1:${deep.port}`, name: 'deep', jumpName: 'middle' });
    await form.getByRole('button', { name: 'Save and connect' }).click();
    await projectShown(page);
    await showConnections(page);
    await page.waitForSelector(`${row('deep')}[data-state=connected]`, { timeout: 60_000 });
    assert.match(jump.log(), new RegExp(`target 127\\.0\\.0\\.1 port ${middle.port}`), 'the first jump host led to the second');
    assert.match(middle.log(), new RegExp(`target 127\\.0\\.0\\.1 port ${deep.port}`), 'the second jump host led to the server');

    // The first jump host set to go through the server makes a loop: connecting refuses, saying so.
    await page.locator(row('jump')).hover();
    await page.locator(row('jump')).getByRole('button', { name: 'Edit…', exact: true }).click();
    form = page.locator('[data-test=ssh-form]');
    await form.waitFor();
    await form.getByLabel('Go through another server').selectOption({ label: 'deep' });
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await form.waitFor({ state: 'detached' });
    const reached = () => middle.log().split(`target 127.0.0.1 port ${deep.port}`).length;
    const before = reached();
    await page.locator(row('middle')).dblclick();
    const text = 'The jump hosts of middle go round in a loop (middle → jump → deep → middle), so it was not connected.';
    await page.getByText(text).first().waitFor({ timeout: 60_000 });
    await page.waitForSelector(`${row('middle')}[data-state=error]`);
    assert.equal(reached(), before, 'no new way to the server was opened');
    await page.close();
  } finally {
    await middle.stop();
    await deep.stop();
  }
});
