// A session without a Secret Service (an SSH login, a bare window manager, a container): every
// place that keeps a secret says, in one sentence, that it is kept until the program closes, and
// keeps it for the session. A sync vault is created whole with its recovery key shown; an AI
// provider's key is kept and its state says why it is not in a keyring, in the panel and in the
// settings; the "keep" choices of the SSH prompt, the key assistant and the bulk dialog are off and
// explain why, and a reconnection does not ask the passphrase again. The MCP server's token and a
// remote-control session say the same where they are shown.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startHubWithCertificate } from './pairing/hub.mjs';
import { freePort, freshHome, launchBrowser, removeHome, runAction, startBackend, stopBackend, windowRestored } from './support.mjs';
import { knowHosts, showConnections, startSshd } from './sshd.mjs';

const SENTENCE = 'No system keyring is running: this secret is kept until Uvo Rudi closes';
const user = () => process.env.USER || 'root';
const row = (name) => `.ssh-row:has(.ssh-row__name:text-is("${name}"))`;

let home;
let backend;
let address;
let context;
let provider;
let server;
let hub;

// Takes keys beginning "sk-local" and lists one model.
function startProvider() {
  const http = createServer((req, res) => {
    if (!req.headers.authorization?.startsWith('Bearer sk-local')) {
      res.writeHead(401, { 'content-type': 'application/json' });
      return res.end('{"error":{"message":"bad key"}}');
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ data: [{ id: 'local-model' }] }));
  });
  return new Promise((resolve) => http.listen(0, '127.0.0.1', () => resolve(http)));
}

before(async () => {
  home = freshHome('no-keyring');
  mkdirSync(join(home, 'Dropbox'));
  // A key whose passphrase the login asks for.
  const ssh = join(home, '.ssh');
  mkdirSync(ssh, { recursive: true, mode: 0o700 });
  const key = join(home, 'locked_key');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', 'a long passphrase', '-C', 'locked', '-f', key]);
  server = await startSshd(join(home, 'sshd'), { authorizedKeys: [readFileSync(key + '.pub', 'utf8').trim()], remoteHome: join(home, 'remote') });
  knowHosts(home, server);
  const config = join(home, 'config', 'com.quenlow.uvorudi');
  mkdirSync(config, { recursive: true });
  const connection = { id: 'box', name: 'box', host: '127.0.0.1', port: server.port, user: user(), auth: 'key', keyPath: key };
  writeFileSync(join(config, 'connections.json'), JSON.stringify({ connections: [connection] }));
  provider = await startProvider();
  // The MCP server on, and the test's pairing hub for remote control.
  let ca;
  ({ hub, ca } = await startHubWithCertificate(join(home, 'hub')));
  const mcpPort = await freePort();
  writeFileSync(join(config, 'settings.json'), JSON.stringify({ agent_remote_hub: hub.url + '/', agent_mcp_enabled: true, agent_mcp_port: mcpPort }));
  // A session bus address where nothing listens: no Secret Service can answer.
  ({ child: backend, address } = await startBackend(home, [], {
    UVO_TEST_REMOTE_CA: ca,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
    DISPLAY: '',
    SSH_AUTH_SOCK: '',
  }));
  context = await launchBrowser(home);
});

after(async () => {
  await context?.close();
  // Its sync folder is inside the home: the back end's exit still writes there.
  await stopBackend(backend);
  provider?.close();
  await hub?.close();
  await server?.stop();
  removeHome(home);
});

// A connection that logged in opens the server's folder in the project tool; the connections
// panel is shown again to see its row.
async function connected(page) {
  await page.waitForFunction(() => document.querySelector('[data-tool=project]')?.getAttribute('aria-pressed') === 'true', null, { timeout: 60_000 });
  await showConnections(page);
  await page.waitForSelector(`${row('box')}[data-state=connected]`, { timeout: 60_000 });
}

test('a sync vault is created whole, its recovery key shown, and the dialog says where its key is kept', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await runAction(page, 'sync between', 'Sync between devices…');
  await page.click('[data-test=sync-candidate-dropbox]');
  await page.click('[data-test=sync-what-next]');
  await page.getByText('3. Create the sync password').waitFor();
  assert.equal((await page.textContent('[data-test=sync-keyring]')).trim(), SENTENCE);
  await page.fill('[data-test=sync-password]', 'correct horse');
  await page.fill('[data-test=sync-password2]', 'correct horse');
  await page.keyboard.press('Enter');
  const key = await page.locator('[data-test=sync-recovery-key]').textContent({ timeout: 60_000 });
  assert.match(key, /^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
  assert.equal(existsSync(join(home, 'Dropbox', 'Uvo Rudi Sync', 'vault.json')), true);
  await page.click('[data-test=sync-kept]');
  await page.click('[data-test=sync-recovery-done]');
  // The key kept for the session opens the vault: the first cycles went through.
  await page.waitForSelector('[data-test=sync-state-ok]');
  await page.click('[data-test=sync-now]');
  await page.waitForSelector('[data-test=sync-state-ok]');
  await page.close();
});

