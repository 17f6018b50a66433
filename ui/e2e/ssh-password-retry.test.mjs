// A password refused by a real sshd that asks it as most servers do (PAM's keyboard-interactive
// question first, then the password method): the very next question says the password was
// refused, and the right one then logs in.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { freshHome, launchBrowser, removeHome, startBackend, windowRestored } from './support.mjs';
import { knowHosts, showConnections, startSshd } from './sshd.mjs';

const PASSWORD = 'the right one';

let home;
let backend;
let address;
let context;
let server;

before(async () => {
  home = freshHome('password-retry');
  server = await startSshd(join(home, 'sshd'), { authorizedKeys: [], password: PASSWORD, keyboard: true });
  knowHosts(home, server);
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
const row = (name) => `.ssh-row:has(.ssh-row__name:text-is("${name}"))`;

test('the question after a refused password says it was refused', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);
  await page.getByRole('button', { name: /Several servers at once/ }).click();
  const bulk = page.locator('[data-test=ssh-bulk]');
  await bulk.locator('textarea').waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === 'TEXTAREA' && document.activeElement.closest('[data-test=ssh-bulk]'));
  await page.keyboard.type(`box ${user()}@127.0.0.1:${server.port}`);
  await bulk.getByRole('button', { name: 'Add 1 server' }).click();
  await bulk.waitFor({ state: 'detached' });
  await showConnections(page);
  await page.locator(row('box')).dblclick();

  const prompt = page.locator('[data-test=ssh-prompt]');
  const alert = prompt.locator('[role=alert]');
  await prompt.locator('input[type=password]').waitFor({ timeout: 60_000 });
  assert.equal(await alert.count(), 0);
  await prompt.locator('input[type=password]').fill('a wrong one');
  await page.keyboard.press('Enter');
  // The next question, whichever way the server asks it, says why it comes.
  await alert.waitFor({ timeout: 60_000 });
  assert.equal(await alert.innerText(), 'Password refused. Try again.');
  await prompt.locator('input[type=password]').fill(PASSWORD);
  await page.keyboard.press('Enter');
  // Connected, the server's home opens as the project folder, in place of the panel.
  await page.waitForFunction(() => document.querySelector('[data-tool=project]')?.getAttribute('aria-pressed') === 'true', null, {
    timeout: 60_000,
  });
  await showConnections(page);
  await page.waitForSelector(`${row('box')}[data-state=connected]`, { timeout: 60_000 });
  await page.close();
});
