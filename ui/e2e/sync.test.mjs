// Settings sync between two computers that share one cloud folder, through the sync dialog: the
// first creates a vault, the second joins it with the password, and a setting changed on one
// arrives on the other. Each computer has its own home, back end, browser and credential store.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { freshHome, removeHome, startBackend, launchBrowser, windowRestored, runAction } from './support.mjs';

const computers = [];
let shared;

// A session bus and gnome-keyring's Secret Service inside it, unlocked with a throw-away password.
async function startSecretService(dir, children) {
  mkdirSync(join(dir, 'run'), { recursive: true, mode: 0o700 });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(bus);
  const busAddress = await new Promise((resolve) => {
    let out = '';
    bus.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.trim());
    });
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress, HOME: dir, XDG_RUNTIME_DIR: join(dir, 'run'), XDG_DATA_HOME: join(dir, 'data') };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  children.push(keyring);
  keyring.stdin.end('test-password');
  for (let i = 0; i < 100; i++) {
    const probe = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
    if (probe.stdout.includes('boolean true')) return { DBUS_SESSION_BUS_ADDRESS: busAddress, XDG_RUNTIME_DIR: join(dir, 'run') };
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the Secret Service did not start');
}

async function startComputer(tag, settings) {
  const home = freshHome(tag);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'settings.json'), settings);
  // The cloud program keeps ~/Dropbox in step between the two computers: here both are one folder.
  symlinkSync(shared, join(home, 'Dropbox'));
  const children = [];
  const secrets = await startSecretService(home, children);
  const { child, address } = await startBackend(home, [], secrets);
  children.push(child);
  const context = await launchBrowser(home);
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  const computer = { home, config, children, context, page };
  computers.push(computer);
  return computer;
}

async function openDialog(page) {
  await runAction(page, 'settings sync', 'Settings sync…');
  await page.waitForSelector('[data-test=sync-dialog]');
}

before(async () => {
  shared = freshHome('sync-cloud');
});

after(async () => {
  for (const c of computers) {
    await c.context?.close();
    for (const child of c.children.reverse()) child.kill('SIGTERM');
    removeHome(c.home);
  }
  removeHome(shared);
});

test('a vault made on one computer, joined on another by password, carries a setting across', async () => {
  const a = await startComputer('sync-a', '{\n  // A\'s own\n  "tab_size": 3\n}\n');
  await openDialog(a.page);
  await a.page.click('[data-test=sync-candidate-dropbox]');
  await a.page.click('[data-test=sync-where-next]');
  await a.page.fill('[data-test=sync-device-name]', 'Work');
  await a.page.fill('[data-test=sync-password]', 'short');
  await a.page.fill('[data-test=sync-password2]', 'short');
  await a.page.click('[data-test=sync-create]');
  await a.page.getByText('The password needs at least 8 characters.').waitFor();
  await a.page.fill('[data-test=sync-password]', 'correct horse');
  await a.page.fill('[data-test=sync-password2]', 'correct horse');
  await a.page.keyboard.press('Enter');
  const key = await a.page.locator('[data-test=sync-recovery-key]').textContent({ timeout: 30_000 });
  assert.match(key, /^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
  await a.page.click('[data-test=sync-kept]');
  await a.page.click('[data-test=sync-recovery-done]');
  await a.page.waitForSelector('[data-test=sync-state-ok]');

  const b = await startComputer('sync-b', '{\n  "tab_size": 8\n}\n');
  await openDialog(b.page);
  await b.page.getByText('Has a Uvo Rudi vault already').waitFor();
  await b.page.click('[data-test=sync-candidate-dropbox]');
  await b.page.click('[data-test=sync-where-next]');
  await b.page.fill('[data-test=sync-secret]', 'wrong password');
  await b.page.keyboard.press('Enter');
  await b.page.getByText('Wrong password or recovery key.').waitFor();
  await b.page.fill('[data-test=sync-secret]', 'correct horse');
  await b.page.keyboard.press('Enter');
  await b.page.waitForSelector('[data-test=sync-preview-replaced-settings]', { timeout: 30_000 });
  await b.page.fill('[data-test=sync-device-name]', 'Home');
  await b.page.click('[data-test=sync-join]');
  await b.page.waitForSelector('[data-test=sync-state-ok]', { timeout: 30_000 });
  assert.match(readFileSync(join(b.config, 'settings.json'), 'utf8'), /"tab_size": 3/);
  assert.equal(await b.page.locator('[data-test=sync-devices] li').count(), 2);

  // A change on B reaches A, whose comment stays.
  writeFileSync(join(b.config, 'settings.json'), '{\n  "tab_size": 5\n}\n');
  for (const c of [b, a]) {
    const answered = c.page.waitForResponse((r) => r.url().includes('/__ipc/sync_now'), { timeout: 30_000 });
    await c.page.click('[data-test=sync-now]');
    assert.equal((await answered).status(), 200);
  }
  const arrived = readFileSync(join(a.config, 'settings.json'), 'utf8');
  assert.equal(arrived, '{\n  // A\'s own\n  "tab_size": 5\n}\n');
});