test('a provider key is kept for the session, and the panel says why it is not in a keyring', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.waitForSelector('[data-test=agent-panel]');
  await page.click('[data-test=agent-custom-name]');
  await page.keyboard.type('Local');
  await page.click('[data-test=agent-custom-base]');
  await page.keyboard.type(`http://127.0.0.1:${provider.address().port}/v1`);
  await page.click('[data-test=agent-custom-add]');
  await page.waitForSelector('[data-test=agent-key-state] >> text=No key');
  assert.equal((await page.textContent('[data-test=agent-key-keyring]')).trim(), SENTENCE);
  await page.click('[data-test=agent-key]');
  await page.keyboard.type('sk-local');
  await page.click('[data-test=agent-key-save]');
  await page.waitForSelector('[data-test=agent-key-state] >> text=Key stored');
  assert.equal(await page.inputValue('[data-test=agent-key]'), '');

  // A key too long for any store is refused with the reason; the key kept before stays.
  await page.fill('[data-test=agent-key]', 'sk-local' + 'x'.repeat(1300));
  await page.click('[data-test=agent-key-save]');
  await page.waitForSelector('[data-test=agent-failure] >> text=The key was not kept (the key is too long to keep).');
  assert.match(await page.textContent('[data-test=agent-key-state]'), /Key stored/);

  // The settings' list of keys says the same where it tells which keys are stored.
  await page.keyboard.press('Control+Alt+S');
  await page.getByRole('button', { name: 'AI agent' }).click();
  const block = page.locator('[data-test=agent-settings]');
  await block.locator('[data-test=agent-settings-key][data-provider^="custom:"] >> text=Key stored').waitFor();
  assert.equal((await block.locator('[data-test=agent-settings-keyring]').textContent()).trim(), SENTENCE);
  await page.close();
});

test('the key assistant and the bulk dialog offer no keep choice for a passphrase, and say why', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);
  await page.getByRole('button', { name: /My SSH keys/ }).click();
  await page.getByRole('button', { name: 'Log in without a password: make an SSH key…' }).click();
  const assistant = page.locator('[data-test=ssh-keys]');
  await assistant.getByRole('button', { name: 'Start' }).click();
  await assistant.getByLabel('Passphrase (optional)').fill('a long passphrase');
  assert.equal((await assistant.locator('[data-test=key-keyring]').textContent()).trim(), SENTENCE);
  assert.equal(await assistant.locator('[data-test=key-keep]').isDisabled(), true);
  assert.equal(await assistant.locator('[data-test=key-keep]').isChecked(), false);
  await page.keyboard.press('Escape');
  await assistant.waitFor({ state: 'detached' });

  await runAction(page, 'connections in bulk', 'Add connections in bulk…');
  const bulk = page.locator('[data-test=ssh-bulk]');
  await bulk.getByLabel('Use Bitvise to install a key and connect').check();
  assert.equal((await bulk.locator('[data-test=bulk-keyring]').textContent()).trim(), SENTENCE);
  assert.equal(await bulk.locator('[data-test=bulk-keep]').isDisabled(), true);
  assert.equal(await bulk.locator('[data-test=bulk-keep]').isChecked(), false);
  await page.close();
});

test('the SSH prompt offers no keep choice, says why, and a reconnection does not ask again', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  await showConnections(page);
  await page.locator(row('box')).dblclick();
  const prompt = page.locator('[data-test=ssh-prompt]');
  await prompt.waitFor({ timeout: 60_000 });
  assert.match(await prompt.innerText(), /Passphrase of the key/);
  assert.equal((await prompt.locator('[data-test=ssh-secret-keyring]').textContent()).trim(), SENTENCE);
  assert.equal(await prompt.locator('[data-test=ssh-secret-save]').isDisabled(), true);
  assert.equal(await prompt.locator('[data-test=ssh-secret-save]').isChecked(), false);
  await prompt.locator('input[type=password]').fill('a long passphrase');
  await page.keyboard.press('Enter');
  await connected(page);

  await page.locator(row('box')).getByRole('button', { name: 'Disconnect' }).click();
  await page.waitForSelector(`${row('box')}:not([data-state=connected])`);
  await page.locator(row('box')).dblclick();
  await connected(page);
  assert.equal(await prompt.count(), 0, 'the passphrase was asked again');
  await page.close();
});

test('a remote-control session and the MCP token say they last until the program closes', async () => {
  const page = await context.newPage();
  await page.goto(address);
  await windowRestored(page);
  // Remote control's session keys: the panel says so beside the pair code, also after a new code.
  if (!(await page.isVisible('[data-test=agent-panel]'))) await runAction(page, 'AI agent panel', 'AI agent panel');
  await page.click('[data-test=agent-tab-remote]');
  await page.click('[data-test=remote-start]');
  await page.waitForSelector('[data-test=remote-qr]');
  assert.equal((await page.textContent('[data-test=remote-keyring]')).trim(), SENTENCE);
  const first = await page.textContent('[data-test=remote-pair-code]');
  await page.click('[data-test=remote-new-code]');
  await page.waitForFunction((code) => document.querySelector('[data-test=remote-pair-code]')?.textContent !== code, first);
  assert.equal((await page.textContent('[data-test=remote-keyring]')).trim(), SENTENCE);
  await page.click('[data-test=remote-end]');
  await page.waitForSelector('[data-test=remote-start]');

  // The settings' MCP block shows the token that clients are configured with: a restart makes another.
  await page.keyboard.press('Control+Alt+S');
  await page.getByRole('button', { name: 'AI agent' }).click();
  const block = page.locator('[data-test=mcp-block]');
  await block.locator('[data-test=mcp-token]').waitFor();
  assert.match(await block.locator('[data-test=mcp-token]').textContent(), /^[0-9a-f]{64}$/);
  assert.equal((await block.locator('[data-test=mcp-keyring]').textContent()).trim(), SENTENCE);
  await page.close();
});
